/*
 * Switches, creates, merges, rebases, previews and deletes branches by running git commands in a
 * repository. An operation resolves the root, settles the branch name where it takes one, and
 * refuses bad starting states before it runs the command that changes anything. Merge and rebase
 * then look at the repository again, because git's exit status alone doesn't tell a conflict from
 * another failure. Expected outcomes come back as JSON, while the rest goes through `fail`. The
 * helpers at the top are shared, so the preview and the deletion agree on a branch's remote and
 * its count of unintegrated commits.
 */
#include "src/git/branch_ops.h"

#include <charconv>

#include "base/text.h"
#include "src/git/frame.h"
#include "src/git/repo_state.h"

namespace nv::git {

namespace {

BranchesInfo state_of(const std::string& root) {
  auto s = branches_snapshot(root);
  if (!s.ok()) fail(s.error);
  return std::move(s.snapshot->info);
}

bool yes(BoolResult b) {
  if (!b.ok()) fail(b.error);
  return b.value;
}

std::string checked_name(const std::string& raw) { return must(branch_name_check(raw)); }

void must_exist(const std::string& root, const std::string& name) {
  if (!yes(git_branch_exists(root, name))) fail("branch `" + name + "` não existe");
}

// Lists the paths still unmerged in the index. `-z` separates them with NUL, so a path holding
// spaces, quotes or a newline arrives unquoted and whole.
std::vector<std::string> conflicts_now(const std::string& root) {
  return conflict_list_parse(must(git_run_checked(root, {"diff", "--name-only", "--diff-filter=U", "-z"})).out);
}

// Turns `refs/remotes/origin/x` into `origin/x`; any other ref, even the bare prefix, is handed
// back unchanged.
std::string remote_ref_short(const std::string& ref) {
  const std::string p = "refs/remotes/";
  return ref.size() > p.size() && nv::starts_with(ref, p) ? ref.substr(p.size()) : ref;
}

struct BranchRemote {
  std::string remote, branch, ref;
};

// A nonzero exit is the answer "no" here, not an error, hence `git_run_output` rather than the
// checked run.
bool ref_exists(const std::string& root, const std::string& ref) {
  return must(git_run_output(root, {"rev-parse", "--verify", "-q", ref})).status.success();
}

// Finds the remote branch paired with a local one. The configured upstream wins if it lies on a
// real remote and its tracking ref still exists; otherwise a branch of the same name on `publish`
// is tried. With neither, the answer is empty.
std::optional<BranchRemote> git_branch_remote(const std::string& root, const std::string& name,
                                              const std::optional<std::string>& publish) {
  auto out = decode(must(git_run_checked(root, {"for-each-ref",
                                                "--format=%(upstream)%00%(upstream:remotename)%00%(upstream:remoteref)",
                                                "refs/heads/" + name})).out);
  auto line = out.substr(0, out.find('\n'));
  // For a branch tracking origin's `fix` the three fields are `refs/remotes/origin/fix`, `origin`
  // and `refs/heads/fix`, giving remote `origin` and branch `fix`. The branch name comes from the
  // third field, since it may differ from the local name.
  auto f = nv::split(line, '\0');
  const std::string rr = "refs/remotes/", rh = "refs/heads/";
  // A remote name of `.` means the upstream is another local branch, which must not be taken for
  // something to push to. The length checks keep the stripped names from being empty.
  if (f.size() >= 3 && f[0].size() > rr.size() && nv::starts_with(f[0], rr) && !f[1].empty() && f[1] != "." &&
      f[2].size() > rh.size() && nv::starts_with(f[2], rh) && ref_exists(root, f[0]))
    return BranchRemote{f[1], f[2].substr(rh.size()), f[0]};
  if (!publish) return std::nullopt;
  std::string ref = rr + *publish + "/" + name;
  if (ref_exists(root, ref)) return BranchRemote{*publish, name, ref};
  return std::nullopt;
}

std::uint32_t git_rev_count(const std::string& root, const std::vector<std::string>& args) {
  auto out = must(git_run_checked(root, args));
  std::string raw = decode(out.out);
  std::string t = trim_ws(raw);
  std::string_view v = t;
  // `from_chars` doesn't accept a leading plus, so `+12` is read as `12`.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must be a number: `12x` stops short of the end, and 4294967296 is out of range
  // for 32 bits. Both are refused instead of giving a wrong count.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size())
    fail("`" + git_command_text(args) + "` devolveu contagem inválida: " + raw);
  return n;
}

// Counts commits that would be reachable from no other local or remote-tracking branch once this
// one and its remote counterpart are gone. Two commits found only on `fix` and `origin/fix` count
// as 2; merging them into `main` makes it 0.
std::uint32_t git_unintegrated_count(const std::string& root, const std::string& name,
                                     const std::optional<BranchRemote>& remote) {
  // Order matters: git applies an `--exclude` only to the next `--branches` or `--remotes` and
  // then forgets it. Without it the branch would count as its own integration and the result would
  // be 0.
  std::vector<std::string> args{"rev-list", "--count", "refs/heads/" + name, "--not", "--exclude=" + name, "--branches"};
  if (remote) {
    args.push_back("--exclude=" + remote_ref_short(remote->ref));
    // The remote's HEAD can point at the very branch being excluded and would keep its commits
    // reachable through a second name.
    args.push_back("--exclude=" + remote->remote + "/HEAD");
  }
  args.push_back("--remotes");
  return git_rev_count(root, args);
}

}  // namespace

std::vector<std::string> conflict_list_parse(std::string_view out) { return nul_pieces(out); }

void git_checkout(const std::string& raw_root, const std::string& raw_branch) {
  std::string root = repo_root(raw_root);
  std::string name = checked_name(raw_branch);
  must_exist(root, name);
  auto info = state_of(root);
  if (info.current == name) fail("branch `" + name + "` já é o atual");
  must(git_run_checked(root, {"switch", "--end-of-options", name}));
}

nv::Json git_checkout_remote(const std::string& raw_root, const std::string& raw) {
  std::string root = repo_root(raw_root);
  std::string text = trim_ws(raw);
  if (text.empty() || text.front() == '-')
    fail("branch remoto `" + text + "` inválido: nome não pode ser vazio nem começar por `-`");
  auto info = state_of(root);
  std::string remote;
  // The longest matching remote wins, since remote names may contain slashes: with `team` and
  // `team/eu`, the text `team/eu/fix` gives remote `team/eu` and branch `fix`. Requiring more than
  // the remote plus a slash rules out an empty branch name.
  for (const auto& r : info.remotes)
    if (text.size() > r.size() + 1 && nv::starts_with(text, r + "/") && r.size() > remote.size()) remote = r;
  if (remote.empty()) fail("branch remoto `" + text + "` não pertence a nenhum remoto configurado");
  std::string local = checked_name(text.substr(remote.size() + 1));
  if (!ref_exists(root, "refs/remotes/" + remote + "/" + local))
    fail("branch remoto `" + remote + "/" + local + "` não existe");
  // This must come before the creation: knowing the name was free is what lets a failed step below
  // delete the branch without touching one the user already had.
  if (yes(git_branch_exists(root, local))) fail("branch local `" + local + "` já existe: troque para ele");
  // The branch is made, told its upstream, then checked out, each step by name: left to
  // itself git names the branch after everything past the first "/", and with remotes
  // such as `team` and `team/eu` it finds the tracking ambiguous and stops halfway, a
  // local branch made and tracking nothing. A step that fails takes the branch back.
  must(git_run_checked(root, {"branch", "--no-track", "--end-of-options", local, remote + "/" + local}));
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"config", "branch." + local + ".remote", remote},
           {"config", "branch." + local + ".merge", "refs/heads/" + local},
           {"switch", "--end-of-options", local}}) {
    auto r = git_run_checked(root, step);
    if (!r.ok()) {
      // Forced, because the new branch may hold commits that HEAD lacks and `-d` could refuse it.
      // The error reported is that of the failed step, not of this removal.
      git_run_output(root, {"branch", "-D", "--end-of-options", local});
      fail(r.error);
    }
  }
  nv::Json o = nv::Json::object();
  o["branch"] = local;
  return o;
}

