#include "core/project/stack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "core/protocol/router.h"
#include "core/protocol/transport.h"
#include "tests/core/support/fakekit.h"
#include "tests/core/support/test_support.h"

using namespace nv::core;
using nv::core::testing::TempDir;

TEST(DetectStack, RulesInOrder) {
  struct File {
    std::string rel, text;
    unsigned mode = 0644;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    std::string rule;
    std::optional<std::string> cmd;
  };
  const std::string npm_cmd = "npm test -- --watch=false --browsers=ChromeHeadless";
  std::vector<Case> cases = {
      {"laravel with sail in composer.json",
       {{"artisan", "php"}, {"composer.json", R"({"require-dev":{"laravel/sail":"^1"}})"}},
       "sail", "vendor/bin/sail test"},
      {"laravel with executable sail",
       {{"artisan", "php"}, {"vendor/bin/sail", "#!/bin/sh", 0755}}, "sail", "vendor/bin/sail test"},
      {"sail not executable and not required",
       {{"artisan", "php"}, {"vendor/bin/sail", "#!/bin/sh", 0644}}, "artisan", "php artisan test"},
      {"composer test script", {{"composer.json", R"({"scripts":{"test":"phpunit"}})"}}, "composer",
       "composer test"},
      {"composer beats artisan",
       {{"artisan", "php"}, {"composer.json", R"({"scripts":{"test":"phpunit"}})"}}, "composer",
       "composer test"},
      {"npm", {{"package.json", R"({"scripts":{"test":"vitest"}})"}}, "npm", npm_cmd},
      {"npm blank test", {{"package.json", R"({"scripts":{"test":"   "}})"}}, "none", std::nullopt},
      {"npm test not a text", {{"package.json", R"({"scripts":{"test":1}})"}}, "none", std::nullopt},
      {"broken package.json with test key",
       {{"package.json", "{\"scripts\": {\"test\" : \"jest\",}"}}, "npm", npm_cmd},
      {"broken package.json without test key", {{"package.json", "{\"scripts\": {"}}, "none",
       std::nullopt},
      {"pytest.ini", {{"pytest.ini", "[pytest]"}}, "pytest", "pytest"},
      {"pyproject with pytest", {{"pyproject.toml", "[tool.pytest.ini_options]\n"}}, "pytest", "pytest"},
      {"pyproject without pytest", {{"pyproject.toml", "[tool.black]\n"}}, "none", std::nullopt},
      {"go beats cargo", {{"go.mod", "module x"}, {"Cargo.toml", "[package]"}}, "go", "go test ./..."},
      {"cargo", {{"Cargo.toml", "[package]"}}, "cargo", "cargo test"},
      {"go.mod as a folder is not a file", {{"go.mod/x", ""}}, "none", std::nullopt},
      {"empty project", {}, "none", std::nullopt},
  };
  for (auto& c : cases) {
    TempDir d;
    for (auto& f : c.files) d.write(f.rel, f.text, f.mode);
    auto g = detect_stack(d.path());
    EXPECT_EQ(g.rule, c.rule) << c.name;
    EXPECT_EQ(g.test_cmd, c.cmd) << c.name;
  }
}

TEST(DetectStack, MissingProjectAnswersNone) {
  TempDir d;
  EXPECT_EQ(nv::json_dump(project_stack_event(d.at("nao-existe"))),
            R"({"type":"project.stack","project":")" + d.at("nao-existe") +
                R"(","testCmd":null,"rule":"none"})");
}

