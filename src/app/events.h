#pragma once
// Events to the page: every part that emits takes this sink, so it can be tested
// with a recording sink and no display.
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
};

// Keeps every event, for tests.
class RecordingSink : public EventSink {
 public:
  struct Item {
    std::string window;  // "*" for emit_all
    std::string event;
    Json payload;
  };
  void emit_to(const std::string& window, const std::string& event, const Json& payload) override {
    items.push_back({window, event, payload});
  }
  void emit_all(const std::string& event, const Json& payload) override { items.push_back({"*", event, payload}); }
  std::vector<Item> items;
};

}  // namespace nv::app