// A bad or taken name is an answer with a `reason`, not a failure, so the caller can tell the two
// apart. A successful creation also switches to the new branch.
nv::Json git_create_branch(const std::string& raw_root, const std::string& raw_name) {
  std::string root = repo_root(raw_root);
  std::string name = trim_ws(raw_name);
  auto invalid = [&](const char* reason) {
    nv::Json o = nv::Json::object();
    o["status"] = "invalid";
    o["reason"] = reason;
    o["branch"] = name;
    return o;
  };
  // Checked before any git command sees the name, as `switch -c` below would read a leading dash
  // as an option.
  if (name.empty() || name.front() == '-') return invalid("format");
  if (!yes(git_branch_name_valid(root, name))) return invalid("format");
  if (yes(git_branch_exists(root, name))) return invalid("exists");
  must(git_run_checked(root, {"switch", "-c", name}));
  nv::Json o = nv::Json::object();
  o["status"] = "created";
  o["branch"] = name;
  return o;
}

nv::Json git_merge_branch(const std::string& raw_root, const std::string& raw_branch) {
  std::string root = repo_root(raw_root);
  std::string name = checked_name(raw_branch);
  must_exist(root, name);
  if (state_of(root).current == name) fail("branch `" + name + "` já é o atual");
  if (!yes(git_head_has_commit(root))) fail("o repositório ainda não tem commit: nada em que mesclar");
  std::string old = must(git_head_short(root));
  // Remembered so that a merge already under way isn't mistaken for a conflict caused by this
  // call.
  bool merging_before = yes(git_merge_head_exists(root));
  std::vector<std::string> args{"merge", "--end-of-options", name};
  auto out = must(git_run_output(root, args));
  std::string now = must(git_head_short(root));
  nv::Json o = nv::Json::object();
  if (out.status.success()) {
    o["status"] = now == old ? "up_to_date" : "merged";
    o["conflicts"] = nv::Json::array();
    o["head"] = now;
    return o;
  }
  // A conflict is reported only if this call started the merge and left unmerged paths. The merge
  // stays in progress for the user to resolve, and HEAD hasn't moved, so `old` is still right.
  if (!merging_before && yes(git_merge_head_exists(root))) {
    auto conflicts = conflicts_now(root);
    if (!conflicts.empty()) {
      o["status"] = "conflict";
      o["conflicts"] = conflicts;
      o["head"] = old;
      return o;
    }
  }
  fail(failed_text(git_command_text(args), out));
}

