/*
 * Checks the branch snapshot from its text parsers up to the answer of the `git_branches` command.
 * The parser tests feed hand-written git output and need no repository, while the others run real
 * git in temporary folders and compare the resulting JSON or snapshot fields. Most of the latter
 * start from a shared fixture, a bare remote and its clone, and then move the clone into the state
 * under test. Within such a test the shell steps build on one another, so their order matters.
 */
#include "src/git/branches.h"

#include <gtest/gtest.h>

#include "src/bus/dispatcher.h"
#include "src/git/commands.h"
#include "src/git/test_repo.h"

using namespace nv::git;
using nv::git::testing::sh;
using nv::git::testing::TempDir;

namespace {

using Counts = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

// A bare remote "origin" with one commit on main, and a clone of it in "work".
struct RemoteFixture {
  // Declared first because `remote` and `work` are built from it during initialization.
  TempDir t;
  std::string remote = t.at("origin.git");
  std::string work = t.at("work");
  // Cloning gives `work` both the upstream `origin/main` and the `origin/HEAD` pointer on which
  // the expected default rests.
  RemoteFixture() {
    sh(t.str(), "git init -q --bare -b main origin.git && git init -q -b main seed && cd seed && echo 1 > f && "
                "git add f && git commit -qm um && git remote add origin ../origin.git && git push -q origin main && "
                "cd .. && git clone -q origin.git work");
  }
  // A failed snapshot is reported and yields an empty value, so the test goes on without reading
  // an absent snapshot.
  nv::Json info(const std::string& folder) const {
    auto r = branches_snapshot(folder);
    EXPECT_TRUE(r.ok()) << r.error;
    return r.ok() ? branches_info_json(r.snapshot->info) : nv::Json();
  }
};

}  // namespace

TEST(BranchSnapshot, TrackingTextReadsAsCounts) {
  struct Case {
    std::string text;
    Counts want;
  } cases[] = {
      {"", std::make_pair(0u, 0u)},
      {"[ahead 2, behind 1]", std::make_pair(2u, 1u)},
      {"[behind 3]", std::make_pair(0u, 3u)},
      {"[ahead +4]", std::make_pair(4u, 0u)},
      {"[gone]", std::nullopt},
      {"ahead 2", std::nullopt},
      {"[ahead 2", std::nullopt},
      {"[ahead x]", std::nullopt},
      {"[ahead 99999999999]", std::nullopt},
      {"[ahead -1]", std::nullopt},
  };
  // Unreadable text must give none and not zeros, since 0 and 0 means level with the upstream.
  // `99999999999` is refused because it does not fit 32 bits.
  for (const auto& c : cases) EXPECT_EQ(tracking_counts_parse(c.text), c.want) << c.text;
}

TEST(BranchSnapshot, RemotesAndThePublishRemote) {
  using Strings = std::vector<std::string>;
  // Builds the `-z` form of the output. The NUL is appended as a character, since a string literal
  // holding just a NUL would add nothing.
  auto cfg = [](Strings recs) {
    std::string out;
    for (auto& r : recs) out += r + '\0';
    return out;
  };
  struct Case {
    std::string output;
    Strings remotes;
    std::optional<std::string> push_default, publish;
  } cases[] = {
      {cfg({"remote.origin.url\n/x", "remote.origin.fetch\n+refs", "remote.fork.url\n/y", "remote.pushDefault\nfork"}),
       {"fork", "origin"}, "fork", "fork"},
      {cfg({"remote.origin.url\n/x", "remote.fork.url\n/y", "remote.pushdefault\nnada"}), {"fork", "origin"}, "nada",
       "origin"},
      {cfg({"remote.fork.url\n/y", "remote.PUSHDEFAULT\norigin"}), {"fork"}, "origin", "fork"},
      {cfg({"remote.a.url\n/a", "remote.b.url\n/b"}), {"a", "b"}, std::nullopt, std::nullopt},
      {cfg({"remote.meu.remoto.url\n/m", "remote..url\n/z", "outra.coisa\nv"}), {"meu.remoto"}, std::nullopt,
       "meu.remoto"},
      {cfg({"remote.pushDefault\norigin"}), {}, "origin", std::nullopt},
  };
  // Parser and choice run in sequence, as in branches_snapshot. In the second row the push default
  // `nada` is no remote, so `origin` is chosen; in the third the sole `fork` wins over the push
  // default; `a` and `b` leave the choice open.
  for (const auto& c : cases) {
    auto rc = remote_config_parse(c.output);
    EXPECT_EQ(rc.remotes, c.remotes) << c.output;
    EXPECT_EQ(rc.push_default, c.push_default) << c.output;
    EXPECT_EQ(publish_remote_choose(rc.remotes, rc.push_default), c.publish) << c.output;
  }
}

