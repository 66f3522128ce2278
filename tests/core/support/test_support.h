#pragma once
// Small helpers shared by the core's unit tests.
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "base/fs.h"

namespace nv::core::testing {

// A fresh folder under TMPDIR, removed with everything inside at the end of the test.
class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/nvcore-XXXXXX";
    path_ = mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    if (!path_.empty()) remove_tree(path_);
  }
  const std::string& path() const { return path_; }
  std::string at(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes a file (making its folders) and returns its absolute path.
  std::string write(const std::string& rel, const std::string& text, unsigned mode = 0644) const {
    fs::path p = at(rel);
    make_dirs(p.parent_path());
    write_file_atomic(p, text, mode);
    ::chmod(p.c_str(), mode);
    return p.string();
  }

 private:
  std::string path_;
};

}  // namespace nv::core::testing
