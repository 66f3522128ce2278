#include "src/core_link/engines.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "src/core_link/test_support.h"
#include "src/store/prefs.h"
#include "tests/support/env_var.h"

using namespace nv::core_link;
using nv::Json;
using nv::core_link::testing::TempDir;
namespace fs = std::filesystem;

namespace {

void make_file(const fs::path& p, unsigned mode, const std::string& text = "#!/bin/sh\nexit 0\n") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  ::chmod(p.c_str(), mode);
}

using nv::testing::EnvVar;

// Time that passes only when the capture sleeps. A test about a moment of the real shell
// (its profile has taken a lock, it has printed its PATH) holds the time with `hold`
// until the shell has got there: a loaded machine may take seconds to start a shell or
// to run its trap, while the capture's own time must not move meanwhile. `hold` is given
// the time passed so far; the holds of one capture give up after a minute in all, so a
// fault fails instead of hanging.
struct ManualClock {
  std::chrono::steady_clock::time_point t{};
  int sleeps = 0;
  std::function<bool(std::chrono::milliseconds)> hold;
  std::chrono::milliseconds held{0};
  CaptureClock clock() {
    return {[this] { return t; },
            [this](std::chrono::milliseconds ms) {
              auto passed = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()); };
              while (hold && held < std::chrono::minutes(1) && hold(passed())) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                held += std::chrono::milliseconds(2);
              }
              t += ms;
              ++sleeps;
              // Let the real shell make progress between polls.
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }};
  }
};

struct Fixture {
  TempDir dir;
  std::shared_ptr<nv::store::Store> store = nv::store::store_open(dir.str() + "/data");
  // A fake login shell: the script runs its fourth argument after the given prelude.
  std::string shell(const std::string& name, const std::string& body) {
    fs::path p = dir.path / "shells" / name;
    make_file(p, 0755, "#!/bin/sh\n" + body + "\n");
    return p.string();
  }
};

}  // namespace

TEST(Engines, PathSearchAndExecutableBits) {
  TempDir t;
  make_file(t.path / "b/claude", 0755);
  make_file(t.path / "a/claude", 0644);  // not executable: skipped
  fs::create_directories(t.path / "c/codex");  // a folder is no program
  make_file(t.path / "g/agent", 0701);  // any execute bit counts
  std::string path = t.str() + "/a::" + t.str() + "/b:" + t.str() + "/c:" + t.str() + "/g/";
  EXPECT_EQ(find_in_path("claude", path), t.str() + "/b/claude");
  EXPECT_EQ(find_in_path("codex", path), std::nullopt);
  EXPECT_EQ(find_in_path("agent", path), t.str() + "/g/agent");
  EXPECT_EQ(find_in_path("", path), std::nullopt);
  // An empty entry is never the current folder.
  auto old = fs::current_path();
  fs::current_path(t.path / "b");
  EXPECT_EQ(find_in_path("claude", "::"), std::nullopt);
  fs::current_path(old);
  fs::create_symlink(t.path / "b/claude", t.path / "link");
  EXPECT_TRUE(is_executable((t.path / "link").string()));
}

TEST(Engines, ResolutionTable) {
  TempDir t;
  make_file(t.path / "bin/claude", 0755);
  make_file(t.path / "manual/noexec", 0644);
  fs::create_directories(t.path / "manual/dir");
  std::string path = t.str() + "/bin";
  struct Case {
    std::string name;
    std::optional<std::string> manual;
    EngineEntry want;
  } cases[] = {
      {"claude", std::nullopt, {"claude", t.str() + "/bin/claude", "PATH", true}},
      {"codex", std::nullopt, {"codex", std::nullopt, "none", false}},
      {"claude", t.str() + "/manual/noexec", {"claude", t.str() + "/manual/noexec", "manual", false}},
      {"claude", t.str() + "/manual/dir", {"claude", t.str() + "/manual/dir", "manual", false}},
      {"claude", t.str() + "/bin/claude", {"claude", t.str() + "/bin/claude", "manual", true}},
  };
  for (auto& c : cases) EXPECT_EQ(engine_resolve_one(c.name, c.manual, path), c.want) << c.manual.value_or("-");
}

