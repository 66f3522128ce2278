/*
 * Builds JSON payloads for window events and holds outgoing events in one queue per window label
 * until that window's page has loaded. Emitters append through push or push_all, and a true
 * `schedule` asks the caller to arrange a drain, which collects the events with take_ready. Queue
 * state is guarded by mu_; find, append and mark_pending take no lock themselves and rely on their
 * caller holding it.
 */
#include "src/bus/events.h"

namespace nv::app {

Json fs_changed_payload(const std::string& path, std::optional<std::uint64_t> mtime) {
  Json j = Json::object();
  j["path"] = path;
  j["mtime"] = mtime ? Json(*mtime) : Json(nullptr);
  return j;
}

Json tree_changed_payload(const std::string& root) {
  Json j = Json::object();
  j["root"] = root;
  return j;
}

Json exit_code_payload(std::int32_t code) {
  Json j = Json::object();
  j["code"] = code;
  return j;
}

Json trello_automation_payload(const std::string& project, const std::string& kind, const std::string& list_id,
                               const std::optional<std::string>& list_name, const std::optional<std::string>& error) {
  Json j = Json::object();
  j["project"] = project;
  j["kind"] = kind;
  j["listId"] = list_id;
  // The key is written even without a name, as null, while "error" below is left out entirely when
  // there is none.
  j["listName"] = list_name ? Json(*list_name) : Json(nullptr);
  if (error) j["error"] = *error;
  return j;
}

Json active_list_json(const std::vector<ActiveEntry>& entries) {
  Json list = Json::array();
  for (const auto& e : entries) {
    Json item = Json::object();
    item["kind"] = e.kind;
    item["label"] = e.label;
    list.push_back(std::move(item));
  }
  return list;
}

Json close_requested_payload(const std::vector<ActiveEntry>& entries) {
  Json j = Json::object();
  j["active"] = active_list_json(entries);
  return j;
}

bool event_name_valid(const std::string& name) {
  if (name.empty()) return false;
  // Bytes are compared as unsigned char, so each byte of a non-ASCII UTF-8 letter is above 127 and
  // falls outside all the ranges.
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string event_name_error(const std::string& name) {
  return "only alphanumeric, '-', '/', ':', '_' permitted for event names: " + name;
}

// The pointer goes into queues_, so it holds only until the lock is released or a window is opened
// or closed.
EventQueues::Queue* EventQueues::find(const std::string& label) {
  for (auto& q : queues_)
    if (q.label == label) return &q;
  return nullptr;
}

// True only for the first call since the last take_ready, so a burst of events leads to one drain.
bool EventQueues::mark_pending() {
  if (drain_scheduled_) return false;
  drain_scheduled_ = true;
  return true;
}

bool EventQueues::append(Queue& q, Pending item) {
  bool began = false;
  // A full queue loses its oldest item before the new one goes in, so its size stays at
  // kMaxWaiting. Only the first loss since the last load returns true.
  if (q.items.size() >= kMaxWaiting) {
    q.items.pop_front();
    began = !q.overflowed;
    q.overflowed = true;
  }
  q.items.push_back(std::move(item));
  return began;
}

void EventQueues::report_overflow(const std::vector<std::string>& labels) {
  if (!on_overflow) return;
  for (const auto& l : labels) on_overflow(l);
}

void EventQueues::open(const std::string& label) {
  std::lock_guard lk(mu_);
  // Opening a label twice keeps the existing queue, its waiting events and its loaded state.
  if (!find(label)) queues_.push_back({label, false, {}});
}

void EventQueues::close(const std::string& label) {
  std::lock_guard lk(mu_);
  for (auto it = queues_.begin(); it != queues_.end(); ++it)
    if (it->label == label) {
      queues_.erase(it);
      return;
    }
}

bool EventQueues::set_loaded(const std::string& label, bool loaded) {
  std::lock_guard lk(mu_);
  Queue* q = find(label);
  if (!q) return false;
  q->loaded = loaded;
  if (loaded) q->overflowed = false;
  // mark_pending comes last because it changes state: with nothing waiting, the mark must stay
  // clear for the next push.
  return loaded && !q->items.empty() && mark_pending();
}

bool EventQueues::push(const std::string& label, const std::string& name, std::string payload, bool* schedule) {
  if (schedule) *schedule = false;
  if (!event_name_valid(name)) return false;
  std::vector<std::string> overflowed;
  {
    std::lock_guard lk(mu_);
    Queue* q = find(label);
    if (!q) return false;
    if (append(*q, {name, std::move(payload)})) overflowed.push_back(label);
    // A null `schedule` leaves the mark unset, since nobody would learn that a drain is due.
    if (q->loaded && schedule) *schedule = mark_pending();
  }
  // The callback runs after the lock is released, so it may call back into this object without
  // deadlocking on mu_.
  report_overflow(overflowed);
  return true;
}

std::size_t EventQueues::push_all(const std::string& name, const std::string& payload, bool* schedule) {
  if (schedule) *schedule = false;
  if (!event_name_valid(name)) return 0;
  std::vector<std::string> overflowed;
  std::size_t n = 0;
  {
    std::lock_guard lk(mu_);
    bool any_loaded = false;
    for (auto& q : queues_) {
      if (append(q, {name, payload})) overflowed.push_back(q.label);
      any_loaded = any_loaded || q.loaded;
    }
    if (any_loaded && schedule) *schedule = mark_pending();
    n = queues_.size();
  }
  report_overflow(overflowed);
  return n;
}

EventQueues::Batch EventQueues::take_ready() {
  std::lock_guard lk(mu_);
  // Cleared under the same lock that collects the items, so an event pushed afterwards asks for a
  // new drain instead of being stranded.
  drain_scheduled_ = false;
  Batch out;
  for (auto& q : queues_) {
    if (!q.loaded || q.items.empty()) continue;
    std::vector<Pending> items(std::make_move_iterator(q.items.begin()), std::make_move_iterator(q.items.end()));
    q.items.clear();
    out.emplace_back(q.label, std::move(items));
  }
  return out;
}

std::vector<std::string> EventQueues::labels() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& q : queues_) out.push_back(q.label);
  return out;
}

bool EventQueues::is_open(const std::string& label) const {
  std::lock_guard lk(mu_);
  for (const auto& q : queues_)
    if (q.label == label) return true;
  return false;
}

}  // namespace nv::app
