// Nothing of a conversation outlives it: the built core started the way the window starts
// it, a claude session whose engine leaves a child running in the background (in its
// group, or out of it with setsid or a daemon's double fork), and each way the
// conversation can end (ended, cancelled, every session cancelled, the core's input
// ended, the core killed, the window killed), for one conversation, for an engine that
// ignores its signals and for many at once. Counted from /proc afterwards: the engine's
// group, its child and the core's session. A zombie has ended and counts as gone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/liveness.h"
#include "base/process.h"
#include "src/core_link/core_process.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct Pids {
  pid_t core = 0, engine = 0, straggler = 0;
};

// What an engine's tool may leave running in the background.
enum class Stray {
  Group,       // a job in the engine's group (the fake's own straggler)
  Setsid,      // a setsid'd job, out of the group and the core's session
  SetsidHeld,  // the same, holding the engine's output
  Daemon,      // a double fork: its parent gone at once, out of the session
};

const char* stray_name(Stray s) {
  switch (s) {
    case Stray::Group: return "no grupo da engine";
    case Stray::Setsid: return "setsid";
    case Stray::SetsidHeld: return "setsid com a saída da engine";
    case Stray::Daemon: return "daemon de fork duplo";
  }
  return "";
}

// The fake claude behind a shell that first starts what a tool of the real program may
// leave behind (the fake's own straggler stays in its group), writes "<engine> <job>"
// to $NV_TEST_PIDS and becomes the fake; with NV_TEST_STUBBORN it stays in between,
// ignoring SIGINT and SIGTERM, and lives on past the fake's end, as an engine stuck
// in a call that shrugs off a cancel would.
const char* kEngineWrapper = R"sh(#!/bin/sh
if [ "$1" = --version ]; then exec "$NV_TEST_FAKE" "$@"; fi
case "$NV_TEST_STRAY" in
  setsid) setsid sleep 300 </dev/null >/dev/null 2>&1 & kid=$! ;;
  setsid-held) setsid sleep 300 </dev/null 2>/dev/null & kid=$! ;;
  daemon) kid=$(sh -c 'setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!') ;;
esac
if [ -n "$NV_TEST_STRAY" ]; then echo "$$ $kid" >"$NV_TEST_PIDS.tmp" && mv "$NV_TEST_PIDS.tmp" "$NV_TEST_PIDS"; fi
if [ -n "$NV_TEST_STUBBORN" ]; then
  trap '' INT TERM
  "$NV_TEST_FAKE" "$@"
  exec sleep 300
fi
exec "$NV_TEST_FAKE" "$@"
)sh";

struct Options {
  Stray stray = Stray::Group;
  bool held = false;      // the fake's straggler keeps the engine's output open
  bool stubborn = false;  // the engine ignores SIGINT and SIGTERM
};

