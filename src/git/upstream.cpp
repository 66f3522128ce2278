#include "src/git/upstream.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"

namespace nv::git {

namespace {

namespace fs = std::filesystem;

using Kind = UpstreamRead::Kind;

// A reader over a configuration text with git's own view of line ends: CRLF reads as
// LF, and the end of the text reads as one last LF.
struct ConfigText {
  std::string_view s;
  std::size_t at = 0;
  bool eof = false;
  int next() {
    if (at >= s.size()) {
      eof = true;
      return '\n';
    }
    char c = s[at++];
    if (c == '\r' && at < s.size() && s[at] == '\n') c = s[at++];
    return static_cast<unsigned char>(c);
  }
};

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_key_char(int c) { return std::isalnum(c) || c == '-'; }
int lower(int c) { return std::tolower(c); }

// "[section]" or "[section "subsection"]"; the "[" is already read.
bool section_header(ConfigText& t, std::string* section, std::optional<std::string>* sub) {
  section->clear();
  sub->reset();
  for (;;) {
    int c = t.next();
    if (t.eof) return false;
    if (c == ']') return true;
    if (is_space(c)) break;
    if (!is_key_char(c) && c != '.') return false;
    section->push_back(static_cast<char>(lower(c)));
  }
  int c = ' ';
  do {
    if (c == '\n') return false;
    c = t.next();
  } while (is_space(c));
  if (c != '"') return false;
  std::string name;
  for (;;) {
    c = t.next();
    if (c == '\n') return false;
    if (c == '"') break;
    if (c == '\\') {
      c = t.next();
      if (c == '\n') return false;
    }
    name.push_back(static_cast<char>(c));
  }
  *sub = std::move(name);
  return t.next() == ']';
}

// The value after "=": quotes joined, escapes read, comments and outer blanks dropped.
std::optional<std::string> config_value(ConfigText& t) {
  std::string v;
  bool quote = false, comment = false;
  std::size_t spaces = 0;
  for (;;) {
    int c = t.next();
    if (c == '\n') {
      if (quote) return std::nullopt;
      return v;
    }
    if (comment) continue;
    if (is_space(c) && !quote) {
      if (!v.empty()) ++spaces;
      continue;
    }
    if (!quote && (c == ';' || c == '#')) {
      comment = true;
      continue;
    }
    v.append(spaces, ' ');
    spaces = 0;
    if (c == '\\') {
      c = t.next();
      switch (c) {
        case '\n': continue;
        case 't': c = '\t'; break;
        case 'b': c = '\b'; break;
        case 'n': c = '\n'; break;
        case '\\':
        case '"': break;
        default: return std::nullopt;
      }
      v.push_back(static_cast<char>(c));
      continue;
    }
    if (c == '"') {
      quote = !quote;
      continue;
    }
    v.push_back(static_cast<char>(c));
  }
}

bool is_hex_id(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A reference name this reader may turn into a path: no empty, dot-led or ".lock"
// components, no control characters and none of the characters git refuses.
bool plain_ref_name(std::string_view name) {
  if (!starts_with(name, "refs/")) return false;
  for (const auto& part : split(name, '/')) {
    if (part.empty() || part.front() == '.' || ends_with(part, ".lock")) return false;
  }
  if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || std::string_view(" ~^:?*[\\").find(c) != std::string_view::npos) return false;
  }
  return true;
}

enum class RefState { found, missing, unknown };

struct Ref {
  RefState state = RefState::unknown;
  std::string id;
};

// The file type bits of a path, links not followed; 0 with `err` set when it cannot be read.
mode_t file_type(const fs::path& p, int* err) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) {
    *err = errno;
    return 0;
  }
  *err = 0;
  return st.st_mode & S_IFMT;
}

bool is_regular(const fs::path& p, int* err) { return file_type(p, err) == S_IFREG; }

