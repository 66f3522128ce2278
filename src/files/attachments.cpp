/*
 * Turns pasted image bytes into PNG files in a per-user temporary folder, describes or reads files
 * that already exist on disk, and deletes stored folders by id or by age. A paste passes through
 * format detection, a header check or a re-encode, checks of the folders, the choice of a free
 * name, and a ".part" file renamed into place. Failures on that path are thrown as
 * AttachmentError, which the command wrappers turn into CommandError; clean-up and sweep carry on
 * past a failure and report through a callback. Sessions and their attachment ids meet in a
 * mutex-guarded map, and taking a session's ids empties its entry.
 */
#include "src/files/attachments.h"

#include <dirent.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/fs.h"
#include "base/hash.h"
#include "base/text.h"
#include "src/desktop/applog.h"
#include "src/bus/dispatcher.h"
#include "src/files/commands.h"
#include "src/files/tree.h"

namespace nv::files {

namespace {

AttachmentError err(const char* code, std::string detail = {}) { return AttachmentError{code, std::move(detail)}; }
AttachmentError io(int code) { return err("io_error", os_error_text(code)); }

bool has_image_extension(const std::string& path) {
  // The directory part goes first, so that a dot in a folder name, as in "/a.png/file", is not
  // taken for an extension.
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  auto dot = name.rfind('.');
  // A leading dot marks a hidden name rather than an extension: ".png" alone does not count as an
  // image.
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = nv::to_lower_ascii(name.substr(dot + 1));
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "webp";
}

// Absent, or a directory that is not a link and belongs to this user: anything else
// in the attachments' place could lead a write or a removal somewhere else.
std::optional<AttachmentError> real_dir_check(const std::string& path) {
  struct stat st{};
  // lstat looks at the entry itself, so a link to a directory fails the S_ISDIR test below instead
  // of passing as its target.
  if (::lstat(path.c_str(), &st) != 0) {
    // Absence passes because the check also runs before the folders are made.
    if (errno == ENOENT) return std::nullopt;
    return io(errno);
  }
  if (!S_ISDIR(st.st_mode)) return err("io_error", path + " não é um diretório real");
  if (st.st_uid != ::geteuid()) return err("io_error", path + " pertence a outro usuário");
  return std::nullopt;
}

// Goes from the outer folder inwards and returns the first failure. `id_dir` is null when the id's
// folder is about to be removed, since remove_inside handles that entry without following it.
std::optional<AttachmentError> tree_check(const std::string& temp_dir, const std::string* id_dir) {
  for (const std::string& p : {user_temp_folder(temp_dir), attachments_root(temp_dir)})
    if (auto e = real_dir_check(p)) return e;
  if (id_dir)
    if (auto e = real_dir_check(*id_dir)) return e;
  return std::nullopt;
}

// ---- images ----------------------------------------------------------------------

enum class Format { None, Png, Jpeg, Gif, Webp, Bmp, Tiff, Ico };

// Looks at the leading bytes alone, so the answer is a candidate: png_header_ok or the decoder
// still has to confirm it.
Format detect(const std::string& b) {
  auto starts = [&](std::string_view sig) { return b.size() >= sig.size() && std::string_view(b).substr(0, sig.size()) == sig; };
  if (starts("\x89PNG\r\n\x1a\n")) return Format::Png;
  if (starts("\xFF\xD8\xFF")) return Format::Jpeg;
  if (starts("GIF87a") || starts("GIF89a")) return Format::Gif;
  // RIFF also holds WAV and AVI. Bytes 4 to 7 are the chunk size, so the kind of content is read
  // at byte 8.
  if (b.size() >= 12 && starts("RIFF") && b.compare(8, 4, "WEBP") == 0) return Format::Webp;
  if (starts("BM")) return Format::Bmp;
  // These signatures contain NUL bytes, hence the explicit lengths. Built from the bare literal,
  // the view would end at the first NUL, and the Ico one below would be empty and match every
  // input.
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return Format::Tiff;
  if (starts(std::string_view("\0\0\1\0", 4))) return Format::Ico;
  return Format::None;
}

std::uint32_t be32(const std::string& b, std::size_t at) {
  // Without the unsigned char cast a byte above 0x7F would be sign-extended and spoil the higher
  // bytes. The caller must make sure that four bytes exist at `at`.
  auto u = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + k])); };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

