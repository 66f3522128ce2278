/*
 * Finds leftover script folders by their name prefix and removes those that pass every test: a
 * real directory owned by the effective user, no live process under the pid in its name, and no
 * lock held on its .lock file.
 */
#include "base/developer_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/liveness.h"

namespace nv {

std::string developer_temp_root(const char* tmpdir) { return tmpdir && *tmpdir ? tmpdir : "/tmp"; }

void sweep_developer_folders(const std::string& temp_root) {
  static const std::string prefix = "norvane-developer-";
  // Names are gathered first, so nothing is removed while the directory is being read.
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(temp_root.c_str())) {
    while (const dirent* e = ::readdir(dir))
      if (std::string_view(e->d_name).substr(0, prefix.size()) == prefix) names.emplace_back(e->d_name);
    ::closedir(dir);
  }
  for (const auto& name : names) {
    std::string path = temp_root + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::string pid = name.substr(prefix.size());
    pid = pid.substr(0, pid.find('-'));
    // At most nine digits, so stoll cannot overflow; "norvane-developer-4321-x" gives 4321.
    if (!pid.empty() && pid.size() < 10 && pid.find_first_not_of("0123456789") == std::string::npos &&
        process_alive(std::stoll(pid)))
      continue;
    int fd = ::open((path + "/.lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // A folder without a lock file is still removed; any other failure to open it keeps the
    // folder.
    if (fd < 0 && errno != ENOENT) continue;
    if (fd >= 0) {
      bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      ::close(fd);
      if (held) continue;
    }
    remove_tree(path);
  }
}

}  // namespace nv
