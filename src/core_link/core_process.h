#pragma once
// The core engine program as a child process: its line framing, its first line,
// and a spawner that hands its output over as raw chunks in order. Fakeable, so
// the link is tested without the real core.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::core_link {

// {"type":"core.init","harnessRoot":...,"dataDir":...} + "\n".
std::string core_init_message(const std::string& harness_root, const std::string& data_dir);
// {"type":"run.cancel","project":...}, no line end.
std::string run_cancel_message(const std::string& project);

// Appends a chunk and returns the complete lines: one "\r" before the "\n" dropped,
// invalid UTF-8 replaced, blank lines skipped, lines otherwise untrimmed.
std::vector<std::string> split_core_lines(std::string& buffer, std::string_view chunk);
// The unfinished rest, trimmed, when not empty; the buffer is emptied.
std::optional<std::string> take_core_line_rest(std::string& buffer);

// The writing side of a running core.
class CoreChild {
 public:
  virtual ~CoreChild() = default;  // closes the input
  // Writes every byte; "" or the system error text.
  virtual std::string write_all(std::string_view bytes) = 0;
  virtual bool input_open() const = 0;
  // Closes the input; "" or the error text.
  virtual std::string close_input() = 0;
  // The process id, or -1 when there is no process behind this handle.
  virtual int pid() const { return -1; }
  // Ends the process at once (SIGKILL); nothing when it has already been reaped.
  virtual void kill() {}
};

// What a core's output pump receives, in order, on its own thread.
struct CoreOutput {
  std::function<void(std::string_view)> on_stdout;
  std::function<void(std::string_view)> on_stderr;
  std::function<void(const std::string&)> on_read_error;
  // The end of the process: exit code, or the signal that ended it.
  std::function<void(std::optional<int> code, std::optional<int> signal)> on_exit;
};

class CoreSpawner {
 public:
  virtual ~CoreSpawner() = default;
  struct Spawned {
    std::shared_ptr<CoreChild> child;
    // Starts delivering output; called once, after the first line is written.
    std::function<void(CoreOutput)> start_pump;
    std::string error;
  };
  virtual Spawned spawn(const std::string& program, const std::map<std::string, std::string>& env) = 0;
};

// Real child processes, one reader thread per process.
std::shared_ptr<CoreSpawner> make_process_spawner();

// The core program beside this executable.
std::string core_program_beside_executable();

}  // namespace nv::core_link