std::uint32_t crc32(std::string_view data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    c ^= byte;
    // `0u - (c & 1u)` is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch. This is the reflected CRC-32 that PNG uses.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

// A PNG is kept as it came: only its header is read, to know it is one and that
// decoding it would stay within the limit.
bool png_header_ok(const std::string& b) {
  // 33 bytes are the signature (8), the chunk length (4), the type (4), the IHDR data (13) and its
  // CRC (4). Every fixed offset read below relies on this size check.
  if (b.size() < 33 || be32(b, 8) != 13 || b.compare(12, 4, "IHDR") != 0) return false;
  // The CRC covers the chunk's type and data, 4 + 13 = 17 bytes from offset 12, and is stored
  // right after them at 29.
  if (crc32(std::string_view(b).substr(12, 17)) != be32(b, 29)) return false;
  std::uint64_t w = be32(b, 16), h = be32(b, 20);
  int depth = static_cast<unsigned char>(b[24]), color = static_cast<unsigned char>(b[25]);
  if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF) return false;
  int channels;
  // Accepts the pairs of colour type and bit depth that PNG defines. A palette image counts one
  // channel, because each pixel holds one index.
  switch (color) {
    case 0: channels = 1; if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) return false; break;
    case 3: channels = 1; if (depth != 1 && depth != 2 && depth != 4 && depth != 8) return false; break;
    case 2: channels = 3; if (depth != 8 && depth != 16) return false; break;
    case 4: channels = 2; if (depth != 8 && depth != 16) return false; break;
    case 6: channels = 4; if (depth != 8 && depth != 16) return false; break;
    default: return false;
  }
  // Bits are rounded up to whole bytes per row: 10 pixels of 1-bit grey take (10 + 7) / 8 = 2
  // bytes. An 8-bit RGBA image of 10000 x 10000 gives 400,000,000 bytes and passes the 536,870,912
  // limit; at 16 bits it gives twice that and is refused.
  std::uint64_t row = (w * channels * depth + 7) / 8;
  return row * h <= kAttachmentDecodeLimit;
}

// Decodes any other format and encodes it again as PNG.
std::optional<std::string> to_png(const std::string& b, Format f) {
  // "ico" is the remaining case: the caller has already dealt with None and Png.
  const char* type = f == Format::Jpeg ? "jpeg" : f == Format::Gif ? "gif" : f == Format::Webp ? "webp"
                   : f == Format::Bmp  ? "bmp"  : f == Format::Tiff ? "tiff" : "ico";
  GError* error = nullptr;
  // Fails when gdk-pixbuf has no loader for the type on this machine; the caller then reports
  // invalid_image.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &error);
  if (!loader) {
    g_clear_error(&error);
    return std::nullopt;
  }
  bool too_big = false;
  // The limit counts four bytes a pixel whatever the source: 11585 x 11585 fits, 11586 x 11586
  // does not. The unary plus makes the lambda a plain function pointer, which cannot capture, so
  // the flag travels as user data; `too_big` must outlive the loader.
  g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader*, int w, int h, gpointer flag) {
                     if (w <= 0 || h <= 0 || static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * 4 > kAttachmentDecodeLimit)
                       *static_cast<bool*>(flag) = true;
                   }),
                   &too_big);
  bool ok = true;
  // Feeding 64 KiB at a time lets the loop look at `too_big` between chunks.
  for (std::size_t at = 0; ok && at < b.size() && !too_big; at += 65536) {
    std::size_t n = std::min<std::size_t>(65536, b.size() - at);
    ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(b.data() + at), n, &error);
  }
  // GLib expects a null GError on entry, so the error is cleared before each further call that may
  // set it.
  g_clear_error(&error);
  // The loader must be closed before its last reference goes, even after a failed write or an
  // early stop. The call stands left of && so that a false `ok` cannot skip it.
  ok = gdk_pixbuf_loader_close(loader, &error) && ok;
  g_clear_error(&error);
  std::optional<std::string> out;
  // The pixbuf belongs to the loader: it is not released here and must be used before the unref
  // below. An animated GIF yields a single still image.
  GdkPixbuf* pixbuf = ok && !too_big ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf) {
    gchar* buf = nullptr;
    gsize size = 0;
    // emplace copies the bytes, so the buffer can be freed right after. On failure `out` stays
    // empty.
    if (gdk_pixbuf_save_to_buffer(pixbuf, &buf, &size, "png", &error, nullptr)) out.emplace(buf, size);
    g_clear_error(&error);
    g_free(buf);
  }
  g_object_unref(loader);
  return out;
}

