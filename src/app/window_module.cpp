#include "src/app/window_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace nv::app {

std::optional<std::string> window_module_path(std::string* error) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    if (error) *error = "executável corrente indisponível: " + ec.message();
    return std::nullopt;
  }
  return (exe.parent_path() / kWindowModuleFile).string();
}

WindowEntry window_module_open(const std::string& path, std::string* error) {
  // RTLD_LOCAL: the module's own copies of the shared code stay its own. Lazy binding,
  // as for any executable: resolving every function of WebKitGTK, GTK and their ~180
  // libraries up front costs tens of milliseconds of the window's start, and the module
  // is linked with --no-undefined against the very libraries it loads.
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    if (error) *error = "não foi possível carregar a janela (" + path + "): " + (why ? why : "?");
    return nullptr;
  }
  auto entry = reinterpret_cast<WindowEntry>(::dlsym(handle, kWindowEntrySymbol));
  if (!entry) {
    const char* why = ::dlerror();
    if (error) *error = "não foi possível carregar a janela (" + path + "): " + (why ? why : "?");
    ::dlclose(handle);
    return nullptr;
  }
  return entry;
}

}  // namespace nv::app
