/*
 * Starts git as a child process and turns what comes back into results the callers can test. Each
 * run takes its arguments, folder and environment from spec_for, then goes through
 * nv::run_process; a run that could not start becomes error text, any other becomes raw output
 * plus an ExitStatus. The runners differ in what they count as failure: git_run_output accepts a
 * non-zero exit, git_run_checked and git_probe do not, and git_run_timeout adds a time limit.
 * Nothing is kept between runs.
 */
#include "src/git/runner.h"

#include <cstring>
#include <initializer_list>
#include <limits>

#include "base/process.h"
#include "base/text.h"

namespace nv::git {

namespace {

// Variables that would make git act on another repository than the folder's own.
const char* const kScrubbed[] = {"GIT_DIR",           "GIT_WORK_TREE",   "GIT_INDEX_FILE",
                                 "GIT_OBJECT_DIRECTORY", "GIT_COMMON_DIR", "GIT_NAMESPACE"};

// Text for error messages only: arguments are joined without quoting, so one holding a blank looks
// like two. Callers pass their own arguments, so the options git_command_line adds do not show.
std::string join_args(const std::vector<std::string>& args) {
  std::string s = "git";
  for (const auto& a : args) {
    s += ' ';
    s += a;
  }
  return s;
}

// Code 0 means no system error was recorded, so the caller's text is used alone. Otherwise errno 2
// reads "No such file or directory (os error 2)" on Linux.
std::string os_error_text(int code, const std::string& fallback) {
  if (code == 0) return fallback;
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// Decodes one code point at s[i]; returns its length (1 for an invalid byte).
std::size_t decode_cp(std::string_view s, std::size_t i, char32_t* cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The bound is tested before the byte is read, so a sequence cut off at the end of the text
  // counts as invalid instead of reading past it.
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (c < 0x80) { *cp = c; return 1; }
  if ((c & 0xE0) == 0xC0 && cont(1)) {
    *cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
    return 2;
  }
  if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    *cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    return 3;
  }
  if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    *cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
    return 4;
  }
  *cp = 0xFFFD;
  // Advancing by one byte keeps the scanning loops moving and lets them pick up again at the next
  // byte. U+FFFD is not white space, so trimming keeps an invalid byte.
  return 1;
}

// Takes code points, not bytes: 0xA0 is a blank as a code point but also the second byte of "à"
// (C3 A0), which a byte test would cut in half.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

ExitStatus status_of(const nv::ProcessResult& r) {
  ExitStatus st;
  // A negative exit code marks a child ended by a signal. `code` then stays 0, which is why
  // success() also looks at `exited`.
  if (r.exit_code >= 0) {
    st.exited = true;
    st.code = r.exit_code;
  } else {
    st.exited = false;
    st.signal = r.signal;
    st.core_dumped = r.core_dumped;
  }
  return st;
}

// Where the subcommand sits, past git's own leading options ("-c k=v", "-C dir", "--x").
std::size_t subcommand_at(const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i < args.size() && !args[i].empty() && args[i][0] == '-') i += (args[i] == "-c" || args[i] == "-C") ? 2 : 1;
  // Can be larger than args.size(): a lone "-c" gives 2 for one argument. Callers must compare
  // with the size before indexing. For "-c k=v status" the result is 2, the place of "status".
  return i;
}

bool is_one_of(const std::string& s, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (s == n) return true;
  return false;
}

}  // namespace

bool git_user_command(const std::vector<std::string>& args) {
  std::size_t at = subcommand_at(args);
  if (at >= args.size()) return false;
  const std::string& sub = args[at];
  // `stash` alone does not decide: the next word must be one that changes something, so `stash
  // list` and `stash show` count as reads.
  if (sub == "stash") return at + 1 < args.size() && is_one_of(args[at + 1], {"push", "pop", "apply", "drop", "save"});
  return is_one_of(sub, {"commit", "merge", "pull", "push", "fetch", "rebase", "switch", "checkout", "cherry-pick",
                         "revert", "am"});
}

std::vector<std::string> git_command_line(const std::vector<std::string>& args) {
  if (git_user_command(args)) return args;
  // No fsmonitor hook and no signature program for the reads; the files' filters stay,
  // as a repository's large-file storage needs them to read its own files.
  std::vector<std::string> line{"-c", "core.fsmonitor=false", "-c", "log.showSignature=false"};
  // Both positions index `args`, not `line`, which already holds four elements of its own.
  std::size_t at = subcommand_at(args);
  std::size_t diff_at = std::string::npos;
  if (at < args.size() && is_one_of(args[at], {"diff", "log", "show", "whatchanged"})) diff_at = at;
  else if (at + 1 < args.size() && args[at] == "stash" && args[at + 1] == "show") diff_at = at + 1;
  for (std::size_t i = 0; i < args.size(); ++i) {
    line.push_back(args[i]);
    // The two options belong to the subcommand, so they must follow it: {"stash", "show", "-p"}
    // gives diff_at 1 and ends as `stash show --no-ext-diff --no-textconv -p`. When no diff is
    // involved diff_at is npos, which no index reaches.
    if (i == diff_at) {
      line.push_back("--no-ext-diff");
      line.push_back("--no-textconv");
    }
  }
  return line;
}

namespace {

// `optional_locks` reads backwards: true sets GIT_OPTIONAL_LOCKS=0, which tells git to do without
// the optional locks.
nv::ProcessSpec spec_for(const std::string& program, const std::string& folder,
                         const std::vector<std::string>& args, bool optional_locks) {
  nv::ProcessSpec spec;
  spec.argv.push_back(program);
  auto line = git_command_line(args);
  spec.argv.insert(spec.argv.end(), line.begin(), line.end());
  spec.cwd = folder;
  spec.env = git_environment(optional_locks);
  // With no standard input a child that reads it meets end of file instead of waiting. The cap
  // below is set to the maximum because parsers need the whole output.
  spec.stdin_null = true;
  spec.output_cap = std::numeric_limits<std::size_t>::max();
  return spec;
}

}  // namespace

