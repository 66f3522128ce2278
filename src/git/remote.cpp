/*
 * Each command refuses the repository states in which it has nothing to do, runs git under a time
 * limit and returns the branch with git's output as JSON. The opening step checks the folder and
 * branch and hands over the trimmed root, so later git calls must use that root and not the raw
 * argument. Refusals and failed runs leave by exception, so a step is reached only when the ones
 * before it succeeded. Nothing is kept between calls.
 */
#include "src/git/remote.h"

#include <algorithm>

#include "src/git/branches.h"
#include "src/git/frame.h"
#include "src/git/repo_state.h"

namespace nv::git {

namespace {

// Once filled, info.current is set, HEAD is not detached, and branch is a copy of that name.
struct Opening {
  std::string root;
  BranchesInfo info;
  std::string branch;
};

// The folder check, the branch state, the detached refusal and (when asked) the
// refusal of a branch without commits, in that order.
Opening open(const std::string& raw_root, const char* detached, const char* no_commit) {
  Opening o;
  o.root = repo_root(raw_root);
  auto s = branches_snapshot(o.root);
  if (!s.ok()) fail(s.error);
  o.info = std::move(s.snapshot->info);
  if (!o.info.current || o.info.detached) fail(detached);
  o.branch = *o.info.current;
  // Null skips this check: fetch needs no local commit, so on an unborn branch it goes on to its
  // own upstream check.
  if (no_commit) {
    auto h = git_head_has_commit(o.root);
    if (!h.ok()) fail(h.error);
    if (!h.value) fail("branch `" + o.branch + "` ainda não tem commit: " + no_commit);
  }
  return o;
}

// The run's output text, or "`git <verb>` falhou (<status>): <output>".
std::string timed(const std::string& root, const std::vector<std::string>& args, int seconds) {
  auto out = must(git_run_timeout(root, args, seconds));
  if (!out.status.success()) fail(failed_text("git " + args.front(), out));
  return git_output_text(out);
}

}  // namespace

nv::Json git_fetch(const std::string& raw_root, const NetLimits& limits) {
  auto o = open(raw_root, "HEAD desanexado: busque o remoto a partir de um branch", nullptr);
  if (!o.info.upstream) fail("branch `" + o.branch + "` sem upstream: nada a buscar");
  // git exits with a failure when the key is unset. The status isn't tested because the output is
  // then empty and the next check refuses it. A branch that tracks another local branch has the
  // remote ".", which is in no remote list and is refused too.
  auto cfg = must(git_run_output(o.root, {"config", "--get", "branch." + o.branch + ".remote"}));
  std::string remote = trim_ws(decode(cfg.out));
  if (remote.empty() || std::find(o.info.remotes.begin(), o.info.remotes.end(), remote) == o.info.remotes.end())
    fail("upstream `" + *o.info.upstream + "` não aponta para um remoto configurado");
  auto output = timed(o.root, {"fetch", "--end-of-options", remote}, limits.fetch);
  nv::Json r = nv::Json::object();
  r["branch"] = o.branch;
  r["upstream"] = *o.info.upstream;
  r["output"] = output;
  return r;
}

nv::Json git_pull(const std::string& raw_root, const NetLimits& limits) {
  // A missing upstream isn't checked here; git pull reports that itself and its text becomes the
  // error.
  auto o = open(raw_root, "HEAD desanexado: baixe do remoto a partir de um branch", "nada a baixar");
  auto output = timed(o.root, {"pull"}, limits.other);
  nv::Json r = nv::Json::object();
  r["branch"] = o.branch;
  r["output"] = output;
  return r;
}

nv::Json git_push(const std::string& raw_root, const NetLimits& limits) {
  auto o = open(raw_root, "HEAD desanexado: faça push a partir de um branch", "nada a enviar");
  if (!o.info.upstream) fail("branch `" + o.branch + "` sem upstream: use Publicar branch");
  auto output = timed(o.root, {"push"}, limits.other);
  nv::Json r = nv::Json::object();
  r["branch"] = o.branch;
  r["upstream"] = *o.info.upstream;
  r["output"] = output;
  return r;
}

nv::Json git_sync(const std::string& raw_root, const NetLimits& limits) {
  auto o = open(raw_root, "HEAD desanexado: sincronize a partir de um branch", "nada a sincronizar");
  // Pull must come first, and its failure throws, so nothing is pushed after a failed pull. Each
  // run has the whole limit to itself: with the default of 120 s a sync may take up to 240 s.
  auto pulled = timed(o.root, {"pull"}, limits.other);
  auto pushed = timed(o.root, {"push"}, limits.other);
  nv::Json r = nv::Json::object();
  r["branch"] = o.branch;
  r["pull"] = pulled;
  r["push"] = pushed;
  return r;
}

nv::Json git_publish(const std::string& raw_root, const NetLimits& limits) {
  auto o = open(raw_root, "HEAD desanexado: publique a partir de um branch", "nada a publicar");
  if (o.info.upstream) fail("branch `" + o.branch + "` já tem upstream (" + *o.info.upstream + ")");
  if (o.info.remotes.empty()) fail("nenhum remoto configurado");
  // The chosen name may come from configuration and match no remote, so it is looked up in the
  // list before use.
  const auto& remote = o.info.publish_remote;
  if (!remote || std::find(o.info.remotes.begin(), o.info.remotes.end(), *remote) == o.info.remotes.end() ||
      remote->front() == '-')
    fail("sem remoto de destino: defina remote.pushDefault ou crie origin");
  // Full names on both sides keep a tag of the same name from making the push ambiguous, and fix
  // the remote branch's name whatever push.default says.
  std::string refspec = "refs/heads/" + o.branch + ":refs/heads/" + o.branch;
  auto output = timed(o.root, {"push", "-u", "--end-of-options", *remote, refspec}, limits.other);
  nv::Json r = nv::Json::object();
  r["branch"] = o.branch;
  r["remote"] = *remote;
  // Composed here, not read back from git: branch um on origin gives origin/um. The -u above
  // records the same upstream, so a second publish is refused.
  r["upstream"] = *remote + "/" + o.branch;
  r["output"] = output;
  return r;
}

}  // namespace nv::git
