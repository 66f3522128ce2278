#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nv {

namespace fs = std::filesystem;

// Text of the last system error (errno), as strerror gives it.
std::string errno_text(int err);

// Whole file, or nullopt with `error` set to the system error text.
std::optional<std::string> read_file(const fs::path& path, std::string* error = nullptr);

// Writes through a temporary file in the same folder, flushed and renamed over the
// target, so readers never see half a file; an existing file keeps its mode (and its
// owner and group where the process may keep them). `mode` applies to a new file.
// Returns an empty string or the error text; `error_code` receives the errno.
std::string write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode = 0644,
                              int* error_code = nullptr);

// Saves a file of the user's the way careful editors do. The save is atomic (as
// write_file_atomic) only when nothing of the file is lost by replacing it: the user may
// write the file and its folder, the file has one link, and its mode, owner and group can
// be given to the new file. Otherwise the file is rewritten in place (truncated, written,
// flushed), so its other links see the new text and it keeps its owner. A file the user
// may not write is refused with EACCES, never replaced; a symbolic link is written
// through to its target. `mode` applies to a new file. "" or the error text, as above.
std::string write_user_file(const fs::path& path, std::string_view bytes, unsigned mode, int* error_code = nullptr);

// Appends with O_APPEND in one write; creates the file with `mode`.
std::string append_file(const fs::path& path, std::string_view bytes, unsigned mode = 0644);

// mkdir -p with the given mode for the folders it creates.
std::string make_dirs(const fs::path& path, unsigned mode = 0777);

// Canonical form, or nullopt when it cannot be made canonical.
std::optional<fs::path> canonical_path(const fs::path& path);

// True when `inner` (canonical) lies inside or equals `outer` (canonical).
bool path_within(const fs::path& outer, const fs::path& inner);

// Removes a tree without following symbolic links (a link is removed, never its target).
std::string remove_tree(const fs::path& path);

// Display text of a path: invalid UTF-8 replaced.
std::string path_display(const fs::path& path);

}  // namespace nv
