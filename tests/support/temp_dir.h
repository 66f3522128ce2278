#pragma once
// One fresh folder for a test under the system's temporary folder (TMPDIR when set),
// removed with all it holds when the test is done. Its path is canonical, so it compares
// equal to what the code under test resolves from it; the removal never follows a link
// out of it.
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/fs.h"

namespace nv::testing {

struct TempDir {
  // `name` starts the folder's name, so a folder left by a crashed test says whose it is.
  explicit TempDir(const std::string& name = "nv-test") : path(make(name)) {}
  ~TempDir() { nv::remove_tree(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string str() const { return path.string(); }
  // `rel` below the folder (nothing is made).
  std::string at(const std::string& rel) const { return (path / rel).string(); }

  const std::filesystem::path path;

 private:
  static std::filesystem::path make(const std::string& name) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl + ": " + nv::errno_text(errno));
    return std::filesystem::canonical(tmpl);
  }
};

}  // namespace nv::testing
