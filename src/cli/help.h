#pragma once
#include <optional>
#include <string>

namespace nv::cli {

// The help screen for a topic word (or none), printed as it stands.
std::string cli_help_text(const std::optional<std::string>& topic);

// "Opções globais …" block that ends every help screen.
std::string cli_global_options_text();

}  // namespace nv::cli
