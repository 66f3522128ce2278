#pragma once
// Names derived from a project folder for files kept outside the project (run
// locks, run logs, worktrees). Two spellings of one folder give one key; any path,
// however odd, gives a safe file name.
#include <string>

namespace nv::git {

// The canonical absolute form, or the text exactly as given when it cannot be made
// canonical (missing folder, unreadable component, empty text).
std::string canonicalize_or_same(const std::string& path);

// 64 lower-case hex digits: SHA-256 of the canonical path's text (invalid UTF-8
// replaced before hashing).
std::string project_key(const std::string& path);

// The first 16 digits of project_key.
std::string project_key_short(const std::string& path);

}  // namespace nv::git
