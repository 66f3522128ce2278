#include "src/app/setup.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "base/timefmt.h"
#include "src/desktop/applog.h"
#include "src/app/clipboard_gtk.h"
#include "src/desktop/data_dir.h"
#include "src/app/desktop.h"
#include "src/bus/events_handle.h"
#include "src/app/launch.h"
#include "src/app/lifecycle.h"
#include "src/app/project_windows.h"
#include "src/app/projects_store.h"
#include "src/app/shell.h"
#include "src/app/single_instance.h"
#include "src/app/startup_marks.h"
#include "src/app/windows.h"
#include "src/store/painel_export.h"
#include "src/context/app_context.h"
#include "src/core_link/engine_keys.h"
#include "src/core_link/engines.h"
#include "src/core_link/sidecar.h"
#include "src/core_link/resources.h"
#include "src/core_link/requests.h"
#include "src/core_link/neighbours.h"
#include "src/core_link/cancel_relay.h"
#include "src/core_link/stale_runs.h"
#include "src/files/pty.h"
#include "src/files/tree.h"
#include "src/files/watch.h"
#include "src/git/worktree_registry.h"
#include "src/git/worktree_rows.h"
#include "src/store/prefs.h"
#include "src/store/store.h"
#include "src/trello/automation.h"
#include "src/trello/http.h"
#include "src/update/service.h"

// Start-up is the one place where the parts of the application meet. Each part adds
// its state object, thread or handler at its numbered place below, and nowhere else,
// so that the order of start-up stays the one the commands rely on.

namespace nv::app {

namespace {

// The core engine as the close and the shutdown reach it.
class SidecarControl : public CoreControl {
 public:
  explicit SidecarControl(std::shared_ptr<core_link::SidecarState> s) : sidecar_(std::move(s)) {}
  bool running() override {
    auto child = sidecar_->child.lock();
    return !child.poisoned() && *child != nullptr;
  }
  std::string send_line(const std::string& line) override { return core_link::core_send_line(*sidecar_, line); }

 private:
  std::shared_ptr<core_link::SidecarState> sidecar_;
};

// A background thread with its name (the kernel's copy shortened to its limit).
template <class F>
void start_named_thread(const std::string& name, F fn) {
  std::thread t([name, fn = std::move(fn)]() mutable {
    thread_name_set(name);
    fn();
  });
  t.detach();
}

// Work that would only compete with the first page's start for the processor: it runs
// once that page's script has run and its first view has been filled (or at once, when
// that is already past).
constexpr std::chrono::milliseconds kFirstViewGrace{1000};
struct FirstPageWait {
  std::mutex mu;
  bool ran = false;
  std::vector<std::function<void()>> pending;
};
FirstPageWait& first_page_wait() {
  static FirstPageWait w;
  return w;
}

void after_first_page(std::function<void()> work) {
  auto& w = first_page_wait();
  {
    std::lock_guard lk(w.mu);
    if (!w.ran) {
      w.pending.push_back(std::move(work));
      return;
    }
  }
  work();
}

void first_page_ran() {
  auto& w = first_page_wait();
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lk(w.mu);
    if (w.ran) return;
    w.ran = true;
    work = std::move(w.pending);
  }
  for (auto& fn : work) fn();
}

void write_pid_file(const std::string& data_dir) {
  const std::string prefix = "[norvane] pidfile da GUI: ";
  if (auto err = make_dirs(data_dir, kPrivateFolderMode); !err.empty()) {
    std::fprintf(stderr, "%snão foi possível criar %s: %s\n", prefix.c_str(), data_dir.c_str(), err.c_str());
    return;
  }
  std::string path = (fs::path(data_dir) / "gui.pid").string();
  std::string text = std::to_string(::getpid()) + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  std::string err;
  if (fd < 0) {
    err = errno_text(errno);
  } else {
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) err = errno_text(errno);
    ::close(fd);
  }
  if (!err.empty()) std::fprintf(stderr, "%snão foi possível gravar %s: %s\n", prefix.c_str(), path.c_str(), err.c_str());
}

