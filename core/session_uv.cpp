#include "core/session_uv.h"

#include <signal.h>
#include <sys/time.h>

#include <cstring>

#include "base/process.h"

namespace nv::core {

namespace {

struct UvTimer : TimerHandle, std::enable_shared_from_this<UvTimer> {
  uv_timer_t handle{};
  std::function<void()> fn;
  bool closed = false;
  std::shared_ptr<UvTimer> self;  // held while libuv owns the handle

  void cancel() override { close(); }
  void close() {
    if (closed) return;
    closed = true;
    uv_timer_stop(&handle);
    uv_close(reinterpret_cast<uv_handle_t*>(&handle), [](uv_handle_t* h) {
      auto* t = static_cast<UvTimer*>(h->data);
      t->self.reset();
    });
  }
};

// The handle given to callers; dropping it does not cancel the timer.
struct TimerRef : TimerHandle {
  std::weak_ptr<UvTimer> t;
  void cancel() override {
    if (auto s = t.lock()) s->cancel();
  }
};

}  // namespace

std::unique_ptr<TimerHandle> UvSessionTimers::after(std::int64_t ms, std::function<void()> fn) {
  auto t = std::make_shared<UvTimer>();
  t->fn = std::move(fn);
  uv_timer_init(loop_, &t->handle);
  t->handle.data = t.get();
  t->self = t;
  uv_timer_start(&t->handle, [](uv_timer_t* h) {
    auto* raw = static_cast<UvTimer*>(h->data);
    auto keep = raw->self;
    auto fn = std::move(raw->fn);
    raw->close();
    if (fn) fn();
  }, static_cast<std::uint64_t>(ms < 0 ? 0 : ms), 0);
  uv_unref(reinterpret_cast<uv_handle_t*>(&t->handle));
  auto ref = std::make_unique<TimerRef>();
  ref->t = t;
  return ref;
}

std::int64_t UvSessionTimers::now_ms() {
  struct timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<std::int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

namespace {

class UvChild : public EngineChild, public std::enable_shared_from_this<UvChild> {
 public:
  uv_process_t proc{};
  uv_pipe_t in{}, out{}, err{};
  bool has_in = false, has_out = false, has_err = false;
  bool in_open = false;
  int open_handles = 0;
  int open_reads = 0;
  bool exited_flag = false;
  bool close_sent = false;
  std::optional<int> code;
  std::string signal;
  bool group = false;
  EngineEvents ev;
  std::shared_ptr<UvChild> self;

  int pid() const override { return proc.pid; }
  bool exited() const override { return exited_flag; }
  bool stdin_open() const override { return in_open; }

  bool write(std::string_view bytes) override {
    if (!in_open) return false;
    struct Req {
      uv_write_t req;
      std::string data;
      uv_buf_t buf;
    };
    auto* r = new Req;
    r->data.assign(bytes);
    r->buf = uv_buf_init(r->data.data(), static_cast<unsigned>(r->data.size()));
    int rc = uv_write(&r->req, reinterpret_cast<uv_stream_t*>(&in), &r->buf, 1,
                      [](uv_write_t* req, int) { delete reinterpret_cast<Req*>(req); });
    if (rc != 0) {
      delete r;
      return false;
    }
    return true;
  }

  void close_stdin() override {
    if (!in_open) return;
    in_open = false;
    close_handle(reinterpret_cast<uv_handle_t*>(&in));
  }

  bool kill(int sig) override {
    if (exited_flag || proc.pid <= 0) return false;
    return ::kill(proc.pid, sig) == 0;
  }
  bool kill_group(int sig) override {
    if (proc.pid <= 0) return false;
    if (group && ::kill(-proc.pid, sig) == 0) return true;
    if (exited_flag) return false;
    return ::kill(proc.pid, sig) == 0;
  }

  void close_handle(uv_handle_t* h) {
    if (uv_is_closing(h)) return;
    uv_close(h, [](uv_handle_t* hh) {
      auto* c = static_cast<UvChild*>(hh->data);
      if (--c->open_handles == 0) c->self.reset();
    });
  }

  void read_done() {
    --open_reads;
    maybe_close();
  }

  void maybe_close() {
    if (!exited_flag || open_reads > 0 || close_sent) return;
    close_sent = true;
    auto keep = self;
    if (ev.on_close) ev.on_close(code, signal);
    if (in_open) close_stdin();
    close_handle(reinterpret_cast<uv_handle_t*>(&proc));
  }
};

void alloc_cb(uv_handle_t*, size_t suggested, uv_buf_t* buf) {
  buf->base = new char[suggested];
  buf->len = suggested;
}

template <bool IsOut>
void read_cb(uv_stream_t* s, ssize_t n, const uv_buf_t* buf) {
  auto* c = static_cast<UvChild*>(s->data);
  auto keep = c->self;
  if (n > 0) {
    auto& fn = IsOut ? c->ev.on_stdout : c->ev.on_stderr;
    if (fn) fn(std::string_view(buf->base, static_cast<std::size_t>(n)));
  }
  delete[] buf->base;
  if (n < 0) {
    uv_read_stop(s);
    c->close_handle(reinterpret_cast<uv_handle_t*>(s));
    c->read_done();
  }
}

}  // namespace

std::shared_ptr<EngineChild> UvEngineSpawner::spawn(const EngineSpec& spec, EngineEvents events, std::string* error) {
  auto c = std::make_shared<UvChild>();
  c->ev = std::move(events);
  c->group = spec.new_group;
  uv_pipe_init(loop_, &c->in, 0);
  uv_pipe_init(loop_, &c->out, 0);
  uv_pipe_init(loop_, &c->err, 0);
  c->in.data = c->out.data = c->err.data = c->proc.data = c.get();

  std::vector<std::string> argv_s;
  argv_s.push_back(spec.file);
  for (const auto& a : spec.args) argv_s.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : spec.env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  uv_stdio_container_t stdio[3];
  stdio[0].flags = spec.pipe_stdin ? static_cast<uv_stdio_flags>(UV_CREATE_PIPE | UV_READABLE_PIPE) : UV_IGNORE;
  stdio[0].data.stream = reinterpret_cast<uv_stream_t*>(&c->in);
  stdio[1].flags = static_cast<uv_stdio_flags>(UV_CREATE_PIPE | UV_WRITABLE_PIPE);
  stdio[1].data.stream = reinterpret_cast<uv_stream_t*>(&c->out);
  stdio[2].flags = spec.pipe_stderr ? static_cast<uv_stdio_flags>(UV_CREATE_PIPE | UV_WRITABLE_PIPE) : UV_IGNORE;
  stdio[2].data.stream = reinterpret_cast<uv_stream_t*>(&c->err);

  uv_process_options_t o{};
  o.file = spec.file.c_str();
  o.args = argv.data();
  o.env = envp.data();
  o.cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();
  o.stdio = stdio;
  o.stdio_count = 3;
  o.flags = spec.new_group ? UV_PROCESS_DETACHED : 0;
  o.exit_cb = [](uv_process_t* p, int64_t status, int term_signal) {
    auto* c = static_cast<UvChild*>(p->data);
    auto keep = c->self;
    c->exited_flag = true;
    if (term_signal) c->signal = signal_name(term_signal);
    else c->code = static_cast<int>(status);
    if (c->ev.on_exit) c->ev.on_exit(c->code, c->signal);
    c->maybe_close();
  };
  int rc = uv_spawn(loop_, &c->proc, &o);
  c->self = c;
  if (rc != 0) {
    *error = uv_strerror(rc);
    // The handles were initialised: close them all before letting go.
    c->open_handles = 4;
    c->close_handle(reinterpret_cast<uv_handle_t*>(&c->in));
    c->close_handle(reinterpret_cast<uv_handle_t*>(&c->out));
    c->close_handle(reinterpret_cast<uv_handle_t*>(&c->err));
    c->close_handle(reinterpret_cast<uv_handle_t*>(&c->proc));
    return nullptr;
  }
  c->open_handles = 4;
  c->in_open = spec.pipe_stdin;
  if (!spec.pipe_stdin) c->close_handle(reinterpret_cast<uv_handle_t*>(&c->in));
  c->open_reads = 1;
  uv_read_start(reinterpret_cast<uv_stream_t*>(&c->out), alloc_cb, read_cb<true>);
  if (spec.pipe_stderr) {
    c->open_reads++;
    uv_read_start(reinterpret_cast<uv_stream_t*>(&c->err), alloc_cb, read_cb<false>);
  } else {
    c->close_handle(reinterpret_cast<uv_handle_t*>(&c->err));
  }
  return c;
}

}  // namespace nv::core
