#include "src/files/watch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "src/bus/dispatcher.h"
#include "src/files/commands.h"
#include "src/files/write.h"
#include "tests/support/temp_dir.h"

using namespace nv;
using namespace nv::files;
using namespace std::chrono_literals;

namespace {

// What the watchers emitted, with a way to wait for it.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<WatchEvent> events;
  // The watchers' threads are never joined, so the record they write to is shared
  // with them and outlives the test.
  static WatchEmitter emitter(const std::shared_ptr<Recorder>& self) {
    return [self](const WatchEvent& e) {
      std::lock_guard lk(self->mu);
      self->events.push_back(e);
      self->cv.notify_all();
    };
  }
  // Waits until `n` events arrived; generous, since a loaded machine delays the threads.
  bool wait_count(std::size_t n, std::chrono::milliseconds limit = 8000ms) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return events.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return events.size();
  }
  WatchEvent at(std::size_t i) {
    std::lock_guard lk(mu);
    return events.at(i);
  }
};

struct Folder {
  nv::testing::TempDir folder{"nv-watch"};
  std::string dir = folder.str();
  std::string put(const std::string& rel, const std::string& text = "x") {
    std::string p = dir + "/" + rel;
    for (auto slash = p.find('/', dir.size() + 1); slash != std::string::npos; slash = p.find('/', slash + 1))
      ::mkdir(p.substr(0, slash).c_str(), 0755);
    EXPECT_EQ(write_file_atomic(p, text, 0644), "");
    return p;
  }
  void mkdir(const std::string& rel) { ::mkdir((dir + "/" + rel).c_str(), 0755); }
};

// Let a debounce window pass with nothing more to say.
void quiet() { std::this_thread::sleep_for(1500ms); }

}  // namespace

TEST(FileWatch, SharedBetweenWindowsAndReportsEachKindOfChange) {
  Folder f;
  std::string file = f.put("notas.md", "um");
  auto shared = std::make_shared<Recorder>();
  Recorder& rec = *shared;
  Watchers w(std::nullopt, Recorder::emitter(shared));
  w.file_watch(file, "main");
  w.file_watch(f.dir + "/./notas.md", "project-b");
  EXPECT_EQ(w.watched_files(), 1u);

  // An editor's save: a new file renamed over the old one.
  f.put("notas.md", "dois, mais longo");
  ASSERT_TRUE(rec.wait_count(1));
  EXPECT_EQ(rec.at(0).kind, WatchEvent::FileChanged);
  EXPECT_EQ(rec.at(0).path, file);
  ASSERT_TRUE(rec.at(0).mtime);
  EXPECT_EQ(*rec.at(0).mtime, file_signature(file)->mtime_ns / 1000000);

  // One window leaves; the other still hears about changes.
  w.file_unwatch(file, "main");
  ::unlink(file.c_str());
  ASSERT_TRUE(rec.wait_count(2));
  EXPECT_FALSE(rec.at(1).mtime);
  f.put("notas.md", "de volta");
  ASSERT_TRUE(rec.wait_count(3));
  EXPECT_TRUE(rec.at(2).mtime);

  // Permissions alone change neither time nor size; a sibling is not this file.
  ::chmod(file.c_str(), 0600);
  f.put("outro.md");
  quiet();
  EXPECT_EQ(rec.count(), 3u);

  w.file_unwatch(file, "project-b");
  EXPECT_EQ(w.watched_files(), 0u);
}

