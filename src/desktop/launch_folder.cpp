#include "src/desktop/launch_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/fs.h"
#include "base/text.h"

namespace nv::app {

namespace fs = std::filesystem;

std::optional<std::string> project_arg_resolve(const std::optional<std::string>& word, const std::string& cwd,
                                               std::string* error) {
  // A name is bytes: "proj " and "proj\n" are folders of their own, so a word that
  // is not blank is taken exactly as typed, never trimmed into a sibling's name.
  std::string path = cwd;
  if (word && !is_blank(*word)) path = (*word)[0] == '/' ? *word : (fs::path(cwd) / *word).string();
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) {
    if (error) *error = "pasta `" + path_display(path) + "` não encontrada: " + errno_text(errno);
    return std::nullopt;
  }
  std::string canonical = real;
  std::free(real);
  // Paths travel to the core, the lock and the history as UTF-8 text: a name that is
  // not would be read as another folder's (its bytes replaced), so it is refused.
  if (!utf8_valid(canonical)) {
    if (error) *error = "o caminho da pasta `" + escape_quoted(utf8_sanitize(canonical)) + "` não é UTF-8 válido; renomeie a pasta";
    return std::nullopt;
  }
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (error) *error = "`" + path_display(path) + "` não é uma pasta";
    return std::nullopt;
  }
  return canonical;
}

std::optional<std::string> current_dir(std::string* error) {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
    if (errno == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (error) *error = "diretório corrente inacessível: " + errno_text(errno);
    return std::nullopt;
  }
}

}  // namespace nv::app
