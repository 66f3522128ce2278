#pragma once
// The page's "open" dialog: what it asks for and how the answer goes back. The dialog
// itself is the shell's; this part needs no display, so it is tested on its own.
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace nv::app {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "md"
};

struct OpenDialogRequest {
  std::string title;
  bool directory = false;
  bool multiple = false;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
};

// Reads {options: {title, directory, multiple, defaultPath, filters: [{name, extensions}]}}.
// Absent members take their defaults; a member of the wrong type is an error text.
std::optional<OpenDialogRequest> open_dialog_request(const Json& args, std::string* error);

// The glob patterns of a filter ("*.md"), matching either case of the extension, since a
// file saved as NOTES.MD is as much a Markdown document as notes.md.
std::vector<std::string> filter_patterns(const FileFilter& f);

// null when nothing was chosen; the path for a single choice; the list when several
// were allowed.
Json open_dialog_answer(const std::vector<std::string>& chosen, bool multiple);

}  // namespace nv::app
