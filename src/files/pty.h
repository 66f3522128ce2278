#pragma once
// Terminals of the page: the user's shell on a pseudo-terminal, its output streamed
// to the window that opened it as text events, keystrokes and size changes passed in,
// its exit reported, and the terminal ended on request, with its window or when the
// application exits.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace nv::app {
class StateRegistry;
}

namespace nv::files {

struct PtyOpenOptions {
  std::string cwd;
  std::optional<std::string> cmd;
  std::vector<std::pair<std::string, std::string>> env_extra;
  std::optional<std::uint16_t> cols, rows;
};

// Emits one event to one window.
using PtyEmit = std::function<void(const std::string& window, const std::string& event, const nv::Json& payload)>;

class PtyRegistry : public std::enable_shared_from_this<PtyRegistry> {
 public:
  PtyRegistry();
  ~PtyRegistry();
  // `path` is the PATH the child gets unless `env_extra` says otherwise. Throws the
  // command's error text.
  std::uint64_t open(const std::string& window, const PtyOpenOptions& options, const std::string& path, PtyEmit emit);
  void write(std::uint64_t id, const std::string& data);
  void resize(std::uint64_t id, std::uint16_t cols, std::uint16_t rows);
  // Hangs the terminal up; its exit is still reported. An unknown id is no error.
  void kill(std::uint64_t id);
  // Every terminal, at the application's exit.
  void kill_all();
  // The terminals of a window that closed.
  void kill_window(const std::string& window);
  std::size_t size();

  struct Session;

 private:
  void kill_where(const std::function<bool(const Session&)>& which);
  std::atomic<std::uint64_t> counter_{0};
  std::mutex mu_;
  std::map<std::uint64_t, std::unique_ptr<Session>> sessions_;
};

// The length of the incomplete UTF-8 sequence at the end of `bytes` (0 to 3), so a
// character cut between two reads is sent whole with the second.
std::size_t utf8_incomplete_tail(std::string_view bytes);

// The user's home folder for a new terminal; throws the command's error text.
std::string pty_home_dir();

// Start-up and shut-down of the terminals and attachments for the window process:
// registers their state objects and starts the attachments sweep; ends the terminals
// of a closed window; ends every terminal at exit.
void files_startup(nv::app::StateRegistry& states);
void files_window_closed(const nv::app::StateRegistry& states, const std::string& window);
void files_exit(const nv::app::StateRegistry& states);

}  // namespace nv::files
