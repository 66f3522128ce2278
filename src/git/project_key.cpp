/*
 * Each key is one chain of canonical path, UTF-8 repair and SHA-256, so a short key is a prefix of
 * the long one and a missing folder still gets both.
 */
#include "src/git/project_key.h"

#include "base/fs.h"
#include "base/hash.h"
#include "base/text.h"

namespace nv::git {

std::string canonicalize_or_same(const std::string& path) {
  if (path.empty()) return path;
  auto c = nv::canonical_path(path);
  if (!c) return path;
  return c->string();
}

std::string project_key(const std::string& path) {
  return nv::sha256_hex(nv::utf8_sanitize(canonicalize_or_same(path)));
}

std::string project_key_short(const std::string& path) { return project_key(path).substr(0, 16); }

}  // namespace nv::git
