#pragma once
#include <optional>
#include <string>

namespace nv::core_link {

// The application's resource folder: "resources" beside the executable (packaged
// layout), else the source tree's "resources" above the build folder; none when
// neither exists.
std::optional<std::string> application_resource_dir();

}  // namespace nv::core_link