// A branch or remote-tracking branch: its loose file, else its line in packed-refs.
// Symbolic refs and anything unreadable are left to git.
Ref ref_resolve(const fs::path& common, const std::string& name) {
  int err = 0;
  fs::path loose = common / name;
  mode_t type = file_type(loose, &err);
  if (type == S_IFREG) {
    auto text = nv::read_file(loose);
    std::string_view id = text ? trim_right(*text) : std::string_view();
    if (!is_hex_id(id)) return {};
    return {RefState::found, std::string(id)};
  }
  // A folder of that name holds other refs: the ref itself can only be packed.
  if (err == 0 ? type != S_IFDIR : (err != ENOENT && err != ENOTDIR)) return {};
  fs::path packed = common / "packed-refs";
  if (!is_regular(packed, &err)) return {err == ENOENT ? RefState::missing : RefState::unknown, {}};
  auto text = nv::read_file(packed);
  if (!text) return {};
  for (const auto& line : split(*text, '\n')) {
    if (line.empty() || line.front() == '#' || line.front() == '^') continue;
    auto sp = line.find(' ');
    if (sp == std::string::npos) return {};
    if (std::string_view(line).substr(sp + 1) != name) continue;
    std::string id = line.substr(0, sp);
    if (!is_hex_id(id)) return {};
    return {RefState::found, id};
  }
  return {RefState::missing, {}};
}