// The application context is built on a thread of its own with a generous stack,
// away from the main thread's; the main thread waits for it.
context::AppContext build_context() {
  struct Job {
    std::optional<context::AppContext> ctx;
    std::string error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        j->ctx = context::app_context_build(&j->error);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal_error("não foi possível iniciar a thread do contexto da aplicação");
  pthread_join(thread, nullptr);
  if (!job.ctx) fatal_error("contexto da aplicação: " + job.error);
  return std::move(*job.ctx);
}

// Trello's pages open in the user's browser through the desktop's handler.
class DesktopUrlOpener : public trello::TrelloUrlOpener {
 public:
  std::string open(const std::string& url) override { return open_(url); }

 private:
  UrlOpener open_ = desktop_url_opener();
};

}  // namespace

// Clean-up on every exit of the window process (the end of the event loop, or a
// failed start). Every step runs whatever the earlier ones did.
void app_exit_cleanup(AppHandle* app) {
  if (!app) return;
  if (auto sidecar = app->states.get<core_link::SidecarState>()) {
    // The core and everything it started end before this process's run locks go.
    core_link::core_stop(*sidecar);
    std::string pid_path = (fs::path(sidecar->data_dir) / "gui.pid").string();
    if (pid_file_read(pid_path) == static_cast<std::int64_t>(::getpid())) ::unlink(pid_path.c_str());
  }
  files::files_exit(app->states);  // every terminal is hung up
}

void app_setup_fail(AppHandle* app, const std::string& error) {
  if (app && !app->shell.on_main_thread()) {
    // The set-up runs beside the main loop: the process ends from the main thread,
    // where no GTK or WebKit work can still be under way while it exits.
    app->shell.run_on_main([app, error] { app_setup_fail(app, error); });
    for (;;) ::pause();
  }
  app_report("falha ao iniciar: " + error);
  app_exit_cleanup(app);
  std::exit(1);
}

