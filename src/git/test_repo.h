#pragma once
// Throw-away repositories on disk for the tests that read git's own answers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/process.h"
#include "src/bus/dispatcher.h"
#include "tests/support/temp_dir.h"

void nv_register_git_commands(nv::app::Dispatcher& d);

namespace nv::git::testing {

// The commands under test commit through the application's own runner, which takes
// the environment as it finds it: give git an identity and keep the user's settings out.
inline const bool kGitIdentity = [] {
  for (auto [k, v] : {std::pair{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@t"}, {"GIT_COMMITTER_NAME", "t"},
                      {"GIT_COMMITTER_EMAIL", "t@t"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}})
    ::setenv(k, v, 1);
  return true;
}();

using nv::testing::TempDir;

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

// One scripted project: "work" (a repository on main with one commit of a.txt, pushed
// to the bare "remote.git" as origin with origin/HEAD set) and the page's git commands
// served by a dispatcher that runs them inline.
struct Project {
  TempDir t;
  std::string root = t.at("work");
  std::string remote = t.at("remote.git");
  nv::app::Dispatcher d{std::make_shared<nv::app::StateRegistry>(), nv::app::make_inline_executor()};

  explicit Project(bool with_remote = true) {
    nv_register_git_commands(d);
    sh(t.str(), "git init -q -b main work && cd work && printf 'a\\n' > a.txt && git add a.txt && git commit -qm base");
    if (with_remote)
      sh(t.str(), "git init -q --bare -b main remote.git && cd work && git remote add origin ../remote.git && "
                  "git push -q -u origin main 2>/dev/null && git remote set-head origin main");
  }
  std::string git(const std::string& script) { return sh(root, script); }
  void write(const std::string& rel, const std::string& bytes) {
    std::filesystem::create_directories((std::filesystem::path(root) / rel).parent_path());
    std::ofstream(std::filesystem::path(root) / rel, std::ios::binary) << bytes;
  }
  std::string read(const std::string& rel) {
    std::ifstream f(std::filesystem::path(root) / rel, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The page's call: ok and the answer's JSON text, or not ok and the error text.
  std::pair<bool, std::string> call(const std::string& name, nv::Json args) {
    nv::app::Invocation inv;
    inv.name = name;
    inv.payload = std::move(args);
    return d.call_now(inv);
  }
  nv::Json ok(const std::string& name, nv::Json args) {
    auto [good, text] = call(name, std::move(args));
    EXPECT_TRUE(good) << name << ": " << text;
    return good ? nv::Json::parse(text) : nv::Json();
  }
  std::string err(const std::string& name, nv::Json args) {
    auto [good, text] = call(name, std::move(args));
    EXPECT_FALSE(good) << name << " answered " << text;
    return text;
  }
};

}  // namespace nv::git::testing