TEST(BranchSnapshot, AheadBehindAgainstABareRemote) {
  RemoteFixture f;
  nv::Json even = f.info(f.work);
  EXPECT_EQ(even["current"], "main");
  EXPECT_EQ(even["detached"], false);
  EXPECT_EQ(even["upstream"], "origin/main");
  EXPECT_EQ(even["ahead"], 0);
  EXPECT_EQ(even["behind"], 0);
  EXPECT_EQ(even["remotes"], nv::Json{"origin"});
  EXPECT_EQ(even["publishRemote"], "origin");
  EXPECT_EQ(even["remoteBranches"], nv::Json{"origin/main"});
  EXPECT_EQ(even["remoteDefault"], "origin/main");
  EXPECT_EQ(even["rebaseBase"], "origin/main");
  // Zero and not null: the count is taken even when both sides are level.
  EXPECT_EQ(even["publishedSinceBase"], 0);
  EXPECT_EQ(even["mergeInProgress"], false);

  // Someone else pushes one commit; we make two of our own.
  sh(f.t.str(), "git clone -q origin.git other && cd other && echo 2 > g && git add g && git commit -qm dois && "
                "git push -q origin main");
  // The fetch matters, as `behind` is counted against the tracking ref and not the remote itself.
  // Two local commits and one fetched give 2 and 1.
  sh(f.work, "echo a > a && git add a && git commit -qm a && echo b > b && git add b && git commit -qm b && "
             "git fetch -q origin");
  nv::Json apart = f.info(f.work);
  EXPECT_EQ(apart["ahead"], 2);
  EXPECT_EQ(apart["behind"], 1);
  // Asserted, not just expected, because the lines below read element 0.
  ASSERT_EQ(apart["branchDetails"].size(), 1u);
  EXPECT_EQ(apart["branchDetails"][0]["name"], "main");
  EXPECT_EQ(apart["branchDetails"][0]["upstream"], "origin/main");
  EXPECT_EQ(apart["branchDetails"][0]["ahead"], 2);
  EXPECT_EQ(apart["branchDetails"][0]["behind"], 1);
  EXPECT_FALSE(apart["branchDetails"][0]["lastCommitDate"].get<std::string>().empty());

  // Key order is part of the answer.
  std::vector<std::string> keys;
  for (auto it = apart.begin(); it != apart.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"current", "branches", "detached", "upstream", "ahead", "behind", "remotes",
                                            "publishRemote", "branchDetails", "remoteBranches", "remoteDefault",
                                            "rebaseBase", "publishedSinceBase", "mergeInProgress", "mergeMessage",
                                            "rebaseInProgress"}));
}

TEST(BranchSnapshot, NoUpstreamDetachedAndGone) {
  RemoteFixture f;
  // `-u` gives `feature` an upstream, while `local-only` is left with none.
  sh(f.work, "git checkout -qb local-only && git checkout -qb feature && git push -q -u origin feature && "
             "git checkout -q main");
  nv::Json j = f.info(f.work);
  EXPECT_EQ(j["branches"], (nv::Json{"feature", "local-only", "main"}));

  sh(f.work, "git checkout -q local-only");
  nv::Json none = f.info(f.work);
  EXPECT_EQ(none["current"], "local-only");
  EXPECT_TRUE(none["upstream"].is_null());
  EXPECT_TRUE(none["ahead"].is_null());
  EXPECT_TRUE(none["behind"].is_null());
  // The base needs no upstream because origin's default supplies it. The published count does need
  // one, so it is null.
  EXPECT_EQ(none["rebaseBase"], "origin/main");
  EXPECT_TRUE(none["publishedSinceBase"].is_null());

  sh(f.work, "git checkout -q main && git checkout -q --detach HEAD");
  nv::Json det = f.info(f.work);
  EXPECT_TRUE(det["current"].is_null());
  EXPECT_EQ(det["detached"], true);
  EXPECT_TRUE(det["upstream"].is_null());
  EXPECT_TRUE(det["ahead"].is_null());
  // Index 2 is `main`, after `feature` and `local-only` in name order. A detached HEAD clears the
  // top-level upstream but not the one kept per branch.
  EXPECT_EQ(det["branchDetails"][2]["upstream"], "origin/main");

  // The remote branch disappears: the local branch's upstream is "gone".
  sh(f.work, "git push -q origin --delete feature && git fetch -q --prune origin");
  // The local `feature` still has its upstream configured, but git reports it as gone, so its name
  // and counts read as null.
  nv::Json gone = f.info(f.work);
  EXPECT_EQ(gone["branchDetails"][0]["name"], "feature");
  EXPECT_TRUE(gone["branchDetails"][0]["upstream"].is_null());
  EXPECT_TRUE(gone["branchDetails"][0]["ahead"].is_null());
  EXPECT_EQ(gone["remoteBranches"], nv::Json{"origin/main"});
}