// The core of a window with one conversation going.
class WindowCore {
 public:
  explicit WindowCore(const fs::path& work, Options o = {}) : work_(work) {
    fs::create_directories(work / "projeto");
    fs::create_directories(work / "harness" / ".claude-plugin");
    fs::create_directories(work / "home");
    nv::write_file_atomic((work / "harness" / ".claude-plugin" / "plugin.json").string(), R"({"version":"9.9.9"})");
    auto env = nv::current_environment();
    env["HOME"] = (work / "home").string();
    env["FAKE_CLAUDE_SCENARIO"] = "text";
    std::string engine = std::string(NV_FAKES_DIR) + "/fake-claude-session.mjs";
    if (o.stray == Stray::Group) {
      env["FAKE_CLAUDE_STRAGGLER"] = (work / "straggler").string();
      if (o.held) env["FAKE_CLAUDE_STRAGGLER_OUTPUT"] = "held";
    } else {
      env["NV_TEST_STRAY"] = o.stray == Stray::Setsid ? "setsid" : o.stray == Stray::SetsidHeld ? "setsid-held" : "daemon";
      env["NV_TEST_PIDS"] = (work / "straggler").string();
    }
    if (o.stray != Stray::Group || o.stubborn) {
      env["NV_TEST_FAKE"] = engine;
      if (o.stubborn) env["NV_TEST_STUBBORN"] = "1";
      engine = (work / "engine.sh").string();
      nv::write_file_atomic(engine, kEngineWrapper);
      ::chmod(engine.c_str(), 0755);
    }
    spawned_ = nv::core_link::make_process_spawner()->spawn(NV_CORE_BIN, env);
    if (!spawned_.child) return;
    send({{"type", "core.init"}, {"harnessRoot", (work / "harness").string()}, {"dataDir", (work / "data").string()}});
    nv::core_link::CoreOutput out;
    out.on_stdout = [this](std::string_view b) {
      std::lock_guard lk(mu_);
      text_.append(b);
      cv_.notify_all();
    };
    out.on_exit = [this](std::optional<int>, std::optional<int>) {
      std::lock_guard lk(mu_);
      exited_ = true;
      cv_.notify_all();
    };
    spawned_.start_pump(std::move(out));
    send({{"type", "session.start"}, {"sessionId", "s1"}, {"project", project()}, {"command", "chat"},
          {"pathEnv", std::getenv("PATH")}, {"engine", "claude"}, {"enginePath", engine}, {"args", "oi"}});
  }
  ~WindowCore() {
    if (spawned_.child) spawned_.child->close_input();
    wait_exit();
  }
  bool started() const { return spawned_.child != nullptr; }
  std::string project() const { return (work_ / "projeto").string(); }
  void send(const nv::Json& m) { spawned_.child->write_all(nv::json_dump(m) + "\n"); }
  bool wait_output(const std::string& piece) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return text_.find(piece) != std::string::npos; });
  }
  bool wait_exit() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return exited_; });
  }
  void close_input() { spawned_.child->close_input(); }
  bool exited() {
    std::lock_guard lk(mu_);
    return exited_;
  }
  std::string output() {
    std::lock_guard lk(mu_);
    return text_;
  }
  // Once the engine has started its background child.
  Pids pids() {
    Pids p;
    p.core = spawned_.child->pid();
    for (int i = 0; i < 6000 && p.straggler == 0; ++i) {
      std::istringstream in(nv::read_file((work_ / "straggler").string()).value_or(""));
      in >> p.engine >> p.straggler;
      if (p.straggler == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return p;
  }

 private:
  fs::path work_;
  nv::core_link::CoreSpawner::Spawned spawned_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool exited_ = false;
};

// What is still alive of the case, "" when nothing is.
std::string survivors(const Pids& p) {
  std::string left;
  if (nv::process_alive(p.straggler)) left += " filho da engine " + std::to_string(p.straggler);
  if (nv::process_group_alive(p.engine)) left += " grupo da engine " + std::to_string(p.engine);
  for (auto pid : nv::session_members(p.core)) left += " sessão do core: " + std::to_string(pid);
  return left;
}

bool all_gone(const Pids& p) {
  for (int i = 0; i < 3000; ++i) {
    if (survivors(p).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void kill_survivors(const Pids& p) {
  if (nv::process_alive(p.straggler)) ::kill(p.straggler, SIGKILL);
  nv::end_session_leftovers(p.core, std::chrono::milliseconds(0));
}

}  // namespace

// First in this file: it forks, and the child must not inherit threads of the cases below.
// Nobody is left to end what the core's children leave behind once the core has gone, so
// the core does it before it ends, whether or not the engine's output closed first.
TEST(Orphans, WindowKilledDuringAConversation) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "saída presa pelo filho" : "saída livre");
    nv::testing::TempDir work_dir{"nv-orphans"};
    const fs::path& work = work_dir.path;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t window = ::fork();
    if (window == 0) {
      ::close(fds[0]);
      WindowCore core(work, Options{Stray::Group, held, false});
      if (core.started()) {
        Pids p = core.pids();
        core.wait_output("\"session.started\"");
        ssize_t w = ::write(fds[1], &p, sizeof p);
        (void)w;
      }
      ::pause();
      ::_exit(0);
    }
    ::close(fds[1]);
    Pids p;
    ssize_t got = ::read(fds[0], &p, sizeof p);
    ::close(fds[0]);
    ::kill(window, SIGKILL);
    ::waitpid(window, nullptr, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof p));
    EXPECT_GT(p.straggler, 0);
    // The core ends too: it is a member of its own session.
    EXPECT_TRUE(all_gone(p)) << survivors(p);
    kill_survivors(p);
  }
}

class ConversationEnds : public ::testing::TestWithParam<Stray> {};

