/*
 * Builds one picture of a repository's branches from a series of git commands and renders it as
 * JSON. branches_snapshot reads HEAD before the refs, because it needs the current branch's name
 * to pick out that branch's upstream; the counts, the rebase base and the published count then
 * build on those results in turn. Small parsers turn git's text into values and need no
 * repository. A command that cannot be run ends the snapshot with an error, while a non-zero exit
 * in some steps just leaves a field unset.
 */
#include "src/git/branches.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "src/git/repo_state.h"
#include "src/git/runner.h"

namespace nv::git {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test comes first because the subtraction is unsigned and would wrap for a short `s`.
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The text must be a number to its last character: `from_chars` stops quietly at the `x` of `12x`,
// hence the end check, and reports a value above 32 bits as an error. A minus sign is refused; one
// leading plus passes when allowed.
std::optional<std::uint32_t> parse_u32(std::string_view s, bool allow_plus) {
  if (allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keeps empty pieces, so text that ends in the separator yields a final empty one, which the
// callers drop or skip.
std::vector<std::string> split_on(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

// `std::unique` drops adjacent repeats alone, so the sort must come first. The binary search in
// branches_snapshot relies on that order too.
void sort_unique(std::vector<std::string>& v) {
  std::stable_sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

template <class T>
nv::Json opt(const std::optional<T>& v) {
  return v ? nv::Json(*v) : nv::Json(nullptr);
}

}  // namespace

// Empty text means level with the upstream, 0 and 0. A side that git does not mention stays 0:
// `[behind 3]` gives 0 and 3. `[gone]` fails the length test and gives none.
std::optional<std::pair<std::uint32_t, std::uint32_t>> tracking_counts_parse(const std::string& text) {
  if (text.empty()) return std::make_pair(0u, 0u);
  auto open = text.find('[');
  if (open == std::string::npos) return std::nullopt;
  auto close = text.find(']', open + 1);
  if (close == std::string::npos) return std::nullopt;
  std::uint32_t ahead = 0, behind = 0;
  for (const auto& raw : split_on(text.substr(open + 1, close - open - 1), ',')) {
    std::string piece = trim_ws(raw);
    if (piece.size() < 6) return std::nullopt;
    std::optional<std::uint32_t> n;
    if (starts_with(piece, "ahead ")) {
      if (!(n = parse_u32(trim_ws(piece.substr(6)), true))) return std::nullopt;
      ahead = *n;
    } else if (starts_with(piece, "behind ")) {
      if (!(n = parse_u32(trim_ws(piece.substr(7)), true))) return std::nullopt;
      behind = *n;
    } else {
      return std::nullopt;
    }
  }
  return std::make_pair(ahead, behind);
}

RemoteConfig remote_config_parse(std::string_view output) {
  RemoteConfig cfg;
  std::string text = decode(output);
  for (const auto& rec : split_on(text, '\0')) {
    if (rec.empty()) continue;
    auto nl = rec.find('\n');
    std::string key = rec.substr(0, nl);
    std::string value = nl == std::string::npos ? std::string() : rec.substr(nl + 1);
    if (!starts_with(key, "remote.")) continue;
    std::string r = key.substr(7);
    // Remote names may hold dots, so the last dot ends the name: `remote.meu.remoto.url` gives
    // `meu.remoto`. A dot at position 0 means an empty name, which is dropped.
    auto dot = r.rfind('.');
    if (dot != std::string::npos) {
      if (dot > 0) cfg.remotes.push_back(r.substr(0, dot));
    } else {
      // With no dot left, the key belongs to the `remote` section itself. Git ignores case in such
      // names, so `pushDefault` and `PUSHDEFAULT` both count; a later record replaces an earlier
      // one.
      std::string lower = r;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); });
      if (lower == "pushdefault") cfg.push_default = value;
    }
  }
  sort_unique(cfg.remotes);
  return cfg;
}

std::optional<std::string> publish_remote_choose(const std::vector<std::string>& remotes,
                                                 const std::optional<std::string>& push_default) {
  // A sole remote wins even over a push default that names another. With several, a push default
  // counts if it is a known remote, then `origin`; otherwise the choice stays open.
  if (remotes.size() == 1) return remotes.front();
  if (push_default && std::find(remotes.begin(), remotes.end(), *push_default) != remotes.end())
    return push_default;
  if (std::find(remotes.begin(), remotes.end(), "origin") != remotes.end()) return std::string("origin");
  return std::nullopt;
}

BranchesResult branches_snapshot(const std::string& folder) {
  BranchesResult res;
  if (auto refusal = git_repo_check(folder); !refusal.empty()) {
    res.error = refusal;
    return res;
  }
  BranchesSnapshot snap;
  BranchesInfo& info = snap.info;

  // With `-q`, a detached HEAD gives a quiet non-zero exit, which leaves the defaults: no current
  // branch and `detached` true. An unborn branch still has a name here, so `current` may be
  // missing from `branches`.
  auto head = git_run_output(folder, {"symbolic-ref", "--short", "-q", "HEAD"});
  if (!head.ok()) {
    res.error = head.error;
    return res;
  }
  if (head.output->status.success()) {
    std::string name = trim_ws(decode(head.output->out));
    if (!name.empty()) {
      info.current = name;
      info.detached = false;
    }
  }

  // Ref names cannot hold a NUL or a newline, so NUL can part the fields and newline the records.
  auto refs = git_run_checked(
      folder, {"for-each-ref",
               "--format=%(refname)%00%(upstream)%00%(upstream:short)%00%(upstream:track)%00%(committerdate:iso-strict)%00%(symref)",
               "refs/heads/", "refs/remotes/"});
  if (!refs.ok()) {
    res.error = refs.error;
    return res;
  }
  std::optional<std::string> current_upstream_ref, current_upstream_short;
  std::string text = decode(refs.output->out);
  auto lines = split_on(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (const auto& line : lines) {
    auto fields = split_on(line, '\0');
    fields.resize(std::max<std::size_t>(fields.size(), 6));
    for (auto& f : fields) f = trim_ws(f);
    const std::string& ref = fields[0];
    if (starts_with(ref, "refs/heads/") && ref.size() > 11) {
      std::string name = ref.substr(11);
      bool valid_upstream = starts_with(fields[1], "refs/") && !fields[2].empty();
      // A gone upstream is recorded too; the `rev-list` below then fails on the missing ref and
      // leaves the top-level upstream and counts unset.
      if (valid_upstream && info.current && *info.current == name) {
        current_upstream_ref = fields[1];
        current_upstream_short = fields[2];
      }
      BranchDetail d{name, std::nullopt, std::nullopt, std::nullopt, fields[4]};
      if (valid_upstream) {
        // Name and counts are set together, so a `[gone]` upstream leaves the three unset.
        if (auto counts = tracking_counts_parse(fields[3])) {
          d.upstream = fields[2];
          d.ahead = counts->first;
          d.behind = counts->second;
        }
      }
      info.branch_details.push_back(std::move(d));
      info.branches.push_back(name);
    } else if (starts_with(ref, "refs/remotes/")) {
      std::string rest = ref.substr(13);
      // Symbolic refs and names ending in `/HEAD` are pointers, not branches, so they stay out of
      // the list. Of these, `origin/HEAD` alone sets the default, kept in the short form
      // `origin/main` to match `remote_branches`.
      if (!fields[5].empty() || (rest.size() >= 5 && ends_with(rest, "/HEAD"))) {
        if (rest == "origin/HEAD") {
          if (starts_with(fields[5], "refs/remotes/")) info.remote_default = fields[5].substr(13);
          else info.remote_default.reset();
        }
        continue;
      }
      if (rest.empty() || rest == "HEAD") continue;
      info.remote_branches.push_back(rest);
    }
  }
  sort_unique(info.branches);
  std::stable_sort(info.branch_details.begin(), info.branch_details.end(),
                   [](const BranchDetail& a, const BranchDetail& b) { return a.name < b.name; });
  info.branch_details.erase(std::unique(info.branch_details.begin(), info.branch_details.end(),
                                        [](const BranchDetail& a, const BranchDetail& b) { return a.name == b.name; }),
                            info.branch_details.end());
  sort_unique(info.remote_branches);
  // The search needs the list sorted just above. A default that is not among the listed branches
  // is dropped, so the steps below can build a ref from it.
  if (info.remote_default &&
      !std::binary_search(info.remote_branches.begin(), info.remote_branches.end(), *info.remote_default))
    info.remote_default.reset();

  // Exit 1 means that no key matched, as in a repository without remotes, and leaves `remotes`
  // empty; another failure ends the snapshot.
  auto cfg = git_run_output(folder, {"config", "-z", "--get-regexp", "^remote\\."});
  if (!cfg.ok()) {
    res.error = cfg.error;
    return res;
  }
  const auto& cst = cfg.output->status;
  if (cst.success()) {
    auto rc = remote_config_parse(cfg.output->out);
    info.remotes = rc.remotes;
    snap.push_default = rc.push_default;
  } else if (!(cst.exited && cst.code == 1)) {
    res.error = "`git config --get-regexp ^remote\\.` falhou (" + exit_status_text(cst) + "): " +
                git_output_text(*cfg.output);
    return res;
  }

  info.publish_remote = publish_remote_choose(info.remotes, snap.push_default);
  auto rs = repo_state(folder);
  if (!rs.ok()) {
    res.error = rs.error;
    return res;
  }
  info.merge_in_progress = rs.state->merge_in_progress;
  info.merge_message = rs.state->merge_message;
  info.rebase_in_progress = rs.state->rebase_in_progress;

  if (current_upstream_ref && !info.detached) {
    // Prints the commits on HEAD's side, then those on the upstream's: 2 and 1 mean ahead 2,
    // behind 1.
    auto count = git_run_output(folder, {"rev-list", "--left-right", "--count", "HEAD..." + *current_upstream_ref});
    if (!count.ok()) {
      res.error = count.error;
      return res;
    }
    if (count.output->status.success()) {
      std::string out = decode(count.output->out);
      std::vector<std::uint32_t> nums;
      std::size_t i = 0;
      while (i < out.size() && nums.size() < 2) {
        while (i < out.size() && std::isspace(static_cast<unsigned char>(out[i]))) ++i;
        std::size_t j = i;
        while (j < out.size() && !std::isspace(static_cast<unsigned char>(out[j]))) ++j;
        if (j == i) break;
        auto n = parse_u32(std::string_view(out).substr(i, j - i), false);
        if (!n) break;
        nums.push_back(*n);
        i = j;
      }
      if (nums.size() == 2) {
        info.upstream = current_upstream_short;
        info.ahead = nums[0];
        info.behind = nums[1];
        snap.upstream_ref = current_upstream_ref;
      }
    }
  }

  info.rebase_base = info.remote_default ? info.remote_default : info.upstream;

  // The counts are tested for being present, not for being above zero, so a branch level with its
  // upstream goes on too.
  if (info.ahead && info.behind && info.rebase_base && snap.upstream_ref) {
    auto mb = git_run_output(folder, {"merge-base", "HEAD", *snap.upstream_ref});
    if (!mb.ok()) {
      res.error = mb.error;
      return res;
    }
    std::string base = mb.output->status.success() ? trim_ws(decode(mb.output->out)) : std::string();
    if (!base.empty()) {
      // Counts the commits reachable from the point shared with the upstream, and so published,
      // that the rebase base lacks. One pushed commit beyond `origin/main` gives 1. The prefix is
      // added because `rebase_base` holds the short name.
      auto cnt = git_run_output(folder, {"rev-list", "--count", base, "--not", "refs/remotes/" + *info.rebase_base});
      if (!cnt.ok()) {
        res.error = cnt.error;
        return res;
      }
      if (cnt.output->status.success())
        info.published_since_base = parse_u32(trim_ws(decode(cnt.output->out)), false);
    }
  }

  res.snapshot = std::move(snap);
  return res;
}

// The order of these assignments is the key order that the test compares. An unset value is
// written as null, so the set of keys stays the same.
nv::Json branches_info_json(const BranchesInfo& info) {
  nv::Json o = nv::Json::object();
  o["current"] = opt(info.current);
  o["branches"] = info.branches;
  o["detached"] = info.detached;
  o["upstream"] = opt(info.upstream);
  o["ahead"] = opt(info.ahead);
  o["behind"] = opt(info.behind);
  o["remotes"] = info.remotes;
  o["publishRemote"] = opt(info.publish_remote);
  nv::Json details = nv::Json::array();
  for (const auto& d : info.branch_details) {
    nv::Json b = nv::Json::object();
    b["name"] = d.name;
    b["upstream"] = opt(d.upstream);
    b["ahead"] = opt(d.ahead);
    b["behind"] = opt(d.behind);
    b["lastCommitDate"] = d.last_commit_date;
    details.push_back(std::move(b));
  }
  o["branchDetails"] = std::move(details);
  o["remoteBranches"] = info.remote_branches;
  o["remoteDefault"] = opt(info.remote_default);
  o["rebaseBase"] = opt(info.rebase_base);
  o["publishedSinceBase"] = opt(info.published_since_base);
  o["mergeInProgress"] = info.merge_in_progress;
  o["mergeMessage"] = opt(info.merge_message);
  o["rebaseInProgress"] = info.rebase_in_progress;
  return o;
}

}  // namespace nv::git