std::string last_segment(const std::string& name) {
  // Backslashes cut too, so a Windows path such as "C:\dir\a.png" gives "a.png". A name that ends
  // in a separator gives an empty segment.
  auto cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

// Removes the target, never following a link, and never outside the root.
std::optional<std::string> remove_inside(const std::string& root, const std::string& target) {
  auto canon_root = canonical_of(root);
  if (!canon_root.path) return os_error_text(canon_root.error);
  // Only the parent is made canonical. The last segment stays as written, so a link is judged by
  // where it lies and not by where it points.
  auto slash = target.rfind('/');
  if (slash == std::string::npos || slash + 1 == target.size()) return std::string("caminho sem pai");
  auto parent = canonical_of(slash == 0 ? "/" : target.substr(0, slash));
  if (!parent.path || !path_within_root(*canon_root.path, *parent.path)) return std::string("fora de norvane/attachments");
  // remove_tree answers with an error text, empty on success.
  if (auto e = nv::remove_tree(target); !e.empty()) return e;
  return std::nullopt;
}

}  // namespace

std::string AttachmentError::text() const {
  static const std::map<std::string, std::string> messages = {
      {"invalid_id", "identificador de anexos inválido"},
      {"invalid_image", "conteúdo não é uma imagem válida"},
      {"too_large", "anexo maior que 20 MB"},
      {"not_found", "arquivo não encontrado"},
      {"not_a_file", "o caminho é uma pasta, não um arquivo"},
      {"not_an_image", "o arquivo não é uma imagem"},
  };
  // io_error is handled before the table because its message carries the detail. A code missing
  // from the table falls back to its detail too.
  if (code == "io_error") return "io_error: falha de disco: " + detail;
  auto it = messages.find(code);
  return code + ": " + (it == messages.end() ? detail : it->second);
}

std::string AttachmentsState::system_temp_dir() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the folders would be built directly under "/".
  return t && *t ? t : "/tmp";
}

void AttachmentsState::bind(const std::string& session_id, const std::string& attachments_id) {
  std::lock_guard lk(mu_);
  // The set absorbs a repeated bind. The id is not checked here: the attachments_bind command does
  // that first.
  bindings_[session_id].insert(attachments_id);
}

std::vector<std::string> AttachmentsState::take(const std::string& session_id) {
  std::lock_guard lk(mu_);
  auto it = bindings_.find(session_id);
  if (it == bindings_.end()) return {};
  // Copying and erasing happen under one lock, so two callers cannot receive the same binding. Ids
  // bound afterwards start a new entry.
  std::vector<std::string> ids(it->second.begin(), it->second.end());
  bindings_.erase(it);
  return ids;
}

