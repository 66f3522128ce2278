#include "core/project/snapshot.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "base/fs.h"
#include "base/hash.h"

namespace nv::core {

namespace {

void walk(const std::string& abs, const std::string& rel, Snapshot& out) {
  DIR* d = ::opendir(abs.c_str());
  if (!d) throw std::runtime_error("não foi possível listar " + abs + ": " + errno_text(errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  // Plain byte order: upper case before lower case, no locale.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string a = abs + "/" + n;
    std::string r = rel + "/" + n;
    struct stat st{};
    if (::lstat(a.c_str(), &st) != 0)
      throw std::runtime_error("não foi possível ler " + a + ": " + errno_text(errno));
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      walk(a, r, out);
    } else if (S_ISREG(st.st_mode)) {
      std::string err;
      auto bytes = read_file(a, &err);
      if (!bytes) throw std::runtime_error("não foi possível ler " + a + ": " + err);
      out.emplace_back(r, sha256_hex(*bytes));
    }
  }
}

}  // namespace

Snapshot snapshot_tree(const std::string& project, const std::string& folder) {
  std::string prefix = folder;
  std::replace(prefix.begin(), prefix.end(), '\\', '/');
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  std::string abs = project + "/" + prefix;
  Snapshot out;
  struct stat st{};
  if (::stat(abs.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    throw std::runtime_error("não foi possível ler " + abs + ": " + errno_text(errno));
  }
  walk(abs, prefix, out);
  return out;
}

std::vector<TreeChange> diff_snapshots(const Snapshot& before, const Snapshot& after) {
  std::map<std::string, std::string> old(before.begin(), before.end());
  std::vector<TreeChange> out;
  for (const auto& [path, digest] : after) {
    auto it = old.find(path);
    if (it == old.end())
      out.push_back({path, "criado"});
    else if (it->second != digest)
      out.push_back({path, "alterado"});
  }
  return out;
}

}  // namespace nv::core
