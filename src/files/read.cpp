/*
 * Answers a request for a file's content: file_read checks the file with stat, loads its bytes
 * block by block under the size limit and passes them to text_decode, whose results become fields
 * of the JSON answer. The time and the permission bits come from the stat made before the reading.
 * Failures leave as CommandError with the text for the page.
 */
#include "src/files/read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/fs.h"
#include "src/bus/dispatcher.h"
#include "src/files/commands.h"

namespace nv::files {
namespace {

// UTF-8 with each maximal invalid subsequence replaced by one U+FFFD, as lossy decoders do,
// so a cut multi-byte character shows as one mark and not one per byte.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = b(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // A length still 0 after the table means a byte that cannot start a character. The bounds
    // narrow the second byte only: they shut out overlong forms after E0 and F0, surrogates after
    // ED and values above U+10FFFF after F4.
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) n = 3, lo = 0xA0;
    else if (c == 0xED) n = 3, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) n = 3;
    else if (c == 0xF0) n = 4, lo = 0x90;
    else if (c == 0xF4) n = 4, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 1; k < n; ++k, ++j) {
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (j >= s.size() || b(j) < l || b(j) > h) {
        ok = false;
        break;
      }
    }
    if (ok) out.append(s.substr(i, n));
    else out.append("\xEF\xBF\xBD");
    // On failure j stands on the byte that did not fit, which is then tried as a start itself: C3
    // 28 gives one mark and then "(".
    i = j;
  }
  return out;
}

// Valid input passes through unchanged, even a U+FFFD already in it, so the two are equal exactly
// when nothing was replaced.
bool utf8_strict(std::string_view s) { return utf8_lossy(s) == s; }

}  // namespace

DecodedText text_decode(std::string_view bytes) {
  DecodedText d;
  bool bom = bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF";
  if (bom) bytes.remove_prefix(3);
  // NUL is valid UTF-8, so it needs its own test. This branch returns before the line-end work, so
  // binary text keeps its CRs and its final line feed.
  if (bytes.find('\0') != std::string_view::npos || !utf8_strict(bytes)) {
    d.text = utf8_lossy(bytes);
    d.encoding = "binary";
    d.eol = "lf";
    return d;
  }
  std::size_t lf = 0, crlf = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') ++lf;
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++crlf;
  }
  // One bare LF is enough for "lf": a CRLF and a bare LF count as 2 and 1, and the CR stays in the
  // text. Without lf > 0, text with no line end would count as CRLF.
  d.eol = lf > 0 && lf == crlf ? "crlf" : "lf";
  if (d.eol == "crlf") {
    d.text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i)
      if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) d.text.push_back(bytes[i]);
  } else {
    d.text.assign(bytes);
  }
  if (!d.text.empty() && d.text.back() == '\n') {
    d.text.pop_back();
    d.final_newline = true;
  }
  d.encoding = bom ? "utf8-bom" : "utf8";
  return d;
}

std::uint64_t mtime_millis(const struct stat& st) {
  // A negative count cast to unsigned would wrap to a huge time.
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

namespace {

// "104.857.600 bytes (100,0 MB)": the exact size, and the same in megabytes of 2^20.
std::string size_text(std::uint64_t bytes) {
  std::string digits = std::to_string(bytes), grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) grouped += '.';
    grouped += digits[i];
  }
  // Half the divisor is added to round to the nearest tenth: 10485761 bytes give 100 tenths, shown
  // as 10,0.
  std::uint64_t tenths = (bytes * 10 + 524288) / 1048576;
  return grouped + " bytes (" + std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + " MB)";
}

[[noreturn]] void too_large(const std::string& path, std::uint64_t bytes) {
  throw nv::app::CommandError("`" + path + "` tem " + size_text(bytes) + "; o editor abre arquivos de até " +
                              std::to_string(kMaxReadBytes / 1048576) + " MB");
}

}  // namespace

Json file_read(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw nv::app::CommandError("não foi possível ler `" + path + "`: " + errno_text(errno));
  if (!S_ISREG(st.st_mode)) throw nv::app::CommandError("`" + path + "` não é um arquivo");
  // Refused before it is read: the answer would be several times the file in memory.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxReadBytes) too_large(path, static_cast<std::uint64_t>(st.st_size));
  std::optional<std::string> bytes;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    bytes.emplace();
    char block[65536];
    for (;;) {
      ssize_t n = ::read(fd, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Kept before close, which may set errno itself.
        int e = errno;
        ::close(fd);
        throw nv::app::CommandError("não foi possível ler `" + path + "`: " + errno_text(e));
      }
      if (n == 0) break;
      bytes->append(block, static_cast<std::size_t>(n));
      // It grew past the limit while being read.
      if (bytes->size() > kMaxReadBytes) {
        ::close(fd);
        too_large(path, bytes->size());
      }
    }
    ::close(fd);
  }
  if (!bytes) throw nv::app::CommandError("não foi possível ler `" + path + "`: " + errno_text(errno));
  DecodedText d = text_decode(*bytes);
  // Taken from the mode bits, not from what the current user may do. Binary counts too, because
  // the bytes replaced by marks cannot be recovered from the text.
  bool readonly = (st.st_mode & 0222) == 0 || d.encoding == "binary";
  Json out = Json::object();
  out["text"] = std::move(d.text);
  out["encoding"] = d.encoding;
  out["eol"] = d.eol;
  out["finalNewline"] = d.final_newline;
  out["mtime"] = mtime_millis(st);
  out["readonly"] = readonly;
  return out;
}

}  // namespace nv::files

void nv::files::register_read_commands(nv::app::Dispatcher& d) {
  d.add({"file_read", nv::app::Mode::Async, [](nv::app::Call& c) { return nv::files::file_read(c.text("path")); }});
}