// The git folder and the common folder of a work tree: ".git" itself, or the folder a
// ".git" file names (a linked worktree, whose "commondir" leads to the shared folder).
bool git_dirs(const std::string& root, fs::path* gitdir, fs::path* common) {
  fs::path dot = fs::path(root) / ".git";
  struct stat st{};
  if (::stat(dot.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    *gitdir = dot;
  } else if (S_ISREG(st.st_mode)) {
    auto text = nv::read_file(dot);
    if (!text || !starts_with(*text, "gitdir: ")) return false;
    std::string_view dir = *text;
    dir.remove_prefix(8);
    while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.remove_suffix(1);
    if (dir.empty()) return false;
    fs::path p(dir);
    *gitdir = p.is_absolute() ? p : fs::path(root) / p;
  } else {
    return false;
  }
  *common = *gitdir;
  int err = 0;
  fs::path named = *gitdir / "commondir";
  if (is_regular(named, &err)) {
    auto text = nv::read_file(named);
    if (!text) return false;
    std::string_view dir = *text;
    while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.remove_suffix(1);
    if (dir.empty()) return false;
    fs::path p(dir);
    *common = p.is_absolute() ? p : *gitdir / p;
  } else if (err != ENOENT) {
    return false;
  }
  return true;
}

std::optional<std::string> env_value(const std::map<std::string, std::string>& env, const std::string& key) {
  auto it = env.find(key);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

// git's reading of a yes/no variable; nullopt where git would refuse the text.
std::optional<bool> env_bool(const std::string& v) {
  std::string l;
  for (char c : v) l.push_back(static_cast<char>(lower(static_cast<unsigned char>(c))));
  if (l.empty() || l == "0" || l == "false" || l == "no" || l == "off") return false;
  if (l == "1" || l == "true" || l == "yes" || l == "on") return true;
  return std::nullopt;
}

// The configuration files git reads before the repository's own, or nullopt when the
// environment hands git settings this reader does not follow.
std::optional<std::vector<std::string>> outer_config_files(const std::map<std::string, std::string>& env,
                                                           const std::vector<std::string>& system_files) {
  for (const char* k : {"GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT"}) {
    auto v = env_value(env, k);
    if (v && !v->empty() && *v != "0") return std::nullopt;
  }
  std::vector<std::string> files;
  bool no_system = false;
  if (auto v = env_value(env, "GIT_CONFIG_NOSYSTEM")) {
    auto b = env_bool(*v);
    if (!b) return std::nullopt;
    no_system = *b;
  }
  if (!no_system) {
    if (auto v = env_value(env, "GIT_CONFIG_SYSTEM")) {
      if (v->empty()) return std::nullopt;
      files.push_back(*v);
    } else {
      files.insert(files.end(), system_files.begin(), system_files.end());
    }
  }
  if (auto v = env_value(env, "GIT_CONFIG_GLOBAL")) {
    if (v->empty()) return std::nullopt;
    files.push_back(*v);
  } else {
    auto home = env_value(env, "HOME");
    auto xdg = env_value(env, "XDG_CONFIG_HOME");
    if (xdg && !xdg->empty()) files.push_back(*xdg + "/git/config");
    else if (home && !home->empty()) files.push_back(*home + "/.config/git/config");
    if (home && !home->empty()) files.push_back(*home + "/.gitconfig");
  }
  return files;
}

// Includes may lead anywhere; "[branch.main]" is the old spelling of a subsection.
bool is_unusual(const ConfigEntry& e) {
  return e.section == "include" || e.section == "includeif" || e.section.find('.') != std::string::npos;
}

// Settings outside the repository that could change where its branch's upstream is:
// includes (which may lead anywhere) and any branch or remote of their own.
bool outer_config_plain(const std::string& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  auto text = nv::read_file(file);
  if (!text) return false;
  auto entries = config_parse(*text);
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (is_unusual(e)) return false;
    if ((e.section == "branch" || e.section == "remote") && e.subsection) return false;
  }
  return true;
}

// Where a fetch refspec stores a remote ref: "[+]src:dst" with no or one "*" per side.
std::optional<std::string> refspec_destination(std::string_view spec, const std::string& ref) {
  if (!spec.empty() && spec.front() == '+') spec.remove_prefix(1);
  auto colon = spec.find(':');
  if (spec.empty() || spec.front() == '^' || colon == std::string_view::npos) return std::nullopt;
  std::string_view src = spec.substr(0, colon), dst = spec.substr(colon + 1);
  if (dst.find(':') != std::string_view::npos) return std::nullopt;
  auto src_star = src.find('*'), dst_star = dst.find('*');
  if (src_star == std::string_view::npos && dst_star == std::string_view::npos) {
    if (src == ref) return std::string(dst);
    return std::nullopt;
  }
  if (src_star == std::string_view::npos || dst_star == std::string_view::npos ||
      src.find('*', src_star + 1) != std::string_view::npos || dst.find('*', dst_star + 1) != std::string_view::npos)
    return std::nullopt;
  std::string_view prefix = src.substr(0, src_star), suffix = src.substr(src_star + 1);
  if (ref.size() < prefix.size() + suffix.size() || !starts_with(ref, prefix) || !ends_with(ref, suffix))
    return std::nullopt;
  std::string middle = ref.substr(prefix.size(), ref.size() - prefix.size() - suffix.size());
  return std::string(dst.substr(0, dst_star)) + middle + std::string(dst.substr(dst_star + 1));
}

// The values of one setting, or nullopt when any of them is written without a value.
std::optional<std::vector<std::string>> values_of(const std::vector<ConfigEntry>& entries, const char* section,
                                                  const std::string& sub, const char* key) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (e.section != section || e.subsection != sub || e.key != key) continue;
    if (!e.value) return std::nullopt;
    out.push_back(*e.value);
  }
  return out;
}

}  // namespace

