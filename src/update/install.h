#pragma once
// Putting a verified package in place, in the way that matches how the running copy
// was installed: the application image replaces itself; a .deb or .rpm package goes
// through the package tool with administrator rights, by pkexec or, when that does
// not succeed, by a graphical password prompt whose answer only sudo's standard input
// ever sees.
#include <string>
#include <string_view>

namespace nv::update {

enum class BundleType { AppImage, Deb, Rpm, Unknown };

// The word of the manifest address: "appimage", "deb", "rpm", "unknown".
std::string bundle_type_word(BundleType type);
BundleType bundle_type_from_word(const std::string& word);

struct Installation {
  BundleType type = BundleType::Unknown;
  std::string appimage;    // the image file (APPIMAGE) when type is AppImage
  std::string executable;  // what a restart starts
};

// How this copy runs: APPIMAGE names the image; otherwise the executable is looked up
// among the files of the installed .deb or .rpm packages.
Installation installation_detect();

// "" when installed, else the reason. `path_value` is the PATH the helpers are
// looked up on.
std::string install_package(const Installation& where, std::string_view package, const std::string& version,
                             const std::string& path_value);

}  // namespace nv::update