void app_setup(AppHandle& app, const std::optional<std::string>& launch_folder) {
  std::string error;
  // Commands that announce something to every window (a preference change) find
  // the shell's event queues through this.
  app.states.manage(std::make_shared<EventsHandle>(EventsHandle{std::shared_ptr<EventSink>(&app.shell, [](EventSink*) {})}));

  // 1. Data directory.
  auto data_dir = app_data_dir(&error);
  if (!data_dir) app_setup_fail(&app, error);

  // 2–3. The data directory and "gui.pid"; failures only warn. What an older version
  //      left readable by every local user is made private first.
  if (auto err = data_dir_make_private(*data_dir); !err.empty())
    app_log_note("[norvane] pasta de dados: não foi possível restringir o acesso: " + err);
  write_pid_file(*data_dir);

  // 4–5. [Store] Open the store in the data directory (failure is fatal) and register
  //      it; then start the thread "norvane-login-shell-path" with it.
  std::shared_ptr<store::Store> store;
  try {
    store = store::store_open(*data_dir);
  } catch (const std::exception& e) {
    app_setup_fail(&app, e.what());
  }
  app.states.manage(store);
  app.states.manage<store::SaveDialog>(shell_save_dialog());
  // Runs left "running" by an owner that was killed (this window's last life, or a
  // `norvane run`) end as failed now that someone looks.
  try {
    core_link::stale_runs_mark_failed(*store, *data_dir, std::nullopt, now_seconds());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[histórico] runs órfãos não revistos: %s\n", e.what());
  }
  auto capture_path = [store] {
    start_named_thread("norvane-login-shell-path", [store] {
      // At low priority, which the shell and what its profile starts inherit: they give
      // way to the window and the page whenever the processor is short.
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
      auto captured = core_link::login_shell_path_capture(*store);
      if (!captured.ok()) std::fprintf(stderr, "[engines] PATH do login shell indisponível: %s\n", captured.error.c_str());
    });
  };
  // A login shell runs the user's whole profile (version managers, completions…), often
  // for seconds of CPU. When the store holds the PATH it found last time, the engines are
  // found with that one meanwhile and the shell starts once the first page has run, so
  // it never competes with the page's start; without one it starts at once.
  bool path_known = false;
  try {
    auto cached = store::prefs_read(*store, "path_cache");
    path_known = cached && cached->is_string() && !is_blank(cached->get<std::string>());
  } catch (const std::exception&) {
  }
  if (path_known) after_first_page(capture_path);
  else capture_path();

  // 6. [Windows] Register WindowProjects, then WindowRegistry with the label "main",
  //    then WorktreeRegistry.
  app.states.manage(std::make_shared<WindowProjects>());
  app.states.manage(WindowRegistry::with_main());
  app.states.manage(std::make_shared<ChosenFolders>());
  app.states.manage(std::make_shared<git::WorktreeRegistry>());
  app.states.manage<git::WorktreeRows>(std::make_shared<git::StoreWorktreeRows>(store));
  app.states.manage<ProjectsTable>(std::make_shared<StoreProjects>(store));
  app.states.manage<core_link::ProjectWindows>(std::make_shared<RegistryProjectWindows>(app.states));
  app.states.manage<core_link::WindowDirectory>(std::make_shared<RegistryWindowDirectory>(app.states));
  app.states.manage<files::PageScope>(std::make_shared<WindowsPageScope>(app.states));
  // The watchers hand their changes to the window whose project holds the path.
  {
    const StateRegistry* states = &app.states;
    auto watchers = std::make_shared<files::Watchers>(
        files::global_excludes_path(), [states](const WatcherEvent& e) { forward_watcher_event(*states, e); });
    // Listings of a watched project use the rules its watch keeps current.
    files::set_live_rules_source([weak = std::weak_ptr<files::Watchers>(watchers)](const std::string& root) {
      auto w = weak.lock();
      return w ? w->rules_of(root) : std::nullopt;
    });
    app.states.manage(watchers);
  }

  // 7. [Trello] Register TrelloState, create the automation channel, start the thread
  //    "trello-automation" (on failure log "[trello] automação: não foi possível
  //    iniciar o dispatcher" and go on) and register TrelloAutomation.
  {
    auto trello_state = std::make_shared<trello::TrelloState>(
        trello::trello_temp_dir(), std::make_shared<trello::TrelloHttpClient>(), std::make_shared<DesktopUrlOpener>());
    app.states.manage(trello_state);
    std::shared_ptr<EventSink> events(&app.shell, [](EventSink*) {});
    auto notice = [events](const Json& payload) {
      try {
        events->emit_all("trello://automation", payload);
      } catch (const std::exception&) {
      }
    };
    auto automation = trello::trello_automation_start(store, trello_state, notice,
                                                      [](const std::string& text) { app_log_note(text); });
    app.states.manage(automation);
    // The core link hands it every message of the core and every request to it.
    app.states.manage<core_link::AutomationHook>(automation);
  }

  // 8. [Files] Register PtyRegistry, WatcherState and AttachmentsState; start the
  //    attachment sweep thread.
  files::files_startup(app.states);

  // 9. [Lifecycle] Register LifecycleState, then install the OS-signal handling once.
  //    The runs and sessions the core reports live in its registry, which the core
  //    link fills.
  {
    auto active = std::make_shared<core_link::ActiveWork>();
    app.states.manage(active);
    LifecycleDeps deps;
    Shell* shell = &app.shell;
    deps.destroy_window = [shell](const std::string& label) {
      auto done = std::make_shared<std::promise<void>>();
      auto destroyed = done->get_future();
      shell->run_on_main([shell, label, done] {
        shell->close_window(label);
        done->set_value();
      });
      destroyed.wait();
      return std::string();
    };
    deps.exit_request = [shell](int code) {
      shell->quit(code);
      return true;
    };
    app.states.manage(std::make_shared<LifecycleState>(active, deps));
    os_signal_watch_install(app.dispatcher->states_ptr());
  }

  // 10. [Core] Resolve the harness root (fatal), resolve the data directory again
  //     (fatal), register SidecarState, start "norvane-run-cancel-watch", start the
  //     core engine (fatal).
  {
    auto root = core_link::harness_root_resolve(core_link::application_resource_dir());
    if (!root.root) app_setup_fail(&app, root.error);
    auto core_data_dir = app_data_dir(&error);
    if (!core_data_dir) app_setup_fail(&app, error);
    // Engine keys from the keyring join the requests that start engines.
    app.states.manage<core_link::EngineKeySource>(core_link::KeyringEngineKeys::from_keyring());
    core_link::LinkDeps deps;
    deps.sink = std::shared_ptr<EventSink>(&app.shell, [](EventSink*) {});
    deps.states = app.dispatcher->states_ptr();
    std::weak_ptr<StateRegistry> states = deps.states;
    deps.effective_path = [states]() -> std::optional<std::string> {
      auto reg = states.lock();
      auto st = reg ? reg->get<store::Store>() : nullptr;
      if (!st) return std::nullopt;
      return core_link::effective_path(*st);
    };
    auto sidecar = std::make_shared<core_link::SidecarState>(*root.root, *core_data_dir, deps);
    app.states.manage(sidecar);
    app.states.manage<CoreControl>(std::make_shared<SidecarControl>(sidecar));
    start_named_thread("norvane-run-cancel-watch", [sidecar] { core_link::cancel_watch_loop(*sidecar); });
    if (auto err = core_link::sidecar_start(sidecar); !err.empty()) app_setup_fail(&app, err);
  }
  // 11. [Updater] Register PendingUpdate, empty; start the scheduled update check.
  {
    auto service = std::make_shared<update::UpdateService>();
    std::string why;
    auto ctx = context::app_context_build(&why);
    if (auto config = ctx ? update::updater_config_from(*ctx, &why) : std::nullopt) {
      service->facility = std::make_shared<update::HttpUpdater>(std::move(*config));
    } else {
      std::fprintf(stderr, "[updater] %s\n", why.c_str());
    }
    Shell* shell = &app.shell;
    service->restart = [shell](const std::string& executable) {
      if (executable.empty()) return false;
      update::update_restart_request(executable);
      shell->quit(0);
      return true;
    };
    app.states.manage(service);
    auto sink = std::shared_ptr<EventSink>(&app.shell, [](EventSink*) {});
    start_named_thread("norvane-update-check", [service, sink] {
      update::update_schedule_loop(*service, *sink, [](std::chrono::seconds delay) {
        std::this_thread::sleep_for(delay);
        return true;
      });
    });
  }

  // 12. [Launch folder] Open the launch folder in the window "main" (fatal on
  //     failure); without one the page shows its start view.
  if (launch_folder) {
    try {
      window_open_project(app.states, utf8_sanitize(*launch_folder), std::string("main"));
    } catch (const std::exception& e) {
      app_setup_fail(&app, e.what());
    }
  }
}

