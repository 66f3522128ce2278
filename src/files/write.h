#pragma once
// Writing a file back the way it was read: the byte-order mark, the line-end
// convention and the final line end that the read took off are put back, so a file
// opened and saved without edits is written byte for byte as it was.
#include <cstdint>
#include <string>
#include <string_view>

namespace nv::files {

class Watchers;

struct WriteOptions {
  std::string encoding;  // "utf8" | "utf8-bom" | "binary"
  std::string eol;       // "lf" | "crlf"
  bool final_newline = false;
};

std::string text_encode(std::string_view text, const WriteOptions& options);

// Saves as write_user_file does: atomically where replacing the file keeps its mode,
// owner, group and links, else in place; a file the user may not write is refused. A
// link is written through to its target, and a watch on the file learns of the save so
// that it does not report it as an outside change.
// Answers the new modification time in milliseconds; throws the command's error text.
std::uint64_t file_write(Watchers* watchers, const std::string& path, std::string_view text,
                         const WriteOptions& options);

}  // namespace nv::files
