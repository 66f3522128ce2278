// Recorded engine streams replayed through the sessions; the core events must match the
// stored expectation exactly, order and member order included.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "core/sessions/claude_session.h"
#include "core/sessions/cursor_session.h"
#include "core/sessions/models_catalog.h"
#include "tests/core/support/fakekit.h"
#include "tests/core/support/test_support.h"

using namespace nv;
using namespace nv::core;
using namespace nv::core::testing;

namespace {

// The source tree: NORVANE_SOURCE_DIR, else the one the build directory was made from.
std::string source_dir() {
  if (const char* src = std::getenv("NORVANE_SOURCE_DIR")) return src;
  if (const char* build = std::getenv("NORVANE_BUILD_DIR")) {
    // With the variable unset, the source path is read from the build directory's CMake cache. A
    // cache that cannot be read gives empty text, the loop finds nothing and "." is returned.
    std::istringstream cache(read_file(std::string(build) + "/CMakeCache.txt").value_or(""));
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    // rfind with position 0 is a prefix test. A line made of the key followed by "/src" returns
    // "/src".
    for (std::string line; std::getline(cache, line);)
      if (line.rfind(key, 0) == 0) return line.substr(key.size());
  }
  return ".";
}

// A file that cannot be read marks the test as failed and yields empty text, so the caller carries
// on with "" instead of stopping here.
std::string fixture(const std::string& name) {
  std::string root = source_dir();
  auto text = read_file(root + "/tests/core_sessions/fixtures/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

template <class Session>
void replay(const std::string& engine, const std::string& stream, const std::string& expected) {
  // The session takes its time from this fake clock through the host, so the timestamps in the
  // events are the same on each run and can be compared with a stored file.
  FakeClock clock{kSessionTestStartMs};
  FakeSpawner spawner;
  Recorder rec;
  SessionOptions o;
  o.project = "/projeto";
  o.command = "chat";
  o.args = "resuma o projeto";
  o.engine = engine;
  o.engine_path = "/bin/engine";
  o.emit = rec.fn();
  // An empty environment in place of the process one keeps the machine's own variables out of the
  // replay.
  o.base_env = Env{};
  o.host = Host{&clock, &spawner};
  o.permissions = std::make_shared<SessionPermissions>("/projeto");
  auto s = Session::start(o);
  auto& child = spawner.last();
  child.out(fixture(stream));
  // The cursor replay also needs its process to exit with code 0 before the events are compared;
  // the claude one is compared with the process still open.
  if (engine == "cursor") child.finish(0);
  Json want = *json_parse(fixture(expected));
  Json got = Json::array();
  for (const auto& e : rec.events) got.push_back(e);
  EXPECT_EQ(got, want) << got.dump(1);
}

TEST(RecordedStreams, Claude) { replay<ClaudeSession>("claude", "claude-stream.jsonl", "claude-expected.json"); }
TEST(RecordedStreams, CursorAgent) { replay<CursorSession>("cursor", "agent-stream.jsonl", "agent-expected.json"); }

}  // namespace

namespace {
// The document the real codex prints for "debug models".
TEST(RecordedStreams, CodexDebugModels) {
  std::string err;
  auto models = nv::core::parse_codex_models(fixture("codex-debug-models.json"), &err);
  ASSERT_TRUE(models) << err;
  ASSERT_EQ(models->size(), 12u);
  EXPECT_EQ((*models)[0], (nv::Json{{"id", "gpt-6.3-astra"}, {"label", "GPT-6.3-Astra"}}));
  // No id in the parsed list may contain this word.
  for (const auto& m : *models) EXPECT_EQ(m["id"].get<std::string>().find("daybreak"), std::string::npos);
  EXPECT_EQ(models->back()["id"], "gpt-5.5");
}
}  // namespace
