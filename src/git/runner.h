#pragma once
// The one road from the application to git's command line. No shell, no quoting:
// every argument is one element of the argument vector. The environment is the
// application's without the variables that would point git at another repository
// (GIT_DIR, GIT_WORK_TREE and friends), with prompts, pagers and the locale fixed.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nv::git {

// How a finished process ended.
struct ExitStatus {
  bool exited = true;  // false: ended by a signal
  int code = 0;        // exit code when `exited`
  int signal = 0;      // signal number otherwise
  bool core_dumped = false;
  bool success() const { return exited && code == 0; }
};

// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
std::string exit_status_text(const ExitStatus& st);

struct GitOutput {
  std::string out;  // raw bytes of standard output
  std::string err;  // raw bytes of standard error
  ExitStatus status;
};

// Either the output or an error text.
struct GitResult {
  std::optional<GitOutput> output;
  std::string error;
  bool ok() const { return output.has_value(); }
};

// A start failure of the probe runner, kept as the system error so callers can
// tell "git is not installed" apart from everything else.
struct ProbeResult {
  std::optional<GitOutput> output;
  int error_code = 0;      // errno of the failed start
  std::string error_text;  // "<description> (os error <n>)"
  bool not_found() const { return !output && error_code == 2; }
};

// Removes leading/trailing Unicode White_Space (space, tab, CR, LF, NBSP, ...).
std::string trim_ws(std::string_view s);
// Whether a text contains any Unicode White_Space character.
bool has_unicode_space(std::string_view s);
// Bytes as UTF-8 text with invalid sequences replaced.
std::string decode(std::string_view bytes);

// The environment every git child sees (inherited, minus repository-pointing
// variables, plus the fixed settings). `optional_locks` adds GIT_OPTIONAL_LOCKS=0.
std::map<std::string, std::string> git_environment(bool optional_locks);

// Whether a run of git is one the user asked for (commit, merge, switch, pull, push, a
// run's commits...). Those keep the repository's configuration, as when the user types
// them; every other run is the application's own read.
bool git_user_command(const std::vector<std::string>& args);
// The arguments git is started with. The application's own reads (status, log,
// branches, diffs, the worktree list, every refresh) happen in folders that came from
// anywhere without the user asking: they start no program the repository's
// configuration names (fsmonitor hook, external diff, textconv, signature checker).
std::vector<std::string> git_command_line(const std::vector<std::string>& args);

// Runs git in `folder` to its end. A non-zero exit is not an error here.
// `extra` adds variables for this run only (GIT_LITERAL_PATHSPECS for user-given paths).
GitResult git_run_output(const std::string& folder, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& extra = {});

// Like git_run_output, but a run that did not succeed becomes the error
// "`git <args>` falhou (<status>): <detail>".
GitResult git_run_checked(const std::string& folder, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& extra = {});

// Decoded, trimmed streams joined: stdout, "\n", stderr (either alone when the other is empty).
std::string git_output_text(const GitOutput& out);

// The trimmed decoded stdout of a checked run, or its error text.
struct TextResult {
  std::optional<std::string> text;
  std::string error;
  bool ok() const { return text.has_value(); }
};
TextResult git_stdout_trimmed(const GitResult& checked);

// Probe runner: no GIT_OPTIONAL_LOCKS, start failures kept as the system error.
ProbeResult git_probe_run(const std::string& program, const std::string& folder,
                          const std::vector<std::string>& args);
// The trimmed stdout of a successful probe when it is not empty.
std::optional<std::string> git_probe(const std::string& program, const std::string& folder,
                                     const std::vector<std::string>& args);

// Runs git with a time limit in whole seconds (remote operations). At the limit the
// child is killed and the error reads "`git <args>` excedeu o tempo limite (<n> s) e foi encerrado".
GitResult git_run_timeout(const std::string& folder, const std::vector<std::string>& args, int seconds);

}  // namespace nv::git