TEST(BranchSnapshot, UnbornRepositoryAndMergeInProgress) {
  TempDir t;
  sh(t.str(), "git init -q -b main");
  // An unborn `main` is not an error: HEAD names it although no ref exists yet, and the listing of
  // branches is simply empty.
  auto r = branches_snapshot(t.str());
  ASSERT_TRUE(r.ok()) << r.error;
  nv::Json j = branches_info_json(r.snapshot->info);
  EXPECT_EQ(j["current"], "main");
  EXPECT_EQ(j["detached"], false);
  EXPECT_EQ(j["branches"], nv::Json::array());
  EXPECT_EQ(j["remotes"], nv::Json::array());
  EXPECT_TRUE(j["upstream"].is_null());
  EXPECT_TRUE(j["publishRemote"].is_null());

  // Both branches rewrite `f`, so the merge stops in conflict and stays open; `|| true` hides its
  // non-zero exit from the script.
  sh(t.str(), "echo base > f && git add f && git commit -qm base && git checkout -qb outro && echo o > f && "
              "git commit -qam outro && git checkout -q main && echo m > f && git commit -qam main && "
              "(git merge outro >/dev/null 2>&1 || true)");
  auto m = branches_snapshot(t.str());
  ASSERT_TRUE(m.ok()) << m.error;
  EXPECT_TRUE(m.snapshot->info.merge_in_progress);
  ASSERT_TRUE(m.snapshot->info.merge_message.has_value());
  EXPECT_NE(m.snapshot->info.merge_message->find("outro"), std::string::npos);

  EXPECT_EQ(branches_snapshot(t.at("nada")).error, "pasta `" + t.at("nada") + "` não existe");
}

TEST(BranchSnapshot, RemoteHeadOfAnotherRemoteIsNeverTheDefault) {
  RemoteFixture f;
  // `upstream/HEAD` points to a real branch but belongs to another remote, and `origin/HEAD`
  // points to a branch that does not exist. Neither may become the default or show up among the
  // remote branches.
  sh(f.work, "git remote add upstream ../origin.git && git fetch -q upstream && "
             "git symbolic-ref refs/remotes/upstream/HEAD refs/remotes/upstream/main && "
             "git symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/sumiu");
  nv::Json j = f.info(f.work);
  EXPECT_EQ(j["remoteBranches"], (nv::Json{"origin/main", "upstream/main"}));
  EXPECT_TRUE(j["remoteDefault"].is_null());
  EXPECT_EQ(j["rebaseBase"], "origin/main");  // the upstream, as no default is known
  EXPECT_EQ(j["publishRemote"], "origin");
}

TEST(GitBranchesCommand, AnswersThroughTheDispatcher) {
  RemoteFixture f;
  nv::app::Dispatcher d(std::make_shared<nv::app::StateRegistry>(), nv::app::make_inline_executor());
  register_state_commands(d);
  nv::app::Invocation inv;
  inv.name = "git_branches";
  inv.payload = {{"root", f.work}};
  // On success the text is JSON and has to be parsed; on failure it is the bare reason, as the
  // last check shows.
  auto [ok, text] = d.call_now(inv);
  ASSERT_TRUE(ok) << text;
  EXPECT_EQ((*nv::json_parse(text))["upstream"], "origin/main");
  // The temporary folder holds the repositories but is not one itself.
  inv.payload = {{"root", f.t.str()}};
  auto [ok2, err] = d.call_now(inv);
  EXPECT_FALSE(ok2);
  EXPECT_EQ(err, "sem-git");
}
