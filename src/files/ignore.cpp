/*
 * Decides whether a project path is visible, ignored or hidden. Rule files are parsed line by line
 * into patterns; a build loads the exclude files first, then walks the folders and stores each
 * .gitignore under its folder's relative path. The walk classifies children with the rules
 * gathered so far, so a folder's own file must be in the table before its children are judged. A
 * query tests the ancestors from the top down, then the path itself, asking the nearest .gitignore
 * first and the exclude files last. Paths are relative to the root, which is "".
 */
#include "src/files/ignore.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "base/process.h"
#include "base/text.h"

namespace nv::files {

namespace {

std::string join_rel(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

std::string_view file_name(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// One bracket expression at p (just after "["); advances p past "]". No match across "/".
bool match_class(std::string_view pat, std::size_t& p, char c, bool& ok) {
  bool negate = false;
  if (p < pat.size() && (pat[p] == '!' || pat[p] == '^')) {
    negate = true;
    ++p;
  }
  bool matched = false;
  // A "]" in first place is a member and not the end, so "[]a]" matches "]" or "a".
  bool first = true;
  while (p < pat.size() && (first || pat[p] != ']')) {
    first = false;
    char lo = pat[p];
    if (lo == '\\' && p + 1 < pat.size()) lo = pat[++p];
    ++p;
    char hi = lo;
    if (p + 1 < pat.size() && pat[p] == '-' && pat[p + 1] != ']') {
      hi = pat[p + 1];
      if (hi == '\\' && p + 2 < pat.size()) {
        hi = pat[p + 2];
        ++p;
      }
      p += 2;
    }
    // Compared as unsigned, because where plain char is signed the bytes above 127 would sort
    // below ASCII and upset the ranges.
    if (static_cast<unsigned char>(c) >= static_cast<unsigned char>(lo) &&
        static_cast<unsigned char>(c) <= static_cast<unsigned char>(hi))
      matched = true;
  }
  if (p >= pat.size()) {
    ok = false;  // unterminated: the pattern cannot match
    return false;
  }
  ++p;  // "]"
  return matched != negate && c != '/';
}

// Matches `pat` from p against `text` from t. Plain characters advance both in the loop; a star
// recurses on the rest of the pattern for each length it could take, so several stars multiply the
// work.
bool wild(std::string_view pat, std::size_t p, std::string_view text, std::size_t t) {
  while (p < pat.size()) {
    char c = pat[p];
    if (c == '*') {
      std::size_t q = p;
      while (q < pat.size() && pat[q] == '*') ++q;
      bool double_star = q - p >= 2 && (p == 0 || pat[p - 1] == '/') && (q == pat.size() || pat[q] == '/');
      if (double_star) {
        if (q == pat.size()) return true;
        // "**/" also matches no folder at all.
        for (std::size_t s = t;;) {
          if (wild(pat, q + 1, text, s)) return true;
          auto slash = text.find('/', s);
          if (slash == std::string_view::npos) return false;
          s = slash + 1;
        }
      }
      p = q;
      if (p == pat.size()) return text.find('/', t) == std::string_view::npos;
      // Tries the shortest length first and gives up at a slash. For "*.o" against "a.b.o" the
      // tries at 0, 1 and 2 fail and the one at 3 matches.
      for (std::size_t s = t;; ++s) {
        if (wild(pat, p, text, s)) return true;
        if (s >= text.size() || text[s] == '/') return false;
      }
    }
    if (t >= text.size()) return false;
    if (c == '?') {
      if (text[t] == '/') return false;
    } else if (c == '[') {
      std::size_t q = p + 1;
      bool ok = true;
      if (!match_class(pat, q, text[t], ok)) return false;
      p = q;
      ++t;
      continue;
    } else {
      // A backslash makes the next character literal: "\#a" is no comment line and matches the
      // name "#a".
      if (c == '\\' && p + 1 < pat.size()) c = pat[++p];
      if (text[t] != c) return false;
    }
    ++p;
    ++t;
  }
  return t == text.size();
}

bool is_regular_nofollow(const std::string& path) {
  // lstat reports a link as a link, so the scan passes over a .gitignore that is a symlink; the
  // exclude files go straight to ignore_file_load, whose stat follows links.
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Walks the folders from `start` with an explicit stack and adds their .gitignore files to
// `rules`. With `deferred`, node_modules folders are set aside there and not entered; with null
// they are classified like other folders.
void rules_scan(IgnoreRules& rules, const std::string& start, std::vector<std::string>* deferred) {
  std::vector<std::string> stack{start};
  while (!stack.empty()) {
    std::string d = stack.back();
    stack.pop_back();
    std::string abs = d.empty() ? rules.root : rules.root + "/" + d;
    std::string gi = abs + "/.gitignore";
    if (is_regular_nofollow(gi)) {
      // Set once the file exists, even if loading it then fails: this flag alone switches off the
      // default hiding of node_modules.
      rules.has_gitignore = true;
      if (auto f = ignore_file_load(gi)) rules.dirs[d] = std::move(*f);
    }
    DIR* dir = ::opendir(abs.c_str());
    if (!dir) continue;
    std::vector<std::string> children;
    while (auto* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      // Some file systems give no type in the entry, so lstat settles it. A link to a folder does
      // not count as a folder, which also keeps the walk out of link cycles.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st{};
        is_dir = ::lstat((abs + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (!is_dir) continue;
      std::string child = join_rel(d, name);
      // Whether node_modules is hidden by default depends on has_gitignore, which a folder visited
      // later may still set, so the decision waits until the walk is over.
      if (name == "node_modules" && deferred) deferred->push_back(child);
      else if (ignore_classify(rules, child, true) == IgnoreClass::Visible) children.push_back(child);
    }
    ::closedir(dir);
    stack.insert(stack.end(), children.begin(), children.end());
  }
}

}  // namespace

bool ignore_wildmatch(std::string_view pattern, std::string_view text) { return wild(pattern, 0, text, 0); }

void IgnoreFile::add_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return;
  // Trailing blanks go unless escaped.
  std::size_t end = line.size();
  while (end > 0 && line[end - 1] == ' ' && !(end >= 2 && line[end - 2] == '\\')) --end;
  line = line.substr(0, end);
  Pattern p;
  if (!line.empty() && line.front() == '!') {
    p.negated = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/') {
    p.dir_only = true;
    while (!line.empty() && line.back() == '/') line.remove_suffix(1);
  }
  // Lines such as "/" or "!" leave nothing to match.
  if (line.empty()) return;
  // This test has to sit between the two slash removals. "build/" has already lost its slash and
  // matches at any depth; "/build" still has one and matches only next to the rule file.
  p.anchored = line.find('/') != std::string_view::npos;
  if (line.front() == '/') line.remove_prefix(1);
  if (line.empty()) return;
  p.glob = std::string(line);
  patterns_.push_back(std::move(p));
}

IgnoreVerdict IgnoreFile::match(std::string_view rel, bool is_dir) const {
  // Read backwards, so the first hit is the last matching line: after "*.log" and "!keep.log", the
  // path "a/keep.log" meets the negated pattern first and is whitelisted.
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    bool hit = it->anchored ? ignore_wildmatch(it->glob, rel) : ignore_wildmatch(it->glob, file_name(rel));
    if (hit) return it->negated ? IgnoreVerdict::Whitelist : IgnoreVerdict::Ignore;
  }
  return IgnoreVerdict::None;
}

std::optional<IgnoreFile> ignore_file_load(const std::string& file) {
  struct stat st{};
  // The type is checked before opening, since opening a named pipe would block until a writer
  // came. An empty file still gives a value, one without patterns.
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  IgnoreFile f;
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    // A byte order mark would otherwise become part of the first pattern or keep a leading "#"
    // from being seen.
    if (first && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    first = false;
    if (nv::utf8_sanitize(line) != line) break;  // the lines before a bad one stay
    f.add_line(line);
  }
  return f;
}

IgnoreRules ignore_rules_base(const std::string& root, const std::optional<std::string>& global_excludes) {
  IgnoreRules rules;
  rules.root = root;
  while (rules.root.size() > 1 && rules.root.back() == '/') rules.root.pop_back();
  rules.exclude = ignore_file_load(rules.root + "/.git/info/exclude");
  if (global_excludes) rules.global = ignore_file_load(*global_excludes);
  return rules;
}

IgnoreRules ignore_rules_build(const std::string& root, const std::optional<std::string>& global_excludes) {
  IgnoreRules rules = ignore_rules_base(root, global_excludes);
  std::vector<std::string> deferred;
  rules_scan(rules, "", &deferred);
  // Without a .gitignore from the first pass, ignore_match hides node_modules and the deferred
  // folders need no walk. Otherwise each is judged by the collected rules, and a visible one is
  // scanned in full.
  if (rules.has_gitignore) {
    for (const auto& d : deferred)
      if (ignore_classify(rules, d, true) == IgnoreClass::Visible) rules_scan(rules, d, nullptr);
  }
  return rules;
}

// Judges the path alone and does not ask whether a folder above it is ignored; ignore_classify
// adds that.
IgnoreClass ignore_match(const IgnoreRules& rules, std::string_view rel, bool is_dir) {
  std::string_view name = file_name(rel);
  if (name == ".git") return IgnoreClass::Hidden;
  if (is_dir && !rules.has_gitignore && name == "node_modules") return IgnoreClass::Hidden;
  // For "a/b/c.txt" this asks the rules of "a/b" about "c.txt", those of "a" about "b/c.txt", then
  // the root's about the whole path. The first verdict ends the search, so a deeper "!" pattern
  // overrides an outer ignore.
  std::string_view dir = rel;
  while (true) {
    auto slash = dir.rfind('/');
    dir = slash == std::string_view::npos ? std::string_view() : dir.substr(0, slash);
    auto it = rules.dirs.find(std::string(dir));
    if (it != rules.dirs.end()) {
      std::string_view sub = dir.empty() ? rel : rel.substr(dir.size() + 1);
      auto v = it->second.match(sub, is_dir);
      if (v == IgnoreVerdict::Ignore) return IgnoreClass::Ignored;
      if (v == IgnoreVerdict::Whitelist) return IgnoreClass::Visible;
    }
    if (dir.empty()) break;
  }
  for (const auto* f : {&rules.exclude, &rules.global}) {
    if (!*f) continue;
    auto v = (*f)->match(rel, is_dir);
    if (v == IgnoreVerdict::Ignore) return IgnoreClass::Ignored;
    if (v == IgnoreVerdict::Whitelist) return IgnoreClass::Visible;
  }
  return IgnoreClass::Visible;
}

IgnoreClass ignore_classify(const IgnoreRules& rules, std::string_view rel, bool is_dir) {
  std::string_view first = rel.substr(0, rel.find('/'));
  // Tested before any rule, so no pattern can ignore what lies under a top-level ".spec".
  if (first == ".spec") return IgnoreClass::Visible;
  if (file_name(rel) == ".git") return IgnoreClass::Hidden;
  for (auto slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1)) {
    // A path below an ignored or hidden folder is ignored whatever its own patterns say: with
    // "build/" and "!build/keep.txt", "build/keep.txt" stays ignored.
    if (ignore_match(rules, rel.substr(0, slash), true) != IgnoreClass::Visible) return IgnoreClass::Ignored;
  }
  return ignore_match(rules, rel, is_dir);
}

const std::optional<std::string>& global_excludes_path() {
  // The static local runs the lookup on the first call only, so a later change to git's
  // configuration or the environment is not seen by this process.
  static const std::optional<std::string> path = []() -> std::optional<std::string> {
    nv::ProcessSpec s;
    s.argv = {"git", "config", "--global", "--path", "--get", "core.excludesFile"};
    s.env_unset = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_COMMON_DIR",
                   "GIT_NAMESPACE"};
    auto r = nv::run_process(s);
    if (r.error.empty() && r.exit_code == 0) {
      std::string v = nv::trim(r.out);
      if (!v.empty()) return v;
    }
    // Reached when git fails, the key is unset or its value is blank. An empty variable counts as
    // unset.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return std::string(xdg) + "/git/ignore";
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.config/git/ignore";
    return std::nullopt;
  }();
  return path;
}

}  // namespace nv::files
