#include "core/platform/uvkit.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <mutex>

#include "base/process.h"
#include "base/text.h"
#include "core/platform/lineage.h"

namespace nv::core {

namespace {
std::function<void(const std::string&)>& failure_reporter() {
  static std::function<void(const std::string&)> fn;
  return fn;
}
}  // namespace

void set_callback_failure_reporter(std::function<void(const std::string&)> fn) {
  failure_reporter() = std::move(fn);
}

void report_callback_failure(const std::string& what) {
  if (failure_reporter()) {
    try {
      failure_reporter()(what);
    } catch (...) {
    }
  }
}

// ---- time -------------------------------------------------------------------

std::int64_t UvClock::now_ms() {
  struct timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<std::int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

namespace {

// The uv handle outlives the C++ object until libuv's close callback frees it.
struct TimerBox {
  uv_timer_t handle;
  std::function<void()> fn;
};

class UvTimer : public Timer {
 public:
  UvTimer(uv_loop_t* loop, bool keep_alive) : box_(new TimerBox) {
    uv_timer_init(loop, &box_->handle);
    box_->handle.data = box_;
    if (!keep_alive) uv_unref(reinterpret_cast<uv_handle_t*>(&box_->handle));
  }
  ~UvTimer() override {
    uv_timer_stop(&box_->handle);
    box_->fn = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(&box_->handle),
             [](uv_handle_t* h) { delete static_cast<TimerBox*>(h->data); });
  }
  void start(std::uint64_t delay_ms, std::uint64_t repeat_ms, std::function<void()> fn) override {
    box_->fn = std::move(fn);
    uv_timer_start(
        &box_->handle,
        [](uv_timer_t* t) {
          auto* box = static_cast<TimerBox*>(t->data);
          // Copy: the callback may stop or restart this very timer.
          auto fn = box->fn;
          if (fn) guarded(fn);
        },
        delay_ms, repeat_ms);
  }
  void stop() override { uv_timer_stop(&box_->handle); }
  bool active() const override {
    return uv_is_active(reinterpret_cast<const uv_handle_t*>(&box_->handle)) != 0;
  }

 private:
  TimerBox* box_;
};

}  // namespace

std::unique_ptr<Timer> UvClock::timer(bool keep_alive) {
  return std::make_unique<UvTimer>(loop_, keep_alive);
}

std::unique_ptr<Timer> Clock::after(std::int64_t ms, std::function<void()> fn) {
  auto t = timer(/*keep_alive=*/false);
  t->start(ms > 0 ? static_cast<std::uint64_t>(ms) : 0, 0, std::move(fn));
  return t;
}

// ---- children -----------------------------------------------------------------

namespace {

// libuv starts a child with fork(), which runs the fork handlers in the child before
// libuv sets up its descriptors and executes the program: the one point where our
// child can ask to lead its own process group while staying in our session (so that
// whoever started us can still find what is left of it should we be killed) and to be
// signalled when we die. The request lives in the forking thread's storage, which the
// child gets a copy of.
struct ChildSetup {
  bool armed = false;
  bool own_group = false;
  pid_t parent = 0;
};
thread_local ChildSetup t_child_setup;

void child_setup_after_fork() {
  const ChildSetup& s = t_child_setup;
  if (!s.armed) return;
  if (s.own_group) ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // We died between the fork and the request: nobody would ever send it.
  if (::getppid() != s.parent) ::_exit(127);
}

void install_child_setup() {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, child_setup_after_fork); });
}

constexpr const char* kSpawnFailed = "não foi possível iniciar ";

// What a child that led its own group may have left running after its exit (a
// server of a test command, a background job of an engine) gets this long to end
// with it before its group is killed.
constexpr std::uint64_t kGroupGraceMs = 2000;
// Output still held once the group and the child's leftovers were killed is held by a
// process we cannot tell apart (it dropped the child's mark): it is no longer waited
// for after this long.
constexpr std::uint64_t kHeldOutputMs = 1000;