TEST(Engines, EffectivePathAndReport) {
  Fixture f;
  make_file(f.dir.path / "cache/codex", 0755);
  EnvVar path("PATH", "/own/bin");
  struct Case {
    std::optional<Json> cache;
    std::string effective;
  } cases[] = {
      {std::nullopt, "/own/bin"},
      {Json("   "), "/own/bin"},
      {Json(5), "/own/bin"},
      {Json(f.dir.str() + "/cache"), f.dir.str() + "/cache"},
  };
  for (auto& c : cases) {
    if (c.cache) nv::store::prefs_write(*f.store, "path_cache", *c.cache);
    EXPECT_EQ(effective_path(*f.store), c.effective);
  }
  EXPECT_EQ(engine_manual_path_save(*f.store, "claude", std::string("  /opt/claude/bin/claude  ")), "");
  EXPECT_EQ(nv::store::prefs_read(*f.store, "engines.claude.manual_path"), Json("/opt/claude/bin/claude"));
  auto report = engines_report_build(*f.store);
  ASSERT_TRUE(report.ok()) << report.error;
  EXPECT_EQ(nv::json_dump(*report.value),
            R"({"engines":[{"name":"claude","path":"/opt/claude/bin/claude","origin":"manual","exists":false},)"
            R"({"name":"codex","path":")" + f.dir.str() + R"(/cache/codex","origin":"PATH","exists":true},)"
            R"({"name":"agent","path":null,"origin":"none","exists":false}],"path":")" + f.dir.str() + R"(/cache","os":"linux"})");
  for (std::optional<std::string> clear : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    EXPECT_EQ(engine_manual_path_save(*f.store, "claude", std::string("/x")), "");
    EXPECT_EQ(engine_manual_path_save(*f.store, "claude", clear), "");
    EXPECT_EQ(nv::store::prefs_read(*f.store, "engines.claude.manual_path"), std::nullopt);
  }
  EXPECT_EQ(engine_manual_path_save(*f.store, "cursor", std::string("/x")),
            "engine desconhecida: `cursor` (esperado uma de claude, codex, agent)");
  // A manual path stored as another type counts as absent.
  nv::store::prefs_write(*f.store, "engines.agent.manual_path", Json(3));
  EXPECT_EQ(engines_resolve_all(*f.store).value->at(2).origin, "none");
}

TEST(Engines, MarkedOutput) {
  struct Case {
    std::string output;
    std::optional<std::string> path;
  } cases[] = {
      {"__NORVANE_PATH__  /usr/bin:/bin  __NORVANE_END__", "/usr/bin:/bin"},
      {"__NORVANE_PATH____NORVANE_END__", std::nullopt},
      {"motd\n__NORVANE_PATH__%s__NORVANE_END__ echo\n__NORVANE_PATH__/a:/b__NORVANE_END__", "/a:/b"},
      {"__NORVANE_PATH__/a", std::nullopt},
      {"nothing", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(extract_marked_path(c.output), c.path) << c.output;
}

TEST(LoginShell, CaptureWithFakeShells) {
  Fixture f;
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> path;
    std::string error;  // after "login shell `<shell>`"
  } cases[] = {
      // Profile noise, even a copy of the markers, before the real answer.
      {"bash", "echo 'bem-vindo __NORVANE_PATH__/falso__NORVANE_END__'; PATH=/perfil/bin:/usr/bin; eval \"$4\"",
       "/perfil/bin:/usr/bin", ""},
      {"falha-com-path", "PATH=/x/bin; eval \"$4\"; exit 1", "/x/bin", ""},
      {"mudo", "exit 0", std::nullopt, " não imprimiu PATH"},
      {"quebrado", "exit 1", std::nullopt, ": terminou com exit status: 1"},
      {"vazio", "printf '__NORVANE_PATH____NORVANE_END__'", std::nullopt, " não imprimiu PATH"},
      // fish: the script joins $PATH with string join; the fake checks it was asked that way.
      {"fish",
       "case \"$4\" in *\"(string join ':' \\$PATH)\"*) printf '__NORVANE_PATH__/fish/bin:/usr/bin__NORVANE_END__';; "
       "*) printf '__NORVANE_PATH__errado__NORVANE_END__';; esac",
       "/fish/bin:/usr/bin", ""},
      {"fishy",
       "case \"$4\" in *'\"$PATH\"'*) printf '__NORVANE_PATH__/posix__NORVANE_END__';; *) exit 3;; esac", "/posix",
       ""},
      // The arguments arrive in their order: -l -i -c script.
      {"args", "[ \"$1 $2 $3\" = '-l -i -c' ] && printf '__NORVANE_PATH__ok__NORVANE_END__'", "ok", ""},
  };
  for (auto& c : cases) {
    std::string sh = f.shell(c.name, c.body);
    EnvVar shell("SHELL", sh);
    auto r = login_shell_path_capture(*f.store);
    EXPECT_EQ(r.value, c.path) << c.name << ": " << r.error;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error, "login shell `" + sh + "`" + c.error) << c.name;
    }
    if (c.path) {
      EXPECT_EQ(nv::store::prefs_read(*f.store, "path_cache"), Json(*c.path));
    }
  }
}

TEST(LoginShell, FailureKeepsTheEarlierCache) {
  Fixture f;
  nv::store::prefs_write(*f.store, "path_cache", Json("/antigo"));
  EnvVar shell("SHELL", f.shell("mudo", "exit 0"));
  EXPECT_FALSE(login_shell_path_capture(*f.store).ok());
  EXPECT_EQ(nv::store::prefs_read(*f.store, "path_cache"), Json("/antigo"));
}

