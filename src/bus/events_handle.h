#pragma once
// The window events sink as a state object, so command handlers that announce
// something (a preference change, say) can find it through the state registry.
#include <memory>

#include "src/bus/events.h"

namespace nv::app {

struct EventsHandle {
  std::shared_ptr<EventSink> sink;
};

}  // namespace nv::app