class UvChild : public Child, public std::enable_shared_from_this<UvChild> {
 public:
  UvChild(uv_loop_t* loop, ChildEvents ev) : loop_(loop), ev_(std::move(ev)) {}

  bool start(const ChildSpec& spec, std::string* error) {
    std::vector<std::string> argv_s;
    argv_s.push_back(spec.file);
    for (auto& a : spec.args) argv_s.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child's mark, which whatever it starts inherits, however far it strays.
    mark_ = new_lineage_mark();
    std::vector<std::string> env_s;
    for (auto& [k, v] : spec.env)
      if (k != kLineageVariable) env_s.push_back(k + "=" + v);
    env_s.push_back(std::string(kLineageVariable) + "=" + mark_);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    // A bare name is looked up on the child's own PATH, as a shell would.
    std::string file = spec.file;
    if (file.find('/') == std::string::npos) {
      auto it = spec.env.find("PATH");
      std::string found = it == spec.env.end() ? std::string() : find_on_path(file, it->second);
      if (!found.empty()) file = found;
    }

    uv_pipe_init(loop_, &in_, 0);
    uv_pipe_init(loop_, &out_, 0);
    uv_pipe_init(loop_, &err_, 0);
    in_.data = out_.data = err_.data = this;
    proc_.data = this;
    uv_stdio_container_t stdio[3];
    if (spec.pipe_stdin) {
      stdio[0].flags = static_cast<uv_stdio_flags>(UV_CREATE_PIPE | UV_READABLE_PIPE);
      stdio[0].data.stream = reinterpret_cast<uv_stream_t*>(&in_);
    } else {
      stdio[0].flags = UV_IGNORE;
    }
    // The child's output comes through a pipe of our own rather than the socket pair
    // libuv makes: a socket keeps each of the child's writes apart (an engine writes a
    // line at a time), so every read walks them one by one, where a pipe gathers them.
    int out_fds[2] = {-1, -1};
    int made = ::pipe2(out_fds, O_CLOEXEC) == 0 ? 0 : -errno;
    if (made == 0 && (made = uv_pipe_open(&out_, out_fds[0])) != 0) {
      ::close(out_fds[0]);
      ::close(out_fds[1]);
    }
    if (made != 0) {
      if (error) *error = kSpawnFailed + spec.file + ": " + uv_strerror(made);
      exited_ = true;
      closed_ = true;
      open_handles_ = 4;
      close_handle(reinterpret_cast<uv_handle_t*>(&proc_));
      close_handle(reinterpret_cast<uv_handle_t*>(&in_));
      close_handle(reinterpret_cast<uv_handle_t*>(&out_));
      close_handle(reinterpret_cast<uv_handle_t*>(&err_));
      return false;
    }
    stdio[1].flags = UV_INHERIT_FD;
    stdio[1].data.fd = out_fds[1];
    if (spec.pipe_stderr) {
      stdio[2].flags = static_cast<uv_stdio_flags>(UV_CREATE_PIPE | UV_WRITABLE_PIPE);
      stdio[2].data.stream = reinterpret_cast<uv_stream_t*>(&err_);
    } else {
      stdio[2].flags = UV_IGNORE;
    }

    uv_process_options_t o{};
    o.file = file.c_str();
    o.args = argv.data();
    o.env = envp.data();
    // An empty folder means "ours", as no folder does.
    o.cwd = spec.cwd && !spec.cwd->empty() ? spec.cwd->c_str() : nullptr;
    // Not UV_PROCESS_DETACHED: that is a session of its own, which would hide the
    // child's leftovers from the session sweep of our starter.
    o.flags = 0;
    o.stdio_count = 3;
    o.stdio = stdio;
    o.exit_cb = [](uv_process_t* p, int64_t status, int term_signal) {
      static_cast<UvChild*>(p->data)->on_exit(status, term_signal);
    };
    // The child's handles stay open until their close callbacks: hold ourselves.
    self_ = shared_from_this();
    install_child_setup();
    t_child_setup = ChildSetup{true, spec.own_group, ::getpid()};
    int rc = uv_spawn(loop_, &proc_, &o);
    t_child_setup.armed = false;
    // Our copy of the child's end: the output ends when the child's copies close.
    ::close(out_fds[1]);
    if (rc != 0) {
      if (error) *error = kSpawnFailed + spec.file + ": " + uv_strerror(rc);
      exited_ = true;
      closed_ = true;  // no events for a child that never ran
      open_handles_ = 4;
      close_handle(reinterpret_cast<uv_handle_t*>(&proc_));
      close_handle(reinterpret_cast<uv_handle_t*>(&in_));
      close_handle(reinterpret_cast<uv_handle_t*>(&out_));
      close_handle(reinterpret_cast<uv_handle_t*>(&err_));
      return false;
    }
    pid_ = proc_.pid;
    own_group_ = spec.own_group;
    lineage_started(pid_, mark_, own_group_);
    // Both sides ask for the group, so a signal to it right after the spawn reaches it.
    if (own_group_) ::setpgid(pid_, pid_);
    open_handles_ = 4;
    stdin_open_ = spec.pipe_stdin;
    if (!spec.pipe_stdin) close_handle(reinterpret_cast<uv_handle_t*>(&in_));
    open_streams_ = spec.pipe_stderr ? 2 : 1;
    start_read(&out_);
    if (spec.pipe_stderr) start_read(&err_);
    else close_handle(reinterpret_cast<uv_handle_t*>(&err_));
    return true;
  }

