#include <cstdio>

#include "base/text.h"
#include "src/app/dispatcher.h"

using namespace nv::app;

void nv_register_app_commands(Dispatcher& d) {
  d.add({"gui_log", Mode::Sync, [](Call& c) -> nv::Json {
           std::string text = "[ui] " + nv::one_line(c.text("message"));
           std::fprintf(stderr, "%s\n", text.c_str());
           return nullptr;
         }});
}