std::optional<std::vector<ConfigEntry>> config_parse(std::string_view text) {
  if (starts_with(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  ConfigText t{text};
  std::vector<ConfigEntry> out;
  std::string section;
  std::optional<std::string> sub;
  bool have_section = false, comment = false;
  for (;;) {
    int c = t.next();
    if (t.eof) return out;
    if (c == '\n') {
      comment = false;
      continue;
    }
    if (comment || is_space(c)) continue;
    if (c == '#' || c == ';') {
      comment = true;
      continue;
    }
    if (c == '[') {
      if (!section_header(t, &section, &sub) || section.empty()) return std::nullopt;
      have_section = true;
      continue;
    }
    if (!std::isalpha(c) || !have_section) return std::nullopt;
    ConfigEntry e;
    e.section = section;
    e.subsection = sub;
    e.key.push_back(static_cast<char>(lower(c)));
    for (;;) {
      c = t.next();
      if (t.eof || !is_key_char(c)) break;
      e.key.push_back(static_cast<char>(lower(c)));
    }
    while (c == ' ' || c == '\t') c = t.next();
    if (c != '\n') {
      if (c != '=') return std::nullopt;
      e.value = config_value(t);
      if (!e.value) return std::nullopt;
    }
    out.push_back(std::move(e));
  }
}

std::vector<std::string> system_config_files(const std::map<std::string, std::string>& env) {
  std::vector<std::string> files{"/etc/gitconfig"};
  auto path = env_value(env, "PATH");
  std::string git = nv::find_on_path("git", path ? *path : "/usr/local/bin:/usr/bin:/bin");
  if (git.empty()) return files;
  // A git installed under another prefix reads "<prefix>/etc/gitconfig"; /usr's reads /etc's.
  fs::path prefix = fs::path(git).parent_path().parent_path();
  if (!prefix.empty() && prefix != "/" && prefix != "/usr") files.push_back((prefix / "etc/gitconfig").string());
  return files;
}

UpstreamRead upstream_read(const std::string& root, const std::map<std::string, std::string>& env,
                           const std::vector<std::string>& system_files) {
  UpstreamRead unknown;
  UpstreamRead none;
  none.kind = Kind::none;

  auto outer = outer_config_files(env, system_files);
  if (!outer) return unknown;
  for (const auto& f : *outer)
    if (!outer_config_plain(f)) return unknown;

  fs::path gitdir, common;
  if (!git_dirs(root, &gitdir, &common)) return unknown;
  auto config_text = nv::read_file(common / "config");
  if (!config_text) return unknown;
  auto config = config_parse(*config_text);
  if (!config) return unknown;
  for (const auto& e : *config) {
    if (is_unusual(e) || e.section == "extensions") return unknown;
    if (e.section == "core" && !e.subsection && e.key == "repositoryformatversion" &&
        (!e.value || (*e.value != "0" && *e.value != "1")))
      return unknown;
  }

  int err = 0;
  if (!is_regular(gitdir / "HEAD", &err)) return unknown;
  auto head_text = nv::read_file(gitdir / "HEAD");
  if (!head_text) return unknown;
  std::string_view head = trim_right(*head_text);
  if (is_hex_id(head)) return none;  // detached: no branch, no upstream
  if (!starts_with(head, "ref:")) return unknown;
  head.remove_prefix(4);
  while (!head.empty() && is_space(static_cast<unsigned char>(head.front()))) head.remove_prefix(1);
  std::string head_ref(head);
  if (!starts_with(head_ref, "refs/heads/") || !plain_ref_name(head_ref)) return unknown;
  std::string branch = head_ref.substr(11);

  auto remotes = values_of(*config, "branch", branch, "remote");
  auto merges = values_of(*config, "branch", branch, "merge");
  if (!remotes || !merges || remotes->size() > 1 || merges->size() > 1) return unknown;
  if (remotes->empty() && merges->empty()) return none;
  if (remotes->empty() || merges->empty()) return unknown;
  const std::string& remote = remotes->front();
  const std::string& merge = merges->front();
  // "." tracks a local branch, which git resolves by its own rules.
  if (remote.empty() || remote == "." || !plain_ref_name(merge)) return unknown;

  auto urls = values_of(*config, "remote", remote, "url");
  auto fetches = values_of(*config, "remote", remote, "fetch");
  if (!urls || !fetches || urls->empty() || fetches->size() != 1) return unknown;
  auto tracking = refspec_destination(fetches->front(), merge);
  if (!tracking || !starts_with(*tracking, "refs/remotes/") || !plain_ref_name(*tracking)) return unknown;

  Ref up = ref_resolve(common, *tracking);
  if (up.state == RefState::missing) return none;  // the remote branch is gone
  if (up.state != RefState::found) return unknown;
  Ref local = ref_resolve(common, head_ref);
  if (local.state == RefState::missing) return none;  // unborn: nothing to mark
  if (local.state != RefState::found) return unknown;
  UpstreamRead r;
  r.kind = Kind::commit;
  r.upstream = std::move(up.id);
  r.head = std::move(local.id);
  return r;
}

}  // namespace nv::git