  pid_t pid() const override { return pid_; }
  bool running() const override { return pid_ > 0 && !exited_; }

  bool write(std::string_view bytes) override {
    if (!stdin_open_ || stdin_closing_) return false;
    auto* req = new WriteReq;
    req->data = std::string(bytes);
    uv_buf_t buf = uv_buf_init(req->data.data(), static_cast<unsigned>(req->data.size()));
    req->req.data = req;
    int rc = uv_write(&req->req, reinterpret_cast<uv_stream_t*>(&in_), &buf, 1,
                      [](uv_write_t* r, int) { delete static_cast<WriteReq*>(r->data); });
    if (rc != 0) {
      delete req;
      return false;
    }
    return true;
  }

  void close_stdin() override {
    if (!stdin_open_ || stdin_closing_) return;
    stdin_closing_ = true;
    auto* req = new uv_shutdown_t;
    req->data = this;
    int rc = uv_shutdown(req, reinterpret_cast<uv_stream_t*>(&in_), [](uv_shutdown_t* r, int) {
      auto* self = static_cast<UvChild*>(r->data);
      delete r;
      self->finish_stdin();
    });
    if (rc != 0) {
      delete req;
      finish_stdin();
    }
  }

  bool stdin_open() const override { return stdin_open_ && !stdin_closing_; }

  bool signal(int sig) override {
    if (pid_ <= 0 || exited_) return false;
    return uv_process_kill(&proc_, sig) == 0;
  }
  bool signal_tree(int sig) override {
    if (own_group_ && pid_ > 0 && ::kill(-pid_, sig) == 0) return true;
    return signal(sig);
  }
  void kill_leftovers() override { end_group(); }

 private:
  struct WriteReq {
    uv_write_t req;
    std::string data;
  };

  void finish_stdin() {
    if (!stdin_open_) return;
    stdin_open_ = false;
    close_handle(reinterpret_cast<uv_handle_t*>(&in_));
  }

