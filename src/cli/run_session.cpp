#include "src/cli/run_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/fs.h"
#include "base/hash.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "src/cli/output.h"
#include "src/core_link/run_log.h"
#include "src/desktop/data_dir.h"

namespace nv::cli {

namespace {

std::string text_of(const Json& m, const char* key) {
  if (m.is_object()) {
    auto it = m.find(key);
    if (it != m.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

std::optional<std::uint32_t> u32_of(const Json& v) {
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    auto u = v.get<std::uint64_t>();
    if (u <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(u);
  }
  return std::nullopt;
}

const Json* path_of(const Json& m, std::initializer_list<const char*> keys) {
  const Json* cur = &m;
  for (const char* k : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::optional<std::uint32_t> u32_text(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  std::string t = trim(v->get<std::string>());
  std::size_t i = t.size() && t[0] == '+' ? 1 : 0;
  if (i >= t.size()) return std::nullopt;
  std::uint64_t n = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(t[i] - '0');
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace

std::filesystem::path run_log_file_path(const std::filesystem::path& data_dir, const std::filesystem::path& project,
                                        const std::string& run_id) {
  return core_link::run_log_path(data_dir.string(), project.string(), run_id);
}

void append_log_line(int fd, const std::string& text) {
  std::string line = strip_escapes(text);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  line.push_back('\n');
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
}

RunSession::RunSession(RunSessionConfig cfg, CoreChannel& core, std::unique_ptr<RunLockOps> lock,
                       RunHistoryOps* history)
    : cfg_(std::move(cfg)), core_(core), lock_(std::move(lock)), history_(history) {
  started_at_ = now();
}

RunSession::~RunSession() {
  if (log_fd_ >= 0) ::close(log_fd_);
  release_lock();
}

std::int64_t RunSession::now() const { return cfg_.now ? cfg_.now() : now_seconds(); }

void RunSession::release_lock() {
  if (!lock_) return;
  auto lock = std::move(lock_);
  lock->release();
}

std::string RunSession::send_cancel() {
  if (cancel_sent_ || outcome_ || !lock_) return {};
  cancel_sent_ = true;
  Json m;
  m["type"] = "run.cancel";
  m["project"] = cfg_.project_text;
  return core_.send(m);
}

void RunSession::open_log_file() {
  auto path = run_log_file_path(cfg_.data_dir, cfg_.project_folder, run_id_);
  auto dir = path.parent_path();
  if (!make_dirs(dir, app::kPrivateFolderMode).empty()) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, app::kPrivateFileMode);
  if (fd < 0) return;
  struct timespec times[2];
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_nsec = UTIME_NOW;
  if (::futimens(fd, times) != 0) {
    ::close(fd);
    return;
  }
  // Keep the twenty newest logs of the project.
  struct Entry { std::filesystem::path p; std::int64_t mtime; };
  std::vector<Entry> logs;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (it->path().extension() != ".log") continue;
    struct stat st{};
    std::int64_t m = ::stat(it->path().c_str(), &st) == 0
                         ? static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec
                         : 0;
    logs.push_back({it->path(), m});
  }
  if (ec) {
    ::close(fd);
    return;
  }
  std::sort(logs.begin(), logs.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    return a.p > b.p;
  });
  for (std::size_t i = 20; i < logs.size(); ++i) std::filesystem::remove(logs[i].p, ec);
  log_fd_ = fd;
  log_path_ = path;
}

namespace {

Json snapshot_request(const std::string& project, const std::string& run_id) {
  Json req;
  req["type"] = "run.snapshot";
  req["project"] = project;
  req["runId"] = run_id;
  return req;
}

}  // namespace

void RunSession::on_arrival(const Json& m) {
  // Only what the end's handling would ask itself: a run.finished of this project
  // naming its run, once the history row is there.
  if (!history_ready_.load() || text_of(m, "type") != "run.finished" || text_of(m, "project") != cfg_.project_text)
    return;
  std::string run_id = text_of(m, "run");
  if (run_id.empty()) return;
  std::lock_guard lk(early_mu_);
  if (early_snapshot_) return;
  if (core_.send(snapshot_request(cfg_.project_text, run_id)).empty()) early_snapshot_ = run_id;
}

std::vector<SnapshotPhase> RunSession::await_snapshot(const std::string& run_id) {
  bool asked;
  {
    std::lock_guard lk(early_mu_);
    asked = early_snapshot_ == run_id;
  }
  if (!asked && !core_.send(snapshot_request(cfg_.project_text, run_id)).empty()) return {};
  auto deadline = std::chrono::steady_clock::now() + cfg_.snapshot_wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    auto r = core_.recv(std::min(left, std::chrono::milliseconds(200)));
    if (std::holds_alternative<Disconnected>(r)) return {};
    if (auto* m = std::get_if<Json>(&r)) {
      if (text_of(*m, "type") == "run.snapshot" && text_of(*m, "project") == cfg_.project_text &&
          text_of(*m, "runId") == run_id)
        return run_snapshot_phases(*m);
    }
  }
}

bool RunSession::history_row_ready() {
  if (history_row_) return true;
  auto inserted = history_->insert_run(*history_record_);
  if (auto* row = std::get_if<std::int64_t>(&inserted)) {
    history_row_ = *row;
    history_error_.reset();
    history_ready_ = true;
    return true;
  }
  history_error_ = std::get<std::string>(inserted);
  return false;
}

std::optional<RunEvent> RunSession::handle_message(Json m) {
  std::string type = text_of(m, "type");
  if (type.size() >= 4 && starts_with(type, "run.")) {
    if (!m.is_object() || !m.contains("project") || !m["project"].is_string() ||
        m["project"].get<std::string>() != cfg_.project_text)
      return std::nullopt;
  }
  if (type == "error") {
    if (text_of(m, "context") != "runner" || started_) return std::nullopt;
    release_lock();
    std::string msg = text_of(m, "message");
    return EvFatal{msg.empty() && !(m.contains("message") && m["message"].is_string()) ? "erro do norvane-core" : msg};
  }
  if (type == "run.log") {
    std::string line = text_of(m, "line");
    if (log_fd_ < 0) {
      if (!started_) pending_lines_.push_back(line);
    } else {
      append_log_line(log_fd_, line);
    }
    EvLog ev;
    ev.line = line;
    if (m.contains("phase")) ev.phase = u32_of(m["phase"]);
    ev.ts = text_of(m, "ts");
    return ev;
  }
  if (type == "run.state") {
    if (!pgid_) {
      if (const Json* pid = path_of(m, {"run", "meta", "pid"}); pid && pid->is_string()) {
        std::string t = trim(pid->get<std::string>());
        std::int64_t v = leading_integer(t);
        bool whole = !t.empty() && (std::to_string(v) == t || ("+" + std::to_string(v)) == t);
        if (whole && v >= 2) {
          pgid_ = v;
          if (run_id_.empty())
            if (const Json* r = path_of(m, {"run", "meta", "run"}); r && r->is_string()) run_id_ = r->get<std::string>();
          if (lock_) lock_->record_started(run_id_, pgid_);
        }
      }
    }
    // A state of many tasks is a large tree: handed on, not copied.
    return EvState{std::move(m)};
  }
  if (type == "run.started") {
    started_ = true;
    run_id_ = text_of(m, "run");
    if (auto t = timestamp_parse(text_of(m, "startedAt"))) started_at_ = *t;
    if (lock_) lock_->record_started(run_id_, pgid_);
    if (history_) {
      RunRecordInput rec;
      rec.project_path = cfg_.history_project_path.empty() ? cfg_.project_folder.string() : cfg_.history_project_path;
      rec.run_id = run_id_;
      const Json* opts = m.contains("options") ? &m["options"] : nullptr;
      std::string doc = opts ? text_of(*opts, "doc") : "";
      std::string engine = opts ? text_of(*opts, "engine") : "";
      rec.input = opts ? doc : text_of(cfg_.options, "doc");
      rec.engine = opts ? engine : text_of(cfg_.options, "engine");
      rec.options = opts ? *opts : cfg_.options;
      rec.started_at = started_at_;
      rec.card_id = cfg_.card_id;
      history_record_ = rec;
      history_row_ready();
    }
    if (!run_id_.empty()) open_log_file();
    if (log_fd_ >= 0)
      for (auto& l : pending_lines_) append_log_line(log_fd_, l);
    pending_lines_.clear();
    EvStarted ev;
    ev.run_id = run_id_;
    if (m.contains("argv") && m["argv"].is_array())
      for (auto& a : m["argv"])
        if (a.is_string()) ev.argv.push_back(a.get<std::string>());
    return ev;
  }
  if (type == "run.blocked") {
    release_lock();
    return EvBlocked{text_of(m, "reason")};
  }
  if (type == "run.finished") {
    EvFinished f;
    f.status = m.contains("status") && m["status"].is_string() ? m["status"].get<std::string>() : "failed";
    auto ended = timestamp_parse(text_of(m, "endedAt"));
    f.ended_at = ended ? *ended : now();
    Json meta = m.contains("meta") ? m["meta"] : Json();
    RunTokens tokens = run_tokens(meta);
    f.cost = run_cost(meta).value_or(0.0);
    std::string rid = text_of(m, "run");
    f.run_id = rid.empty() ? run_id_ : rid;
    // A row that could not be made at the start is tried again now.
    if (history_ && history_record_ && history_row_ready()) {
      RunUpdateInput up;
      up.status = f.status;
      up.ended_at = f.ended_at;
      up.tokens = tokens;
      up.cost_usd = f.cost;
      up.phases = await_snapshot(f.run_id);
      if (std::string e = history_->apply_update(*history_row_, up); !e.empty()) {
        // The phases may be what the store refuses: the run's own end comes first.
        up.phases.clear();
        if (std::string again = history_->apply_update(*history_row_, up); !again.empty()) history_error_ = again;
      }
    }
    f.started_at = started_at_;
    f.tokens_total = tokens.total();
    outcome_ = f;
    release_lock();
    return f;
  }
  return std::nullopt;
}

std::optional<RunEvent> RunSession::next_event() {
  if (outcome_ || !lock_) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  for (;;) {
    auto now_tp = std::chrono::steady_clock::now();
    if (started_ && !cancel_relayed_ && (!last_cancel_check_ || now_tp - *last_cancel_check_ >= cfg_.cancel_poll)) {
      last_cancel_check_ = now_tp;
      if (lock_ && lock_->cancel_requested(run_id_)) {
        send_cancel();
        if (lock_) lock_->ack_cancel();
        cancel_relayed_ = true;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto wait = std::max(std::chrono::milliseconds(1), std::min(left, cfg_.cancel_poll));
    auto r = core_.recv(wait);
    if (auto* m = std::get_if<Json>(&r)) {
      if (auto ev = handle_message(std::move(*m))) return ev;
    } else if (std::holds_alternative<Disconnected>(r)) {
      if (history_row_ && history_)
        if (std::string e = history_->mark_failed(*history_row_, now()); !e.empty()) history_error_ = e;
      release_lock();
      return EvFatal{"o norvane-core terminou inesperadamente"};
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
}

namespace {

const Json& empty_rows() {
  static const Json rows = Json::array();
  return rows;
}

struct ProgressView {
  std::uint32_t current = 0;
  std::uint32_t total = 0;
  const Json* phases = &empty_rows();
  const Json* tasks = &empty_rows();
  std::string title;
  std::string status;
};

ProgressView progress_of(const Json& m) {
  ProgressView v;
  const Json* merged_phases = path_of(m, {"merged", "phases"});
  const Json* run_phases = path_of(m, {"run", "phases"});
  if (merged_phases && merged_phases->is_array() && !merged_phases->empty()) v.phases = merged_phases;
  else if (run_phases && run_phases->is_array()) v.phases = run_phases;
  const Json* merged_tasks = path_of(m, {"merged", "tasks"});
  const Json* run_tasks = path_of(m, {"run", "tasks"});
  if (merged_tasks && merged_tasks->is_array() && !merged_tasks->empty()) v.tasks = merged_tasks;
  else if (run_tasks && run_tasks->is_array()) v.tasks = run_tasks;
  if (const Json* lp = path_of(m, {"live", "phase"}); lp && u32_of(*lp)) v.current = *u32_of(*lp);
  else if (auto c = u32_text(path_of(m, {"run", "meta", "phase_cur"}))) v.current = *c;
  if (auto t = u32_text(path_of(m, {"run", "meta", "phase_total"}))) v.total = *t;
  else v.total = static_cast<std::uint32_t>(v.phases->size());
  for (const auto& p : *v.phases)
    if (p.is_object() && p.contains("num") && u32_of(p["num"]) == v.current) {
      v.title = text_of(p, "title");
      v.status = text_of(p, "status");
      break;
    }
  return v;
}

std::string rtrim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string phase_head(std::uint32_t num, std::uint32_t total, const std::string& title) {
  return rtrim("fase " + std::to_string(num) + "/" + std::to_string(total) + " " + title);
}

std::optional<std::int64_t> index_of(const Json& task) {
  if (!task.is_object()) return std::nullopt;
  auto it = task.find("index");
  if (it != task.end() && u32_of(*it)) return it->get<std::int64_t>();
  return std::nullopt;
}

// The phase number a task's "phase" compares equal to, for any number form the state
// may carry (3, 3u or 3.0 are one phase, as they are to a comparison of the values).
std::optional<std::uint32_t> phase_key(const Json& v) {
  if (v.is_number_integer()) return u32_of(v);
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d >= 0 && d <= std::numeric_limits<std::uint32_t>::max() && std::floor(d) == d)
      return static_cast<std::uint32_t>(d);
  }
  return std::nullopt;
}

std::uint64_t task_key(std::uint32_t phase, std::int64_t index) {
  return (static_cast<std::uint64_t>(phase) << 32) | static_cast<std::uint64_t>(index);
}

SeenState seen_of(const ProgressView& v) {
  SeenState seen;
  seen.current = v.current;
  seen.title = v.title;
  seen.status = v.status;
  for (const auto& q : *v.phases)
    if (q.is_object() && q.contains("num"))
      if (auto num = u32_of(q["num"])) seen.phases.try_emplace(*num, text_of(q, "status"));
  seen.tasks.reserve(v.tasks->size());
  for (const auto& q : *v.tasks) {
    if (!q.is_object() || !q.contains("phase")) continue;
    auto phase = phase_key(q["phase"]);
    if (!phase) continue;
    if (auto idx = index_of(q)) seen.tasks.try_emplace(task_key(*phase, *idx), text_of(q, "status"));
    else seen.unindexed.try_emplace(*phase, text_of(q, "status"));
  }
  return seen;
}

const std::string& no_text() {
  static const std::string none;
  return none;
}

// The text member `key` of `m` in place, or an empty text.
const std::string& text_ref(const Json& m, const char* key) {
  if (m.is_object()) {
    auto it = m.find(key);
    if (it != m.end() && it->is_string()) return it->get_ref<const std::string&>();
  }
  return no_text();
}

}  // namespace

std::vector<std::string> run_event_lines(RunPrinter& pr, const RunEvent& event, const std::string& run_id) {
  std::vector<std::string> out;
  if (auto* l = std::get_if<EvLog>(&event)) {
    if (pr.json)
      out.push_back(json_dump(log_event(run_id, strip_escapes(l->line), l->phase ? Json(*l->phase) : Json(nullptr), l->ts)));
    else if (!pr.quiet)
      out.push_back(strip_escapes(l->line));
    return out;
  }
  if (auto* s = std::get_if<EvState>(&event)) {
    ProgressView nv = progress_of(s->message);
    if (pr.json) {
      Json j;
      j["event"] = "state";
      j["runId"] = run_id;
      Json phase;
      phase["current"] = nv.current;
      phase["total"] = nv.total;
      phase["title"] = nv.title;
      phase["status"] = nv.status;
      j["phase"] = phase;
      out.push_back(json_dump(j));
    } else if (!pr.quiet) {
      if (!pr.previous) {
        if (nv.current != 0) out.push_back(phase_head(nv.current, nv.total, nv.title) + " — " + nv.status);
      } else {
        const SeenState& pv = *pr.previous;
        for (const auto& p : *nv.phases) {
          if (!p.is_object() || !p.contains("num")) continue;
          auto num = u32_of(p["num"]);
          if (!num || *num == nv.current) continue;
          auto before = pv.phases.find(*num);
          std::string now_status = text_of(p, "status");
          if (now_status != (before == pv.phases.end() ? std::string() : before->second))
            out.push_back(phase_head(*num, nv.total, text_of(p, "title")) + " — " + now_status);
        }
        if (nv.current != 0 && !(nv.current == pv.current && nv.title == pv.title && nv.status == pv.status))
          out.push_back(phase_head(nv.current, nv.total, nv.title) + " — " + nv.status);
        // A phase may hold a hundred thousand tasks: one head for all their lines, and
        // no task's texts copied unless its line is printed.
        const std::string head = phase_head(nv.current, nv.total, nv.title) + " — ";
        for (const auto& t : *nv.tasks) {
          if (!t.is_object()) continue;
          auto phase = t.find("phase");
          if (phase == t.end() || !phase->is_number_integer() ||
              phase->get<std::int64_t>() != static_cast<std::int64_t>(nv.current))
            continue;
          auto idx = index_of(t);
          const std::string* before = &no_text();
          if (idx) {
            if (auto it = pv.tasks.find(task_key(nv.current, *idx)); it != pv.tasks.end()) before = &it->second;
          } else if (auto it = pv.unindexed.find(nv.current); it != pv.unindexed.end()) {
            before = &it->second;
          }
          const std::string& st = text_ref(t, "status");
          if (st == *before || (before->empty() && st == "pending")) continue;
          out.push_back(head + rtrim("tarefa " + std::to_string(idx.value_or(0)) + " " + text_ref(t, "title")) + ": " + st);
        }
      }
      pr.previous = seen_of(nv);
    }
    return out;
  }
  if (auto* f = std::get_if<EvFinished>(&event)) {
    if (pr.json) {
      Json j;
      j["event"] = "finished";
      j["runId"] = f->run_id;
      j["status"] = f->status;
      out.push_back(json_dump(j));
      out.push_back(json_dump(run_summary(f->run_id, f->status, f->started_at, f->ended_at, f->tokens_total, f->cost)));
    } else {
      out.push_back(run_summary_line(f->status, f->run_id, f->started_at, f->ended_at, f->tokens_total, f->cost));
    }
  }
  return out;
}

}  // namespace nv::cli
