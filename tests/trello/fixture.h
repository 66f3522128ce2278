/*
 * Runs a Python process that plays Trello's HTTPS side and gives each test a new TrelloState
 * behind a dispatcher that talks to it. Data reaches the imitation through files in one temporary
 * folder: a test edits its JSON world, the fixture writes it out, and the request log from the
 * same folder is read back to check what was sent. The global pointer must be set and started
 * before a fixture's SetUp runs, because clients take the port and certificate path from it. The
 * keyring outlives a test, so SetUp empties it first.
 */
#pragma once
// What every Trello test program shares: the loopback imitation of Trello
// (imitation.py, which makes its own certificate), a fixture with the page's
// commands on a dispatcher, and the credentials in a real gnome-keyring (run.sh
// starts one on a private bus).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/process.h"
#include "base/timefmt.h"
#include "src/bus/dispatcher.h"
#include "src/desktop/keyring.h"
#include "src/trello/history.h"
#include "src/trello/http.h"
#include "src/trello/moves.h"
#include "tests/support/answers.h"
#include "tests/support/temp_dir.h"

namespace nv_trello_test {

using namespace nv::trello;
using nv::Json;

// run.sh looks for these in everything the tests print.
const std::string kKey = "chaveSecretaNorvane0123456789abcdef";
const std::string kToken = "tokenSecretoNorvane0123456789abcdefABCDEF";
const std::string kNewToken = "tokenNovoNorvane9876543210";
// The values that call() searches for in answers; a new credential constant is covered only once
// it is added here.
inline const std::string kSecrets[] = {kKey, kToken, kNewToken};

// The imitation, one for the whole program.
struct Imitation {
  std::unique_ptr<nv::testing::TempDir> folder;
  std::string dir;
  // Stays -1 until a child exists. stop() tests for a positive pid because kill with -1 would
  // signal every process it may reach.
  pid_t pid = -1;
  int port = 0;

  // Must return void, since the ASSERT macros leave the function with a plain return. pid is set
  // before the port is read, so stop() still ends a child whose first line was wrong.
  void start() {
    folder = std::make_unique<nv::testing::TempDir>("nv-trello");
    dir = folder->str();
    nv::ProcessSpec spec;
    spec.argv = {"python3", std::string(NV_TEST_SOURCE_DIR) + "/tests/trello/imitation.py", dir};
    nv::SpawnOptions opts;
    opts.pipe_stdin = false;
    opts.pipe_stderr = false;
    std::string err;
    auto child = nv::spawn_child(spec, opts, &err);
    ASSERT_EQ(err, "");
    pid = child.pid;
    // Blocks until the imitation is listening and says where.
    std::string line;
    // Read byte by byte up to the newline. If the child dies first, read returns 0, the loop ends
    // and the prefix check below fails instead of hanging.
    char c;
    while (::read(child.out_fd, &c, 1) == 1 && c != '\n') line += c;
    ::close(child.out_fd);
    ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
    port = std::stoi(line.substr(5));
  }
  // The child is reaped before the folder goes, so nothing is still using the files when they are
  // removed.
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      nv::wait_child(pid);
    }
    folder.reset();
  }
  // Entries in curl's connect-to form, host:port:address:port. The URL, and so the name checked in
  // the certificate, stays the real one while the connection goes to loopback. The third host
  // plays a site that is not Trello.
  std::vector<std::string> connect_to() const {
    std::vector<std::string> out;
    for (const char* host : {"api.trello.com", "trello.com", "outra.example"})
      out.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(port));
    return out;
  }
  // Written aside and renamed over the old file, so a reader finds either the old world or the new
  // one, never half. The unnamed stream is closed, and so flushed, at the end of its statement,
  // before the rename.
  void world(const Json& w) const {
    std::string tmp = dir + "/world.json.tmp";
    std::ofstream(tmp) << w.dump();
    std::rename(tmp.c_str(), (dir + "/world.json").c_str());
  }
  // One JSON object per line, in log order. A log that does not exist yet gives an empty list.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream in(dir + "/requests.log");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  void clear_requests() const { std::ofstream(dir + "/requests.log", std::ios::trunc); }
};

// Null until the test program's environment sets it; client() and SetUp dereference it without a
// check.
inline Imitation* imitation = nullptr;



// Follows the opener's convention that an empty string means success and anything else is the
// error text.
struct RecordingOpener : TrelloUrlOpener {
  std::vector<std::string> opened;
  bool fail = false;
  std::string open(const std::string& url) override {
    opened.push_back(url);
    return fail ? "xdg-open: nenhum navegador" : "";
  }
};

// Swaps the formatter's last character for milliseconds and Z, so dates have the shape the history
// command parses.
inline std::string stamp(std::int64_t seconds) {
  std::string s = nv::utc_timestamp_format(seconds);
  return s.substr(0, s.size() - 1) + ".000Z";
}

