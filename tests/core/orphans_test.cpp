// Nothing of a conversation outlives it: the built core started the way the window starts
// it, a claude session whose engine leaves a child running in the background, and each
// way the conversation can end (ended, cancelled, the core killed, the window killed).
// Counted from /proc afterwards: the engine's group, its child and the core's session.
// A zombie has ended and counts as gone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/liveness.h"
#include "base/process.h"
#include "src/core_link/core_process.h"

namespace fs = std::filesystem;

namespace {

struct Pids {
  pid_t core = 0, engine = 0, straggler = 0;
};

// The core of a window with one conversation going.
class WindowCore {
 public:
  // `held`: the engine's background child keeps the engine's output open.
  explicit WindowCore(const fs::path& work, bool held = false) : work_(work) {
    fs::create_directories(work / "projeto");
    fs::create_directories(work / "harness" / ".claude-plugin");
    fs::create_directories(work / "home");
    nv::write_file_atomic((work / "harness" / ".claude-plugin" / "plugin.json").string(), R"({"version":"9.9.9"})");
    auto env = nv::current_environment();
    env["HOME"] = (work / "home").string();
    env["FAKE_CLAUDE_STRAGGLER"] = (work / "straggler").string();
    env["FAKE_CLAUDE_SCENARIO"] = "text";
    if (held) env["FAKE_CLAUDE_STRAGGLER_OUTPUT"] = "held";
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
          {"pathEnv", std::getenv("PATH")}, {"engine", "claude"},
          {"enginePath", std::string(NV_FAKES_DIR) + "/fake-claude-session.mjs"}, {"args", "oi"}});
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

fs::path temp_work() {
  char tmpl[] = "/tmp/nv-orphans-XXXXXX";
  return fs::path(::mkdtemp(tmpl));
}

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
    fs::path work = temp_work();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t window = ::fork();
    if (window == 0) {
      ::close(fds[0]);
      WindowCore core(work, held);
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
    fs::remove_all(work);
  }
}

TEST(Orphans, ConversationEnds) {
  enum How { End, Cancel, KillCore };
  for (How how : {End, Cancel, KillCore}) {
    SCOPED_TRACE(how == End ? "fim" : how == Cancel ? "cancelamento" : "kill -9 do core");
    fs::path work = temp_work();
    Pids p;
    {
      WindowCore core(work);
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
      } else {
        nv::Json m = {{"type", how == End ? "session.end" : "session.cancel"}, {"sessionId", "s1"},
                      {"project", core.project()}};
        core.send(m);
        ASSERT_TRUE(core.wait_output("\"session.result\""));
        // The core lives on; the engine's group does not.
        EXPECT_TRUE(all_gone(Pids{0, p.engine, p.straggler})) << survivors(Pids{0, p.engine, p.straggler});
      }
    }
    EXPECT_TRUE(all_gone(p)) << survivors(p);
    kill_survivors(p);
    fs::remove_all(work);
  }
}
