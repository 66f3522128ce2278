#pragma once
// Throw-away repositories on disk for the tests that read git's own answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/process.h"

namespace nv::git::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/nv-gitq-XXXXXX";
    path = std::filesystem::canonical(::mkdtemp(tmpl));
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string str() const { return path.string(); }
  std::string at(const std::string& rel) const { return (path / rel).string(); }
};

// Runs a shell script in `cwd` with a fixed identity and no user configuration.
inline std::string sh(const std::string& cwd, const std::string& script) {
  nv::ProcessSpec s;
  s.argv = {"sh", "-c", script};
  s.cwd = cwd;
  s.env_set = {{"GIT_AUTHOR_NAME", "t"},          {"GIT_AUTHOR_EMAIL", "t@t"},
               {"GIT_COMMITTER_NAME", "t"},       {"GIT_COMMITTER_EMAIL", "t@t"},
               {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  auto r = nv::run_process(s);
  EXPECT_EQ(r.exit_code, 0) << script << "\n" << r.out << r.err;
  return r.out;
}

}  // namespace nv::git::testing
