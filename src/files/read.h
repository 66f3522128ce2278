#pragma once
// Reading a file for the page: its text with the byte-order mark, line-end convention and
// final line end taken off and reported, so that a later write can put them back.
#include <cstdint>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "base/json.h"

namespace nv::files {

struct DecodedText {
  std::string text;
  std::string encoding;  // "utf8" | "utf8-bom" | "binary"
  std::string eol;       // "lf" | "crlf"
  bool final_newline = false;
};

DecodedText text_decode(std::string_view bytes);

// Milliseconds since the epoch of the file's modification; 0 before the epoch.
std::uint64_t mtime_millis(const struct stat& st);

// The largest file `file_read` answers: the editor cannot show more, and the answer
// (text with replacements, in JSON) is several times the file.
constexpr std::uint64_t kMaxReadBytes = 10u * 1024 * 1024;

// The answer of `file_read`: {text, encoding, eol, finalNewline, mtime, readonly}.
// Throws nv::app::CommandError with the page's text on failure; a file above
// kMaxReadBytes is refused with its size.
Json file_read(const std::string& path);

}  // namespace nv::files
