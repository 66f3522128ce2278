#pragma once
// Events to the page: every part that emits takes this sink, so it can be tested
// with a recording sink and no display.
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace nv::app {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // To one window by label; unknown labels are dropped.
  virtual void emit_to(const std::string& window, const std::string& event, const Json& payload) = 0;
  // To every open window.
  virtual void emit_all(const std::string& event, const Json& payload) = 0;
  // To one window, with a payload the emitter already holds as JSON text (a
  // terminal's output chunk), so it is not serialised again.
  virtual void emit_text_to(const std::string& window, const std::string& event, const std::string& json_text) {
    auto parsed = json_parse(json_text);
    if (parsed) emit_to(window, event, *parsed);
  }
};

// Payloads the shell writes itself, members in the order the page reads them.
// {"path": p, "mtime": m or null}
Json fs_changed_payload(const std::string& path, std::optional<std::uint64_t> mtime);
// {"root": r}
Json tree_changed_payload(const std::string& root);
// {"code": n}
Json exit_code_payload(std::int32_t code);
// {"project", "kind", "listId", "listName" (null when unknown), "error" (only when there is one)}
Json trello_automation_payload(const std::string& project, const std::string& kind, const std::string& list_id,
                               const std::optional<std::string>& list_name, const std::optional<std::string>& error);
// {"kind": ..., "label": ...} for each entry, in order.
struct ActiveEntry {
  std::string kind;
  std::string label;
};
Json active_list_json(const std::vector<ActiveEntry>& entries);
// {"active": [...]}
Json close_requested_payload(const std::vector<ActiveEntry>& entries);

// Keeps every event, for tests.
class RecordingSink : public EventSink {
 public:
  struct Item {
    std::string window;  // "*" for emit_all
    std::string event;
    Json payload;
  };
  void emit_to(const std::string& window, const std::string& event, const Json& payload) override {
    std::lock_guard lk(mu);
    items.push_back({window, event, payload});
  }
  void emit_all(const std::string& event, const Json& payload) override {
    std::lock_guard lk(mu);
    items.push_back({"*", event, payload});
  }
  std::mutex mu;
  std::vector<Item> items;
};

// Event names are letters, digits and "-", "/", ":", "_"; anything else is refused.
bool event_name_valid(const std::string& name);
// The refusal text for a bad name.
std::string event_name_error(const std::string& name);

// The per-window queues between emitters (any thread) and the main thread that
// hands events to the pages. One lock orders every emission, so whatever one
// emitter sends reaches each window in the order it was sent, whether it was
// addressed to that window or to all of them. A window's events wait while its page
// is loading; a window that closes takes its queue with it.
class EventQueues {
 public:
  struct Pending {
    std::string name;
    std::string payload;  // JSON text, serialised once per emission
  };
  using Batch = std::vector<std::pair<std::string, std::vector<Pending>>>;

  // A window exists (its page not loaded yet). Its queue starts empty.
  void open(const std::string& label);
  // The window is gone: its queue and pending events are dropped.
  void close(const std::string& label);
  // The page finished (true) or started (false) loading. Returns true when a
  // drain must be scheduled.
  bool set_loaded(const std::string& label, bool loaded);

  // Queue one event; false when nobody receives it (no such window, bad name).
  // `schedule` is set when the caller must schedule a drain.
  bool push(const std::string& label, const std::string& name, std::string payload, bool* schedule);
  // Queue one event for every open window; returns how many windows get it.
  std::size_t push_all(const std::string& name, const std::string& payload, bool* schedule);

  // A page that never finishes loading must not hold events without end: past this
  // many waiting events the oldest are dropped. The page reads its state afresh when it
  // loads, so what it loses is only news it would have read anyway.
  static constexpr std::size_t kMaxWaiting = 4096;
  // Told once per window and load (outside the lock) when its queue starts dropping.
  std::function<void(const std::string& label)> on_overflow;

  // Takes what loaded windows have waiting, each window's events in emission order;
  // windows in the order they were opened.
  Batch take_ready();

  std::vector<std::string> labels() const;
  bool is_open(const std::string& label) const;

 private:
  struct Queue {
    std::string label;
    bool loaded = false;
    bool overflowed = false;  // since it last loaded
    std::deque<Pending> items;
  };
  // Appends under the lock; answers whether this push began an overflow.
  bool append(Queue& q, Pending item);
  void report_overflow(const std::vector<std::string>& labels);
  Queue* find(const std::string& label);
  bool mark_pending();

  mutable std::mutex mu_;
  std::vector<Queue> queues_;  // opening order
  bool drain_scheduled_ = false;
};

}  // namespace nv::app
