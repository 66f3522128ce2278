#include "core/project/stack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "base/fs.h"
#include "base/text.h"
#include "core/platform/uvkit.h"
#include "core/protocol/protocol.h"
#include "core/protocol/router.h"
#include "core/protocol/transport.h"

namespace nv::core {

namespace {

bool is_file(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_executable(const std::string& p) { return is_file(p) && ::access(p.c_str(), X_OK) == 0; }

std::optional<std::string> read_text(const std::string& p) {
  if (!is_file(p)) return std::nullopt;
  return read_file(p);
}

bool contains(const std::string& path, const std::string& needle) {
  auto t = read_text(path);
  return t && t->find(needle) != std::string::npos;
}

}  // namespace

bool has_test_script(const std::string& path) {
  auto text = read_text(path);
  if (!text) return false;
  auto v = json_parse(*text);
  if (v) {
    if (!v->is_object()) return false;
    auto scripts = v->find("scripts");
    if (scripts == v->end() || !scripts->is_object()) return false;
    auto t = scripts->find("test");
    return t != scripts->end() && t->is_string() && !is_blank(t->get<std::string>());
  }
  // A file that does not parse (a stray comma while editing) is searched as text.
  static const std::regex key("\"test\"\\s*:");
  return std::regex_search(*text, key);
}

StackGuess detect_stack(const std::string& project) {
  struct stat st{};
  if (project.empty() || ::stat(project.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return {std::nullopt, "none"};
  auto at = [&](const char* rel) { return project + "/" + rel; };
  const bool artisan = is_file(at("artisan"));
  if (artisan && (is_executable(at("vendor/bin/sail")) || contains(at("composer.json"), "laravel/sail")))
    return {"vendor/bin/sail test", "sail"};
  if (has_test_script(at("composer.json"))) return {"composer test", "composer"};
  if (artisan) return {"php artisan test", "artisan"};
  if (has_test_script(at("package.json")))
    return {"npm test -- --watch=false --browsers=ChromeHeadless", "npm"};
  if (is_file(at("pytest.ini")) || contains(at("pyproject.toml"), "[tool.pytest"))
    return {"pytest", "pytest"};
  if (is_file(at("go.mod"))) return {"go test ./...", "go"};
  if (is_file(at("Cargo.toml"))) return {"cargo test", "cargo"};
  return {std::nullopt, "none"};
}

Json project_stack_event(const std::string& project) {
  auto g = detect_stack(project);
  Json e = Json::object();
  e["type"] = "project.stack";
  e["project"] = project;
  e["testCmd"] = g.test_cmd ? Json(*g.test_cmd) : Json(nullptr);
  e["rule"] = g.rule;
  return e;
}

namespace {

struct StackJob {
  std::string project;
  std::uint64_t place;
};

struct StackBatch {
  std::vector<StackJob> jobs;
  std::uint64_t last_place = 0;
  // Made on a pool thread: the lines of each place, in the order of the jobs. Requests
  // read one after the other share one place, so a burst's answers are one text.
  std::vector<std::pair<std::uint64_t, std::string>> answers;
  std::shared_ptr<void> hold;  // shutdown waits for the batch's answers
};

// Appends the answer's line, or the one a throwing handler gets from the transport.
void append_stack_answer(std::string& out, const StackAnswer& answer, const std::string& project) {
  const std::size_t before = out.size();
  try {
    append_event_line(out, answer(project));
  } catch (...) {
    out.resize(before);
    append_event_line(out, handler_failure("project.stack", std::current_exception()));
  }
}

}  // namespace

void install_project_stack(Router& r, StackAnswer answer) {
  std::shared_ptr<PoolBatches<StackBatch>> batches;
  if (r.loop()) {
    batches = std::make_shared<PoolBatches<StackBatch>>(
        r.loop(),
        [answer](StackBatch& b) {
          for (auto& j : b.jobs) {
            if (b.answers.empty() || b.answers.back().first != j.place)
              b.answers.push_back({j.place, {}});
            append_stack_answer(b.answers.back().second, answer, j.project);
          }
        },
        [&r](StackBatch& b) {
          for (auto& [place, lines] : b.answers) r.fill_place(place, std::move(lines));
        });
    r.adopt(batches);
  }
  r.on("project.stack", [&r, b = batches.get(), answer](const Json& m) {
    std::string project = text_field(m, "project").value_or("");
    StackBatch* open = b ? b->gathering() : nullptr;
    const std::uint64_t place =
        b && !project.empty() ? r.reserve_place(open ? open->last_place : 0) : 0;
    if (place == 0) {
      r.emit(answer(project));
      return;
    }
    StackBatch& batch = open ? *open : b->current();
    if (!batch.hold) batch.hold = r.hold();
    batch.last_place = place;
    batch.jobs.push_back({std::move(project), place});
  });
}

}  // namespace nv::core
