#pragma once
// The desktop shell: GTK windows, one WebKit view each, the app scheme serving the
// embedded interface, the command bridge and the per-window event queues. The only
// place of the program that calls GTK and WebKit.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/bus/dispatcher.h"
#include "src/bus/events.h"
#include "src/app/file_dialog.h"
#include "src/app/shared_bytes.h"
#include "src/app/windows.h"

namespace nv::store {
struct SaveDialog;
}

namespace nv::app {

struct WindowSpec {
  std::string label;
  std::string title = "Norvane";
  int width = 1280, height = 800;
  int min_width = 960, min_height = 600;
  std::string path = "/index.html";
};

class Shell : public EventSink {
 public:
  static Shell& instance();

  // Expands the embedded files of `page` ("/index.html") and of what it names on a
  // thread, so that its first load is answered without decompressing on the main
  // thread. Any thread, before the page loads.
  void expand_ahead(const std::string& page);

  // Where the web-process module of the page's direct road is found (before init; by
  // default "norvane-webext" beside the executable).
  void set_page_link_dir(const std::string& dir);

  // gtk_init_check; false with an error text when no display can be opened.
  bool init(std::string* error);
  bool initialised() const;

  void set_dispatcher(std::shared_ptr<Dispatcher> d);
  // While held, the page's commands for the dispatcher wait, in their order, instead of
  // running: the application's states are still being set up beside the main loop.
  // release_commands runs what waited. Main thread.
  void hold_commands();
  void release_commands();
  std::shared_ptr<Dispatcher> dispatcher() const;

  // Handles plug-in commands ("plugin:<area>|<command>") after the capability check.
  using PluginHandler = std::function<void(const std::string& window, const Json& args, Responder respond)>;
  void set_plugin_handler(const std::string& key, PluginHandler h);
  // A plug-in command whose answer is bytes (a clipboard image's pixels): the page asks for
  // it over the page link (a "D" call, answered with the bytes as they are) or, without
  // the link, over the raw road (POST norvane://ipc/<key>, the arguments as the JSON
  // body); neither road copies the bytes. Over the message road they come as a list of
  // byte values.
  using BytesHandler = std::function<void(const std::string& window, const Json& args, BytesResponder respond)>;
  void set_plugin_bytes_handler(const std::string& key, BytesHandler h);

  // The settings new project windows copy (label and title replaced): those of the
  // configured main window.
  void set_window_template(const WindowSpec& spec);
  WindowSpec window_template() const;

  // Window operations; call on the main thread (run_on_main from elsewhere).
  // create_window answers the error text, empty on success.
  std::string create_window(const WindowSpec& spec);
  bool has_window(const std::string& label) const;  // any thread
  void focus_window(const std::string& label);
  void close_window(const std::string& label);  // destroys without asking
  void set_title(const std::string& label, const std::string& title);
  std::vector<std::string> window_labels() const;  // registration order; any thread
  // Runs `script` as the body of an async function in a window's page; `done` gets
  // what it returns (awaited) as JSON text, or the error. Main thread.
  void run_script(const std::string& label, const std::string& script,
                  std::function<void(bool ok, const std::string& result)> done);

  // The native "open" dialog over a window; `done` gets the answer of
  // open_dialog_answer (null when cancelled). Main thread; returns at once.
  void open_dialog(const std::string& label, const OpenDialogRequest& request, std::function<void(Json)> done);
  // The native "save" dialog over a window, proposing `name`, with one filter `filter`
  // of the extension `ext`. `done` gets whether it was cancelled and the local path (none
  // when the chosen place is not a local file). Main thread; returns at once.
  void save_dialog(const std::string& label, const std::string& name, const std::string& filter, const std::string& ext,
                   std::function<void(bool cancelled, std::optional<std::string> path)> done);

  // The window operations as the application's state object sees them: safe from
  // any thread (work that needs GTK is carried to the main thread).
  std::shared_ptr<WindowOps> window_ops();
  bool on_main_thread() const;

  // Close requests: return true to let the window close now.
  std::function<bool(const std::string& label)> on_close_request;
  // A window was destroyed.
  std::function<void(const std::string& label)> on_window_destroyed;
  // A window gained the keyboard focus.
  std::function<void(const std::string& label)> on_window_focused;
  // The page of a window finished loading.
  std::function<void(const std::string& label)> on_page_loaded;
  // The first command any page sends (its script has run by then); called once.
  std::function<void()> on_first_command;

  // Posts work to the main thread.
  void run_on_main(std::function<void()> fn);

  // Runs the main loop until quit(); returns the exit code given to quit().
  int run();
  void quit(int code);

  // EventSink: safe from any thread.
  void emit_to(const std::string& window, const std::string& event, const Json& payload) override;
  void emit_all(const std::string& event, const Json& payload) override;
  void emit_text_to(const std::string& window, const std::string& event, const std::string& json_text) override;

  struct Impl;

 private:
  Shell();
  std::unique_ptr<Impl> impl_;
};

// The store's save dialog over the shell's native chooser (any thread; blocks the caller).
std::shared_ptr<store::SaveDialog> shell_save_dialog();

}  // namespace nv::app
