/*
 * Reads a repository's working state from git's porcelain v2 records and offers it as four lists
 * or as JSON. git_status_parse refuses unsuitable folders first, runs git, and hands the raw bytes
 * to git_status_records_parse, which needs no repository and can be tested alone. List order is
 * the order of git's records.
 */
#include "src/git/status.h"

#include "src/git/repo_state.h"
#include "src/git/runner.h"

namespace nv::git {

namespace {

// Rust-like splitn on single blanks: the last piece keeps the rest, blanks included.
std::vector<std::string_view> split_blanks(std::string_view s, std::size_t n) {
  // With n = 3, "a b c d" gives "a", "b" and "c d", which keeps blanks in paths. Too few blanks
  // give fewer pieces, so callers check the count. The pieces are views and live only as long as
  // the text behind `s`.
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < n) {
    auto sp = s.find(' ');
    if (sp == std::string_view::npos) break;
    parts.push_back(s.substr(0, sp));
    s.remove_prefix(sp + 1);
  }
  parts.push_back(s);
  return parts;
}

nv::Json entries_json(const std::vector<StatusEntry>& list) {
  // Starting from an explicit array makes an empty list come out as [].
  nv::Json a = nv::Json::array();
  for (const auto& e : list) {
    nv::Json o = nv::Json::object();
    o["path"] = e.path;
    o["kind"] = change_kind_word(e.kind);
    a.push_back(std::move(o));
  }
  return a;
}

}  // namespace

const char* change_kind_word(ChangeKind k) {
  switch (k) {
    case ChangeKind::Added: return "novo";
    case ChangeKind::Deleted: return "removido";
    case ChangeKind::Renamed: return "renomeado";
    case ChangeKind::Modified: break;
  }
  return "modificado";
}

ChangeKind change_kind_of(char letter) {
  switch (letter) {
    case 'A': return ChangeKind::Added;
    case 'D': return ChangeKind::Deleted;
    case 'R':
    // A copy is shown as a rename, since there is no kind of its own for it. Other letters, such
    // as T for a type change, fall to Modified.
    case 'C': return ChangeKind::Renamed;
    default: return ChangeKind::Modified;
  }
}

nv::Json git_status_json(const GitStatus& s) {
  nv::Json o = nv::Json::object();
  o["staged"] = entries_json(s.staged);
  o["unstaged"] = entries_json(s.unstaged);
  o["untracked"] = s.untracked;
  o["conflicts"] = s.conflicts;
  return o;
}

GitStatus git_status_records_parse(std::string_view out) {
  std::vector<std::string> records;
  std::size_t start = 0;
  // Output ending in NUL brings `start` to out.size(); that last round finds an empty record,
  // drops it and stops.
  while (start <= out.size()) {
    auto nul = out.find('\0', start);
    std::string_view rec = out.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start);
    if (!rec.empty()) records.push_back(decode(rec));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }

  GitStatus st;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string& rec = records[i];
    auto sp = rec.find(' ');
    if (sp != 1) continue;  // the type is exactly one character followed by a blank
    char type = rec[0];
    std::string_view rest = std::string_view(rec).substr(2);
    if (type == '?') {
      st.untracked.emplace_back(rest);
      continue;
    }
    // Counts the fields after the type, path included: eight for an ordinary change, nine with the
    // rename score, ten for a conflict with its three stages. Headers and ignored files get 0 and
    // are skipped.
    std::size_t pieces = type == '1' ? 8 : type == '2' ? 9 : type == 'u' ? 10 : 0;
    if (pieces == 0) continue;
    // The original path of a rename or copy is a record of its own, never an entry.
    if (type == '2' && i + 1 < records.size()) ++i;
    auto parts = split_blanks(rest, pieces);
    // A cut-off record has too few pieces; one ending in a blank has them all but an empty path.
    if (parts.size() < pieces || parts.back().empty()) continue;
    std::string path(parts.back());
    std::string_view xy = parts.front();
    char x = xy.size() > 0 ? xy[0] : '.';
    char y = xy.size() > 1 ? xy[1] : '.';
    if (type == 'u') {
      st.conflicts.push_back(path);
      st.unstaged.push_back({path, ChangeKind::Modified});
      continue;
    }
    // The two letters are independent: "AM" puts the path in `staged` as added and in `unstaged`
    // as modified, while '.' means no change on that side.
    if (x != '.') st.staged.push_back({path, change_kind_of(x)});
    if (y != '.') st.unstaged.push_back({path, change_kind_of(y)});
  }
  return st;
}

GitStatusResult git_status_parse(const std::string& folder) {
  GitStatusResult res;
  if (auto refusal = git_repo_check(folder); !refusal.empty()) {
    res.error = refusal;
    return res;
  }
  // With -z paths arrive unquoted and end in NUL, and untracked folders are listed file by file.
  auto r = git_run_checked(folder, {"status", "--porcelain=v2", "-z", "--untracked-files=all"});
  if (!r.ok()) {
    res.error = r.error;
    return res;
  }
  res.status = git_status_records_parse(r.output->out);
  return res;
}

}  // namespace nv::git
