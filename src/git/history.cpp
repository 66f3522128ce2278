#include "src/git/history.h"

#include <algorithm>
#include <future>

#include "base/text.h"
#include "src/git/frame.h"
#include "src/git/status.h"
#include "src/git/upstream.h"

namespace nv::git {

namespace {

const char* const kRefKinds[] = {"local", "remote", "tag"};

// Splits into at most `n` fields; the last keeps any further separators.
std::vector<std::string_view> split_n(std::string_view s, std::string_view sep, std::size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    auto at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  out.push_back(s);
  return out;
}

std::string trim_newlines(std::string_view s) {
  while (!s.empty() && (s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

nv::Json opt_text(const std::optional<std::string>& v) { return v ? nv::Json(*v) : nv::Json(nullptr); }

const std::string kLogFormat =
    "--format=%h\x1f%s\x1f%an\x1f%aI\x1f%D\x1f%p\x1f"
    "%(trailers:key=Norvane-Phase,valueonly,separator=%x1d)\x1f"
    "%(trailers:key=Norvane-Card,valueonly,separator=%x1d)\x1f"
    "%(trailers:key=Norvane-Spec,valueonly,separator=%x1d)\x1e";

struct UpstreamCheck {
  bool tracked = false;              // the branch has an upstream
  std::optional<GitResult> ahead;    // the commits it lacks, when git was asked
};

}  // namespace

std::vector<CommitRef> refs_parse(std::string_view field, bool* head) {
  std::vector<CommitRef> refs;
  std::string text = trim_ws(field);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto at = rest.find(", ");
    std::string part = trim_ws(rest.substr(0, at));
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 2);
    if (part.empty()) continue;
    std::string name = part;
    if (auto arrow = part.find(" -> "); arrow != std::string::npos) {
      std::string left = part.substr(0, arrow);
      if (left == "HEAD") {
        *head = true;
        name = part.substr(arrow + 4);
      } else {
        name = left;
      }
    }
    if (name == "HEAD") {
      *head = true;
      continue;
    }
    CommitRef r;
    if (nv::starts_with(name, "tag: refs/tags/")) {
      r = {name.substr(15), 2};
    } else if (nv::starts_with(name, "refs/heads/")) {
      r = {name.substr(11), 0};
    } else if (nv::starts_with(name, "refs/remotes/")) {
      r = {name.substr(13), 1};
      if (r.name == "HEAD" || nv::ends_with(r.name, "/HEAD")) continue;
    } else {
      continue;
    }
    if (r.name.empty()) continue;
    refs.push_back(std::move(r));
  }
  if (refs.size() >= 2) {
    std::stable_sort(refs.begin(), refs.end(), [](const CommitRef& a, const CommitRef& b) {
      return a.kind != b.kind ? a.kind < b.kind : a.name < b.name;
    });
    refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  }
  return refs;
}

std::optional<std::string> trailer_value(std::string_view field) {
  for (const auto& part : nv::split(field, '\x1d')) {
    std::string v = trim_ws(part);
    if (!v.empty()) return v;
  }
  return std::nullopt;
}

std::vector<CommitEntry> log_records_parse(std::string_view raw) {
  std::string out = decode(raw);
  std::vector<CommitEntry> list;
  for (const auto& piece_raw : nv::split(out, '\x1e')) {
    std::string piece = trim_newlines(piece_raw);
    if (piece.empty()) continue;
    auto f = split_n(piece, "\x1f", 9);
    auto field = [&](std::size_t i) { return i < f.size() ? std::string(f[i]) : std::string(); };
    CommitEntry c;
    c.hash = field(0);
    c.message = field(1);
    c.author = field(2);
    c.date = field(3);
    c.refs = refs_parse(field(4), &c.head);
    for (const auto& w : nv::split(field(5), ' '))
      if (!trim_ws(w).empty()) c.parents.push_back(trim_ws(w));
    if (f.size() > 6) c.phase = trailer_value(f[6]);
    if (f.size() > 7) c.card = trailer_value(f[7]);
    if (f.size() > 8) c.spec = trailer_value(f[8]);
    list.push_back(std::move(c));
  }
  return list;
}

nv::Json commit_entry_json(const CommitEntry& c) {
  nv::Json o = nv::Json::object();
  o["hash"] = c.hash;
  o["message"] = c.message;
  o["author"] = c.author;
  o["date"] = c.date;
  nv::Json refs = nv::Json::array();
  for (const auto& r : c.refs) {
    nv::Json j = nv::Json::object();
    j["name"] = r.name;
    j["kind"] = kRefKinds[r.kind];
    refs.push_back(std::move(j));
  }
  o["refs"] = std::move(refs);
  o["head"] = c.head;
  o["parents"] = c.parents;
  nv::Json t = nv::Json::object();
  t["phase"] = opt_text(c.phase);
  t["card"] = opt_text(c.card);
  t["spec"] = opt_text(c.spec);
  o["trailers"] = std::move(t);
  o["inUpstream"] = c.in_upstream;
  return o;
}

namespace {

// Two abbreviations of object names name the same object when one begins the other:
// git abbreviates each so that no other object shares it.
bool same_object(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  return a.size() <= b.size() ? nv::starts_with(b, a) : nv::starts_with(a, b);
}

// The pushed marks of a first page from its own parents: when the page's commits lead
// from HEAD down to the upstream through single parents, the commits of that line above
// the upstream are the unpushed ones and everything else HEAD reaches, the upstream
// reaches too. False, leaving the marks alone, when the page does not show such a line
// (a merge among the unpushed commits, more of them than the page holds, or an upstream
// that HEAD does not reach).
bool marks_from_parents(std::vector<CommitEntry>& list, const std::string& head, const std::string& upstream) {
  if (!same_object(list.front().hash, head)) return false;
  std::vector<std::size_t> line;
  std::size_t at = 0;
  for (;;) {
    if (same_object(list[at].hash, upstream)) break;
    line.push_back(at);
    if (line.size() > list.size() || list[at].parents.size() != 1) return false;
    const std::string& parent = list[at].parents.front();
    auto next = std::find_if(list.begin(), list.end(), [&](const CommitEntry& c) { return same_object(c.hash, parent); });
    if (next == list.end()) return false;
    at = static_cast<std::size_t>(next - list.begin());
  }
  for (auto& c : list) c.in_upstream = !c.hash.empty();
  for (auto i : line) list[i].in_upstream = false;
  return true;
}

}  // namespace

nv::Json git_log(const std::string& raw_root, std::optional<std::uint64_t> limit, std::optional<std::uint64_t> skip) {
  std::string root = repo_root(raw_root);
  std::uint64_t n = limit ? std::max<std::uint64_t>(*limit, 1) : 20;
  std::vector<std::string> args{"log", "--decorate=full", "-n", std::to_string(n)};
  if (skip && *skip > 0) args.push_back("--skip=" + std::to_string(*skip));
  args.push_back(kLogFormat);
  // Which commits the upstream already has. The repository's files usually answer
  // alone (no upstream, the upstream at HEAD as after every push or pull, or a few
  // unpushed commits on top of it, which the first page's own parents show); else git
  // is asked. Each git process costs about as much as the log itself, so none is
  // started that the answer does not need.
  auto env = git_environment(true);
  auto known = upstream_read(root, env, system_config_files(env));
  bool first_page = !skip || *skip == 0;
  bool upstream_moved = known.kind == UpstreamRead::Kind::commit && known.upstream != known.head;
  auto ask_ahead = [&root, upstream = known.upstream]() -> UpstreamCheck {
    return {true, git_run_checked(root, {"rev-list", "HEAD", "--not", upstream, "--"})};
  };
  std::future<UpstreamCheck> unpushed;
  if (known.kind == UpstreamRead::Kind::unknown) {
    unpushed = std::async(std::launch::async, [&]() -> UpstreamCheck {
      UpstreamCheck u;
      auto up = git_run_output(root, {"rev-parse", "--verify", "-q", "--symbolic-full-name", "@{upstream}"});
      if (!up.ok()) {
        u.ahead = std::move(up);
        return u;
      }
      u.tracked = up.output->status.success() && !trim_ws(decode(up.output->out)).empty();
      if (u.tracked) u.ahead = git_run_checked(root, {"rev-list", "HEAD", "--not", "@{upstream}"});
      return u;
    });
  } else if (upstream_moved && !first_page) {
    unpushed = std::async(std::launch::async, ask_ahead);
  }
  auto log = git_run_output(root, args);
  UpstreamCheck upstream;
  if (unpushed.valid()) upstream = unpushed.get();
  else upstream.tracked = known.kind == UpstreamRead::Kind::commit;
  nv::Json answer = nv::Json::array();
  auto out = must(std::move(log));
  if (!out.status.success()) {
    // A repository without commits has an empty history, not a failed one.
    if (!must(git_run_output(root, {"rev-parse", "--verify", "-q", "HEAD"})).status.success()) return answer;
    fail(failed_text(git_command_text(args), out));
  }
  auto list = log_records_parse(out.out);
  if (upstream_moved && first_page && !list.empty() && !marks_from_parents(list, known.head, known.upstream))
    upstream = ask_ahead();
  if (!list.empty() && upstream.ahead) {
    auto ahead = trimmed_lines(decode(must(std::move(*upstream.ahead)).out));
    std::sort(ahead.begin(), ahead.end());
    for (auto& c : list) {
      if (c.hash.empty()) continue;
      auto it = std::lower_bound(ahead.begin(), ahead.end(), c.hash);
      c.in_upstream = !(it != ahead.end() && nv::starts_with(*it, c.hash));
    }
  } else if (upstream.tracked && !upstream_moved) {
    for (auto& c : list) c.in_upstream = !c.hash.empty();
  }
  for (const auto& c : list) answer.push_back(commit_entry_json(c));
  return answer;
}

std::vector<CommitFile> commit_files_parse(std::string_view out) {
  std::vector<CommitFile> files;
  auto pieces = nul_pieces(out);
  std::size_t i = 0;
  while (i < pieces.size()) {
    char letter = pieces[i++].front();
    ChangeKind kind = change_kind_of(letter);
    if (i >= pieces.size()) break;
    if (letter == 'R' || letter == 'C') {
      if (i + 1 >= pieces.size()) break;
      files.push_back({pieces[i + 1], static_cast<int>(kind), pieces[i]});
      i += 2;
    } else {
      files.push_back({pieces[i], static_cast<int>(kind), std::nullopt});
      ++i;
    }
  }
  return files;
}

nv::Json git_commit_files(const std::string& raw_root, const std::string& raw_hash) {
  std::string root = repo_root(raw_root);
  std::string hash = hash_arg(raw_hash);
  auto out = must(git_run_checked(root, {"-c", "log.showRoot=true", "show", "--format=", "--no-color", "-m",
                                         "--first-parent", "-M", "--name-status", "-z", "--end-of-options",
                                         hash + "^{commit}"}));
  nv::Json list = nv::Json::array();
  for (const auto& f : commit_files_parse(out.out)) {
    nv::Json o = nv::Json::object();
    o["path"] = f.path;
    o["kind"] = change_kind_word(static_cast<ChangeKind>(f.kind));
    if (f.old_path) o["old_path"] = *f.old_path;
    list.push_back(std::move(o));
  }
  return list;
}

}  // namespace nv::git