std::string decode(std::string_view bytes) { return nv::utf8_sanitize(bytes); }

// One pass: `b` is fixed at the first code point that is not blank, `e` moves to the end of each
// later one. For " a b " they end as 1 and 4, giving "a b"; a text of blanks alone never sets `b`
// and gives "".
std::string trim_ws(std::string_view s) {
  std::size_t b = std::string_view::npos, e = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = decode_cp(s, i, &cp);
    if (!is_white_space(cp)) {
      if (b == std::string_view::npos) b = i;
      e = i + n;
    }
    i += n;
  }
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, e - b));
}

bool has_unicode_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    i += decode_cp(s, i, &cp);
    if (is_white_space(cp)) return true;
  }
  return false;
}

std::string exit_status_text(const ExitStatus& st) {
  if (st.exited) return "exit status: " + std::to_string(st.code);
  std::string s = "signal: " + std::to_string(st.signal) + " (" + nv::signal_name(st.signal) + ")";
  if (st.core_dumped) s += " (core dumped)";
  return s;
}

std::map<std::string, std::string> git_environment(bool optional_locks) {
  auto env = nv::current_environment();
  // Erasing comes first and the fixed values overwrite inherited ones. An inherited
  // GIT_OPTIONAL_LOCKS is left as it is when `optional_locks` is false.
  for (const char* k : kScrubbed) env.erase(k);
  if (optional_locks) env["GIT_OPTIONAL_LOCKS"] = "0";
  env["GIT_TERMINAL_PROMPT"] = "0";
  env["GIT_PAGER"] = "cat";
  env["LC_ALL"] = "C";
  return env;
}

GitResult git_run_output(const std::string& folder, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& extra) {
  auto spec = spec_for("git", folder, args, true);
  // Applied last, so an entry here wins over the fixed settings and could even bring back a
  // scrubbed variable.
  for (const auto& [k, v] : extra) (*spec.env)[k] = v;
  auto r = nv::run_process(spec);
  GitResult res;
  if (!r.error.empty()) {
    res.error = "não foi possível executar `" + join_args(args) + "` em `" + folder +
                "`: " + os_error_text(r.error_code, r.error);
    return res;
  }
  // status_of reads only the exit fields, so it does not matter that the two strings are moved out
  // before it.
  res.output = GitOutput{std::move(r.out), std::move(r.err), status_of(r)};
  return res;
}

std::string git_output_text(const GitOutput& out) {
  std::string o = trim_ws(decode(out.out));
  std::string e = trim_ws(decode(out.err));
  if (!o.empty() && !e.empty()) return o + "\n" + e;
  return o.empty() ? e : o;
}

GitResult git_run_checked(const std::string& folder, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& extra) {
  GitResult r = git_run_output(folder, args, extra);
  if (!r.ok()) return r;
  if (!r.output->status.success()) {
    // A fresh result leaves `output` empty, which is what makes ok() false; setting `error` on `r`
    // would still look like success.
    GitResult f;
    f.error = "`" + join_args(args) + "` falhou (" + exit_status_text(r.output->status) +
              "): " + git_output_text(*r.output);
    return f;
  }
  return r;
}

TextResult git_stdout_trimmed(const GitResult& checked) {
  TextResult t;
  if (!checked.ok()) {
    t.error = checked.error;
    return t;
  }
  t.text = trim_ws(decode(checked.output->out));
  return t;
}

// The error text carries only the system's description, without command or folder, and the code is
// kept beside it because not_found() depends on it.
ProbeResult git_probe_run(const std::string& program, const std::string& folder,
                          const std::vector<std::string>& args) {
  auto r = nv::run_process(spec_for(program, folder, args, false));
  ProbeResult p;
  if (!r.error.empty()) {
    p.error_code = r.error_code;
    p.error_text = os_error_text(r.error_code, r.error);
    return p;
  }
  p.output = GitOutput{std::move(r.out), std::move(r.err), status_of(r)};
  return p;
}

std::optional<std::string> git_probe(const std::string& program, const std::string& folder,
                                     const std::vector<std::string>& args) {
  auto p = git_probe_run(program, folder, args);
  // A failed start, a non-zero exit and, below, an empty answer all become nullopt. A caller that
  // must tell them apart needs git_probe_run.
  if (!p.output || !p.output->status.success()) return std::nullopt;
  std::string t = trim_ws(decode(p.output->out));
  if (t.empty()) return std::nullopt;
  return t;
}

GitResult git_run_timeout(const std::string& folder, const std::vector<std::string>& args, int seconds) {
  auto spec = spec_for("git", folder, args, false);
  spec.timeout = std::chrono::seconds(seconds);
  auto r = nv::run_process(spec);
  GitResult res;
  std::string cmd = join_args(args);
  if (!r.error.empty()) {
    res.error = "não foi possível executar `" + cmd + "` em `" + folder + "`: " + os_error_text(r.error_code, r.error);
    return res;
  }
  // Must come before the status is used: a child killed at the limit would otherwise be handed
  // back as an ordinary finished run with partial output.
  if (r.timed_out) {
    res.error = "`" + cmd + "` excedeu o tempo limite (" + std::to_string(seconds) + " s) e foi encerrado";
    return res;
  }
  res.output = GitOutput{std::move(r.out), std::move(r.err), status_of(r)};
  return res;
}

}  // namespace nv::git
