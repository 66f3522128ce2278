#include <csignal>
#include <cstdio>
#include <string>

#include "src/app/dispatcher.h"
#include "src/app/shell.h"

using namespace nv::app;

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && (std::string(argv[1]) == "-V" || std::string(argv[1]) == "--version")) {
    std::printf("norvane 2.0.0\n");
    return 0;
  }
  auto& shell = Shell::instance();
  std::string error;
  if (!shell.init(&error)) {
    std::fprintf(stderr, "norvane: falha ao iniciar: %s\n", error.c_str());
    return 1;
  }
  auto dispatcher = std::make_shared<Dispatcher>(std::make_shared<StateRegistry>(), make_thread_executor(4));
  register_all_commands(*dispatcher);
  shell.set_dispatcher(dispatcher);
  shell.on_window_destroyed = [&](const std::string&) {
    if (shell.window_labels().empty()) shell.quit(0);
  };
  shell.create_window(WindowSpec{.label = "main"});
  return shell.run();
}
