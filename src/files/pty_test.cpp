/*
 * Drives real shells through the dispatcher and checks what comes back. Output and exit codes
 * arrive from reader threads in `Events`, so the tests wait there for a text or an exit event
 * before they look at the results. Later steps lean on earlier ones: ids count up from 1 and a
 * killed terminal has to be gone. The last test covers refusals and cut UTF-8, and sets `SHELL`
 * and `HOME` for the process.
 */
#include "src/files/pty.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>

#include "base/fs.h"
#include "src/bus/dispatcher.h"
#include "src/bus/events.h"
#include "src/bus/events_handle.h"
#include "src/files/commands.h"
#include "src/store/store.h"
#include "tests/support/temp_dir.h"

using namespace nv;
using namespace nv::files;
using namespace std::chrono_literals;

namespace {

// The events of the terminals, per window, with a way to wait for them. Shared with
// the reader threads, which are never joined.
struct Events : nv::app::EventSink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::tuple<std::string, std::string, Json>> items;
  void emit_to(const std::string& window, const std::string& event, const Json& payload) override {
    std::lock_guard lk(mu);
    items.emplace_back(window, event, payload);
    cv.notify_all();
  }
  void emit_all(const std::string&, const Json&) override {}
  // The output of one terminal so far.
  std::string output(const std::string& data_event) {
    // Takes no lock itself: `wait_output` calls it while holding `mu`, which can't be locked
    // twice. The direct call further down follows the exit event, the last one that terminal
    // sends.
    std::string out;
    for (auto& [w, e, p] : items)
      if (e == data_event) out += p.get<std::string>();
    return out;
  }
  bool wait_output(const std::string& data_event, const std::string& needle) {
    std::unique_lock lk(mu);
    // Searches the joined output, so a text cut over several events is still found; after 20
    // seconds without it the answer is false.
    return cv.wait_for(lk, 20s, [&] { return output(data_event).find(needle) != std::string::npos; });
  }
  std::optional<Json> exit_of(std::uint64_t id) {
    std::unique_lock lk(mu);
    std::string name = "pty://exit/" + std::to_string(id);
    std::optional<Json> found;
    cv.wait_for(lk, 20s, [&] {
      for (auto& [w, e, p] : items)
        if (e == name) found = p;
      return found.has_value();
    });
    return found;
  }
  std::set<std::string> windows_of(std::uint64_t id) {
    std::lock_guard lk(mu);
    std::set<std::string> out;
    for (auto& [w, e, p] : items)
      if (e.find("/" + std::to_string(id)) != std::string::npos && e.substr(e.size() - std::to_string(id).size() - 1) == "/" + std::to_string(id)) out.insert(w);
    return out;
  }
};

struct Terminals {
  nv::testing::TempDir folder{"nv-pty"};
  std::string dir = folder.str();
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<app::StateRegistry> states = std::make_shared<app::StateRegistry>();
  app::Dispatcher d{states, app::make_inline_executor()};
  std::shared_ptr<PtyRegistry> ptys = std::make_shared<PtyRegistry>();
  Terminals() {
    ::setenv("SHELL", "/bin/sh", 1);
    states->manage(store::store_open(dir + "/data"));
    states->manage(ptys);
    states->manage(std::make_shared<app::EventsHandle>(app::EventsHandle{events}));
    register_pty_commands(d);
  }
  // The reader threads may still send events after this; they hold `events` through the sink, so
  // it stays alive for them.
  ~Terminals() { ptys->kill_all(); }
  std::pair<bool, std::string> call(const std::string& cmd, Json args, const std::string& window = "main") {
    app::Invocation inv;
    inv.name = cmd;
    inv.payload = std::move(args);
    inv.window = window;
    return d.call_now(inv);
  }
  // The answer's text is the id as JSON, so `7` is read back as a number. Ids start at 1, which
  // leaves 0 free to mean failure.
  std::uint64_t open(Json options, const std::string& window = "main") {
    auto [ok, text] = call("pty_open", {{"options", options}}, window);
    EXPECT_TRUE(ok) << text;
    return ok ? std::stoull(text) : 0;
  }
  static std::string data(std::uint64_t id) { return "pty://data/" + std::to_string(id); }
};

}  // namespace

