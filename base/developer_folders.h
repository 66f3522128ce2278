#pragma once
// The temporary folders the developer script makes ("norvane-developer-<pid>-…" in the
// temporary directory, as mktemp names them). A script killed outright cannot remove
// its own, so whoever ends it sweeps: the core when a run ends and when it starts, the
// window when it stops the core at its exit.
#include <string>

namespace nv {

// "$TMPDIR" when set and not empty, else "/tmp": where the script makes its folder.
std::string developer_temp_root(const char* tmpdir);

// Removes the folders in `temp_root` of scripts that ended without removing theirs:
// ours, not links, whose script is gone and whose lock nothing it started still holds.
void sweep_developer_folders(const std::string& temp_root);

}  // namespace nv
