#pragma once
// An environment variable set (or, without a value, unset) for the scope of a test, and
// given back the value it had when the scope ends.
#include <stdlib.h>

#include <optional>
#include <string>

namespace nv::testing {

struct EnvVar {
  EnvVar(std::string name, const std::optional<std::string>& value) : name(std::move(name)) {
    if (const char* o = ::getenv(this->name.c_str())) old = o;
    if (value) ::setenv(this->name.c_str(), value->c_str(), 1);
    else ::unsetenv(this->name.c_str());
  }
  ~EnvVar() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

  std::string name;
  std::optional<std::string> old;
};

}  // namespace nv::testing
