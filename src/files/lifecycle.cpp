/*
 * Puts the terminal and attachment state into the state registry at startup. The functions for a
 * closed window and for exit look the terminal registry up there and kill one window's terminals
 * or all of them; without a registry they do nothing.
 */
#include "src/desktop/applog.h"
#include "src/bus/dispatcher.h"
#include "src/core_link/neighbours.h"
#include "src/files/attachments.h"
#include "src/files/pty.h"

namespace nv::files {

namespace {

// The core link ends the attachments of a session when the session reports its result.
class BoundAttachments : public nv::core_link::AttachmentsHook {
 public:
  explicit BoundAttachments(std::shared_ptr<AttachmentsState> state) : state_(std::move(state)) {}
  std::vector<std::string> take_bound(const std::string& session_id) override { return state_->take(session_id); }
  void remove_bound(std::vector<std::string> ids) override {
    attachments_cleanup(state_->temp_dir(), ids, [](const std::string& line) { nv::app::app_log_note(line); });
  }

 private:
  std::shared_ptr<AttachmentsState> state_;
};

}  // namespace

void files_startup(nv::app::StateRegistry& states) {
  states.manage(std::make_shared<PtyRegistry>());
  auto attachments = std::make_shared<AttachmentsState>(AttachmentsState::system_temp_dir());
  states.manage(attachments);
  // Registered under the interface type, so a lookup needs no knowledge of this class. The hook
  // shares the state object managed just above, so attachments taken through either come from one
  // set.
  states.manage<nv::core_link::AttachmentsHook>(std::make_shared<BoundAttachments>(attachments));
  attachments_sweep_start(attachments->temp_dir());
}

void files_window_closed(const nv::app::StateRegistry& states, const std::string& window) {
  if (auto ptys = states.get<PtyRegistry>()) ptys->kill_window(window);
}

void files_exit(const nv::app::StateRegistry& states) {
  if (auto ptys = states.get<PtyRegistry>()) ptys->kill_all();
}

}  // namespace nv::files