std::string user_temp_folder(const std::string& temp_dir) {
  std::string base = temp_dir + "/norvane-" + std::to_string(::geteuid());
  // Tries the bare name and then the suffixes -2 to -99. Nothing is created or remembered:
  // ownership is looked up again on each call.
  for (int n = 1; n < 100; ++n) {
    std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
    struct stat st{};
    // Only another user's entry moves on: one of this user's that is no real folder is
    // refused by the checks of its users, as a link placed there must be.
    if (::lstat(candidate.c_str(), &st) != 0 || st.st_uid == ::geteuid()) return candidate;
  }
  return base;  // every name taken: the checks of its users refuse it
}

std::string attachments_root(const std::string& temp_dir) { return user_temp_folder(temp_dir) + "/attachments"; }

bool attachments_id_valid(const std::string& id) {
  // With 1 to 64 letters, digits or hyphens, an id can hold neither "/" nor ".", so it is one
  // plain folder name. Path building in save and cleanup depends on this.
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::optional<std::string> attachments_header_decode(const std::string& value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  // Trailing "=" signs are dropped, so padded values are accepted along with unpadded ones.
  std::string t = nv::trim(value);
  while (!t.empty() && t.back() == '=') t.pop_back();
  auto decoded = nv::base64url_decode(t);
  if (!decoded || !nv::utf8_valid(*decoded)) return std::nullopt;
  return decoded;
}

std::string attachment_unique_name(const std::string& suggested, const std::string& fallback_id,
                                   std::set<std::string>& in_use) {
  std::string name;
  std::string seg = last_segment(suggested);
  // Works on bytes, and the bytes of other multi-byte characters pass through unchanged. A
  // two-byte control character becomes one underscore.
  for (std::size_t i = 0; i < seg.size();) {
    unsigned char c = static_cast<unsigned char>(seg[i]);
    // U+0080 to U+009F arrive as C2 80 to C2 9F.
    if (c == ':' || c < 0x20 || c == 0x7F) {
      name.push_back('_');
      ++i;
    } else if (c == 0xC2 && i + 1 < seg.size() && static_cast<unsigned char>(seg[i + 1]) <= 0x9F &&
               static_cast<unsigned char>(seg[i + 1]) >= 0x80) {
      name.push_back('_');
      i += 2;
    } else {
      name.push_back(static_cast<char>(c));
      ++i;
    }
  }
  std::string trimmed = nv::trim_unicode(name);
  // The trimmed copy serves just to detect a blank name; a usable name keeps its own spaces. The
  // fallback drops anything but letters and digits from the id: "9f3a-77" gives
  // "attachment-9f3a77".
  if (trimmed.empty() || name == "." || name == "..") {
    name = "attachment-";
    for (char c : fallback_id)
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) name.push_back(c);
  }
  auto dot = name.rfind('.');
  std::string stem = name, ext;
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  // A file name holds at most 255 bytes, and the file is first written under its name
  // plus ".part": a longer name is shortened in its stem, whole characters at a time,
  // keeping the extension (unless the extension alone is what is too long).
  constexpr std::size_t kMaxName = 255 - 5;
  // Limiting the extension to 125 bytes leaves space for the stem and the suffix, so the
  // subtraction in `fit` cannot wrap below zero.
  if (ext.size() > kMaxName / 2) {
    stem = name;
    ext.clear();
  }
  auto fit = [&](const std::string& suffix) {
    // For a stem of 300 letters, ".png" and " (2)", the room is 250 - 4 - 4 = 242 bytes, and the
    // result is exactly 250.
    std::size_t room = kMaxName - suffix.size() - ext.size();
    return (stem.size() > room ? nv::utf8_prefix_bytes(stem, room) : stem) + suffix + ext;
  };
  std::string candidate = name.size() > kMaxName ? fit("") : name;
  // Names that differ just in ASCII case collide: with "foto.png" taken, "Foto.png" becomes "Foto
  // (2).png". Each n gives a new candidate and the set is finite, so the loop ends.
  for (int n = 2; in_use.count(nv::to_lower_ascii(candidate)); ++n) candidate = fit(" (" + std::to_string(n) + ")");
  in_use.insert(nv::to_lower_ascii(candidate));
  return candidate;
}

