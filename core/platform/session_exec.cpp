/*
 * Runs a short engine command, reporting its outcome once through a callback, and judges version
 * text and program files. In exec_async one shared ExecState gathers output until on_close
 * delivers it; the timer only records the timeout and kills the group, so a timed-out command is
 * reported from on_close too.
 */
#include "core/platform/session_exec.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>

#include "base/text.h"

namespace nv::core {

namespace {
constexpr std::size_t kExecCap = 1048576;
struct ExecState {
  ExecOutcome result;
  std::shared_ptr<EngineChild> child;
  std::unique_ptr<TimerHandle> timer;
  bool done = false;
  std::function<void(const ExecOutcome&)> cb;
};
}  // namespace

void exec_async(Host host, EngineSpec spec, std::int64_t timeout_ms,
                std::function<void(const ExecOutcome&)> done) {
  auto st = std::make_shared<ExecState>();
  st->cb = std::move(done);
  spec.new_group = true;
  spec.pipe_stdin = false;
  EngineEvents ev;
  ev.on_stdout = [st](std::string_view b) {
    if (st->result.out.size() < kExecCap) st->result.out.append(b.substr(0, kExecCap - st->result.out.size()));
  };
  ev.on_stderr = [st](std::string_view b) {
    if (st->result.err.size() < kExecCap) st->result.err.append(b.substr(0, kExecCap - st->result.err.size()));
  };
  ev.on_close = [st](std::optional<int> code, const std::string&) {
    if (st->done) return;
    st->done = true;
    if (st->timer) st->timer->cancel();
    // After a timeout the code stays unset, so the end forced by the kill is not taken for the
    // command's own.
    if (!st->result.timed_out) st->result.code = code;
    auto cb = std::move(st->cb);
    // The handlers hold st and st holds the child; letting go here ends that hold before the
    // caller is told.
    st->child.reset();
    cb(st->result);
  };
  std::string err;
  st->child = host.spawner->spawn(spec, std::move(ev), &err);
  if (!st->child) {
    // The callback runs before exec_async returns here, so callers must be ready for it at once.
    st->done = true;
    st->result.error = err.empty() ? "falha ao executar" : err;
    st->cb(st->result);
    return;
  }
  std::weak_ptr<ExecState> weak = st;
  st->timer = host.timers->after(timeout_ms, [weak] {
    auto s = weak.lock();
    if (!s || s->done) return;
    s->result.timed_out = true;
    if (s->child) s->child->kill_group(SIGKILL);
  });
}

std::optional<std::string> parse_version_triplet(const std::string& text) {
  static const std::regex re(R"((\d+)\.(\d+)\.(\d+))");
  std::smatch m;
  if (!std::regex_search(text, m, re)) return std::nullopt;
  return m[1].str() + "." + m[2].str() + "." + m[3].str();
}

int compare_versions(const std::string& a, const std::string& b) {
  auto pa = split(a, '.'), pb = split(b, '.');
  for (int i = 0; i < 3; ++i) {
    // Parts compare as numbers, so 1.10.0 is above 1.9.0; a missing part counts as 0, making 1.2
    // equal to 1.2.0.
    long long x = i < static_cast<int>(pa.size()) ? std::atoll(pa[i].c_str()) : 0;
    long long y = i < static_cast<int>(pb.size()) ? std::atoll(pb[i].c_str()) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool is_version_at_least(const std::string& line, const std::string& minimum) {
  auto v = parse_version_triplet(line);
  return v && compare_versions(*v, minimum) >= 0;
}

bool is_engine_executable(const std::string& path) {
  if (path.empty()) return false;
  struct stat st{};
  // Directories can carry the execute bit too, hence the regular-file test.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace nv::core
