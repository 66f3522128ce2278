#pragma once
// The one way this program starts child processes: an argument vector (never a
// shell unless the caller runs one on purpose), descriptors close-on-exec, an
// optional own process group or session, optional time limit and output cap,
// and the child always reaped.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nv {

struct ProcessSpec {
  std::vector<std::string> argv;          // argv[0] looked up on PATH when it has no "/"
  std::optional<std::string> cwd;
  // When set, the child's whole environment; otherwise this process's environment.
  std::optional<std::map<std::string, std::string>> env;
  std::map<std::string, std::string> env_set;    // applied on top
  std::vector<std::string> env_unset;            // removed after env_set
  bool new_process_group = false;
  bool new_session = false;                      // setsid (implies its own group)
  // A signal the child receives when the thread that started it ends (Linux's
  // parent-death signal), so that it never outlives us; 0 for none. The kernel ties it
  // to the starting thread, not the process: start such children from a thread that
  // lives as long as the process.
  int parent_death_signal = 0;
  bool stdin_null = true;                        // false: `input` is written to stdin
  std::string input;
  std::optional<std::chrono::milliseconds> timeout;  // the whole group is killed at the limit
  std::size_t output_cap = 16 * 1024 * 1024;     // per stream; the rest is read and dropped
  bool merge_stderr = false;                     // stderr into the stdout text
};

struct ProcessResult {
  std::string error;      // set when the process could not be started (spawn error text)
  int error_code = 0;     // the errno behind `error`
  int exit_code = -1;     // -1 when killed by a signal
  int signal = 0;
  bool core_dumped = false;  // the signal left a core dump
  bool timed_out = false;
  bool truncated = false;
  std::string out;
  std::string err;
  bool ok() const { return error.empty() && exit_code == 0; }
};

// Runs to the end and collects both streams.
ProcessResult run_process(const ProcessSpec& spec);

// A child left running with pipes to its standard streams (any may be -1 when null).
struct ChildHandle {
  pid_t pid = -1;
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
  int error_code = 0;  // errno of a failed spawn
};

struct SpawnOptions {
  bool pipe_stdin = true;
  bool pipe_stdout = true;
  bool pipe_stderr = true;
};

// Starts a child and hands back the pipes; the caller must reap it (wait_child).
// Returns the spawn error text in `error` when it fails.
ChildHandle spawn_child(const ProcessSpec& spec, const SpawnOptions& opts, std::string* error);

// Blocking wait; returns exit code, or -1 with *signal (and *core_dumped) set.
int wait_child(pid_t pid, int* signal = nullptr, bool* core_dumped = nullptr);

// A wait status in the words messages use: "exit status: 1", "signal: 9 (SIGKILL)",
// "signal: 6 (SIGABRT) (core dumped)", "stopped (not terminated) by signal: 19 (SIGSTOP)",
// "continued (WIFCONTINUED)".
std::string wait_status_text(int wait_status);
// The same words for a finished run_process.
std::string exit_description(const ProcessResult& r);

// Environment of this process as a map.
std::map<std::string, std::string> current_environment();

// Looks a program up on a PATH text; empty when not found or not executable.
std::string find_on_path(const std::string& program, const std::string& path_value);

// "SIGTERM", "SIGKILL", ... for a signal number.
std::string signal_name(int sig);

}  // namespace nv
