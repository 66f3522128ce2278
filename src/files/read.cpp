#include "src/app/dispatcher.h"
#include "src/files/commands.h"

void nv::files::register_read_commands(nv::app::Dispatcher&) {}
