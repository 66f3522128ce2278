#include "src/core_link/core_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/liveness.h"
#include "base/process.h"
#include "base/text.h"

namespace nv::core_link {

std::string core_init_message(const std::string& harness_root, const std::string& data_dir) {
  Json j = Json::object();
  j["type"] = "core.init";
  j["harnessRoot"] = harness_root;
  j["dataDir"] = data_dir;
  return nv::json_dump(j) + "\n";
}

std::string run_cancel_message(const std::string& project) {
  Json j = Json::object();
  j["type"] = "run.cancel";
  j["project"] = project;
  return nv::json_dump(j);
}

std::vector<std::string> split_core_lines(std::string& buffer, std::string_view chunk) {
  buffer.append(chunk);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    auto nl = buffer.find('\n', start);
    if (nl == std::string::npos) break;
    std::size_t end = nl;
    if (end > start && buffer[end - 1] == '\r') --end;
    std::string text = nv::utf8_sanitize(std::string_view(buffer).substr(start, end - start));
    if (!nv::is_blank(text)) lines.push_back(std::move(text));
    start = nl + 1;
  }
  buffer.erase(0, start);
  return lines;
}

std::optional<std::string> take_core_line_rest(std::string& buffer) {
  std::string text = nv::trim(nv::utf8_sanitize(buffer));
  buffer.clear();
  if (text.empty()) return std::nullopt;
  return text;
}

std::string core_program_beside_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "norvane-core";
  return (exe.parent_path() / "norvane-core").string();
}

namespace {

class ProcessChild : public CoreChild {
 public:
  ProcessChild(int fd, pid_t pid, std::shared_ptr<std::atomic<bool>> reaped) : fd_(fd), pid_(pid), reaped_(std::move(reaped)) {}
  ~ProcessChild() override { close_input(); }
  std::string write_all(std::string_view bytes) override {
    if (fd_ < 0) return std::strerror(EPIPE);
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::strerror(errno);
      }
      off += static_cast<std::size_t>(n);
    }
    return {};
  }
  bool input_open() const override { return fd_ >= 0; }
  int pid() const override { return reaped_->load() ? -1 : pid_; }
  void kill() override {
    // The pump reaps the process; until it has, the pid is still ours to signal.
    if (!reaped_->load()) ::kill(pid_, SIGKILL);
  }
  std::string close_input() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::string() : std::string(std::strerror(errno));
  }

 private:
  int fd_;
  pid_t pid_;
  std::shared_ptr<std::atomic<bool>> reaped_;
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

// How long what a killed core left behind gets to end on SIGTERM before SIGKILL.
constexpr std::chrono::milliseconds kLeftoverGrace{5000};

