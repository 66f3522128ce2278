// The page's command `painel_export_pdf`.
#include "src/store/painel_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/text.h"
#include "src/bus/dispatcher.h"

namespace fs = std::filesystem;
using namespace nv;
using namespace nv::app;

namespace nv::store {

namespace {

const char* const kNotPdf = "invalid_pdf: o conteúdo gerado não é um PDF";
const char* const kCannotWrite = "write_failed: não foi possível gravar o PDF no local escolhido";
const char* const kFallback = "painel.pdf";

// Returns -1 for '+', '/' and '=', so the standard base64 alphabet and padding are refused by the
// decoder.
int b64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Unpadded base64url, strictly: no foreign character, no impossible length, no stray bits.
std::optional<std::string> b64url_strict(std::string_view t) {
  // One leftover character carries 6 bits, too few for a byte, so no encoder produces this length.
  if (t.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : t) {
    int v = b64url_value(c);
    if (v < 0) return std::nullopt;
    // The accumulator is never cleared: bits already written out shift off the top, and at most 12
    // low bits matter at once. "QQ" gives 16 twice, so acc is 1040; 1040 >> 4 is 65, the letter A,
    // with 4 bits left over.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, so each byte string has one spelling: "QQ" passes and "QR", with a
  // 1 left over, does not.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Slashes are absent here because the caller has already cut the name after the last one.
bool removed_from_name(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U'"' || c == U'*' || c == U':' || c == U'<' || c == U'>' ||
         c == U'?' || c == U'|';
}

void strip_space_and_dots(std::u32string& s) {
  auto strip = [](char32_t c) { return c == U'.' || unicode_space(static_cast<unsigned>(c)); };
  std::size_t a = 0, e = s.size();
  while (a < e && strip(s[a])) ++a;
  while (e > a && strip(s[e - 1])) --e;
  s = s.substr(a, e - a);
}

}  // namespace

std::string painel_suggested_name(const std::map<std::string, std::string>& headers) {
  auto it = headers.find("x-norvane-suggested-name");
  if (it == headers.end()) return kFallback;
  for (unsigned char c : it->second)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return kFallback;
  // Padding is dropped here because the strict decoder rejects '='.
  std::string value = trim(it->second);
  while (!value.empty() && value.back() == '=') value.pop_back();
  auto decoded = b64url_strict(value);
  if (!decoded || !utf8_valid(*decoded)) return kFallback;
  std::u32string name = utf8_code_points(*decoded);
  // Both separators count on any platform, so "a/b\c" leaves "c" and the suggestion cannot carry a
  // folder.
  auto slash = name.find_last_of(U"/\\");
  if (slash != std::u32string::npos) name = name.substr(slash + 1);
  std::u32string kept;
  for (char32_t c : name)
    if (!removed_from_name(c)) kept += c;
  // Stripped before and after the extension is removed: " x .pdf " becomes "x .pdf", then "x ",
  // then "x".
  strip_space_and_dots(kept);
  if (kept.size() >= 4 && (kept.ends_with(U".pdf") || kept.ends_with(U".PDF"))) kept.resize(kept.size() - 4);
  strip_space_and_dots(kept);
  if (kept.empty()) return kFallback;
  // Counts code points, not bytes, so no character is split. The cut may expose a space at the
  // end, hence the trimming that follows; the extension comes on top of the 120.
  if (kept.size() > 120) kept.resize(120);
  while (!kept.empty() && unicode_space(static_cast<unsigned>(kept.back()))) kept.pop_back();
  return utf8_from_code_points(kept) + ".pdf";
}

void painel_pdf_check(const std::string& bytes) {
  if (bytes.size() < 5 || bytes.compare(0, 5, "%PDF-") != 0) throw CommandError(kNotPdf);
  if (bytes.size() > kPainelPdfLimit) throw CommandError("invalid_pdf: o PDF passa de 20 MiB");
}

// Looks at the last component only, so a dot in a folder name does not count. "a.PDF" stays as it
// is, "a.txt" becomes "a.txt.pdf", and a leading dot is not taken as an extension.
std::string painel_target_path(const std::string& chosen) {
  fs::path p(chosen);
  std::string name = p.filename().string();
  auto dot = name.rfind('.');
  bool has_pdf = dot != std::string::npos && dot > 0 && to_lower_ascii(name.substr(dot + 1)) == "pdf";
  return has_pdf ? chosen : chosen + ".pdf";
}

// Writes a temporary file and renames it over the target, so a failed write leaves any earlier
// file there untouched.
Json painel_write(const std::string& chosen, const std::string& bytes) {
  fs::path target(painel_target_path(chosen));
  if (!target.has_filename()) throw CommandError(kCannotWrite);
  // A bare file name has an empty parent, which would otherwise put the temporary file at the
  // root.
  fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Kept in the target's folder because rename cannot cross filesystems.
  fs::path temp = folder / ("." + target.filename().string() + "." + std::to_string(::getpid()) + "-" +
                            std::to_string(nanos < 0 ? 0 : nanos) + ".tmp");
  // O_EXCL makes an existing file of that name an error instead of overwriting it.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw CommandError(kCannotWrite);
  bool ok = true;
  // write may take only part of the bytes, so the loop resumes at done. An interrupted call is
  // retried; a zero result counts as failure, as it could otherwise loop forever.
  for (std::size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so the final name does not appear ahead of its contents.
  if (ok && ::fsync(fd) != 0) ok = false;
  // Runs even after a failure, to release the descriptor; its own error also prevents the rename.
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(temp.c_str());
    throw CommandError(kCannotWrite);
  }
  return Json{{"saved", true}, {"path", utf8_sanitize(target.string())}};
}

}  // namespace nv::store

void nv_register_metrics_commands(Dispatcher& d) {
  d.add({"painel_export_pdf", Mode::Async, [](Call& c) -> Json {
           if (!c.raw()) throw CommandError("invalid_pdf: o conteúdo gerado não é um PDF");
           std::string name = store::painel_suggested_name(c.invocation().headers);
           const std::string& bytes = c.invocation().body;
           // Checked before the dialog opens, so nobody picks a place for content that will be
           // refused.
           store::painel_pdf_check(bytes);
           auto dialog = c.state<store::SaveDialog>("dialog");
           try {
             auto choice = dialog->ask(c.invocation().window, name);
             // Cancelling is an ordinary answer, not an error.
             if (choice.cancelled) return Json{{"saved", false}, {"path", nullptr}};
             if (!choice.path) throw CommandError("write_failed: o local escolhido não é um caminho de arquivo");
             return store::painel_write(*choice.path, bytes);
           } catch (const CommandError&) {
             // Passed on unchanged, so the specific message is not replaced by the general one
             // below.
             throw;
           } catch (const std::exception&) {
             throw CommandError("write_failed: a gravação do PDF foi interrompida");
           }
         }});
}
