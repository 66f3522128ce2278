/*
 * Creates, renames and deletes project items on the page's request. A command checks a new name
 * first, then holds the root against the page's scope, and only then calls the operation, which
 * resolves the path under the root before it touches the disk. Failures travel as CommandError
 * with the text to show. Disk calls use the canonical path, while answers are built from the path
 * as the page gave it.
 */
#include "src/files/ops.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/text.h"
#include "src/bus/dispatcher.h"
#include "src/files/commands.h"
#include "src/files/tree.h"

namespace nv::files {

namespace {

using nv::app::CommandError;

// The folder part and the last component of a path; no folder for "/" or a bare name.
bool split_last(const std::string& path, std::string& parent, std::string& last) {
  std::string p = path;
  // Trailing separators and "." parts name the folder before them ("/p/x/." is "/p/x").
  while (true) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // Both endings are stripped in turn until neither is left: "/p/x/./" becomes "/p/x/.", then
    // "/p/x".
    if (p.size() >= 2 && p.compare(p.size() - 2, 2, "/.") == 0) p.resize(p.size() - 2);
    else break;
  }
  // "/." has shrunk to nothing here. It stands for "/", whose last component is empty, so the
  // result is false.
  if (p.empty()) p = "/";
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return false;
  last = p.substr(slash + 1);
  parent = slash == 0 ? "/" : p.substr(0, slash);
  return !last.empty();
}

// Removes a folder with everything below it; links inside are removed as links.
int remove_folder(const std::string& path) {
  auto cb = [](const char* p, const struct stat*, int flag, struct FTW*) -> int {
    // FTW_DP marks a folder whose contents were already visited, so it should be empty and rmdir
    // can take it.
    int r = (flag == FTW_DP) ? ::rmdir(p) : ::unlink(p);
    return r == 0 ? 0 : errno;
  };
  // FTW_DEPTH visits contents before their folder, and FTW_PHYS keeps the walk from following
  // links. A non-zero callback result stops the walk at once; what was removed before that stays
  // removed.
  int r = ::nftw(path.c_str(), cb, 32, FTW_DEPTH | FTW_PHYS);
  // -1 is nftw's own failure, with the reason in errno; another non-zero value is the errno the
  // callback returned.
  return r == -1 ? errno : r;
}

}  // namespace

std::string entry_name_check(const std::string& name) {
  if (name.empty()) throw CommandError("nome inválido: vazio");
  // The backslash is refused as well, although POSIX allows it in a file name.
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
    throw CommandError("nome inválido `" + name + "`: contém separador de caminho");
  // Read as unsigned, since the bytes of an accented letter are 128 or more and would be negative,
  // thus below 32, in a signed char.
  for (unsigned char c : name)
    if (c < 32 || c == 127) throw CommandError("nome inválido `" + nv::escape_quoted(name, true) + "`: contém caractere de controle");
  if (name == "." || name == "..") throw CommandError("nome inválido `" + name + "`");
  return name;
}

std::string entry_path_resolve(const std::string& root, const std::string& path) {
  std::string canon_root = project_root_resolve(root);
  path_absolute_check(path);
  std::string parent, last;
  if (!split_last(path, parent, last)) throw CommandError("caminho `" + path + "` fora do projeto");
  auto canon_parent = canonical_of(parent);
  if (!canon_parent.path) throw CommandError("pasta `" + parent + "` inacessível: " + os_error_text(canon_parent.error));
  std::string item = join(*canon_parent.path, last);
  // The test uses the canonical parent, so a path that leaves the project through a linked folder
  // is refused even if its text starts with the root.
  if (!path_within_root(canon_root, item)) throw CommandError("caminho `" + path + "` fora do projeto");
  if (item == canon_root) throw CommandError("operação recusada na raiz do projeto `" + path + "`");
  return item;
}

