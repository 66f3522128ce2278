#pragma once
// One window process per user and data directory: a later launch hands its
// argument vector and working directory to the running process and ends. The
// meeting point is an abstract unix socket named after the data directory; both
// ends check that the other runs as the same user.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/bus/dispatcher.h"

namespace nv::app {

struct LaunchRequest {
  std::vector<std::string> argv;  // the second launch's arguments, program first
  std::string cwd;
};

// The socket name for a data directory ("norvane-" + 16 hex digits of its key).
std::string instance_socket_name(const std::string& data_dir);

// Hands the launch to the process listening on `name`. True when a running
// instance took it; false when there is none (or it is not ours).
bool instance_hand_over(const std::string& name, const LaunchRequest& request);

// The listening side, kept by the first process. Each accepted launch is handed to
// `on_launch` on the listener's own thread.
class InstanceListener {
 public:
  ~InstanceListener();
  // Binds `name`; nullptr with `error` set when it is taken or cannot be bound. With
  // `serve_now` false, launches wait in the socket's queue until start().
  static std::unique_ptr<InstanceListener> bind(const std::string& name, std::function<void(LaunchRequest)> on_launch,
                                                std::string* error = nullptr, bool serve_now = true);
  // Begins handing queued and later launches to `on_launch`; a second call does nothing.
  void start();

 private:
  InstanceListener() = default;
  void serve();
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::function<void(LaunchRequest)> on_launch_;
  struct Thread;
  std::unique_ptr<Thread> thread_;
};

// Either hands this launch over (true: the caller ends) or becomes the running
// instance and keeps `*listener` alive for the life of the process. The listener
// holds later launches until the caller starts it, once the windows they open can be
// made; a launch waits up to 10 s for that.
bool instance_claim(const std::string& data_dir, const LaunchRequest& self,
                    std::function<void(LaunchRequest)> on_launch, std::unique_ptr<InstanceListener>* listener);

// Turns a launch's argument vector into the folder word of a window launch, or none
// (a subcommand, help, version, a usage error), as the command line's grammar reads it.
std::optional<std::string> launch_folder_word(const std::vector<std::string>& argv);

// What the running process does with a later launch: open or focus the window of
// its folder, else focus the most recent window. Errors go to `err` (standard
// error by default), never to the second launch.
void second_launch_handover(const StateRegistry& states, const LaunchRequest& request,
                            std::function<void(const std::string&)> err = nullptr);

}  // namespace nv::app
