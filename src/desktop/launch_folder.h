#pragma once
// The folder a launch opens: the folder word of the command line or of a second
// launch, read against the folder the launch was made in. The command line and the
// window process resolve it alike.
#include <optional>
#include <string>

namespace nv::app {

// The folder word resolved against `cwd`: canonical path of an existing folder, or the
// Portuguese error text.
std::optional<std::string> project_arg_resolve(const std::optional<std::string>& word, const std::string& cwd,
                                               std::string* error);

// Current directory, or the error text "diretório corrente inacessível: …".
std::optional<std::string> current_dir(std::string* error);

}  // namespace nv::app
