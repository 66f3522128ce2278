#pragma once
// The commands that talk to a remote: each runs under a time limit in its own process
// group, so a remote that never answers (or a credential helper that waits) ends with
// the whole group killed and a clear message.
#include <string>

#include "base/json.h"

namespace nv::git {

struct NetLimits {
  int fetch = 30;
  int other = 120;  // pull, push, sync, publish
};

nv::Json git_fetch(const std::string& root, const NetLimits& limits = {});
nv::Json git_pull(const std::string& root, const NetLimits& limits = {});
nv::Json git_push(const std::string& root, const NetLimits& limits = {});
nv::Json git_sync(const std::string& root, const NetLimits& limits = {});
nv::Json git_publish(const std::string& root, const NetLimits& limits = {});

}  // namespace nv::git