TEST(Pty, ShellStartsInTheFolderEchoesInputResizesAndEndsWithKill) {
  Terminals t;
  std::uint64_t id = t.open({{"cwd", "  " + t.dir + "  "}, {"cols", 0}, {"envExtra", {{"NV_MARCA", "ola"}}}});
  ASSERT_EQ(id, 1u);
  // The terminal echoes the typed line, but with `$PWD` unexpanded, so the text awaited below can
  // come only from the shell's output.
  ASSERT_EQ(t.call("pty_write", {{"id", id}, {"data", "echo \"[$PWD|$NV_MARCA|$TERM]\"; stty size\n"}}).first, true);
  EXPECT_TRUE(t.events->wait_output(Terminals::data(id), "[" + t.dir + "|ola|xterm-256color]"));
  EXPECT_TRUE(t.events->wait_output(Terminals::data(id), "24 1"));  // rows 24, 0 columns count as 1

  ASSERT_EQ(t.call("pty_resize", {{"id", id}, {"cols", 100}, {"rows", 30}}), (std::pair<bool, std::string>{true, "null"}));
  t.call("pty_write", {{"id", id}, {"data", "stty size\n"}});
  EXPECT_TRUE(t.events->wait_output(Terminals::data(id), "30 100"));

  // A hang-up the shell does not handle ends it as by a signal: code 1.
  EXPECT_EQ(t.call("pty_kill", {{"id", id}}), (std::pair<bool, std::string>{true, "null"}));
  auto exit = t.events->exit_of(id);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (Json{{"code", 1}}));
  // The kill removed the entry, so writing fails, whereas killing again is no error.
  EXPECT_EQ(t.call("pty_write", {{"id", id}, {"data", "x"}}), (std::pair<bool, std::string>{false, "pty 1 não existe"}));
  EXPECT_EQ(t.call("pty_kill", {{"id", id}}), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(t.ptys->size(), 0u);
}

TEST(Pty, ACommandReportsItsExitCodeAndEachWindowHearsOnlyItsOwn) {
  Terminals t;
  // The bytes C3 A7 and F0 9F 98 80 are each split between two `printf` calls and may reach the
  // reader in separate reads. The check below wants the characters whole, wherever the cuts fell.
  std::uint64_t a = t.open({{"cwd", t.dir}, {"cmd", "printf 'a\\303'; printf '\\247\\360\\237'; printf '\\230\\200 fim'; exit 3"}}, "main");
  auto exit = t.events->exit_of(a);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (Json{{"code", 3}}));
  EXPECT_EQ(t.events->output(Terminals::data(a)), "a\xC3\xA7\xF0\x9F\x98\x80 fim");
  // Holds right after the exit event, because the reader removes the entry before sending it.
  EXPECT_EQ(t.ptys->size(), 0u);

  // The window that closes takes its terminals with it; the other keeps its own.
  std::uint64_t b = t.open({{"cwd", t.dir}}, "project-b");
  std::uint64_t c = t.open({{"cwd", t.dir}}, "project-c");
  files_window_closed(*t.states, "project-b");
  ASSERT_TRUE(t.events->exit_of(b));
  EXPECT_EQ(t.ptys->size(), 1u);
  // The sum is left to the shell so that the echo of the typed line doesn't contain `vivo-42`;
  // finding it proves that the command ran.
  t.call("pty_write", {{"id", c}, {"data", "echo vivo-$((40+2))\n"}}, "project-c");
  EXPECT_TRUE(t.events->wait_output(Terminals::data(c), "vivo-42"));
  EXPECT_EQ(t.events->windows_of(b), (std::set<std::string>{"project-b"}));
  EXPECT_EQ(t.events->windows_of(c), (std::set<std::string>{"project-c"}));
  files_exit(*t.states);
  ASSERT_TRUE(t.events->exit_of(c));
  EXPECT_EQ(t.ptys->size(), 0u);
}

