#pragma once
// Bytes that stay with their owner (a clipboard image's pixel buffer) while they are
// handed on: a screen-sized image is tens of megabytes, and each copy on its way to the
// page costs milliseconds.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace nv::app {

struct SharedBytes {
  const char* data = nullptr;
  std::size_t size = 0;
  std::shared_ptr<const void> owner;  // keeps `data` alive

  static SharedBytes of(std::string s) {
    auto held = std::make_shared<const std::string>(std::move(s));
    return {held->data(), held->size(), held};
  }
};

// The answer of a command whose result is bytes: the bytes, or the error text.
using BytesResponder = std::function<void(bool ok, const std::string& error, SharedBytes bytes)>;

}  // namespace nv::app
