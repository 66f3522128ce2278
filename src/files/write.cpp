#include "src/files/write.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/fs.h"
#include "src/bus/dispatcher.h"
#include "src/files/commands.h"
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
           return file_write(watchers.get(), path, text, options);
         }});
}