// The data is uneven on purpose for the assertions: lists and cards are out of pos order, lx is
// closed but holds c3, ana has no initials, and g2 and g3 have a null or absent name and color.
inline Json board_world() {
  return Json::parse(R"({
    "name": "Produto", "url": "https://trello.com/b/b1",
    "lists": [
      {"id":"l1","name":"A fazer","pos":2,"closed":false},
      {"id":"l0","name":"Ideias","pos":1},
      {"id":"lx","name":"Arquivo","pos":0.5,"closed":true},
      {"id":"l2","name":"Feito","pos":3}
    ],
    "cards": [
      {"id":"c1","name":"Primeiro","idList":"l1","pos":200,"url":"https://trello.com/c/c1",
       "labels":[{"id":"g1","name":"bug","color":"red"}],"idMembers":["m1"],"badges":{"attachments":2}},
      {"id":"c2","name":"Segundo","idList":"l1","pos":100,"due":null},
      {"id":"c3","name":"Arquivado","idList":"lx","pos":1}
    ],
    "members": [{"id":"m1","fullName":"Bia Lima","initials":"BL","username":"bia"},
                {"id":"m2","fullName":"ana souza","username":"ana"}],
    "labels": [{"id":"g1","name":"bug","color":"red"},{"id":"g2","name":null,"color":null},{"id":"g3"}],
    "actions": []
  })");
}

class TrelloApi : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<TrelloState> state;
  nv::app::Dispatcher d{std::make_shared<nv::app::StateRegistry>(), nv::app::make_inline_executor()};
  // The test's own copy of the world. Edits reach the imitation only through imitation->world(w)
  // or script().
  Json w;

  // With trusted false no CA file is set, so the imitation's self-made certificate is refused. An
  // empty connect_to means the running imitation.
  static std::shared_ptr<TrelloHttp> client(long timeout = 3, std::size_t cap = 0, bool trusted = true,
                                            std::vector<std::string> connect_to = {}, long total = 0) {
    TrelloTestEndpoint e;
    e.connect_to = connect_to.empty() ? imitation->connect_to() : connect_to;
    if (trusted) e.ca_file = imitation->dir + "/cert.pem";
    e.timeout_seconds = timeout;
    e.total_seconds = total;
    e.body_cap = cap;
    return std::make_shared<TrelloHttpClient>(e);
  }

  void SetUp() override {
    for (const char* entry : {"trello-api-key", "trello-token"}) {
      std::string err;
      nv::app::keychain_delete(entry, &err);
      ASSERT_EQ(err, "") << "o keyring precisa estar disponível (tests/trello/run.sh)";
    }
    state = std::make_shared<TrelloState>(trello_temp_dir(), client(), opener);
    d.states().manage(state);
    nv_register_trello_commands(d);
    // Board b2 has no url, and its list lo serves as a list that exists but belongs to another
    // board.
    w = {{"key", kKey}, {"token", kToken}, {"me", {{"id", "m0"}, {"username", "ana"}, {"fullName", "Ana Souza"}}},
         {"boards", {{"b1", board_world()}, {"b2", {{"name", "Outro"}, {"lists", {{{"id", "lo"}, {"name", "Outra lista"}, {"pos", 1}}}}}}}},
         {"script", Json::array()}};
    imitation->world(w);
    imitation->clear_requests();
  }

  // Writes straight to the keyring, so no token check shows up in the request log.
  void connect() {
    store("trello-api-key", kKey);
    store("trello-token", kToken);
  }
  static void store(const std::string& entry, const std::string& value) {
    std::string err;
    nv::app::keychain_set(entry, value, &err);
    ASSERT_EQ(err, "");
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. nullopt means
  // the entry is absent.
  static std::optional<std::string> stored(const std::string& entry) {
    std::string err;
    auto v = nv::app::keychain_get(entry, &err);
    EXPECT_EQ(err, "");
    return v;
  }
  // Replaces the whole script and leaves the request log as it is.
  void script(Json entries) {
    w["script"] = std::move(entries);
    imitation->world(w);
  }

  // One call of a page command; no answer or error carries a credential, except
  // the key that the settings reveal on purpose to copy it.
  std::pair<bool, std::string> call(const std::string& name, Json args = Json::object()) {
    nv::app::Invocation inv;
    inv.name = name;
    inv.payload = std::move(args);
    inv.window = "main";
    auto r = d.call_now(inv);
    if (name != "trello_reveal_api_key")
      for (const auto& s : kSecrets) EXPECT_EQ(r.second.find(s), std::string::npos) << name << " revelou um segredo";
    return r;
  }
  // On failure returns null instead of parsing the error text, which is not JSON and would throw.
  // Null is also a valid answer of some commands, so the EXPECT_TRUE is what tells the two apart.
  Json ok(const std::string& name, Json args = Json::object()) {
    auto [good, text] = call(name, std::move(args));
    EXPECT_TRUE(good) << name << ": " << text;
    if (!good) return Json();
    Json answer = Json::parse(text);
    nv_test_support::real_answer(name, answer);
    return answer;
  }
  std::string fails(const std::string& name, Json args = Json::object()) {
    auto [good, text] = call(name, std::move(args));
    EXPECT_FALSE(good) << name << ": " << text;
    return text;
  }
};

inline std::string auth_value(const std::string& token = kToken) { return trello_oauth_value(kKey, token); }

}  // namespace nv_trello_test
