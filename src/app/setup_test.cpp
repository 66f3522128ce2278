// The window process's real start-up, without a display: the same assembly and set-up
// that `app_run` performs, with the same objects the window module links. Every state
// that any of that code looks up must then be registered, since a lookup that finds
// nothing rarely fails: it quietly changes behaviour (events reach every window,
// worktree paths resolve to nothing).
//
// The same start-up then serves the page's commands on a small real project, and every
// answer the page reads is held to (or, with NV_RECORD_ANSWERS=1, recorded into) the
// shapes the page's test bridges answer with: a page fixture cannot hold a key that
// this wiring never sends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "base/timefmt.h"
#include "src/app/setup.h"
#include "src/app/shell.h"
#include "src/app/windows.h"
#include "src/core_link/neighbours.h"
#include "src/core_link/router.h"
#include "src/core_link/run_lock.h"
#include "src/core_link/sidecar.h"
#include "src/core_link/test_support.h"
#include "src/git/test_repo.h"
#include "src/store/store.h"
#include "tests/support/answers.h"

namespace fs = std::filesystem;
using namespace nv;
using namespace nv::app;
using ::testing::Contains;

namespace {

std::vector<std::string> names(const std::vector<std::type_index>& types) {
  std::vector<std::string> out;
  for (auto t : types) out.push_back(StateRegistry::type_name(t));
  return out;
}

// One start-up for the whole program: the set-up starts threads and the core for the
// process's life, as the window does.
class AppSetup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new nv::core_link::testing::TempDir;
    // The user's folders are the test's own; the harness is the source tree's.
    ::setenv("HOME", home_->path.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_->path / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_->path / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_->path / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home_->path.c_str(), 1);
    ::setenv("NORVANE_DATA_DIR", (home_->path / "norvane").c_str(), 1);
    ::setenv("NORVANE_HARNESS_ROOT", NV_TEST_SOURCE_DIR "/resources/harness", 1);
    ::setenv("SHELL", "/bin/sh", 1);

    Shell& shell = Shell::instance();
    states_ = new std::shared_ptr<StateRegistry>(std::make_shared<StateRegistry>());
    auto dispatcher = app_assemble(shell, *states_);
    app_ = new AppHandle{shell, dispatcher, **states_};
    app_setup(*app_, std::nullopt);
  }
  static void TearDownTestSuite() {
    app_exit_cleanup(app_);
    delete home_;
  }

  static StateRegistry& states() { return **states_; }

  // The page's call from the window "main": its answer, which must fit the recording.
  static Json page(const std::string& cmd, Json args = Json::object()) {
    Invocation inv;
    inv.name = cmd;
    inv.payload = std::move(args);
    inv.window = "main";
    auto [good, text] = app_->dispatcher->call_now(inv);
    EXPECT_TRUE(good) << cmd << ": " << text;
    if (!good) return Json();
    Json answer = Json::parse(text);
    nv_test_support::real_answer(cmd, answer);
    return answer;
  }

  static inline nv::core_link::testing::TempDir* home_ = nullptr;
  static inline std::shared_ptr<StateRegistry>* states_ = nullptr;
  static inline AppHandle* app_ = nullptr;
};

TEST_F(AppSetup, EveryStateLookedUpIsRegistered) {
  auto lookups = StateRegistry::lookup_types();
  // The list is what this test stands on: code known to look these up is linked here.
  ASSERT_THAT(names(lookups), Contains("nv::core_link::WindowDirectory"));
  ASSERT_THAT(names(lookups), Contains("nv::store::Store"));

  auto registered = states().types();
  std::vector<std::string> missing;
  for (auto t : lookups)
    if (std::find(registered.begin(), registered.end(), t) == registered.end()) missing.push_back(StateRegistry::type_name(t));
  EXPECT_THAT(missing, ::testing::IsEmpty()) << "procurados e nunca registrados na partida";

  // The core the set-up started answered; the set-up is the real one, not a part of it.
  ASSERT_TRUE(states().get<core_link::SidecarState>());
}