  void start_read(uv_pipe_t* p) {
    uv_read_start(
        reinterpret_cast<uv_stream_t*>(p),
        [](uv_handle_t*, size_t suggested, uv_buf_t* buf) {
          buf->base = new char[suggested];
          buf->len = suggested;
        },
        [](uv_stream_t* s, ssize_t n, const uv_buf_t* buf) {
          auto* self = static_cast<UvChild*>(s->data);
          std::unique_ptr<char[]> owned(buf->base);
          if (n > 0) {
            auto& cb = reinterpret_cast<uv_pipe_t*>(s) == &self->out_ ? self->ev_.on_stdout
                                                                      : self->ev_.on_stderr;
            if (cb) guarded([&] { cb(std::string_view(buf->base, static_cast<size_t>(n))); });
          } else if (n < 0) {
            uv_read_stop(s);
            self->close_handle(reinterpret_cast<uv_handle_t*>(s));
            self->open_streams_--;
            self->maybe_close();
          }
        });
  }

  void on_exit(int64_t status, int term_signal) {
    exited_ = true;
    lineage_exited(pid_);
    if (term_signal != 0) {
      info_.signal = signal_name(term_signal);
    } else {
      info_.code = static_cast<int>(status);
    }
    close_handle(reinterpret_cast<uv_handle_t*>(&proc_));
    auto keep = self_;
    if (own_group_ && open_streams_ > 0) {
      // Output still open after the exit: something of its group holds it.
      std::weak_ptr<UvChild> weak = self_;
      group_grace_ = UvClock(loop_).timer(false);
      group_grace_->start(kGroupGraceMs, 0, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->end_group();
        self->group_grace_->start(kHeldOutputMs, 0, [weak] {
          if (auto self = weak.lock()) self->let_go_of_output();
        });
      });
    }
    if (ev_.on_exit) guarded([&] { ev_.on_exit(info_); });
    maybe_close();
  }

  // Nothing of a finished child's group outlives it. Its pid was reaped, but a group
  // keeps its number while any member lives, so this reaches only its own leftovers;
  // what left the group is found by its mark.
  void end_group() {
    if (own_group_ && pid_ > 0) ::kill(-pid_, SIGKILL);
    if (pid_ > 0 && exited_) end_leftovers_soon(loop_);
  }

  // Stops waiting for output nobody we can end will ever close: what was read is kept,
  // and "close" follows.
  void let_go_of_output() {
    for (uv_pipe_t* p : {&out_, &err_}) {
      auto* h = reinterpret_cast<uv_handle_t*>(p);
      if (uv_is_closing(h)) continue;
      uv_read_stop(reinterpret_cast<uv_stream_t*>(p));
      close_handle(h);
      open_streams_--;
    }
    maybe_close();
  }

  void maybe_close() {
    if (closed_ || !exited_ || open_streams_ > 0) return;
    closed_ = true;
    group_grace_.reset();
    end_group();
    auto keep = self_;
    if (ev_.on_close) guarded([&] { ev_.on_close(info_); });
    // A child that no one feeds any more needs no open stdin.
    finish_stdin();
  }

  void close_handle(uv_handle_t* h) {
    if (uv_is_closing(h)) return;
    uv_close(h, [](uv_handle_t* h) {
      auto* self = static_cast<UvChild*>(h->data);
      if (--self->open_handles_ == 0) {
        self->ev_ = {};
        auto drop = std::move(self->self_);  // may destroy *self
      }
    });
  }

  uv_loop_t* loop_;
  ChildEvents ev_;
  uv_process_t proc_{};
  uv_pipe_t in_{}, out_{}, err_{};
  std::shared_ptr<UvChild> self_;
  pid_t pid_ = 0;
  std::string mark_;
  bool own_group_ = false;
  std::unique_ptr<Timer> group_grace_;
  bool exited_ = false;
  bool closed_ = false;
  bool stdin_open_ = false;
  bool stdin_closing_ = false;
  int open_streams_ = 0;
  int open_handles_ = 0;
  ExitInfo info_;
};

}  // namespace