std::optional<std::string> attachment_join_inside(const std::string& base, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
  auto canon = canonical_of(base);
  if (!canon.path) return std::nullopt;
  std::string joined = join(*canon.path, name);
  // When the slash is the first character, one character is kept so that the parent is "/" and not
  // an empty string. The result is built on the canonical base, so it may differ from `base` as
  // passed in.
  auto parent = canonical_of(joined.substr(0, joined.rfind('/') == 0 ? 1 : joined.rfind('/')));
  if (!parent.path || !path_within_root(*canon.path, *parent.path) || joined.front() != '/') return std::nullopt;
  return joined;
}

nv::Json attachments_save_paste(const std::string& temp_dir, const std::string& body,
                                const std::optional<std::string>& id_header,
                                const std::optional<std::string>& name_header) {
  std::optional<std::string> id = id_header ? attachments_header_decode(*id_header) : std::nullopt;
  // The id is checked before it becomes part of a path.
  if (!id || !attachments_id_valid(*id)) throw err("invalid_id");
  std::optional<std::string> suggested = name_header ? attachments_header_decode(*name_header) : std::nullopt;
  if (suggested && nv::is_blank(*suggested)) suggested.reset();
  std::string folder = attachments_root(temp_dir) + "/" + *id;

  Format f = detect(body);
  if (f == Format::None) throw err("invalid_image");
  std::string png;
  if (f == Format::Png) {
    if (!png_header_ok(body)) throw err("invalid_image");
    png = body;
  } else {
    auto converted = to_png(body, f);
    if (!converted) throw err("invalid_image");
    png = std::move(*converted);
  }
  // The limit applies to the PNG that will be stored, not to the body received, because
  // re-encoding can change the size in either direction.
  if (png.size() > kAttachmentMaxBytes) throw err("too_large");

  // Checked before creation, so that no folder is made through a link, and again afterwards,
  // because the entries may have changed in between.
  if (auto e = tree_check(temp_dir, &folder)) throw *e;
  // Private folders: pasted screenshots may show anything on the user's screen.
  if (auto e = nv::make_dirs(folder, 0700); !e.empty()) throw err("io_error", e);
  if (auto e = tree_check(temp_dir, &folder)) throw *e;

  std::set<std::string> in_use;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") in_use.insert(nv::to_lower_ascii(nv::utf8_sanitize(n)));
    }
    ::closedir(d);
  }
  std::string def = "print.png";
  if (suggested) {
    std::string seg = last_segment(*suggested);
    auto dot = seg.rfind('.');
    // The content is PNG by now, so the suggested extension is replaced: "foto.JPG" becomes
    // "foto.png". A hidden name such as ".oculto" keeps its whole text.
    if (dot != std::string::npos && dot != 0) seg = seg.substr(0, dot);
    std::string t = nv::trim_unicode(seg);
    if (!t.empty() && t != "." && t != "..") def = seg + ".png";
  }
  std::string name = attachment_unique_name(def, "paste", in_use);
  auto target = attachment_join_inside(folder, name);
  if (!target) throw err("io_error", "destino fora do diretório de anexos");
  // Writing to a side name and renaming within the same folder means the final name does not
  // appear with half its content.
  std::string part = *target + ".part";
  // O_NOFOLLOW makes the open fail if the ".part" name is a link, and O_TRUNC empties a leftover
  // from an interrupted write.
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) throw io(errno);
  // Holds the first errno of the steps below. Later steps are skipped once it is set, except
  // close, and unlink cannot overwrite it.
  int code = 0;
  for (std::size_t off = 0; off < png.size() && !code;) {
    ssize_t n = ::write(fd, png.data() + off, png.size() - off);
    // A write may be interrupted or take part of the data; the loop retries or goes on from the
    // new offset.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) code = errno;
    else off += static_cast<std::size_t>(n);
  }
  // Data is flushed before the rename, so that after a crash the final name does not stand for
  // content that was not written.
  if (!code && ::fsync(fd) != 0) code = errno;
  if (::close(fd) != 0 && !code) code = errno;
  if (!code && ::rename(part.c_str(), target->c_str()) != 0) code = errno;
  if (code) {
    ::unlink(part.c_str());
    throw io(code);
  }
  return nv::Json{{"name", name}, {"path", *target}};
}

