/*
 * Makes one running process answer for each data directory, over an abstract unix socket. A launch
 * first tries to connect and send its arguments and directory as one line of JSON; if nobody
 * confirms with "ok", it binds the name itself and becomes the listener. The listener's thread
 * then takes one connection at a time, checks the sender's user, confirms and passes the launch to
 * a callback. The last functions turn such a launch into a window to open or focus. Binding and
 * serving are separate steps, so early launches can queue until start().
 */
#include "src/app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/fs.h"
#include "base/hash.h"
#include "base/text.h"
#include "src/desktop/launch_folder.h"
#include "src/app/windows.h"
#include "src/cli/grammar.h"

namespace nv::app {

namespace {

constexpr std::size_t kMaxRequest = 1 << 20;

// The returned length counts only the bytes used, since an abstract name is delimited by length
// and trailing zeros would become part of it. A 24-character name gives 2 + 1 + 24 = 27. Both ends
// build the address here, so a name that is cut is cut alike.
socklen_t abstract_address(const std::string& name, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // Leading NUL: the abstract namespace, so nothing is left on disk after a crash.
  std::size_t n = std::min(name.size(), sizeof(addr->sun_path) - 1);
  std::memcpy(addr->sun_path + 1, name.data(), n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid();
}

// A call that runs out of time fails with -1, which write_all and read_line turn into failure, so
// a silent peer cannot hold the thread for good.
void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    // send may take only part of the text, hence the offset. MSG_NOSIGNAL turns a vanished peer
    // into an error; a SIGPIPE would by default end the process.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to the first line end (or the end of the stream).
std::optional<std::string> read_line(int fd) {
  std::string out;
  char buf[4096];
  while (out.size() < kMaxRequest) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Anything after the newline is dropped: a connection carries one message each way.
    if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
  }
  // Reaching the limit without a newline is refused, while a stream that ends earlier yields what
  // came, possibly an empty string.
  if (out.size() >= kMaxRequest) return std::nullopt;
  return out;
}

}  // namespace

std::string instance_socket_name(const std::string& data_dir) {
  return "norvane-" + sha256_hex(data_dir).substr(0, 16);
}

bool instance_hand_over(const std::string& name, const LaunchRequest& request) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr;
  socklen_t len = abstract_address(name, &addr);
  bool ok = false;
  // connect succeeds once the listener's queue has room, even before start(); the wait for start()
  // then happens in read_line.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && peer_is_us(fd)) {
    set_timeouts(fd, 10);
    Json msg = {{"argv", request.argv}, {"cwd", request.cwd}};
    // JSON escapes line breaks inside strings, so a bare newline can mark the end of the message.
    if (write_all(fd, json_dump(msg) + "\n")) {
      auto reply = read_line(fd);
      ok = reply && *reply == "ok";
    }
  }
  ::close(fd);
  return ok;
}

struct InstanceListener::Thread {
  std::thread t;
};

// The order matters: wake the thread, join it, then close the descriptors it polls. The join also
// waits for a callback still running. Descriptors left at -1 by a failed bind are skipped.
InstanceListener::~InstanceListener() {
  if (wake_[1] >= 0) {
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
  }
  if (thread_ && thread_->t.joinable()) thread_->t.join();
  for (int fd : {fd_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

std::unique_ptr<InstanceListener> InstanceListener::bind(const std::string& name,
                                                         std::function<void(LaunchRequest)> on_launch,
                                                         std::string* error, bool serve_now) {
  std::unique_ptr<InstanceListener> l(new InstanceListener());
  l->on_launch_ = std::move(on_launch);
  l->fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr;
  socklen_t len = abstract_address(name, &addr);
  if (l->fd_ < 0 || ::bind(l->fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(l->fd_, 8) != 0 ||
      ::pipe2(l->wake_, O_CLOEXEC) != 0) {
    // Read errno before returning, because destroying the listener closes descriptors and may
    // change it.
    if (error) *error = errno_text(errno);
    return nullptr;
  }
  if (serve_now) l->start();
  return l;
}

void InstanceListener::start() {
  if (thread_) return;
  thread_ = std::make_unique<Thread>();
  thread_->t = std::thread([this] {
    pthread_setname_np(pthread_self(), "norvane-instance");
    serve();
  });
}

void InstanceListener::serve() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is checked first, so shutdown wins over launches still queued.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::optional<LaunchRequest> request;
    // Only our own user may hand us a launch.
    if (peer_is_us(c)) {
      set_timeouts(c, 10);
      auto line = read_line(c);
      auto parsed = line ? json_parse(*line) : std::nullopt;
      // One argument that is not a string rejects the whole launch; without an "ok" the sender
      // counts it as not handed over.
      if (parsed && parsed->is_object() && (*parsed)["argv"].is_array() && (*parsed)["cwd"].is_string()) {
        LaunchRequest r;
        bool texts = true;
        for (auto& a : (*parsed)["argv"]) {
          if (!a.is_string()) texts = false;
          else r.argv.push_back(a.get<std::string>());
        }
        r.cwd = (*parsed)["cwd"].get<std::string>();
        if (texts) request = std::move(r);
      }
      // Confirmed before the callback runs, so the second process can end without waiting for
      // window work.
      if (request) write_all(c, "ok\n");
    }
    ::close(c);
    if (request && on_launch_) on_launch_(std::move(*request));
  }
}

bool instance_claim(const std::string& data_dir, const LaunchRequest& self,
                    std::function<void(LaunchRequest)> on_launch, std::unique_ptr<InstanceListener>* listener) {
  std::string name = instance_socket_name(data_dir);
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (instance_hand_over(name, self)) return true;
    // The callback is copied, not moved, so a later attempt still has it. After three failed
    // rounds the result is false with a null listener.
    if ((*listener = InstanceListener::bind(name, on_launch, nullptr, false))) return false;
    // Taken between our two steps: another launch just became the instance.
  }
  return false;
}

std::optional<std::string> launch_folder_word(const std::vector<std::string>& argv) {
  // Skips the program name, with a guard for an empty vector: "norvane open /p" gives "/p".
  return cli::cli_window_folder(std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end()));
}

void second_launch_handover(const StateRegistry& states, const LaunchRequest& request,
                            std::function<void(const std::string&)> err) {
  if (!err) err = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  auto word = launch_folder_word(request.argv);
  if (!word) {
    window_focus_recent(states);
    return;
  }
  std::string error;
  // A relative word is resolved against the directory of the second launch, not that of this
  // process.
  auto resolved = project_arg_resolve(word, request.cwd, &error);
  if (!resolved) {
    err("[norvane] " + error);
    window_focus_recent(states);
    return;
  }
  // The resolver refuses a name that is not UTF-8, so the path travels as it is.
  const std::string& path = *resolved;
  try {
    window_open_project(states, path, std::nullopt);
  } catch (const std::exception& e) {
    err("[norvane] não foi possível abrir `" + path + "`: " + e.what());
    window_focus_recent(states);
  }
}

}  // namespace nv::app
