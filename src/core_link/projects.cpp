/*
 * Lists and prunes the table of recent projects, and turns a folder into a git repository that a
 * window then shows. The two store functions run one statement each inside the store's `with` and
 * catch nothing. The git path goes in order: validate, run `git init`, look for `.git`, activate.
 * Only that last call binds the window, so every earlier return leaves its project as it was.
 */
#include "src/core_link/projects.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/process.h"
#include "base/text.h"
#include "src/git/runner.h"

namespace nv::core_link {

Json projects_recent(store::Store& store) {
  return store.with([](store::Db& db) {
    Json list = Json::array();
    auto s = db.prepare("SELECT path, last_opened_at FROM projects ORDER BY last_opened_at DESC, path ASC");
    while (s.step()) {
      Json row = Json::object();
      row["path"] = s.get_text(0);
      row["lastOpenedAt"] = s.get_int(1);
      list.push_back(std::move(row));
    }
    return list;
  });
}

void projects_remove(store::Store& store, const std::string& path) {
  store.with([&](store::Db& db) { db.prepare("DELETE FROM projects WHERE path = ?1").bind_text(1, path).run(); });
}

ProjectWindows::Activated project_git_init(ProjectWindows& windows, const std::string& path,
                                           const std::string& window) {
  ProjectWindows::Activated out;
  auto v = windows.validate(path);
  if (!v.path) {
    out.error = v.error;
    return out;
  }
  const std::string& folder = *v.path;
  nv::ProcessSpec spec;
  spec.argv = {"git", "init"};
  spec.cwd = folder;
  // Without the variables that would point git at another repository.
  spec.env = nv::git::git_environment(false);
  auto r = nv::run_process(spec);
  if (!r.error.empty()) {
    out.error = "não foi possível executar `git init` em `" + folder + "`: " + r.error;
    return out;
  }
  struct stat st{};
  bool has_git = ::stat((std::filesystem::path(folder) / ".git").c_str(), &st) == 0;
  // Exit code 0 alone is not enough: `.git` must also exist, and `stat` accepts it as a folder or
  // as a file.
  if (r.exit_code != 0 || !has_git) {
    nv::git::ExitStatus status;
    status.exited = r.exit_code >= 0;
    status.code = r.exit_code;
    status.signal = r.signal;
    status.core_dumped = r.core_dumped;
    std::string err = nv::git::trim_ws(nv::git::decode(r.err));
    std::string outp = nv::git::trim_ws(nv::git::decode(r.out));
    // Both streams joined by a line break when both have text, else the one that has any; with
    // neither, the message ends after the colon.
    std::string detail = !err.empty() && !outp.empty() ? err + "\n" + outp : (err.empty() ? outp : err);
    out.error = "`git init` falhou em `" + folder + "` (" + nv::git::exit_status_text(status) + "): " + detail;
    return out;
  }
  return windows.activate(window, folder);
}

}  // namespace nv::core_link