// However the conversation ends while the core lives, or with the core's input, its
// engine and what the engine left behind go; a killed core can end only what stayed in
// its session, which the engine's own job does.
TEST_P(ConversationEnds, NothingOfItLivesOn) {
  enum How { End, Cancel, CancelAll, EndOfInput, KillCore };
  const Stray stray = GetParam();
  for (How how : {End, Cancel, CancelAll, EndOfInput, KillCore}) {
    if (how == KillCore && stray != Stray::Group) continue;
    SCOPED_TRACE(std::string(stray_name(stray)) + ", " +
                 (how == End ? "fim" : how == Cancel ? "cancelamento" : how == CancelAll ? "cancelamento de tudo"
                  : how == EndOfInput ? "fim da entrada do core" : "kill -9 do core"));
    nv::testing::TempDir work_dir{"nv-orphans"};
    const fs::path& work = work_dir.path;
    Pids p;
    {
      WindowCore core(work, Options{stray});
      ASSERT_TRUE(core.started());
      p = core.pids();
      ASSERT_GT(p.straggler, 0);
      ASSERT_TRUE(core.wait_output("\"session.started\""));
      ASSERT_TRUE(nv::process_alive(p.straggler));
      if (how == KillCore) {
        ::kill(p.core, SIGKILL);
        // The end is reported only once what the core left is gone.
        ASSERT_TRUE(core.wait_exit());
        EXPECT_EQ(survivors(p), "");
      } else if (how == EndOfInput) {
        core.close_input();
        ASSERT_TRUE(core.wait_exit());
        EXPECT_NE(core.output().find("\"session.result\""), std::string::npos);
      } else {
        nv::Json m = {{"type", how == End ? "session.end" : how == Cancel ? "session.cancel" : "core.cancelAll"},
                      {"sessionId", "s1"}, {"project", core.project()}};
        core.send(m);
        ASSERT_TRUE(core.wait_output("\"session.result\""));
        // The core lives on; the engine's group and its job do not.
        EXPECT_TRUE(all_gone(Pids{0, p.engine, p.straggler})) << survivors(Pids{0, p.engine, p.straggler});
      }
    }
    EXPECT_TRUE(all_gone(p)) << survivors(p);
    kill_survivors(p);
  }
}

INSTANTIATE_TEST_SUITE_P(Orphans, ConversationEnds,
                         ::testing::Values(Stray::Group, Stray::Setsid, Stray::SetsidHeld, Stray::Daemon),
                         [](const auto& info) {
                           switch (info.param) {
                             case Stray::Group: return std::string("Group");
                             case Stray::Setsid: return std::string("Setsid");
                             case Stray::SetsidHeld: return std::string("SetsidHeld");
                             case Stray::Daemon: return std::string("Daemon");
                           }
                           return std::string();
                         });

// An engine that ignores SIGINT and SIGTERM is killed after the cancel's graces, with
// what it left behind, while the core lives on and keeps answering.
TEST(Orphans, StubbornEngineEndsWithItsCancel) {
  nv::testing::TempDir work_dir{"nv-orphans"};
  const fs::path& work = work_dir.path;
  Pids p;
  {
    WindowCore core(work, Options{Stray::Setsid, false, true});
    ASSERT_TRUE(core.started());
    p = core.pids();
    ASSERT_GT(p.straggler, 0);
    ASSERT_TRUE(core.wait_output("\"session.started\""));
    core.send({{"type", "session.cancel"}, {"sessionId", "s1"}, {"project", core.project()}});
    ASSERT_TRUE(core.wait_output("\"session.result\""));
    EXPECT_TRUE(all_gone(Pids{0, p.engine, p.straggler})) << survivors(Pids{0, p.engine, p.straggler});
    core.send({{"type", "project.stack"}, {"project", core.project()}});
    EXPECT_TRUE(core.wait_output("\"project.stack\""));
    EXPECT_FALSE(core.exited());
  }
  EXPECT_TRUE(all_gone(p)) << survivors(p);
  kill_survivors(p);
}

namespace {

// A light engine for many sessions at once (a hundred node programs do not fit a small
// machine): it passes the version check, leaves a setsid'd job, records "<engine> <job>"
// in a file named after itself and reads its input to the end; with NV_TEST_STUBBORN in
// its engine environment it ignores SIGINT and SIGTERM and lives on past that end.
const char* kLightEngine = R"sh(#!/bin/sh
if [ "$1" = --version ]; then echo "2.1.400 (Claude Code)"; exit 0; fi
setsid sleep 300 </dev/null >/dev/null 2>&1 &
echo "$$ $!" >"$NV_TEST_DIR/$$.tmp" && mv "$NV_TEST_DIR/$$.tmp" "$NV_TEST_DIR/$$.pids"
if [ -n "$NV_TEST_STUBBORN" ]; then trap '' INT TERM; fi
cat >/dev/null
if [ -n "$NV_TEST_STUBBORN" ]; then exec sleep 300; fi
)sh";

std::vector<Pids> recorded(const fs::path& dir) {
  std::vector<Pids> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".pids") continue;
    Pids p;
    std::istringstream in(nv::read_file(e.path().string()).value_or(""));
    in >> p.engine >> p.straggler;
    out.push_back(p);
  }
  return out;
}

