#pragma once
// Guesses a project's test command from the files at its top.
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"

namespace nv::core {

struct StackGuess {
  std::optional<std::string> test_cmd;
  std::string rule;  // "sail", "composer", …, or "none"
};

StackGuess detect_stack(const std::string& project);
// {"type":"project.stack","project","testCmd","rule"}
Json project_stack_event(const std::string& project);
// Whether a package.json/composer.json-style file declares a non-blank "test" script.
bool has_test_script(const std::string& path);

class Router;
// "project.stack". On a loop, the file-system calls of the requests read together go to
// the thread pool in one batch while the loop serves the next lines, and each answer
// takes its request's place in the output; without a loop (unit tests on fakes), and for
// an empty path, which needs no file-system call, answers are made inline. `answer` makes
// one project's event (tests wrap project_stack_event to hold a batch back or throw).
using StackAnswer = std::function<Json(const std::string& project)>;
void install_project_stack(Router& r, StackAnswer answer = project_stack_event);

}  // namespace nv::core