std::shared_ptr<Dispatcher> app_assemble(Shell& shell, const std::shared_ptr<StateRegistry>& states) {
  // Of the plug-in commands the page is granted, only those it uses are served.
  shell.set_plugin_handler("plugin:app|version", [](const std::string&, const Json&, Responder respond) {
    respond(true, json_dump(Json(context::kVersion)));
  });
  // The window grants its own pages the notification permission (popups come from the
  // backend over the session bus).
  shell.set_plugin_handler("plugin:notification|is_permission_granted",
                           [](const std::string&, const Json&, Responder respond) { respond(true, "true"); });
  shell.set_plugin_handler("plugin:notification|request_permission",
                           [](const std::string&, const Json&, Responder respond) { respond(true, "\"granted\""); });
  // The composer's paste reads an image the web view keeps from the page here.
  serve_clipboard_images(shell);
  shell.set_plugin_handler("plugin:dialog|open", [&shell, states](const std::string& window, const Json& args, Responder respond) {
    std::string error;
    auto request = open_dialog_request(args, &error);
    if (!request) {
      respond(false, error);
      return;
    }
    // A folder the user chose is one the page may then make a new project in.
    bool folders = request->directory;
    shell.open_dialog(window, *request, [respond, states, folders](Json answer) {
      if (auto chosen = states->get<ChosenFolders>(); chosen && folders)
        for (const Json& a : answer.is_array() ? answer : Json::array({answer}))
          if (a.is_string())
            if (auto canon = canonical_path(a.get<std::string>())) chosen->add(canon->string());
      respond(true, json_dump(answer));
    });
  });

  // Window operations reach the shell through the states, like any other part of the
  // application.
  states->manage<WindowOps>(shell.window_ops());
  auto dispatcher = std::make_shared<Dispatcher>(states, make_thread_executor(4));
  register_all_commands(*dispatcher);
  shell.set_dispatcher(dispatcher);

  // [Window events] A close with active work waits for the user's confirmation; the
  // process ends with its last window.
  shell.on_close_request = [states](const std::string& label) { return window_close_requested(*states, label); };
  shell.on_window_destroyed = [&shell, states](const std::string& label) {
    window_forget(*states, label);
    if (auto watchers = states->get<files::Watchers>()) watchers->release_window(label);
    files::files_window_closed(*states, label);  // the window's terminals end with it
    if (shell.window_labels().empty()) shell.quit(0);
  };
  shell.on_window_focused = [states](const std::string& label) { window_focused(*states, label); };
  return dispatcher;
}

