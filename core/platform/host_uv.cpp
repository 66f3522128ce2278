#include "core/platform/host_uv.h"

#include <signal.h>

namespace nv::core {

namespace {

// A pending one-shot timer owns itself until it fires or is cancelled: dropping the
// handle given to the caller does not cancel it.
struct OneShot {
  std::unique_ptr<Timer> timer;
  std::shared_ptr<OneShot> self;
  void release() {
    if (timer) timer->stop();
    auto drop = std::move(self);  // may destroy *this
  }
};

struct OneShotRef : TimerHandle {
  std::weak_ptr<OneShot> t;
  void cancel() override {
    if (auto s = t.lock()) s->release();
  }
};

// The session's view of a child: whether it has exited, whether its standard input is
// still open, and signals to its group only when it leads one.
struct ChildState {
  std::shared_ptr<Child> child;
  bool group = false;
  bool exited = false;
  bool stdin_open = false;
};

class SessionChild : public EngineChild {
 public:
  explicit SessionChild(std::shared_ptr<ChildState> st) : st_(std::move(st)) {}
  int pid() const override { return st_->child ? st_->child->pid() : 0; }
  bool exited() const override { return st_->exited; }
  bool stdin_open() const override { return st_->stdin_open; }
  bool write(std::string_view bytes) override {
    return st_->stdin_open && st_->child->write(std::string(bytes));
  }
  void close_stdin() override {
    if (!st_->stdin_open) return;
    st_->stdin_open = false;
    st_->child->close_stdin();
  }
  bool kill(int sig) override { return !st_->exited && st_->child->signal(sig); }
  bool kill_group(int sig) override {
    pid_t p = st_->child->pid();
    if (p <= 0) return false;
    if (st_->group && ::kill(-p, sig) == 0) return true;
    return !st_->exited && st_->child->signal(sig);
  }

 private:
  std::shared_ptr<ChildState> st_;
};

}  // namespace

std::unique_ptr<TimerHandle> UvSessionTimers::after(std::int64_t ms, std::function<void()> fn) {
  auto t = std::make_shared<OneShot>();
  t->timer = clock_.timer(/*keep_alive=*/false);
  t->self = t;
  std::weak_ptr<OneShot> weak = t;
  t->timer->start(static_cast<std::uint64_t>(ms < 0 ? 0 : ms), 0, [weak, fn = std::move(fn)]() mutable {
    auto s = weak.lock();
    if (!s) return;
    auto call = std::move(fn);
    s->release();
    if (call) call();
  });
  auto ref = std::make_unique<OneShotRef>();
  ref->t = t;
  return ref;
}

std::shared_ptr<EngineChild> UvEngineSpawner::spawn(const EngineSpec& spec, EngineEvents events,
                                                    std::string* error) {
  ChildSpec cs;
  cs.file = spec.file;
  cs.args = spec.args;
  if (!spec.cwd.empty()) cs.cwd = spec.cwd;
  cs.env = spec.env;
  cs.own_group = spec.new_group;
  cs.pipe_stdin = spec.pipe_stdin;
  cs.pipe_stderr = spec.pipe_stderr;
  auto st = std::make_shared<ChildState>();
  st->group = spec.new_group;
  std::weak_ptr<ChildState> weak = st;
  ChildEvents ev;
  ev.on_stdout = std::move(events.on_stdout);
  ev.on_stderr = std::move(events.on_stderr);
  ev.on_exit = [weak, fn = std::move(events.on_exit)](const ExitInfo& i) {
    if (auto s = weak.lock()) s->exited = true;
    if (fn) fn(i.code, i.signal.value_or(""));
  };
  ev.on_close = [weak, fn = std::move(events.on_close)](const ExitInfo& i) {
    if (fn) fn(i.code, i.signal.value_or(""));
    if (auto s = weak.lock()) s->stdin_open = false;
  };
  std::string err;
  st->child = spawner_.spawn(cs, std::move(ev), &err);
  if (!st->child) {
    // The sessions word their own message around the system's reason.
    std::string prefix = "não foi possível iniciar " + spec.file + ": ";
    if (error) *error = err.rfind(prefix, 0) == 0 ? err.substr(prefix.size()) : err;
    return nullptr;
  }
  st->stdin_open = spec.pipe_stdin;
  return std::make_shared<SessionChild>(st);
}

}  // namespace nv::core
