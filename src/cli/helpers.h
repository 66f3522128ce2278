#pragma once
// Small routines every subcommand uses: informational text, colour, verbose lines and
// starting the command line's own core engine.
#include <memory>
#include <string>
#include <string_view>

#include "src/cli/core_client.h"
#include "src/cli/output.h"

namespace nv::cli {

enum class TextStyle { Bold, Dim, Green, Yellow, Red };

// Headings, summaries, "nothing found" lines: silent with --json or --quiet.
void cli_print_text(const OutputSettings& s, std::string_view text);
std::string cli_paint(bool colour, TextStyle style, std::string_view text);
void cli_verbose(const OutputSettings& s, std::string_view text);
// The text left-aligned in `width` characters (longer texts stay whole).
std::string pad_right(std::string_view text, std::size_t width);
std::unique_ptr<CoreClient> cli_core_start(const std::string& harness_root, const std::string& data_dir,
                                           const std::string& path_env, std::string* error);

}  // namespace nv::cli