TEST(LoginShell, HangingShellIsKilledAtTheLimit) {
  Fixture f;
  // Waits forever on a prompt; a helper it started holds the output open too.
  std::string sh = f.shell("trava", "sleep 600 & read x; sleep 600");
  EnvVar shell("SHELL", sh);
  ManualClock clock;
  auto r = login_shell_path_capture(*f.store, clock.clock());
  EXPECT_EQ(r.error, "login shell `" + sh + "`: timeout de 5 s");
  // Polled every 20 ms up to 5 s, then up to 1 s more while it takes the SIGTERM.
  EXPECT_GE(clock.sleeps, 250);
  EXPECT_LE(clock.sleeps, 300);
}

// The PATH was printed, then the shell hung (a logout script, a helper it waits for): what
// it printed before the limit is kept.
TEST(LoginShell, APathPrintedBeforeTheLimitIsKept) {
  Fixture f;
  nv::store::prefs_write(*f.store, "path_cache", Json("/antigo"));
  fs::path printed = f.dir.path / "imprimiu";
  EnvVar mark("MARK", printed.string());
  std::string sh = f.shell("imprime-e-trava",
                           "PATH=/perfil/bin:/usr/bin; eval \"$4\"; : >\"$MARK\"; sleep 600 & read x; sleep 600");
  EnvVar shell("SHELL", sh);
  ManualClock clock;
  // The limit comes after the shell has printed, however long the machine took to start it.
  clock.hold = [&](std::chrono::milliseconds) { return !fs::exists(printed); };
  auto r = login_shell_path_capture(*f.store, clock.clock());
  EXPECT_EQ(r.value, std::optional<std::string>("/perfil/bin:/usr/bin")) << r.error;
  EXPECT_EQ(nv::store::prefs_read(*f.store, "path_cache"), Json("/perfil/bin:/usr/bin"));
}

TEST(LoginShell, ShellPastTheLimitIsHungUpAndNothingOfItsProfileIsKilledHoldingALock) {
  Fixture f;
  // Profiles that hold a lock file while they work and remove it when they end.
  struct Case {
    const char* name;
    const char* body;
    bool lock_removed;
  } cases[] = {
      {"com-trap", "trap 'rm -f \"$LOCK\"' EXIT; trap 'exit 1' HUP TERM; : >\"$LOCK\"; sleep 600 & wait", true},
      // Like an interactive shell, it shrugs off SIGTERM and goes on with its profile, whose
      // helpers take the lock one after another (a version manager's rehash does so). A
      // helper removes its lock with the hang-up ignored: one that comes while `rm` runs
      // would otherwise end `rm` too, and the lock would stay whatever the capture did.
      {"perfil",
       "trap '' TERM; while :; do sh -c 'trap \"trap \\\"\\\" HUP; rm -f \\\"$LOCK\\\"\" EXIT; "
       "trap \"exit 1\" HUP TERM; : >\"$LOCK\"; sleep 0.2'; done",
       true},
      // One that shrugs off the hang-up too is still ended, its own lock left as it was.
      {"surdo", "trap '' TERM HUP; : >\"$LOCK\"; while :; do sleep 1; done", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path lock = f.dir.path / (std::string(c.name) + ".lock");
    EnvVar lock_var("LOCK", lock.string());
    std::string sh = f.shell(c.name, c.body);
    EnvVar shell("SHELL", sh);
    ManualClock clock;
    // The limit comes once the profile has taken its lock, and the hang-up's grace lasts
    // while a profile that ends on it is still removing its lock: the time the machine
    // takes to get there is not the shell's.
    bool taken = false;
    clock.hold = [&](std::chrono::milliseconds passed) {
      if (passed < std::chrono::seconds(5)) return !(taken = taken || fs::exists(lock));
      return c.lock_removed && fs::exists(lock);
    };
    auto r = login_shell_path_capture(*f.store, clock.clock());
    EXPECT_EQ(r.error, "login shell `" + sh + "`: timeout de 5 s");
    EXPECT_TRUE(taken);
    // A helper may still be running its exit trap when the shell has been reaped.
    for (int i = 0; i < 3000 && c.lock_removed && fs::exists(lock); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(fs::exists(lock), !c.lock_removed);
  }
}

TEST(LoginShell, ShellChoice) {
  Fixture f;
  for (std::optional<std::string> v : {std::optional<std::string>(), std::optional<std::string>(""),
                                       std::optional<std::string>("   ")}) {
    EnvVar shell("SHELL", v);
    auto r = login_shell_path_capture(*f.store);
    // /bin/sh is started: it prints the markers around its PATH.
    EXPECT_TRUE(r.ok()) << r.error;
  }
  EnvVar shell("SHELL", f.dir.str() + "/nao-existe");
  auto r = login_shell_path_capture(*f.store);
  EXPECT_EQ(r.error.rfind("login shell `" + f.dir.str() + "/nao-existe`: ", 0), 0u) << r.error;
}