nv::Json attachments_inspect(const std::string& path) {
  struct stat st{};
  // stat follows links here, unlike the lstat used on the storage folders, so a link is described
  // by the file it leads to.
  if (::stat(path.c_str(), &st) != 0) throw errno == ENOENT ? err("not_found") : io(errno);
  // Devices, sockets and pipes end here as well as folders.
  if (!S_ISREG(st.st_mode)) throw err("not_a_file");
  if (static_cast<std::uint64_t>(st.st_size) > kAttachmentMaxBytes) throw err("too_large");
  std::string name = last_segment(path);
  if (name.empty() || name == "." || name == "..") name = path;
  return nv::Json{{"name", nv::utf8_sanitize(name)}, {"path", path},
                  {"bytes", static_cast<std::uint64_t>(st.st_size)}, {"image", has_image_extension(path)}};
}

std::string attachments_preview(const std::string& path) {
  // The extension is tested first, so a missing "x.txt" answers not_an_image rather than
  // not_found.
  if (!has_image_extension(path)) throw err("not_an_image");
  // Called for its exceptions: it refuses a missing, irregular or oversized file before anything
  // is read into memory.
  attachments_inspect(path);
  std::string error;
  auto bytes = nv::read_file(path, &error);
  if (!bytes) throw err("io_error", error);
  return *bytes;
}

void attachments_cleanup(const std::string& temp_dir, const std::vector<std::string>& ids,
                         const std::function<void(const std::string&)>& note) {
  std::optional<std::string> first;
  std::string root = attachments_root(temp_dir);
  for (const auto& id : ids) {
    std::optional<AttachmentError> e;
    if (!attachments_id_valid(id)) {
      e = err("invalid_id");
    } else {
      std::string folder = root + "/" + id;
      struct stat st{};
      // A folder that does not exist is not an error: an id can be bound without anything having
      // been pasted under it.
      if (::lstat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT) e = io(errno);
      } else if (auto bad = tree_check(temp_dir, nullptr)) {
        e = bad;
      } else if (auto r = remove_inside(root, folder)) {
        e = err("io_error", *r);
      }
    }
    // The first error code is kept for the log, and the remaining ids are still processed.
    if (e && !first) first = e->code;
  }
  if (first && note) note("[anexos] limpeza: erro=" + *first);
}

void attachments_sweep(const std::string& temp_dir, std::time_t now,
                       const std::function<void(const std::string&)>& note) {
  std::string root = attachments_root(temp_dir);
  for (const std::string& p : {user_temp_folder(temp_dir), root}) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) {
      // Nothing has been stored yet, so there is nothing to report.
      if (errno == ENOENT || errno == ENOTDIR) return;
      if (note) note("[anexos] varredura: erro=" + nv::one_line(AttachmentError{"io_error", os_error_text(errno)}.text()));
      return;
    }
    // A link or a plain file in place of either folder ends the sweep silently.
    if (!S_ISDIR(st.st_mode)) return;
  }
  // 604800 seconds are seven days. With `now` at 1800000000 the cutoff is 1799395200, and a folder
  // changed exactly then is kept.
  std::time_t cutoff = now - 604800;
  std::optional<std::string> first;
  std::size_t removed = 0;
  // Names are gathered before any removal, so the directory does not change while it is being
  // read.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(root.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  } else {
    first = AttachmentError{"io_error", os_error_text(errno)}.text();
  }
  for (const auto& n : names) {
    std::string entry = root + "/" + n;
    struct stat st{};
    if (::lstat(entry.c_str(), &st) != 0) {
      if (!first) first = AttachmentError{"io_error", os_error_text(errno)}.text();
      continue;
    }
    // Loose files and links are left alone whatever their age. The time is that of the id's folder
    // itself, which moves when an entry in it is added, renamed or removed.
    if (!S_ISDIR(st.st_mode) || st.st_mtim.tv_sec >= cutoff) continue;
    if (auto r = remove_inside(root, entry)) {
      if (!first) first = AttachmentError{"io_error", *r}.text();
    } else {
      ++removed;
    }
  }
  if (!note) return;
  // An error takes the place of the count, so at most one line is written. A sweep that removes
  // nothing and meets no error is silent.
  if (first) note("[anexos] varredura: erro=" + nv::one_line(*first));
  else if (removed > 0) note("[anexos] varredura: removidos=" + std::to_string(removed));
}

