#include "src/cli/core_client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/lines.h"
#include "base/liveness.h"
#include "base/process.h"
#include "base/text.h"

namespace nv::cli {

std::optional<CoreSpawnSpec> core_spawn_spec(const std::string& harness_root, const std::string& data_dir,
                                             const std::string& path_env, std::string* error) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    if (error) *error = "executável corrente indisponível: " + ec.message();
    return std::nullopt;
  }
  if (!exe.has_parent_path()) {
    if (error) *error = "`" + exe.string() + "` não tem pasta";
    return std::nullopt;
  }
  CoreSpawnSpec spec;
  spec.program = (exe.parent_path() / "norvane-core").string();
  spec.harness_root = harness_root;
  spec.data_dir = data_dir;
  spec.path_env = path_env;
  return spec;
}

std::unique_ptr<CoreClient> CoreClient::start(const CoreSpawnSpec& spec, std::string* error) {
  ProcessSpec ps;
  ps.argv = {spec.program};
  ps.env_set = {{"NORVANE_HARNESS_ROOT", spec.harness_root},
                {"NORVANE_DATA_DIR", spec.data_dir},
                {"PATH", spec.path_env}};
  // Killed with us, the core still ends its run and its engines (it stops them on
  // SIGTERM). The command line starts it from its main thread, whose end is ours.
  ps.parent_death_signal = SIGTERM;
  // Its own session: whatever it starts stays in it, and can be found if it is killed
  // (a Ctrl+C of the terminal reaches us alone; we pass the cancel on).
  ps.new_session = true;
  SpawnOptions opts;
  opts.pipe_stderr = false;  // to the null device
  std::string err;
  ChildHandle h = spawn_child(ps, opts, &err);
  if (h.pid < 0) {
    if (error) *error = "não foi possível iniciar o norvane-core (`" + spec.program + "`): " + err;
    return nullptr;
  }
  std::unique_ptr<CoreClient> c(new CoreClient());
  c->pid_ = h.pid;
  c->in_fd_ = h.in_fd;
  int out = h.out_fd;
  // A state of a large run is tens of megabytes: a wider pipe passes it in fewer turns
  // of the core's loop and of our reads. Where the system refuses, the default stays.
  ::fcntl(out, F_SETPIPE_SZ, 1 << 20);
  c->reader_ = std::thread([raw = c.get(), out, lean = spec.lean_run_messages] { raw->reader(out, lean); });
  Json init;
  init["type"] = "core.init";
  init["harnessRoot"] = spec.harness_root;
  init["dataDir"] = spec.data_dir;
  std::string werr = c->send(init);
  if (!werr.empty()) {
    if (error) *error = werr;
    return nullptr;  // the destructor stops the child
  }
  return c;
}

void CoreClient::reader(int fd, bool lean) {
  LineFramer framer;
  std::vector<char> buf(1 << 20);
  auto deliver = [&](const std::string& raw) {
    // (Blank before the replacement of invalid UTF-8 exactly when blank after it.)
    if (is_blank(raw)) return;
    std::string perr;
    std::optional<Json> parsed;
    // A large message is read as it came: the lean reader takes well-formed UTF-8 only,
    // so only a line it refuses is copied with its invalid bytes replaced.
    if (lean) parsed = parse_run_message(raw);
    if (!parsed) {
      std::string line = utf8_sanitize(raw);
      if (lean && line != raw) parsed = parse_run_message(line);
      if (!parsed) parsed = json_parse(line, &perr);
    }
    Json msg;
    if (parsed) {
      msg = std::move(*parsed);
    } else {
      msg["type"] = "error";
      msg["context"] = "transport";
      msg["message"] = "linha inválida do sidecar: " + perr;
    }
    {
      std::lock_guard lk(hook_mu_);
      if (hook_) hook_(msg);
    }
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(msg));
    }
    cv_.notify_one();
  };
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (auto& line : framer.push(std::string_view(buf.data(), static_cast<std::size_t>(n)))) deliver(line);
  }
  std::string rest = framer.take_rest();
  if (!is_blank(rest)) deliver(rest);
  ::close(fd);
  // The core is gone. Killed outright, it stopped nothing it had started: they lead
  // groups of their own in its session, where they are ended before the end is
  // reported (and the run lock released).
  end_session_leftovers(pid_, std::chrono::milliseconds(5000));
  {
    std::lock_guard lk(mu_);
    disconnected_ = true;
  }
  cv_.notify_all();
}

void CoreClient::on_arrival(std::function<void(const Json&)> hook) {
  std::lock_guard lk(hook_mu_);
  hook_ = std::move(hook);
}

std::string CoreClient::send(const Json& message) {
  std::string line = json_dump(message) + "\n";
  std::lock_guard lk(write_mu_);
  if (in_fd_ < 0) return "norvane-core encerrado";
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(in_fd_, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string("falha ao escrever no norvane-core: ") + std::strerror(errno);
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

Received CoreClient::recv(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  auto deadline = std::chrono::steady_clock::now() + limit;
  cv_.wait_until(lk, deadline, [&] { return !queue_.empty() || disconnected_; });
  if (!queue_.empty()) {
    Json m = std::move(queue_.front());
    queue_.pop_front();
    return m;
  }
  if (disconnected_) return Disconnected{};
  return Timeout{};
}

void CoreClient::stop_child() {
  {
    std::lock_guard lk(write_mu_);
    if (in_fd_ >= 0) {
      ::close(in_fd_);
      in_fd_ = -1;
    }
  }
  if (reaped_ || pid_ < 0) return;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // A core that ends at once (every ordinary end) is seen within a millisecond or two;
  // one that takes its time is looked at every 20 ms.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      reaped_ = true;
      return;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  reaped_ = true;
}

void CoreClient::shutdown() {
  Json cancel;
  cancel["type"] = "core.cancelAll";
  send(cancel);
  stop_child();
}

CoreClient::~CoreClient() {
  stop_child();
  if (reader_.joinable()) reader_.join();
}

Json run_options_json(const RunOptionsInput& in) {
  Json j = Json::object();
  j["doc"] = in.doc;
  if (in.effort) j["effort"] = *in.effort;
  j["engine"] = in.engine;
  if (in.from) j["from"] = *in.from;
  j["keepGoing"] = in.keep_going;
  j["maxCycles"] = in.max_cycles;
  if (in.model) j["model"] = *in.model;
  if (in.test_cmd) j["testCmd"] = *in.test_cmd;
  j["verify"] = in.verify;
  return j;
}

}  // namespace nv::cli