bool wait_until(const std::function<bool()>& ok) {
  for (int i = 0; i < 6000; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ok();
}

}  // namespace

// Many sessions, half of them still at their version check and a quarter of them
// ignoring their signals, stopped all at once: every start ends with exactly one result,
// and nothing of any of them is left, whether the core lives on or ends.
TEST(Orphans, ManySessionsStoppedAtOnce) {
  constexpr int kSessions = 40;
  for (bool end_of_input : {false, true}) {
    SCOPED_TRACE(end_of_input ? "fim da entrada do core" : "cancelamento de tudo");
    nv::testing::TempDir work_dir{"nv-orphans"};
    const fs::path& work = work_dir.path;
    fs::create_directories(work / "pids");
    fs::create_directories(work / "projeto");
    std::string engine = (work / "engine.sh").string();
    nv::write_file_atomic(engine, kLightEngine);
    ::chmod(engine.c_str(), 0755);
    auto env = nv::current_environment();
    env["NV_TEST_DIR"] = (work / "pids").string();
    auto spawned = nv::core_link::make_process_spawner()->spawn(NV_CORE_BIN, env);
    ASSERT_TRUE(spawned.child);
    // The output pump runs on a thread of its own that may outlive a failed case.
    struct Seen {
      std::mutex mu;
      std::string text;
      bool exited = false;
    };
    auto seen = std::make_shared<Seen>();
    nv::core_link::CoreOutput out;
    out.on_stdout = [seen](std::string_view b) {
      std::lock_guard lk(seen->mu);
      seen->text.append(b);
    };
    out.on_exit = [seen](std::optional<int>, std::optional<int>) {
      std::lock_guard lk(seen->mu);
      seen->exited = true;
    };
    auto exited = [seen] {
      std::lock_guard lk(seen->mu);
      return seen->exited;
    };
    auto line = [](const nv::Json& m) { return nv::json_dump(m) + "\n"; };
    spawned.child->write_all(line({{"type", "core.init"}, {"harnessRoot", work.string()}, {"dataDir", work.string()}}));
    spawned.start_pump(std::move(out));
    auto start = [&](int i) {
      nv::Json m = {{"type", "session.start"}, {"sessionId", "s" + std::to_string(i)},
                    {"project", (work / "projeto").string()}, {"command", "chat"}, {"pathEnv", std::getenv("PATH")},
                    {"engine", "claude"}, {"enginePath", engine}, {"args", "oi"}};
      if (i % 4 == 0) m["engineEnv"] = {{"NV_TEST_STUBBORN", "1"}};
      return line(m);
    };
    std::string first;
    for (int i = 0; i < kSessions / 2; ++i) first += start(i);
    spawned.child->write_all(first);
    ASSERT_TRUE(wait_until([&] { return recorded(work / "pids").size() == kSessions / 2; }));
    // The other half arrives with the stop: their version checks are still running.
    std::string second;
    for (int i = kSessions / 2; i < kSessions; ++i) second += start(i);
    if (!end_of_input) second += line({{"type", "core.cancelAll"}});
    spawned.child->write_all(second);
    if (end_of_input) spawned.child->close_input();
    auto results = [&] {
      std::lock_guard lk(seen->mu);
      std::map<std::string, int> n;
      std::istringstream in(seen->text);
      for (std::string l; std::getline(in, l);) {
        auto ev = nv::json_parse(l);
        if (ev && ev->value("type", "") == "session.result") ++n[ev->value("sessionId", "")];
      }
      return n;
    };
    if (end_of_input) {
      ASSERT_TRUE(wait_until(exited));
    } else {
      ASSERT_TRUE(wait_until([&] { return results().size() == kSessions; }));
    }
    auto n = results();
    EXPECT_EQ(n.size(), static_cast<std::size_t>(kSessions));
    for (const auto& [id, count] : n) EXPECT_EQ(count, 1) << id;
    auto left = [&] {
      std::string s;
      for (const auto& p : recorded(work / "pids")) s += survivors(Pids{0, p.engine, p.straggler});
      for (auto pid : nv::session_members(spawned.child->pid()))
        if (pid != spawned.child->pid()) s += " sessão do core: " + std::to_string(pid);
      return s;
    };
    EXPECT_TRUE(wait_until([&] { return left().empty(); })) << left();
    if (!end_of_input) {
      spawned.child->close_input();
      EXPECT_TRUE(wait_until(exited));
    }
    for (const auto& p : recorded(work / "pids")) kill_survivors(Pids{0, p.engine, p.straggler});
    nv::end_session_leftovers(spawned.child->pid(), std::chrono::milliseconds(0));
    spawned.child.reset();
  }
}