std::shared_ptr<Child> UvSpawner::spawn(const ChildSpec& spec, ChildEvents events,
                                        std::string* error) {
  auto c = std::make_shared<UvChild>(loop_, std::move(events));
  if (!c->start(spec, error)) return nullptr;
  return c;
}

bool kill_tree(const Child* child, int sig, const KillFn& kill_impl) {
  if (!child || child->pid() <= 0) return false;
  KillFn k = kill_impl ? kill_impl : KillFn([](pid_t p, int s) { return ::kill(p, s); });
  if (k(-child->pid(), sig) == 0) return true;
  return k(child->pid(), sig) == 0;
}

std::string spawn_failure_reason(const std::string& file, const std::string& error) {
  std::string prefix = kSpawnFailed + file + ": ";
  return error.rfind(prefix, 0) == 0 ? error.substr(prefix.size()) : error;
}

// ---- commands -----------------------------------------------------------------

namespace {

struct CommandRun {
  ExecResult result;
  std::size_t cap = 0;
  bool stop_at_cap = true;
  bool done = false;
  std::function<void(ExecResult)> finish;
  std::unique_ptr<Timer> timer;
  std::shared_ptr<Child> child;
  std::string out_bytes, err_bytes;

  void take(std::string& into, std::string_view chunk) {
    if (result.error || done) return;
    if (into.size() + chunk.size() > cap) {
      into.append(chunk.substr(0, cap - into.size()));
      if (!stop_at_cap) return;
      result.error = "saída maior que o limite de " + std::to_string(cap) + " bytes";
      if (child) child->signal_tree(SIGKILL);
      return;
    }
    into.append(chunk);
  }
  void complete(const ExitInfo& info) {
    if (done) return;
    done = true;
    if (timer) timer->stop();
    result.out = utf8_sanitize(out_bytes);
    result.err = utf8_sanitize(err_bytes);
    if (!result.timed_out && !result.error) result.code = info.code;
    auto fn = std::move(finish);
    ExecResult r = std::move(result);
    child.reset();
    timer.reset();
    if (fn) fn(std::move(r));
  }
};

}  // namespace

void run_command(Spawner& spawner, Clock& clock, const std::string& file,
                 std::vector<std::string> args, ExecOptions opts,
                 std::function<void(ExecResult)> done) {
  auto run = std::make_shared<CommandRun>();
  run->cap = opts.max_output;
  run->stop_at_cap = opts.stop_at_cap;
  run->finish = std::move(done);
  ChildSpec spec;
  spec.file = file;
  spec.args = std::move(args);
  spec.cwd = opts.cwd;
  spec.env = std::move(opts.env);
  spec.own_group = true;
  spec.pipe_stdin = false;
  ChildEvents ev;
  std::weak_ptr<CommandRun> weak = run;
  ev.on_stdout = [run](std::string_view c) { run->take(run->out_bytes, c); };
  ev.on_stderr = [run](std::string_view c) { run->take(run->err_bytes, c); };
  ev.on_close = [run](const ExitInfo& info) { run->complete(info); };
  std::string error;
  auto child = spawner.spawn(spec, std::move(ev), &error);
  if (!child) {
    run->result.error = error;
    run->complete(ExitInfo{});
    return;
  }
  if (run->done) return;  // answered while starting (scripted children)
  run->child = child;
  if (opts.stop)
    *opts.stop = [weak] {
      auto r = weak.lock();
      if (r && !r->done && r->child) r->child->signal_tree(SIGKILL);
    };
  run->timer = clock.timer(true);
  run->timer->start(opts.timeout_ms, 0, [weak] {
    auto r = weak.lock();
    if (!r || r->done) return;
    r->result.timed_out = true;
    if (r->child) r->child->signal_tree(SIGKILL);
  });
}

// ---- folders --------------------------------------------------------------------