namespace {

// Holds a pool thread until the loop's thread opens it.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> l(m_);
    open_ = true;
    cv_.notify_all();
  }
  // False when it stayed shut: the pool never ran what was to open it.
  bool wait() {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(60), [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The service as the program runs it: a real loop and its thread pool, answers written by
// the transport's line writer to a file.
struct StackOnALoop {
  TempDir d;
  uv_loop_t loop;
  int out_fd = -1;
  std::unique_ptr<LineWriter> out;
  std::unique_ptr<Router> router;

  explicit StackOnALoop(StackAnswer answer = project_stack_event) {
    uv_loop_init(&loop);
    out_fd = ::open(d.at("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    out = std::make_unique<LineWriter>(&loop, out_fd);
    RouterOptions o;
    o.emit = [this](const nv::Json& e) { out->send(e); };
    o.reserve = [this](std::uint64_t after) { return out->reserve(after); };
    o.fill = [this](std::uint64_t place, std::string lines) { out->fill(place, std::move(lines)); };
    o.loop = &loop;
    router = std::make_unique<Router>(std::move(o));
    install_project_stack(*router, std::move(answer));
  }
  ~StackOnALoop() {
    router.reset();
    out.reset();
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
    ::close(out_fd);
  }
  void stack(const std::string& project) {
    router->handle(nv::Json{{"type", "project.stack"}, {"project", project}});
  }
  std::vector<std::string> lines() {
    out->drain([] {});
    std::vector<std::string> out;
    std::string text = nv::read_file(d.at("out")).value_or("");
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(text.substr(at, nl - at));
    return out;
  }
};

std::string answer_of(const std::string& project) {
  return nv::json_dump(project_stack_event(project));
}

}  // namespace

// Each turn of the loop sends its requests to the pool as one batch; the first batch is
// held until the second has been worked out, and still every answer, and the error of a
// request answered at once between them, leaves in the order the requests came.
TEST(ProjectStackOnALoop, AnswersKeepTheRequestsOrderAcrossBatches) {
  TempDir p;
  p.write("web/package.json", R"({"scripts":{"test":"vitest"}})");
  p.write("go/go.mod", "module x");
  const std::string web = p.at("web"), go = p.at("go"), gone = p.at("nao-existe"),
                    gone2 = p.at("nem-esta");
  Gate second_done;
  bool shut = false;
  StackOnALoop f([&](const std::string& project) {
    if (project == web && !shut) shut = !second_done.wait();
    nv::Json e = project_stack_event(project);
    if (project == gone2) second_done.open();
    return e;
  });
  f.stack(web);
  f.stack(gone);
  f.router->handle(nv::Json{{"type", "coisa.nova"}});
  f.stack("");
  f.stack(go);
  uv_run(&f.loop, UV_RUN_NOWAIT);  // the first batch leaves for the pool
  f.stack(go);
  f.stack(gone2);
  uv_run(&f.loop, UV_RUN_DEFAULT);
  EXPECT_FALSE(shut) << "the pool ran the second batch only after the first";
  EXPECT_EQ(f.lines(), (std::vector<std::string>{
                           answer_of(web), answer_of(gone),
                           R"({"type":"error","context":"command","message":"pedido não suportado: coisa.nova"})",
                           answer_of(""), answer_of(go), answer_of(go), answer_of(gone2)}));
  EXPECT_NE(answer_of(web).find(R"("rule":"npm")"), std::string::npos);
}

// Shutdown waits for the answers still being worked out, whether their batch is still
// gathering or already on a pool thread, and then every request has its one answer.
TEST(ProjectStackOnALoop, ShutdownWaitsForEveryAnswer) {
  for (bool in_pool : {false, true}) {
    SCOPED_TRACE(in_pool ? "batch on a pool thread" : "batch still gathering");
    TempDir p;
    p.write("go/go.mod", "module x");
    Gate release;
    StackOnALoop f([&](const std::string& project) {
      release.wait();
      return project_stack_event(project);
    });
    const std::vector<std::string> projects = {p.at("go"), p.at("nao-existe"), p.at("go")};
    for (auto& project : projects) f.stack(project);
    if (in_pool) uv_run(&f.loop, UV_RUN_NOWAIT);
    bool done = false;
    std::vector<std::string> at_end;
    f.router->shutdown([&] {
      done = true;
      at_end = f.lines();
    });
    EXPECT_FALSE(done);
    release.open();
    uv_run(&f.loop, UV_RUN_DEFAULT);
    ASSERT_TRUE(done);
    std::vector<std::string> expected;
    for (auto& project : projects) expected.push_back(answer_of(project));
    EXPECT_EQ(at_end, expected);
  }
}

// A failure while working out an answer on the pool is the error the transport gives a
// throwing handler, in the request's place.
TEST(ProjectStackOnALoop, AFailureOffTheLoopIsTheTransportsHandlerError) {
  TempDir p;
  const std::string ok = p.at("nao-existe"), fails = p.at("quebra"), odd = p.at("estranho");
  StackOnALoop f([&](const std::string& project) {
    if (project == fails) throw std::runtime_error("disco sumiu");
    if (project == odd) throw 7;
    return project_stack_event(project);
  });
  for (auto& project : {ok, fails, odd, ok}) f.stack(project);
  uv_run(&f.loop, UV_RUN_DEFAULT);
  EXPECT_EQ(f.lines(),
            (std::vector<std::string>{
                answer_of(ok),
                R"({"type":"error","context":"transport","message":"falha ao tratar project.stack: disco sumiu"})",
                R"({"type":"error","context":"transport","message":"falha ao tratar project.stack: exceção desconhecida"})",
                answer_of(ok)}));
}

// Without a loop (the unit tests on fakes), or without places in the output, every
// request is answered before handle() returns.
TEST(ProjectStack, AnsweredInlineWithoutALoopOrPlaces) {
  TempDir p;
  p.write("go/go.mod", "module x");
  uv_loop_t loop;
  uv_loop_init(&loop);
  for (bool with_loop : {false, true}) {
    SCOPED_TRACE(with_loop ? "a loop, no places" : "no loop");
    FakeClock clock;
    FakeSpawner spawner;
    FakeWatcher watcher;
    nv::core::testing::Recorder rec;
    RouterOptions o;
    o.emit = rec.fn();
    o.loop = with_loop ? &loop : nullptr;
    o.clock = &clock;
    o.spawner = &spawner;
    o.watcher = &watcher;
    {
      Router r(std::move(o));
      install_project_stack(r);
      for (const std::string& project : {p.at("go"), p.at("nao-existe"), std::string()}) {
        r.handle(nv::Json{{"type", "project.stack"}, {"project", project}});
        ASSERT_FALSE(rec.events.empty()) << project;
        EXPECT_EQ(nv::json_dump(rec.events.back()), answer_of(project));
      }
      EXPECT_EQ(rec.events.size(), 3u);
    }
  }
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
}
