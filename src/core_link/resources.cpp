#include "src/core_link/resources.h"

#include <filesystem>

namespace nv::core_link {

std::optional<std::string> application_resource_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  for (auto candidate : {exe.parent_path() / "resources", exe.parent_path().parent_path() / "resources"}) {
    if (std::filesystem::is_directory(candidate, ec)) return candidate.string();
  }
  return std::nullopt;
}

}  // namespace nv::core_link