namespace {

struct WatchBox {
  uv_fs_event_t handle;
  std::function<void()> on_change, on_error;
};

class UvDirWatch : public DirWatch {
 public:
  explicit UvDirWatch(WatchBox* box) : box_(box) {}
  ~UvDirWatch() override {
    uv_fs_event_stop(&box_->handle);
    box_->on_change = nullptr;
    box_->on_error = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(&box_->handle),
             [](uv_handle_t* h) { delete static_cast<WatchBox*>(h->data); });
  }

 private:
  WatchBox* box_;
};

}  // namespace

std::unique_ptr<DirWatch> UvWatcher::watch(const std::string& dir, std::function<void()> on_change,
                                           std::function<void()> on_error) {
  auto* box = new WatchBox;
  box->on_change = std::move(on_change);
  box->on_error = std::move(on_error);
  uv_fs_event_init(loop_, &box->handle);
  box->handle.data = box;
  int rc = uv_fs_event_start(
      &box->handle,
      [](uv_fs_event_t* h, const char*, int, int status) {
        auto* box = static_cast<WatchBox*>(h->data);
        if (status < 0) {
          uv_fs_event_stop(h);
          auto fn = std::move(box->on_error);
          box->on_change = nullptr;
          if (fn) guarded(fn);
          return;
        }
        auto fn = box->on_change;
        if (fn) guarded(fn);
      },
      dir.c_str(), 0);
  if (rc != 0) {
    uv_close(reinterpret_cast<uv_handle_t*>(&box->handle),
             [](uv_handle_t* h) { delete static_cast<WatchBox*>(h->data); });
    return nullptr;
  }
  uv_unref(reinterpret_cast<uv_handle_t*>(&box->handle));
  return std::make_unique<UvDirWatch>(box);
}

// ---- work off the loop ----------------------------------------------------------

struct NextTurn::Box {
  uv_idle_t handle;
  std::function<void()> fn;
  bool armed = false;
};

NextTurn::NextTurn(uv_loop_t* loop, std::function<void()> fn) : box_(new Box) {
  box_->fn = std::move(fn);
  uv_idle_init(loop, &box_->handle);
  box_->handle.data = box_;
}

NextTurn::~NextTurn() {
  box_->fn = nullptr;
  uv_close(reinterpret_cast<uv_handle_t*>(&box_->handle),
           [](uv_handle_t* h) { delete static_cast<Box*>(h->data); });
}

void NextTurn::arm() {
  if (box_->armed) return;
  box_->armed = true;
  // An idle handle runs before the loop computes how long to wait, and while one is
  // active the loop does not wait: the turn that armed it is followed at once.
  uv_idle_start(&box_->handle, [](uv_idle_t* h) {
    auto* box = static_cast<Box*>(h->data);
    uv_idle_stop(h);
    box->armed = false;
    auto fn = box->fn;
    if (fn) guarded(fn);
  });
}

namespace {

struct PoolWork {
  uv_work_t req;
  std::function<void()> work;
  std::function<void()> after;
  std::exception_ptr failed;
};

}  // namespace

void queue_pool_work(uv_loop_t* loop, std::function<void()> work, std::function<void()> after) {
  auto* w = new PoolWork;
  w->work = std::move(work);
  w->after = std::move(after);
  w->req.data = w;
  int rc = uv_queue_work(
      loop, &w->req,
      [](uv_work_t* req) {
        auto* w = static_cast<PoolWork*>(req->data);
        try {
          w->work();
        } catch (...) {
          w->failed = std::current_exception();
        }
      },
      [](uv_work_t* req, int) {
        std::unique_ptr<PoolWork> w(static_cast<PoolWork*>(req->data));
        if (w->failed) guarded([&] { std::rethrow_exception(w->failed); });
        guarded(w->after);
      });
  if (rc != 0) {
    // Only a null callback is refused; keep the promise of `after` all the same.
    std::unique_ptr<PoolWork> owned(w);
    guarded([&] {
      owned->work();
      owned->after();
    });
  }
}

}  // namespace nv::core