std::string fs_create_file(const std::string& root, const std::string& parent, const std::string& name) {
  entry_name_check(name);
  auto dir = project_dir_resolve(root, parent);
  // O_EXCL makes the creation fail if the name is taken, even by a dangling link, so an existing
  // file is never opened or emptied. The umask narrows the 0666.
  int fd = ::open(join(dir.dir, name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) throw CommandError("não foi possível criar o arquivo `" + name + "`: " + os_error_text(errno));
  ::close(fd);
  return join(parent, name);
}

std::string fs_create_dir(const std::string& root, const std::string& parent, const std::string& name) {
  entry_name_check(name);
  auto dir = project_dir_resolve(root, parent);
  // mkdir also fails on a taken name, so no separate existence test is needed.
  if (::mkdir(join(dir.dir, name).c_str(), 0777) != 0)
    throw CommandError("não foi possível criar a pasta `" + name + "`: " + os_error_text(errno));
  return join(parent, name);
}

std::string fs_rename(const std::string& root, const std::string& path, const std::string& new_name) {
  entry_name_check(new_name);
  std::string item = entry_path_resolve(root, path);
  struct stat st{};
  if (::lstat(item.c_str(), &st) != 0) throw CommandError("item `" + path + "` inacessível: " + os_error_text(errno));
  std::string parent, last;
  // The path is split twice: the canonical parent locates the new name on disk, and the given
  // parent goes into the answer.
  split_last(item, parent, last);
  std::string given_parent, given_last;
  split_last(path, given_parent, given_last);
  // Comes after the lstat, so an unchanged name succeeds only for an item that exists.
  if (last == new_name) return path;
  std::string dest = join(parent, new_name);
  struct stat dst{};
  // rename would silently replace an existing file, so a taken name is refused first. The same
  // device and inode mean the item found itself, as when "a.txt" becomes "A.txt" on a file system
  // that ignores case.
  if (::lstat(dest.c_str(), &dst) == 0 && (dst.st_dev != st.st_dev || dst.st_ino != st.st_ino))
    throw CommandError("já existe um item chamado `" + new_name + "` nesta pasta");
  if (::rename(item.c_str(), dest.c_str()) != 0)
    throw CommandError("não foi possível renomear `" + path + "`: " + os_error_text(errno));
  return join(given_parent, new_name);
}

void fs_delete(const std::string& root, const std::string& path) {
  std::string item = entry_path_resolve(root, path);
  struct stat st{};
  if (::lstat(item.c_str(), &st) != 0) throw CommandError("item `" + path + "` inacessível: " + os_error_text(errno));
  // The type comes from lstat, so a link to a folder is unlinked and the folder it points to stays
  // untouched.
  int err = S_ISDIR(st.st_mode) ? remove_folder(item) : (::unlink(item.c_str()) == 0 ? 0 : errno);
  if (err != 0) throw CommandError("não foi possível excluir `" + path + "`: " + os_error_text(err));
}

}  // namespace nv::files

namespace {

// The page names the root, but may only change what lies in a project a window shows
// (or its worktrees): a fault in a rendered reply must not reach the rest of the disk. A
// root without a canonical form is left to the operation's own error.
void page_root_check(const nv::app::Call& c, const std::string& root, bool creating) {
  // Only the root is held against the page's scope; whether the item lies under that root is left
  // to the operation.
  auto canon = nv::files::canonical_of(root);
  if (!canon.path) return;
  auto scope = c.states().get<nv::files::PageScope>();
  if (!scope || !scope->may_change_under(*canon.path, creating))
    throw nv::app::CommandError("caminho `" + root + "` fora dos projetos abertos");
}

}  // namespace

void nv::files::register_ops_commands(nv::app::Dispatcher& d) {
  using nv::app::Call;
  using nv::app::Mode;
  d.add({"fs_create_file", Mode::Sync, [](Call& c) -> nv::Json {
           std::string root = c.text("root"), parent = c.text("parent"), name = c.text("name");
           entry_name_check(name);  // a bad name is reported before anything about paths
           page_root_check(c, root, true);
           return fs_create_file(root, parent, name);
         }});
  d.add({"fs_create_dir", Mode::Sync, [](Call& c) -> nv::Json {
           std::string root = c.text("root"), parent = c.text("parent"), name = c.text("name");
           entry_name_check(name);  // a bad name is reported before anything about paths
           page_root_check(c, root, true);
           return fs_create_dir(root, parent, name);
         }});
  d.add({"fs_rename", Mode::Sync, [](Call& c) -> nv::Json {
           std::string root = c.text("root"), path = c.text("path"), new_name = c.text("newName");
           entry_name_check(new_name);
           page_root_check(c, root, false);
           return fs_rename(root, path, new_name);
         }});
  // With no new name to check and no path to hand back, success is a JSON null and failure is the
  // thrown text.
  d.add({"fs_delete", Mode::Async, [](Call& c) -> nv::Json {
           std::string root = c.text("root"), path = c.text("path");
           page_root_check(c, root, false);
           fs_delete(root, path);
           return nullptr;
         }});
}