TEST(Pty, RefusalsAndTheIncompleteTail) {
  Terminals t;
  std::string file = t.dir + "/arquivo";
  ASSERT_EQ(write_file_atomic(file, "x"), "");
  struct Case {
    const char* cmd;
    Json args;
    std::string answer;
  } cases[] = {
      {"pty_open", {{"options", {{"cwd", "   "}}}}, "pasta `` não existe para abrir o terminal"},
      {"pty_open", {{"options", {{"cwd", file}}}}, "pasta `" + file + "` não existe para abrir o terminal"},
      {"pty_open", {{"options", {{"cmd", "ls"}}}}, "invalid args `options` for command `pty_open`: missing field `cwd`"},
      {"pty_open", {{"options", {{"cwd", t.dir}, {"rows", 65536}}}},
       "invalid args `options` for command `pty_open`: invalid value: integer `65536`, expected u16"},
      {"pty_open", {{"options", {{"cwd", t.dir}, {"envExtra", {{"A", 1}}}}}},
       "invalid args `options` for command `pty_open`: invalid type: integer `1`, expected a string"},
      {"pty_write", {{"id", 99}, {"data", "x"}}, "pty 99 não existe"},
      {"pty_resize", {{"id", 99}, {"cols", 10}, {"rows", 10}}, "pty 99 não existe"},
      {"pty_resize", {{"id", 99}, {"cols", 65536}, {"rows", 10}},
       "invalid args `cols` for command `pty_resize`: invalid value: integer `65536`, expected u16"},
      {"pty_kill", {{"id", 99}}, "null"},
  };
  // `second` holds the error text or, on success, the JSON result, hence `null` for killing an
  // unknown id. The resize with 65536 columns names the argument and not id 99, as arguments are
  // read before the lookup.
  for (const auto& c : cases) EXPECT_EQ(t.call(c.cmd, c.args).second, c.answer) << c.cmd << " " << c.args.dump();

  ::setenv("SHELL", "/nao/existe/sh", 1);
  // The child has already been forked when `execve` fails, so this text shows that its `errno`
  // came back through the pipe.
  EXPECT_EQ(t.call("pty_open", {{"options", {{"cwd", t.dir}}}}).second,
            "spawn `/nao/existe/sh`: No such file or directory (os error 2)");
  ::setenv("SHELL", "/bin/sh", 1);

  std::string home = getenv("HOME") ? getenv("HOME") : "";
  ::setenv("HOME", t.dir.c_str(), 1);
  EXPECT_EQ(t.call("pty_home_dir", Json::object()).second, Json(t.dir).dump());
  ::setenv("HOME", " ", 1);
  EXPECT_EQ(t.call("pty_home_dir", Json::object()).second, "pasta do usuário indisponível: HOME não definida");
  ::setenv("HOME", "relativa", 1);
  EXPECT_EQ(t.call("pty_home_dir", Json::object()).second, "pasta do usuário `relativa` não existe para abrir o terminal");
  ::setenv("HOME", home.c_str(), 1);

  // FF starts no character and three continuation bytes have no lead in reach, so neither leaves a
  // tail; E2 82 lacks one byte of three and leaves 2.
  struct Tail {
    std::string bytes;
    std::size_t tail;
  } tails[] = {{"abc", 0}, {"a\xC3", 1}, {"a\xC3\xA7", 0}, {"\xF0\x9F\x98", 3}, {"\xF0\x9F\x98\x80", 0},
               {"a\xFF", 0}, {"\x80\x80\x80", 0}, {"\xE2\x82", 2}, {"", 0}};
  for (const auto& c : tails) EXPECT_EQ(utf8_incomplete_tail(c.bytes), c.tail) << Json(c.bytes).dump();
}