// A project as the user has one: a remote, history with a rename, trailers and a tag, a
// branch of its own and one only on the remote, and a staged, a modified and an
// untracked file beside the harness's folder, a feature's folders and an ignored one. A tree's shape is
// recorded as deep as its folders go, so they go as deep as the page's fixtures.
struct FixtureProject {
  nv::git::testing::TempDir t;
  std::string root = t.at("loja");
  FixtureProject() {
    nv::git::testing::sh(
        t.str(),
        "git init -q --bare -b main remote.git && git init -q -b main loja && cd loja && "
        "mkdir -p src .phases/logs && printf 'linha 1\\nlinha 2\\n' > src/app.ts && printf '# Loja\\n' > README.md && "
        "printf 'a\\n' > a.txt && printf 'fase 1 iniciada\\n' > .phases/logs/developer.log && "
        "mkdir -p .spec/features/login/extra/notas && printf '# Login\\n' > .spec/features/login/SPEC.md && "
        "printf 'x\\n' > .spec/features/login/extra/notas/a.md && "
        "printf 'node_modules/\\n' > .gitignore && mkdir -p node_modules/left-pad && : > node_modules/left-pad/index.js && "
        "git add -A && git commit -qm 'feat: base' && "
        "git remote add origin ../remote.git && git push -q -u origin main 2>/dev/null && git remote set-head origin main && "
        "git switch -q -c dev && printf 'dev\\n' > dev.txt && git add dev.txt && git commit -qm 'feat(dev): arquivo' && "
        "git push -q origin dev:refs/heads/extra 2>/dev/null && git switch -q main && "
        "git mv a.txt b.txt && printf 'b\\n' >> b.txt && git add -A && "
        "git commit -qm 'fix: renomeia' --trailer 'Norvane-Phase: 2' --trailer 'Norvane-Spec: login' "
        "--trailer 'Norvane-Card: c1' && git tag v1.0 && "
        "printf 'linha 3\\n' >> src/app.ts && git add src/app.ts && printf 'mais\\n' >> README.md && printf 'nota\\n' > notas.txt");
  }
  std::string head() { return nv::git::testing::sh(root, "git rev-parse HEAD").substr(0, 40); }
};

