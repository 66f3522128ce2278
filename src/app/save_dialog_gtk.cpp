// The store's save dialog, served by the shell's native chooser on the main thread while
// the worker that asked waits for the answer.
#include <future>

#include "src/app/shell.h"
#include "src/store/painel_export.h"

namespace nv::app {

namespace {

class ShellSaveDialog : public store::SaveDialog {
 public:
  Choice ask(const std::string& window, const std::string& suggested_name) override {
    auto answer = std::make_shared<std::promise<Choice>>();
    auto future = answer->get_future();
    Shell::instance().run_on_main([window, suggested_name, answer] {
      Shell::instance().save_dialog(window, suggested_name, "PDF", "pdf", [answer](bool cancelled, std::optional<std::string> path) {
        answer->set_value(Choice{cancelled, std::move(path)});
      });
    });
    return future.get();
  }
};

}  // namespace

std::shared_ptr<store::SaveDialog> shell_save_dialog() { return std::make_shared<ShellSaveDialog>(); }

}  // namespace nv::app
