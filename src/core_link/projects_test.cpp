/*
 * Checks the recent list against a real store, and project_git_init by running git in temporary
 * folders. Rows enter the table through the upsert in `touch`. Only the binding of windows is
 * faked: FakeWindows keeps it in a map, so a test can tell whether a failed call has bound its
 * window.
 */
#include "src/core_link/projects.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/text.h"
#include "src/core_link/test_support.h"

using namespace nv::core_link;
using nv::Json;
using nv::core_link::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// A known path gets only its time replaced. Touching "/a" with 10 and later with 30 leaves one
// row, which moves from behind "/c" (20) to the front.
void touch(nv::store::Store& s, const std::string& path, std::int64_t at) {
  s.with([&](nv::store::Db& db) {
    db.prepare("INSERT INTO projects (path, last_opened_at) VALUES (?1, ?2) ON CONFLICT(path) DO UPDATE SET "
               "last_opened_at = excluded.last_opened_at")
        .bind_text(1, path)
        .bind_int(2, at)
        .run();
  });
}

// `validate` refuses blank text first, then a path that does not resolve, then one that is no
// folder. `activate` checks nothing but reads `hasGit` from the disk, so a true value shows that
// `git init` ran before it.
struct FakeWindows : ProjectWindows {
  std::map<std::string, Json> bound;
  Json current(const std::string& w) override { return bound.count(w) ? bound[w] : Json(nullptr); }
  Validated validate(const std::string& path) override {
    if (nv::trim(path).empty()) return {std::nullopt, "caminho do projeto vazio"};
    auto c = nv::canonical_path(path);
    if (!c) return {std::nullopt, "pasta `" + path + "` inacessível: No such file or directory"};
    if (!fs::is_directory(*c)) return {std::nullopt, "`" + path + "` não é uma pasta"};
    return {c->string(), ""};
  }
  Activated activate(const std::string& w, const std::string& canonical) override {
    Json info = {{"path", canonical}, {"hasGit", fs::exists(fs::path(canonical) / ".git")}};
    bound[w] = info;
    return {info, ""};
  }
};

}  // namespace

TEST(Projects, RecentOrderAndRemoval) {
  TempDir t;
  auto store = nv::store::store_open(t.str() + "/data");
  EXPECT_EQ(projects_recent(*store), Json::array());
  touch(*store, "/b", 10);
  touch(*store, "/a", 10);
  touch(*store, "/c", 20);
  touch(*store, "/sumiu", 5);  // a folder that no longer exists is listed too
  touch(*store, "/a", 30);     // touching again only moves it
  EXPECT_EQ(nv::json_dump(projects_recent(*store)),
            R"([{"path":"/a","lastOpenedAt":30},{"path":"/c","lastOpenedAt":20},{"path":"/b","lastOpenedAt":10},)"
            R"({"path":"/sumiu","lastOpenedAt":5}])");
  projects_remove(*store, "/nao-listado");
  projects_remove(*store, "/b/");  // exactly as given: no match
  EXPECT_EQ(projects_recent(*store).size(), 4u);
  projects_remove(*store, "/b");
  EXPECT_EQ(projects_recent(*store).size(), 3u);
}

TEST(Projects, GitInit) {
  TempDir t;
  FakeWindows windows;
  std::string folder = t.sub("novo");
  // The trailing slash must be gone from the result: the window is bound to the validated path,
  // not to the text that was passed in.
  auto r = project_git_init(windows, folder + "/", "main");
  ASSERT_TRUE(r.info) << r.error;
  EXPECT_EQ(nv::json_dump(*r.info), nv::json_dump(Json{{"path", folder}, {"hasGit", true}}));
  EXPECT_EQ(windows.current("main"), *r.info);
  // Again on a repository: git reinitialises and the folder stays the project.
  EXPECT_TRUE(project_git_init(windows, folder, "w2").info);

  struct Case {
    std::string path;
    std::string error_prefix;
  } cases[] = {
      {"  ", "caminho do projeto vazio"},
      {t.str() + "/ausente", "pasta `" + t.str() + "/ausente` inacessível: "},
  };
  // Both cases end in validation, before git is started. The error is compared by its beginning
  // because the second one goes on with the system's own text.
  for (auto& c : cases) {
    auto bad = project_git_init(windows, c.path, "w3");
    EXPECT_EQ(bad.error.rfind(c.error_prefix, 0), 0u) << bad.error;
    EXPECT_TRUE(windows.current("w3").is_null());
  }
}

TEST(Projects, GitInitFailureNamesTheDetail) {
  TempDir t;
  FakeWindows windows;
  std::string folder = t.sub("bloqueado");
  // A file named ".git" that git cannot use makes `git init` fail.
  std::ofstream(fs::path(folder) / ".git") << "gitdir: /nao/existe\n";
  auto r = project_git_init(windows, folder, "main");
  // The prefix stops before the status number and git's own words, so neither is fixed by this
  // test.
  EXPECT_EQ(r.error.rfind("`git init` falhou em `" + folder + "` (exit status: ", 0), 0u) << r.error;
  EXPECT_TRUE(windows.current("main").is_null());
}