TEST_F(AppSetup, TheAnswersThePageReadsKeepTheirRecordedShapes) {
  FixtureProject p;
  const std::string& root = p.root;
  const std::string renamed = p.head();

  // Opened in the window as the page opens a folder.
  Json opened = page("project_open_window", {{"path", root}});
  EXPECT_EQ(opened.value("target", ""), "current");
  page("project_current");
  EXPECT_FALSE(page("projects_recent").empty());

  // The repository as the git panel, the diff view and the branch menu read it.
  Json status = page("git_status", {{"root", root}});
  EXPECT_FALSE(status["staged"].empty());
  EXPECT_FALSE(status["unstaged"].empty());
  EXPECT_FALSE(status["untracked"].empty());
  EXPECT_EQ(page("git_log", {{"root", root}, {"limit", 100}}).size(), 2u);
  page("git_log", {{"root", root}, {"limit", 100}, {"skip", 1}});
  page("git_branches", {{"root", root}});
  page("git_diff", {{"root", root}, {"path", "src/app.ts"}, {"mode", "staged"}});
  page("git_diff", {{"root", root}, {"path", "README.md"}, {"mode", "unstaged"}});
  page("git_diff", {{"root", root}, {"path", "notas.txt"}, {"mode", "untracked"}});
  EXPECT_FALSE(page("git_commit_files", {{"root", root}, {"hash", renamed}}).empty());
  page("git_commit_diff", {{"root", root}, {"hash", renamed}, {"path", "b.txt"}, {"old_path", "a.txt"}});
  page("git_branch_preview", {{"root", root}, {"branch", "dev"}});

  // The files as the tree, the editor, the documents and the search read them.
  EXPECT_FALSE(page("fs_tree", {{"root", root}}).empty());
  EXPECT_FALSE(page("fs_list_dir", {{"root", root}, {"dir", root + "/src"}}).empty());
  EXPECT_FALSE(page("fs_list_dir", {{"root", root}, {"dir", root + "/node_modules"}}).empty());
  page("file_read", {{"path", root + "/src/app.ts"}});
  page("file_read", {{"path", root + "/.phases/logs/developer.log"}});
  page("project_search", {{"root", root}, {"query", "linha"}, {"caseSensitive", false}});
  page("file_write", {{"path", root + "/notas.txt"},
                      {"text", "nota\n"},
                      {"options", {{"encoding", "utf8"}, {"eol", "lf"}, {"finalNewline", true}}}});
  Json terminal = page("pty_open", {{"options", {{"cwd", root}, {"cols", 80}, {"rows", 24}}}});
  page("pty_kill", {{"id", terminal}});

  // The history as the page records it from the core's events, then reads it back.
  const std::int64_t now = nv::now_seconds();
  const std::string conversation = "c0ffee00-1111-4222-8333-444455556666";
  Json run = page("history_record_run",
                  {{"record",
                    {{"projectPath", root},
                     {"runId", "r1"},
                     {"input", ".phases/PHASES.md"},
                     {"engine", "claude"},
                     {"options",
                      {{"doc", ".phases/PHASES.md"}, {"effort", "high"}, {"engine", "claude"}, {"from", 2},
                       {"keepGoing", false}, {"maxCycles", 3}, {"model", "sonnet"}, {"testCmd", "make test"},
                       {"verify", "always"}}},
                     {"startedAt", now - 60}}}});
  page("history_update_run",
       {{"id", run},
        {"update",
         {{"status", "finished"}, {"endedAt", now}, {"tokensIn", 10}, {"tokensOut", 20}, {"tokensCacheRead", 30},
          {"tokensCacheCreate", 40}, {"costUsd", 0.25}, {"model", "sonnet"},
          {"phases", Json::array({{{"num", 1}, {"title", "Base"}, {"status", "done"}, {"attempt", 1},
                                   {"model", "sonnet"}, {"effort", "high"}}})}}}});
  const Json usage = {{"input_tokens", 1}, {"output_tokens", 2}, {"cache_read_input_tokens", 3},
                      {"cache_creation_input_tokens", 4}};
  page("history_record_session",
       {{"record",
         {{"projectPath", root}, {"command", "chat"}, {"sessionId", "eng-1"}, {"model", "sonnet"},
          {"startedAt", now - 30}, {"endedAt", now}, {"costUsd", 0.5}, {"tokens", usage}, {"engine", "claude"},
          {"worktreePath", nullptr}, {"title", "Tela de login"}, {"conversationId", conversation}}}});
  Json history = page("history_list", {{"project", root}});
  EXPECT_FALSE(history["runs"].empty());
  EXPECT_FALSE(history["sessions"].empty());
  Json dataset = page("metrics_dataset", {{"query", {{"project", root}, {"from", 0}, {"to", now + 1}}}});
  EXPECT_FALSE(dataset["phases"].empty());
  // The items are the page's own, kept as it wrote them: only the frame is the handler's.
  page("conversation_read", {{"conversationId", conversation}});

  // Worktrees, the run lock a command-line run holds, the harness and the engines.
  page("worktree_availability", {{"project", root}});
  page("worktree_create", {{"project", root}, {"kind", "session"}, {"slug", "chat"}});
  EXPECT_FALSE(page("worktree_list", {{"project", root}}).empty());
  {
    auto sidecar = states().get<core_link::SidecarState>();
    ASSERT_TRUE(sidecar);
    auto lock = core_link::run_lock_acquire(sidecar->data_dir, root, "cli", static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(lock.guard) << lock.error;
    ASSERT_EQ(core_link::run_lock_record_started(*lock.guard, "r2", std::nullopt), "");
    EXPECT_FALSE(page("run_lock_get", {{"project", root}}).is_null());
    lock.guard->release();
  }
  page("harness_info");
  page("engines_resolve");
  page("engines_set_manual_path", {{"name", "claude"}, {"path", "/bin/sh"}});
  page("engines_set_manual_path", {{"name", "claude"}, {"path", nullptr}});
  {
    // A session the core reports started is work a close would interrupt.
    auto sidecar = states().get<core_link::SidecarState>();
    Json started = {{"type", "session.started"}, {"project", root},     {"sessionId", "tab-1"},
                    {"session_id", "eng-1"},      {"command", "chat"},  {"engine", "claude"}};
    core_link::core_route_line(*sidecar, started.dump());
    EXPECT_FALSE(page("app_active_processes").empty());
    core_link::core_route_line(*sidecar, Json{{"type", "session.result"}, {"project", root}, {"sessionId", "tab-1"}}.dump());
  }
  page("pty_home_dir");
  page("norvane_installed");

  // The git actions whose answers the page reads, against the bare remote.
  EXPECT_TRUE(page("git_commit", {{"root", root}, {"message", "feat: terceira linha"}}).is_string());
  Json stash = page("git_stash", {{"root", root}});
  page("git_stash_pop", {{"root", root}, {"stash", stash.value("stash", "")}});
  page("git_add", {{"root", root}, {"paths", {"README.md", "notas.txt"}}});
  page("git_commit", {{"root", root}, {"message", "docs: notas"}});
  page("git_push", {{"root", root}});
  page("git_commit_amend", {{"root", root}, {"message", "feat: terceira linha!"}, {"allowPublished", false}});
  page("git_fetch", {{"root", root}});
  page("git_pull", {{"root", root}});
  page("git_sync", {{"root", root}});
  page("git_create_branch", {{"root", root}, {"name", "a..b"}});
  page("git_create_branch", {{"root", root}, {"name", "feature/login"}});
  page("git_publish", {{"root", root}});
  page("git_checkout", {{"root", root}, {"branch", "main"}});
  EXPECT_EQ(page("git_merge", {{"root", root}, {"branch", "dev"}}).value("status", ""), "merged");
  page("git_commit_amend", {{"root", root}, {"message", "Merge branch 'dev'"}, {"allowPublished", false}});
  page("git_push", {{"root", root}});
  page("git_checkout", {{"root", root}, {"branch", "feature/login"}});
  EXPECT_EQ(page("git_rebase", {{"root", root}}).value("status", ""), "rebased");
  page("git_checkout_remote", {{"root", root}, {"remoteBranch", "origin/extra"}});
  page("git_delete_branch", {{"root", root}, {"branch", "dev"}, {"force", false}, {"step", "local"}});

  // A merge that stops on a conflict, as the panel shows it, then a detached HEAD, where
  // no worktree can be made.
  nv::git::testing::sh(root,
                       "git switch -q main && git switch -q -c conflito && printf 'outra\\n' > README.md && "
                       "git commit -qam 'docs: outra' && git switch -q main && printf 'minha\\n' > README.md && "
                       "git commit -qam 'docs: minha'");
  EXPECT_EQ(page("git_merge", {{"root", root}, {"branch", "conflito"}}).value("status", ""), "conflict");
  EXPECT_FALSE(page("git_status", {{"root", root}})["conflicts"].empty());
  EXPECT_TRUE(page("git_branches", {{"root", root}}).value("mergeInProgress", false));
  nv::git::testing::sh(root, "git merge --abort && git switch -q --detach");
  EXPECT_TRUE(page("git_branches", {{"root", root}}).value("detached", false));
  EXPECT_FALSE(page("worktree_availability", {{"project", root}}).value("available", true));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  // A recording must reach the file before the process ends without its destructors.
  nv_test_support::AnswerBook::get().save();
  // The set-up's background threads (update check, login shell, watchers) run for the
  // process's life, as in the application: no static destructor may run under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