void app_run(const std::optional<std::string>& launch_folder) {
  Shell& shell = Shell::instance();

  // [Single instance] A second launch is handed to the running process here, before
  // anything else of the shell is built.
  auto states = std::make_shared<StateRegistry>();
  static std::unique_ptr<InstanceListener> instance;
  {
    std::string dir_error;
    if (auto dir = app_data_dir(&dir_error)) {
      std::error_code ec;
      LaunchRequest self{{"norvane"}, fs::current_path(ec).string()};
      if (launch_folder) self.argv = {"norvane", "open", *launch_folder};
      if (instance_claim(*dir, self, [states](LaunchRequest r) { second_launch_handover(*states, r); }, &instance))
        std::exit(0);
    }
  }

  context::AppContext ctx = build_context();
  shell.expand_ahead("/" + ctx.main_window.url);

  std::string error;
  if (!shell.init(&error)) {
    app_report("falha ao iniciar: " + error);
    std::exit(1);
  }
  startup_mark("GTK e WebKit");

  // The window and its page come first: the web process then starts while the rest of
  // the set-up runs. Nothing of the page can reach the backend before the main loop
  // runs, and by then the handlers and the states below are in place.
  WindowSpec main_window;
  main_window.label = ctx.main_window.label;
  main_window.title = ctx.main_window.title;
  main_window.width = ctx.main_window.width;
  main_window.height = ctx.main_window.height;
  main_window.min_width = ctx.main_window.min_width;
  main_window.min_height = ctx.main_window.min_height;
  main_window.path = "/" + ctx.main_window.url;
  shell.set_window_template(main_window);
  // WebKit reports the load before the page's script has run; the script's first command
  // tells when it has. The start-up line goes out once both are known.
  static bool page_loaded = false, page_ran = false;
  auto page_step = [](const char* name, bool& flag) {
    startup_mark(name);
    flag = true;
    if (page_loaded && page_ran)
      if (auto line = startup_marks_take(); !line.empty()) app_report(line);
  };
  shell.on_page_loaded = [page_step](const std::string&) { page_step("página carregada", page_loaded); };
  shell.on_first_command = [page_step] {
    page_step("primeiro comando da página", page_ran);
    // The page's first command comes before the ones that fill its first view: the
    // waiting work starts once those have had their turn. Started at once, its first
    // fork (the login shell) held this very command back by tens of milliseconds.
    g_timeout_add(kFirstViewGrace.count(), [](gpointer) -> gboolean {
      first_page_ran();
      return G_SOURCE_REMOVE;
    }, nullptr);
  };
  // A page that never gets to run its script does not hold that work back for long.
  g_timeout_add_seconds(10, [](gpointer) -> gboolean {
    first_page_ran();
    return G_SOURCE_REMOVE;
  }, nullptr);
  shell.create_window(main_window);
  startup_mark("janela criada");

  auto dispatcher = app_assemble(shell, states);
  AppHandle app{shell, dispatcher, *states};
  startup_mark("comandos");

  // The set-up (store, core engine, watchers, updater…) runs beside the main loop, so
  // the web process that the window just started is served at once instead of waiting
  // for it. The page's commands wait until the states they use are in place.
  shell.hold_commands();
  std::atomic<bool> set_up{false};
  std::thread setup_thread([&app, &shell, &set_up, launch_folder] {
    pthread_setname_np(pthread_self(), "norvane-setup");
    app_setup(app, launch_folder);
    startup_mark("preparo");
    shell.run_on_main([&shell, &set_up] {
      shell.release_commands();
      // A later launch opens or focuses a window: it is served only now that the window
      // registries exist (one that came during start-up has waited in the socket's queue).
      if (instance) instance->start();
      set_up = true;
    });
  });

  int code = shell.run();
  // A window closed during the set-up: it ends before anything is cleaned up, so no core
  // engine starts after the clean-up has stopped it.
  while (!set_up) g_main_context_iteration(nullptr, TRUE);
  setup_thread.join();
  app_exit_cleanup(&app);
  // An installed update starts in this process's place once everything has ended.
  update::update_restart_if_requested();
  std::exit(code);
}

}  // namespace nv::app