TEST(FileWatch, RefusesWhatIsNotAFile) {
  Folder f;
  auto shared = std::make_shared<Recorder>();
  Recorder& rec = *shared;
  Watchers w(std::nullopt, Recorder::emitter(shared));
  auto error_of = [](auto fn) {
    try {
      fn();
    } catch (const nv::app::CommandError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(error_of([&] { w.file_watch(f.dir, "main"); }), "`" + f.dir + "` não é um arquivo");
  std::string file = f.put("a.txt");
  EXPECT_EQ(error_of([&] { w.project_watch(file, "main"); }), "`" + file + "` não é uma pasta");
  EXPECT_EQ(error_of([&] { w.project_watch(f.dir + "/falta", "main"); }),
            "pasta `" + f.dir + "/falta` inacessível: No such file or directory (os error 2)");
  EXPECT_EQ(error_of([&] { w.file_unwatch(f.dir + "/falta", "main"); }), "");
}

TEST(ProjectWatch, CollapsesBurstsAndStaysSilentAboutIgnoredPlaces) {
  Folder f;
  f.put(".gitignore", "build/\n*.log\n.spec/\n");
  f.mkdir("build");
  f.mkdir(".git");
  f.mkdir("src");
  auto shared = std::make_shared<Recorder>();
  Recorder& rec = *shared;
  Watchers w(std::nullopt, Recorder::emitter(shared));
  w.project_watch(f.dir, "main");
  w.project_watch(f.dir, "main");

  // Two writes 50 ms apart are one change of the tree.
  f.put("src/a.ts");
  std::this_thread::sleep_for(50ms);
  f.put("src/b.ts");
  ASSERT_TRUE(rec.wait_count(1));
  EXPECT_EQ(rec.at(0).kind, WatchEvent::TreeChanged);
  EXPECT_EQ(rec.at(0).path, f.dir);
  quiet();
  EXPECT_EQ(rec.count(), 1u);

  // Inside an ignored folder, inside the repository and under .phases: nothing.
  f.put("build/out.js");
  f.put(".git/index");
  f.put(".phases/1.json");
  quiet();
  EXPECT_EQ(rec.count(), 1u);

  // An ignored file appearing in a shown folder changes what the tree lists.
  f.put("debug.log");
  ASSERT_TRUE(rec.wait_count(2));
  // The plan documents are always shown, whatever the rules say.
  quiet();
  f.put(".spec/features/login/SPEC.md");
  ASSERT_TRUE(rec.wait_count(3));

  // The same window asked twice; one release ends the watch (windows form a set).
  w.project_unwatch(f.dir, "main");
  EXPECT_EQ(w.watched_projects(), 0u);
}

TEST(ProjectWatch, ANewRuleSilencesAFolderAndAFolderBecomesWatched) {
  Folder f;
  f.put(".gitignore", "");
  auto shared = std::make_shared<Recorder>();
  Recorder& rec = *shared;
  Watchers w(std::nullopt, Recorder::emitter(shared));
  w.project_watch(f.dir, "main");
  ASSERT_TRUE(w.rules_of(f.dir));
  EXPECT_EQ(ignore_classify(*w.rules_of(f.dir), "tmp", true), IgnoreClass::Visible);

  // A folder made after the watch started is watched too.
  f.mkdir("docs");
  ASSERT_TRUE(rec.wait_count(1));
  quiet();
  f.put("docs/guia.md");
  ASSERT_TRUE(rec.wait_count(2));

  // Editing the root's .gitignore rebuilds the rules and reports the edit itself.
  quiet();
  std::size_t before = rec.count();
  f.put(".gitignore", "docs/\n");
  ASSERT_TRUE(rec.wait_count(before + 1));
  EXPECT_EQ(ignore_classify(*w.rules_of(f.dir), "docs", true), IgnoreClass::Ignored);
  quiet();
  before = rec.count();
  f.put("docs/outro.md");
  quiet();
  EXPECT_EQ(rec.count(), before);
}

TEST(ProjectWatch, WithoutGitignoreNodeModulesIsHiddenAndAClosedWindowLetsGo) {
  Folder f;
  f.mkdir("node_modules");
  auto shared = std::make_shared<Recorder>();
  Recorder& rec = *shared;
  Watchers w(std::nullopt, Recorder::emitter(shared));
  w.project_watch(f.dir, "main");
  std::string file = f.put("index.js");
  w.file_watch(file, "main");
  ASSERT_TRUE(rec.wait_count(1));
  quiet();
  std::size_t before = rec.count();
  f.put("node_modules/pacote.js");
  quiet();
  EXPECT_EQ(rec.count(), before);

  w.release_window("main");
  EXPECT_EQ(w.watched_projects(), 0u);
  EXPECT_EQ(w.watched_files(), 0u);
}

TEST(FileWatch, OurOwnSaveIsNotAnOutsideChange) {
  Folder f;
  std::string file = f.put("notas.md", "um");
  auto shared = std::make_shared<Recorder>();
  Recorder& rec = *shared;
  Watchers w(std::nullopt, Recorder::emitter(shared));
  w.file_watch(file, "main");

  // A save through the command: the watch learns its signature and stays quiet.
  file_write(&w, file, "salvo pelo editor", WriteOptions{"utf8", "lf", true});
  quiet();
  EXPECT_EQ(rec.count(), 0u);

  // Another program writing afterwards is still reported, with its own time.
  f.put("notas.md", "escrito por outro programa");
  ASSERT_TRUE(rec.wait_count(1));
  EXPECT_EQ(*rec.at(0).mtime, file_signature(file)->mtime_ns / 1000000);
  quiet();
  EXPECT_EQ(rec.count(), 1u);
}

namespace {
// The system's watch limit, met by every folder whose name starts with "cheia".
int limited_add_watch(int fd, const char* path, std::uint32_t mask) {
  std::string p = path;
  if (p.substr(p.rfind('/') + 1).rfind("cheia", 0) == 0) {
    errno = ENOSPC;
    return -1;
  }
  return ::inotify_add_watch(fd, path, mask);
}
}  // namespace

// A folder the system refuses to watch is not dropped in silence: the log says so and the
// window is told, once, whether the limit is met at the start or by a new folder.
TEST(ProjectWatch, TheSystemsWatchLimitIsToldOnce) {
  Folder f;
  f.put("cheia-1/a.txt");
  f.put("cheia-2/b.txt");
  f.put("livre/c.txt");
  auto shared = std::make_shared<Recorder>();
  Recorder& rec = *shared;
  watch_adder_for_tests(&limited_add_watch);
  Watchers w(std::nullopt, Recorder::emitter(shared));
  w.project_watch(f.dir, "main");
  f.mkdir("livre/cheia-3");
  watch_adder_for_tests(nullptr);
  ASSERT_TRUE(rec.wait_count(1));
  quiet();
  std::vector<WatchEvent> limits;
  for (std::size_t i = 0; i < rec.count(); ++i)
    if (rec.at(i).kind == WatchEvent::WatchLimit) limits.push_back(rec.at(i));
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_EQ(limits[0].path, f.dir);
  EXPECT_EQ(limits[0].folder.rfind(f.dir + "/cheia-", 0), 0u) << limits[0].folder;
  w.project_unwatch(f.dir, "main");
}

namespace {

// How many threads of this process carry each kernel name.
std::map<std::string, int> thread_names() {
  std::map<std::string, int> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec))
    if (auto comm = read_file(task.path() / "comm")) {
      std::string name = *comm;
      while (!name.empty() && name.back() == '\n') name.pop_back();
      ++out[name];
    }
  return out;
}

// Waits until `want` holds of the names; the threads start and end on their own time.
template <class Want>
bool names_become(Want want) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms))
    if (want(thread_names())) return true;
  return false;
}

}  // namespace

// A file's and a project's debounce threads are told apart in ps and in a fault report
// by their names, which the kernel keeps to 15 bytes.
TEST(Watchers, ThreadsCarryTheirNames) {
  Folder f;
  std::string file = f.put("notas.md");
  auto before = thread_names();
  Watchers w(std::nullopt, Recorder::emitter(std::make_shared<Recorder>()));
  w.file_watch(file, "main");
  w.project_watch(f.dir, "main");
  EXPECT_TRUE(names_become([&](auto now) {
    return now["norvane-file-wa"] == before["norvane-file-wa"] + 1 && now["norvane-project"] == before["norvane-project"] + 1;
  })) << "threads: " << json_dump(Json(thread_names()));
  w.file_unwatch(file, "main");
  w.project_unwatch(f.dir, "main");
  EXPECT_TRUE(names_become([&](auto now) {
    return now["norvane-file-wa"] == before["norvane-file-wa"] && now["norvane-project"] == before["norvane-project"];
  })) << "threads: " << json_dump(Json(thread_names()));
}