void attachments_sweep_start(const std::string& temp_dir) {
  // The path is captured by value because the detached thread can outlive the caller's string.
  std::thread([temp_dir] { attachments_sweep(temp_dir, std::time(nullptr), [](const std::string& line) { nv::app::app_log_note(line); }); })
      .detach();
}

}  // namespace nv::files

void nv::files::register_attachments_commands(nv::app::Dispatcher& d) {
  using nv::app::Call;
  using nv::app::CommandError;
  using nv::app::Mode;
  // Wraps a handler so that an AttachmentError reaches the dispatcher as a CommandError with the
  // same text. Other exceptions pass through unchanged.
  auto guarded = [](auto fn) {
    return [fn](Call& c) -> nv::Json {
      try {
        return fn(c);
      } catch (const AttachmentError& e) {
        throw CommandError(e.text());
      }
    };
  };
  d.add({"attachments_save_paste", Mode::Async, guarded([](Call& c) -> nv::Json {
           auto state = c.state<AttachmentsState>("state");
           auto id = c.header("x-norvane-attachments-id");
           // Checked ahead of the body, so a bad id wins over a missing image. A value that fails
           // to decode becomes "", which is no valid id. The header is passed on still encoded,
           // because attachments_save_paste decodes it itself.
           if (!id || !attachments_id_valid(attachments_header_decode(*id).value_or(""))) throw err("invalid_id");
           if (!c.raw()) throw err("invalid_image");
           return attachments_save_paste(state->temp_dir(), c.body(), id, c.header("x-norvane-suggested-name"));
         })});
  d.add({"attachments_inspect", Mode::Async, guarded([](Call& c) -> nv::Json { return attachments_inspect(c.text("path")); })});
  // The bridge carries JSON only, so the raw bytes travel as an array of byte values,
  // the form a byte response takes on such a bridge; the page makes a Uint8Array of it.
  d.add({"attachments_preview", Mode::Async, guarded([](Call& c) -> nv::Json {
           std::string bytes = attachments_preview(c.text("path"));
           nv::Json out = nv::Json::array();
           // One JSON number per byte means up to 20,971,520 elements, so the space is reserved at
           // once instead of growing step by step.
           out.get_ref<nv::Json::array_t&>().reserve(bytes.size());
           // Read as unsigned, so a 0xFF byte arrives as 255 and not as -1.
           for (unsigned char b : bytes) out.push_back(b);
           return out;
         })});
  d.add({"attachments_bind", Mode::Async, guarded([](Call& c) -> nv::Json {
           std::string session = c.text("sessionId");
           std::string id = c.text("attachmentsId");
           auto state = c.state<AttachmentsState>("state");
           // Refused before binding, so ids that arrive through this command are valid by the time
           // cleanup takes them.
           if (!attachments_id_valid(id)) throw err("invalid_id");
           state->bind(session, id);
           return nullptr;
         })});
}