// Reads the child's output until it ends, then reports its end. The process's exit
// is noticed through a pidfd, so a grandchild that kept a copy of the pipes cannot
// hold back the end.
void pump(pid_t pid, int out_fd, int err_fd, CoreOutput cb, std::shared_ptr<std::atomic<bool>> reaped) {
  int pidfd = open_pidfd(pid);
  bool exited = false;
  char buf[65536];
  auto read_one = [&](int& fd, bool is_err) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (is_err) {
        if (cb.on_stderr) cb.on_stderr(std::string_view(buf, static_cast<std::size_t>(n)));
      } else if (cb.on_stdout) {
        cb.on_stdout(std::string_view(buf, static_cast<std::size_t>(n)));
      }
      return true;
    }
    if (n < 0 && (errno == EINTR)) return true;
    if (n < 0 && errno == EAGAIN) return false;
    if (n < 0 && cb.on_read_error) cb.on_read_error(std::strerror(errno));
    ::close(fd);
    fd = -1;
    return false;
  };
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int nf = 0, io = -1, ie = -1, ip = -1;
    if (out_fd >= 0) { io = nf; fds[nf++] = {out_fd, POLLIN, 0}; }
    if (err_fd >= 0) { ie = nf; fds[nf++] = {err_fd, POLLIN, 0}; }
    if (pidfd >= 0 && !exited) { ip = nf; fds[nf++] = {pidfd, POLLIN, 0}; }
    int rc = ::poll(fds, nf, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      if (cb.on_read_error) cb.on_read_error(std::strerror(errno));
      break;
    }
    if (io >= 0 && (fds[io].revents & (POLLIN | POLLHUP | POLLERR))) read_one(out_fd, false);
    if (ie >= 0 && (fds[ie].revents & (POLLIN | POLLHUP | POLLERR))) read_one(err_fd, true);
    if (ip >= 0 && (fds[ip].revents & POLLIN)) {
      exited = true;
      // Drain what is already in the pipes without waiting for writers that may
      // outlive the process.
      for (int* fd : {&out_fd, &err_fd}) {
        if (*fd < 0) continue;
        ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
        while (*fd >= 0 && read_one(*fd, fd == &err_fd)) {
        }
      }
      break;
    }
  }
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  if (pidfd >= 0) ::close(pidfd);
  int st = 0;
  pid_t w;
  do w = ::waitpid(pid, &st, 0);
  while (w < 0 && errno == EINTR);
  reaped->store(true);
  // A core killed outright stopped nothing it had started; they lead groups of their
  // own in its session, where they are found and ended before anyone hears of its end
  // (so that a run lock is never released while its run still works).
  nv::end_session_leftovers(pid, kLeftoverGrace);
  std::optional<int> code, sig;
  if (w == pid) {
    if (WIFEXITED(st)) code = WEXITSTATUS(st);
    else if (WIFSIGNALED(st)) sig = WTERMSIG(st);
  }
  if (cb.on_exit) cb.on_exit(code, sig);
}

// The core gets SIGTERM when its starter dies, also by SIGKILL, so that it ends its
// runs and sessions instead of living on without a window. The kernel sends that
// signal when the starting *thread* ends, and restarts come from short-lived threads:
// every core is therefore started from this one thread, which lives as long as the
// process.
class StarterThread {
 public:
  static StarterThread& instance() {
    static StarterThread* t = new StarterThread();  // never destroyed: it must outlive every core
    return *t;
  }
  void run(const std::function<void()>& job) {
    std::unique_lock lk(mu_);
    bool done = false;
    jobs_.push_back([&] {
      job();
      std::lock_guard g(mu_);
      done = true;
      cv_.notify_all();
    });
    cv_.notify_all();
    cv_.wait(lk, [&] { return done; });
  }

 private:
  StarterThread() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lk(mu_);
          cv_.wait(lk, [&] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

class ProcessSpawner : public CoreSpawner {
 public:
  Spawned spawn(const std::string& program, const std::map<std::string, std::string>& env) override {
    Spawned s;
    nv::ProcessSpec spec;
    spec.argv = {program};
    spec.env = env;
    spec.parent_death_signal = SIGTERM;
    // Its own session: whatever it starts stays in it, and can be found if it is killed.
    spec.new_session = true;
    nv::SpawnOptions opts;
    std::string error;
    nv::ChildHandle h;
    StarterThread::instance().run([&] { h = nv::spawn_child(spec, opts, &error); });
    if (h.pid < 0) {
      s.error = error.empty() ? "falha ao iniciar o processo" : error;
      return s;
    }
    auto reaped = std::make_shared<std::atomic<bool>>(false);
    s.child = std::make_shared<ProcessChild>(h.in_fd, h.pid, reaped);
    pid_t pid = h.pid;
    int out = h.out_fd, err = h.err_fd;
    s.start_pump = [pid, out, err, reaped](CoreOutput cb) {
      std::thread(pump, pid, out, err, std::move(cb), reaped).detach();
    };
    return s;
  }
};

}  // namespace

std::shared_ptr<CoreSpawner> make_process_spawner() { return std::make_shared<ProcessSpawner>(); }

}  // namespace nv::core_link