nv::Json git_rebase_current(const std::string& raw_root) {
  std::string root = repo_root(raw_root);
  auto info = state_of(root);
  if (info.merge_in_progress || info.rebase_in_progress)
    fail("já há um merge ou rebase em curso: conclua-o no terminal");
  if (!info.current || info.detached) fail("HEAD desanexado: faça o rebase a partir de um branch");
  const std::string& b = *info.current;
  if (!yes(git_head_has_commit(root))) fail("branch `" + b + "` ainda não tem commit: nada a reaplicar");
  if (!info.rebase_base) fail("branch `" + b + "` sem base de rebase (sem origin/HEAD e sem upstream)");
  const std::string& base = *info.rebase_base;
  if (info.remote_default == "origin/" + b)
    fail("branch `" + b + "` é a própria base `" + base + "`: nada a reaplicar");
  // Rebasing rewrites commits, so those already on the upstream would need a forced push. An
  // unknown count passes, as zero does.
  if (info.published_since_base && *info.published_since_base > 0)
    fail("branch `" + b + "` tem " + std::to_string(*info.published_since_base) +
         " commit(s) já publicados no upstream: o rebase exigiria push forçado");
  auto head = [&] { return must(git_stdout_trimmed(git_run_checked(root, {"rev-parse", "HEAD"}))); };
  std::string old = head();
  std::vector<std::string> args{"rebase", "--end-of-options", "refs/remotes/" + base};
  auto out = must(git_run_output(root, args));
  nv::Json o = nv::Json::object();
  if (out.status.success()) {
    o["status"] = head() == old ? "up_to_date" : "rebased";
    o["base"] = base;
    o["conflicts"] = nv::Json::array();
    return o;
  }
  // `info` dates from before the rebase, so the state is read again to learn whether git stopped
  // midway.
  auto rs = repo_state(root);
  if (!rs.ok()) fail(rs.error);
  if (rs.state->rebase_in_progress) {
    auto conflicts = conflicts_now(root);
    if (!conflicts.empty()) {
      o["status"] = "conflict";
      o["base"] = base;
      o["conflicts"] = conflicts;
      return o;
    }
  }
  fail(failed_text(git_command_text(args), out));
}

