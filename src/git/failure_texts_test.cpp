// git's own words for the failures the window explains: each produced with real git
// against bare repositories (and an HTTP remote that asks for a password, and ones that
// cannot be reached), through the page's commands. The texts are kept in
// ui/core/git/testdata/failures.json, which the page's reading of git errors is tested on; a
// git whose words moved fails here. Record again with NV_RECORD_GIT_FAILURES=1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "src/git/test_repo.h"

using nv::git::testing::Project;
using nv::git::testing::sh;

namespace {

std::string fixture_path() { return std::string(NV_TEST_SOURCE_DIR) + "/ui/core/git/testdata/failures.json"; }

// A port nothing listens on: bound, read and let go.
int closed_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

// An HTTP remote that answers every request with 401 and a Basic challenge.
struct PasswordWall {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread th;
  PasswordWall() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    ::listen(fd, 8);
    th = std::thread([this] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0 || stop) {
          if (c >= 0) ::close(c);
          return;
        }
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          auto got = ::read(c, buf, sizeof buf);
          if (got <= 0) break;
          req.append(buf, static_cast<std::size_t>(got));
        }
        static const std::string reply =
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"loja\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!::write(c, reply.data(), reply.size());
        ::close(c);
      }
    });
  }
  ~PasswordWall() {
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    th.join();
  }
};

// The text without what differs between runs: the temporary folder, ports, timings and hashes.
std::string steady(std::string text, const std::string& tmp) {
  for (std::size_t at; (at = text.find(tmp)) != std::string::npos;) text.replace(at, tmp.size(), "<tmp>");
  text = std::regex_replace(text, std::regex("127\\.0\\.0\\.1( port |:)[0-9]+"), "127.0.0.1$1<porta>");
  text = std::regex_replace(text, std::regex("after [0-9]+ ms"), "after <n> ms");
  text = std::regex_replace(text, std::regex("[0-9a-f]{7,}\\.\\.[0-9a-f]{7,}"), "<antes>..<depois>");
  return text;
}

// A project whose origin has a commit the project lacks, and a commit of its own.
void diverge(Project& p, bool fetched) {
  sh(p.t.str(), "git clone -q remote.git outro && cd outro && printf 'o\\n' > o.txt && git add o.txt && "
                "git commit -qm outro && git push -q 2>/dev/null");
  p.git("printf 'l\\n' > l.txt && git add l.txt && git commit -qm local");
  if (fetched) p.git("git fetch -q");
}

// A merge of a branch that changed a.txt as main did, stopped on the conflict.
void conflicted(Project& p) {
  p.git("git checkout -q -b lado && printf 'lado\\n' > a.txt && git commit -qam lado && git checkout -q main && "
        "printf 'main\\n' > a.txt && git commit -qam main && (git merge -q lado >/dev/null 2>&1 || true)");
}

struct Case {
  const char* name;
  const char* command;
  std::function<void(Project&)> arrange;
};

}  // namespace

TEST(GitFailureTexts, AsRealGitWordsThem) {
  PasswordWall wall;
  int nobody = closed_port();
  std::vector<Case> cases = {
      {"sync-divergent", "git_sync", [](Project& p) { diverge(p, false); }},
      {"pull-divergent-ff-only", "git_pull", [](Project& p) {
         diverge(p, true);
         p.git("git config pull.ff only");
       }},
      {"push-rejected-fetch-first", "git_push", [](Project& p) { diverge(p, false); }},
      {"push-rejected-non-fast-forward", "git_push", [](Project& p) { diverge(p, true); }},
      {"sync-unmerged", "git_sync", conflicted},
      {"checkout-unmerged", "git_checkout", conflicted},
      {"pull-no-upstream", "git_pull", [](Project& p) { p.git("git checkout -q -b solto"); }},
      {"sync-no-upstream", "git_sync", [](Project& p) { p.git("git checkout -q -b solto"); }},
      {"fetch-auth-http", "git_fetch",
       [&](Project& p) { p.git("git remote set-url origin http://127.0.0.1:" + std::to_string(wall.port) + "/loja.git"); }},
      {"push-auth-http", "git_push",
       [&](Project& p) {
         p.git("git commit -q --allow-empty -m x && git remote set-url origin http://127.0.0.1:" + std::to_string(wall.port) +
               "/loja.git");
       }},
      {"fetch-unreachable-missing", "git_fetch", [](Project& p) { p.git("git remote set-url origin ../sumiu.git"); }},
      {"fetch-unreachable-http", "git_fetch",
       [&](Project& p) { p.git("git remote set-url origin http://127.0.0.1:" + std::to_string(nobody) + "/loja.git"); }},
      {"push-unreachable-ssh", "git_push",
       [&](Project& p) {
         p.git("git commit -q --allow-empty -m x && git remote set-url origin ssh://git@127.0.0.1:" + std::to_string(nobody) +
               "/loja.git");
       }},
  };
  nv::Json got = nv::Json::object();
  for (const auto& c : cases) {
    Project p;
    c.arrange(p);
    nv::Json args = {{"root", p.root}};
    if (std::string(c.command) == "git_checkout") args["branch"] = "lado";
    std::string text = steady(p.err(c.command, args), p.t.str());
    got[c.name] = {{"command", c.command}, {"text", text}};
  }
  const char* rec = std::getenv("NV_RECORD_GIT_FAILURES");
  if (rec && std::string(rec) == "1") {
    std::ofstream(fixture_path()) << got.dump(2) << "\n";
    return;
  }
  std::ifstream in(fixture_path());
  ASSERT_TRUE(in) << fixture_path() << ": run with NV_RECORD_GIT_FAILURES=1";
  std::stringstream ss;
  ss << in.rdbuf();
  nv::Json kept = nv::Json::parse(ss.str());
  for (auto it = got.begin(); it != got.end(); ++it)
    EXPECT_EQ(kept.value(it.key(), nv::Json()), it.value()) << it.key() << ": git words it otherwise now (NV_RECORD_GIT_FAILURES=1)";
  EXPECT_EQ(kept.size(), got.size()) << "cases in the file that no longer run";
}
