#include "src/files/write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/fs.h"
#include "src/bus/dispatcher.h"
#include "src/files/commands.h"
#include "src/files/ops.h"
#include "src/files/read.h"
#include "src/files/tree.h"
#include "src/files/watch.h"

namespace nv::files {

namespace {

using nv::app::CommandError;

// The process's umask, read without changing it, for the mode of a new file.
unsigned process_umask() {
  static const unsigned mask = [] {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("Umask:", 0) == 0) return static_cast<unsigned>(std::strtoul(line.c_str() + 6, nullptr, 8));
    return 022u;
  }();
  return mask;
}

// The canonical folder in which a write of `path` would create its file, following a
// link that names a file not there yet; none when something exists there or the folder
// has no canonical form (the write then fails on its own).
std::optional<std::string> creation_folder(std::string path) {
  for (int hop = 0; hop < 40; ++hop) {
    auto slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::nullopt;
      return canonical_of(folder).path;
    }
    if (!S_ISLNK(st.st_mode)) return std::nullopt;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    path = !target.empty() && target[0] == '/' ? target : folder + "/" + target;
  }
  return std::nullopt;
}

}  // namespace

std::string text_encode(std::string_view text, const WriteOptions& options) {
  bool crlf = options.eol == "crlf";
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 8);
  if (options.encoding == "utf8-bom") out.append("\xEF\xBB\xBF");
  for (char c : text) {
    if (c == '\n' && crlf) out.push_back('\r');
    out.push_back(c);
  }
  if (options.final_newline) out.append(crlf ? "\r\n" : "\n");
  return out;
}

std::uint64_t file_write(Watchers* watchers, const std::string& path, std::string_view text,
                         const WriteOptions& options) {
  if (options.encoding == "binary") throw CommandError("`" + path + "` é binário e abriu somente leitura");
  std::string bytes = text_encode(text, options);
  int code = 0;
  write_user_file(path, bytes, 0666 & ~process_umask(), &code);
  if (code) throw CommandError("não foi possível gravar `" + path + "`: " + errno_text(code));
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0)
    throw CommandError("não foi possível ler `" + path + "`: " + errno_text(errno));
  if (watchers) {
    std::string canon;
    try {
      canon = watched_file_resolve(path);
    } catch (const CommandError&) {
      canon = path;
    }
    watchers->note_own_write(canon);
  }
  return mtime_millis(st);
}

}  // namespace nv::files

void nv::files::register_write_commands(nv::app::Dispatcher& d) {
  using nv::app::Call;
  using nv::app::FieldSpec;
  using nv::app::Kind;
  using nv::app::RecordSpec;
  static const RecordSpec kOptions{"WriteOptions",
                                   {FieldSpec{"encoding", Kind::Enum, false, {"utf8", "utf8-bom", "binary"}},
                                    FieldSpec{"eol", Kind::Enum, false, {"lf", "crlf"}},
                                    FieldSpec{"finalNewline", Kind::Bool}}};
  d.add({"file_write", nv::app::Mode::Sync, [](Call& c) -> nv::Json {
           auto watchers = c.state<Watchers>("watchers");
           std::string path = c.text("path");
           std::string text = c.text("text");
           const nv::Json& o = c.record("options", kOptions);
           // The reader also accepts the three fields as a sequence, in their order.
           auto field = [&](const char* key, std::size_t index) -> const nv::Json& {
             return o.is_array() ? o[index] : o[key];
           };
           auto word = [](const nv::Json& v) {
             return v.is_string() ? v.get<std::string>() : v.begin().key();
           };
           WriteOptions options{word(field("encoding", 0)), word(field("eol", 1)), field("finalNewline", 2).get<bool>()};
           // Saving a file the editor opened goes wherever that file is; making a new one is
           // a creation, allowed only where the page may create (the projects the windows
           // show and their worktrees), so a fault in a rendered text cannot drop a file
           // into the rest of the disk.
           struct stat st{};
           if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
             if (auto folder = creation_folder(path)) {
               auto scope = c.states().get<PageScope>();
               if (!scope || !scope->may_change_under(*folder, true))
                 throw CommandError("caminho `" + path + "` fora dos projetos abertos");
             }
           return file_write(watchers.get(), path, text, options);
         }});
}