// With a remote default of `origin/main` the answer is `main`, but only if that local branch
// exists. The guess of `main`, then `master`, is used only when no remote default is known.
std::optional<std::string> git_default_branch(const BranchesInfo& info) {
  auto local = [&](const std::string& n) {
    return std::find(info.branches.begin(), info.branches.end(), n) != info.branches.end();
  };
  if (!info.remote_default) {
    for (const char* n : {"main", "master"})
      if (local(n)) return std::string(n);
    return std::nullopt;
  }
  std::string d = *info.remote_default;
  if (nv::starts_with(d, "origin/")) d = d.substr(7);
  if (local(d)) return d;
  return std::nullopt;
}

nv::Json git_branch_preview(const std::string& raw_root, const std::string& raw_branch) {
  std::string root = repo_root(raw_root);
  std::string name = checked_name(raw_branch);
  must_exist(root, name);
  auto info = state_of(root);
  // Before the first commit HEAD names nothing and a `HEAD..` range would fail, so all the
  // branch's commits are counted.
  std::uint32_t merge_count = yes(git_head_has_commit(root))
                                  ? git_rev_count(root, {"rev-list", "--count", "HEAD..refs/heads/" + name})
                                  : git_rev_count(root, {"rev-list", "--count", "refs/heads/" + name});
  auto remote = git_branch_remote(root, name, info.publish_remote);
  auto unintegrated = git_unintegrated_count(root, name, remote);
  nv::Json o = nv::Json::object();
  o["branch"] = name;
  o["mergeCount"] = merge_count;
  o["unintegrated"] = unintegrated;
  o["remote"] = remote ? nv::Json(remote_ref_short(remote->ref)) : nv::Json(nullptr);
  return o;
}

// `step` picks the sides: `remote`, `local` or `all`. The remote goes first, so a failed push
// leaves the local branch in place.
nv::Json git_delete_branch(const std::string& raw_root, const std::string& raw_branch, bool force,
                           const std::string& step, int push_seconds) {
  std::string root = repo_root(raw_root);
  std::string name = checked_name(raw_branch);
  must_exist(root, name);
  auto info = state_of(root);
  if (info.branches.size() < 2) fail("branch `" + name + "` é o único branch local: crie outro antes de excluí-lo");
  if (git_default_branch(info) == name)
    fail("branch `" + name + "` é o branch padrão do projeto: não pode ser excluído");
  // Deleting only the remote side is allowed for the current branch, since the checkout isn't
  // affected.
  if (step != "remote" && !info.detached && info.current == name)
    fail("branch `" + name + "` é o atual: troque de branch antes de excluí-lo localmente");
  auto remote = git_branch_remote(root, name, info.publish_remote);
  // This count guards only the combined step; a lone local deletion without `force` relies on
  // `-d`, with which git itself refuses an unmerged branch.
  if (step == "all" && !force) {
    auto n = git_unintegrated_count(root, name, remote);
    if (n > 0)
      fail("branch `" + name + "` tem " + std::to_string(n) + " commit(s) não integrados: confirme a exclusão forçada");
  }
  bool remote_deleted = false, local_deleted = false;
  // With no remote counterpart the push is skipped and `remoteDeleted` stays false, which is not
  // an error.
  if (step != "local" && remote) {
    auto r = git_run_timeout(root, {"push", "--delete", "--end-of-options", remote->remote, remote->branch}, push_seconds);
    auto out = must(std::move(r));
    if (!out.status.success())
      fail("`git push --delete " + remote->remote + " " + remote->branch + "` falhou (" +
           exit_status_text(out.status) + "): " + git_output_text(out));
    remote_deleted = true;
  }
  if (step != "remote") {
    std::string flag = force ? "-D" : "-d";
    auto out = must(git_run_output(root, {"branch", flag, "--end-of-options", name}));
    if (!out.status.success())
      fail("`git branch " + flag + " " + name + "` falhou (" + exit_status_text(out.status) + ")" +
           (remote_deleted ? " (o branch remoto já foi excluído)" : "") + ": " + git_output_text(out));
    local_deleted = true;
  }
  nv::Json o = nv::Json::object();
  o["remoteDeleted"] = remote_deleted;
  o["localDeleted"] = local_deleted;
  return o;
}

}  // namespace nv::git
