#include "src/files/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/text.h"
#include "src/bus/dispatcher.h"
#include "src/files/commands.h"
#include "src/files/ignore.h"
#include "src/files/tree.h"

namespace nv::files {

namespace {

using nv::app::CommandError;

// ---- text ------------------------------------------------------------------------

// Walks a UTF-8 line forward, keeping the byte offset and the UTF-16 column together.
struct LineCursor {
  std::string_view s;
  std::size_t byte = 0, unit = 0;
  explicit LineCursor(std::string_view line) : s(line) {}
  std::size_t width(std::size_t at) const {
    auto c = static_cast<unsigned char>(s[at]);
    std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return std::min(n, s.size() - at);
  }
  std::size_t units(std::size_t at) const { return static_cast<unsigned char>(s[at]) >= 0xF0 ? 2 : 1; }
  // The last character boundary at or before the column.
  std::size_t at_or_before(std::size_t column) {
    while (byte < s.size() && unit + units(byte) <= column) unit += units(byte), byte += width(byte);
    return byte;
  }
  // The first character boundary at or after the column (the line's end at most).
  std::size_t at_or_after(std::size_t column) {
    while (byte < s.size() && unit < column) unit += units(byte), byte += width(byte);
    return byte;
  }
};

// Valid UTF-8 without a NUL byte (the text test of the editor's reading); `ascii` tells
// whether every byte is below 0x80, which lets the matching take its short roads.
bool plain_text(std::string_view s, bool* ascii) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  bool all_ascii = true;
  constexpr std::uint64_t kLow = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      // No byte with its high bit set and no zero byte: eight ASCII characters at once.
      if ((w & kHigh) == 0 && ((w - kLow) & ~w & kHigh) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned char c = p[i];
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    all_ascii = false;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else return false;
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    i += len;
  }
  *ascii = all_ascii;
  return true;
}

bool ascii_only(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Decodes one character of valid UTF-8 at i, advancing i.
char32_t next_char(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return s[i++];
  if (c < 0xE0) {
    char32_t r = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    i += 2;
    return r;
  }
  if (c < 0xF0) {
    char32_t r = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    i += 3;
    return r;
  }
  char32_t r = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  i += 4;
  return r;
}

// The unconditional lower-case mapping of one character: one character, except the
// capital I with a dot above, whose mapping is i and a combining dot.
int lower_of(char32_t c, char32_t out[3]) {
  if (c < 0x80) {
    out[0] = (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return 1;
  }
  if (c == 0x130) {
    out[0] = 'i';
    out[1] = 0x307;
    return 2;
  }
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  out[0] = utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8)) : c;
  return 1;
}

std::u32string fold(std::string_view s) {
  std::u32string out;
  char32_t buf[3];
  for (std::size_t i = 0; i < s.size();) {
    int n = lower_of(next_char(s, i), buf);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}


using Columns = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Finds a needle in a text byte for byte, or with the ASCII letters of the text in
// either case (the needle then lower-case), without a lowered copy of the text. Sixteen
// starts are tried at once on the needle's first and last bytes; only where both sit is
// the rest compared, so a rare needle costs little more than reading the text.
class Finder {
 public:
  Finder(std::string_view needle, bool fold_ascii) : needle_(needle), ors_(needle.size(), 0) {
    if (fold_ascii)
      for (std::size_t k = 0; k < needle_.size(); ++k)
        if (needle_[k] >= 'a' && needle_[k] <= 'z') ors_[k] = 0x20;
    folds_ = ors_.find('\x20') != std::string::npos;
  }
  bool empty() const { return needle_.empty(); }
  std::size_t size() const { return needle_.size(); }

  // The first start at or after `from`, or npos.
  std::size_t find(std::string_view hay, std::size_t from) const {
    const std::size_t m = needle_.size();
    if (m == 0 || hay.size() < m || from > hay.size() - m) return std::string_view::npos;
    const auto* p = reinterpret_cast<const unsigned char*>(hay.data());
    const std::size_t last = hay.size() - m;  // the last possible start
    std::size_t i = from;
#ifdef __SSE2__
    const __m128i first = _mm_set1_epi8(needle_[0]), end = _mm_set1_epi8(needle_[m - 1]);
    const __m128i first_or = _mm_set1_epi8(ors_[0]), end_or = _mm_set1_epi8(ors_[m - 1]);
    for (; i + 15 <= last; i += 16) {
      __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), first_or);
      __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + m - 1)), end_or);
      auto hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, end))));
      for (; hits != 0; hits &= hits - 1) {
        std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(hits));
        if (at_start(p + at)) return at;
      }
    }
#endif
    for (; i <= last; ++i)
      if (at_start(p + i)) return i;
    return std::string_view::npos;
  }

 private:
  bool at_start(const unsigned char* q) const {
    if (!folds_) return std::memcmp(q, needle_.data(), needle_.size()) == 0;
    for (std::size_t k = 0; k < needle_.size(); ++k)
      if ((q[k] | static_cast<unsigned char>(ors_[k])) != static_cast<unsigned char>(needle_[k])) return false;
    return true;
  }
  std::string needle_;
  std::string ors_;  // 0x20 where a letter of the needle takes either case
  bool folds_ = false;
};

// The matches of the finder's needle in one line, non-overlapping, as UTF-16 columns.
void exact_matches(std::string_view line, const Finder& finder, Columns& out) {
  std::size_t from = 0, col_at = 0;
  std::uint32_t col = 0;
  for (std::size_t b; (b = finder.find(line, from)) != std::string_view::npos;) {
    col += static_cast<std::uint32_t>(utf16_len(line.substr(col_at, b - col_at)));
    std::uint32_t end = col + static_cast<std::uint32_t>(utf16_len(line.substr(b, finder.size())));
    out.emplace_back(col, end);
    col = end;
    col_at = b + finder.size();
    from = col_at;
  }
}

// The whole-character matching over lower-case mappings, for lines that hold more
// than ASCII.
void folded_matches(std::string_view line, const std::u32string& query, Columns& out) {
  struct Elem {
    std::uint32_t k;
    char32_t c;
    bool first, last;
  };
  std::vector<Elem> seq;
  std::vector<std::uint32_t> u16start;
  seq.reserve(line.size());
  u16start.reserve(line.size() + 1);
  std::uint32_t u16 = 0, k = 0;
  char32_t buf[3];
  for (std::size_t i = 0; i < line.size(); ++k) {
    char32_t c = next_char(line, i);
    u16start.push_back(u16);
    u16 += c > 0xFFFF ? 2 : 1;
    int n = lower_of(c, buf);
    for (int j = 0; j < n; ++j) seq.push_back({k, buf[j], j == 0, j == n - 1});
  }
  u16start.push_back(u16);
  std::size_t n = seq.size(), m = query.size();
  if (m == 0 || m > n) return;
  for (std::size_t i = 0; i + m <= n;) {
    bool match = seq[i].first && seq[i + m - 1].last;
    for (std::size_t j = 0; match && j < m; ++j) match = seq[i + j].c == query[j];
    if (match) {
      out.emplace_back(u16start[seq[i].k], u16start[seq[i + m - 1].k + 1]);
      i += m;
    } else {
      ++i;
    }
  }
}

// ---- one search --------------------------------------------------------------------

class Search {
 public:
  Search(std::string canonical_root, std::string query, bool case_sensitive)
      : root_(std::move(canonical_root)), query_(std::move(query)), case_sensitive_(case_sensitive) {
    rules_.root = root_;
    rules_.has_gitignore = true;  // "node_modules" is left out by name anyway
    if (case_sensitive_) {
      exact_.emplace(query_, false);
    } else {
      folded_ = fold(query_);
      folded_ascii_ = true;
      for (char32_t c : folded_) folded_ascii_ = folded_ascii_ && c < 0x80;
      if (folded_ascii_) exact_.emplace(std::string(folded_.begin(), folded_.end()), true);
      else run_finder();
    }
    // A line never holds a line feed, so such a query finds nothing.
    impossible_ = query_.find('\n') != std::string::npos;
  }

  SearchResult run() {
    if (!impossible_) walk(root_, "");
    return std::move(result_);
  }

 private:
  void walk(const std::string& dir, const std::string& rel) {
    if (auto rules = ignore_file_load(join(dir, ".gitignore")); rules && !rules->empty()) rules_.dirs[rel] = *rules;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (auto* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || name == ".git" || name == "node_modules") continue;
      entries.emplace_back(std::move(name), e->d_type);
    }
    ::closedir(d);
    std::sort(entries.begin(), entries.end());
    for (auto& [name, type] : entries) {
      if (result_.truncated) return;
      std::string abs = join(dir, name);
      if (type == DT_UNKNOWN) {
        struct stat st{};
        if (::lstat(abs.c_str(), &st) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      std::string child = rel.empty() ? name : rel + "/" + name;
      bool is_dir = type == DT_DIR;
      if (ignore_match(rules_, child, is_dir) != IgnoreClass::Visible) continue;
      if (is_dir) walk(abs, child);
      else if (type == DT_REG || type == DT_LNK) file(abs, child, type == DT_LNK);
    }
  }

  void file(const std::string& abs, const std::string& rel, bool link) {
    if (link) {
      auto target = canonical_of(abs);
      if (!target.path || !path_within_root(root_, *target.path)) return;
    }
    // Non-blocking, so a link to a pipe never stalls the walk; it is skipped below.
    int fd = ::open(abs.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxSearchFileBytes) {
      ::close(fd);
      return;
    }
    buf_.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    while (got < buf_.size()) {
      ssize_t n = ::read(fd, buf_.data() + got, buf_.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // A file that grew past the cap while being read is skipped like a large one.
    if (got > kMaxSearchFileBytes) return;
    std::string_view text(buf_.data(), got);
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    bool ascii = false;
    if (!plain_text(text, &ascii)) return;
    scan(text, ascii, rel);
  }

  // A query beyond ASCII is matched line by line over lower-case mappings; the lines
  // worth that are found by the longest run of ASCII characters of the folded query.
  // Only ASCII characters, the Kelvin sign and the capital I with a dot fold to ASCII, and
  // the last two to "k" and "i": where the run holds neither letter or the text neither
  // sign, a line that matches holds the run as its bytes, in either case.
  void run_finder() {
    std::size_t best_at = 0, best_len = 0;
    for (std::size_t i = 0; i < folded_.size();) {
      std::size_t j = i;
      while (j < folded_.size() && folded_[j] < 0x80) ++j;
      if (j - i > best_len) best_at = i, best_len = j - i;
      i = j + 1;
    }
    if (best_len == 0) return;
    std::string run(folded_.begin() + static_cast<std::ptrdiff_t>(best_at),
                    folded_.begin() + static_cast<std::ptrdiff_t>(best_at + best_len));
    run_risky_ = run.find_first_of("ik") != std::string::npos;
    run_.emplace(run, true);
  }

  // Every line with a match, in order.
  void scan(std::string_view text, bool ascii, const std::string& rel) {
    SearchFileHit hit;
    // Of the characters beyond ASCII only the Kelvin sign folds to an ASCII letter (the
    // capital I with a dot folds to i and a combining dot, which an ASCII query never
    // covers whole); without it, an ASCII query matches exactly where it matches the
    // text with its ASCII letters lowered, and the lines are found by the query itself.
    const Finder* jump = nullptr;  // finds the lines worth a look; else every line is
    bool exact = false;            // the lines' matches are the finder's
    if (exact_ && (case_sensitive_ || ascii || text.find("\xE2\x84\xAA") == std::string_view::npos)) {
      jump = &*exact_;
      exact = true;
    } else if (ascii && !folded_ascii_) {
      return;  // a non-ASCII query cannot match ASCII text
    } else if (run_ && (!run_risky_ || (text.find("\xE2\x84\xAA") == std::string_view::npos &&
                                        text.find("\xC4\xB0") == std::string_view::npos))) {
      jump = &*run_;
    }
    std::uint32_t line_no = 1;
    std::size_t counted = 0;  // line feeds before here are counted in line_no
    std::size_t pos = 0;
    Columns cols;
    while (pos <= text.size() && !result_.truncated) {
      std::size_t line_start;
      if (jump) {
        // Straight to the next place worth a look; lines without one are never looked at.
        std::size_t at = jump->find(text, pos);
        if (at == std::string_view::npos) break;
        for (const char* nl; (nl = static_cast<const char*>(std::memchr(text.data() + counted, '\n', at - counted)));) {
          ++line_no;
          counted = static_cast<std::size_t>(nl - text.data()) + 1;
        }
        line_start = counted;
      } else {
        line_start = pos;
      }
      const char* nl = static_cast<const char*>(std::memchr(text.data() + line_start, '\n', text.size() - line_start));
      std::size_t line_end = nl ? static_cast<std::size_t>(nl - text.data()) : text.size();
      std::size_t content_end = line_end > line_start && text[line_end - 1] == '\r' ? line_end - 1 : line_end;
      std::string_view line = text.substr(line_start, content_end - line_start);
      cols.clear();
      if (exact) {
        exact_matches(line, *jump, cols);
      } else if (!ascii_only(line)) {
        folded_matches(line, folded_, cols);
      } else if (exact_) {
        exact_matches(line, *exact_, cols);
      }
      LineCursor from(line), to(line);
      const bool long_line = line.size() > kSearchLongLineBytes;
      for (const auto& [start, end] : cols) {
        if (result_.total == kMaxSearchMatches) {
          result_.truncated = true;
          break;
        }
        SearchMatch m{line_no, start, end, {}, 0};
        if (long_line) {
          // Windows move right with the matches, so both cursors only ever advance.
          std::size_t a = from.at_or_before(start > kSearchContextUnits ? start - kSearchContextUnits : 0);
          std::size_t b = to.at_or_after(end + kSearchContextUnits);
          m.text = std::string(line.substr(a, b - a));
          m.text_start = static_cast<std::uint32_t>(from.unit);
        } else {
          m.text = std::string(line);
        }
        if (text_bytes_ + m.text.size() > kMaxSearchTextBytes) {
          result_.truncated = true;
          break;
        }
        text_bytes_ += m.text.size();
        hit.matches.push_back(std::move(m));
        ++result_.total;
      }
      if (!nl) break;
      pos = line_end + 1;
      counted = pos;
      ++line_no;
    }
    if (!hit.matches.empty()) {
      hit.path = utf8_sanitize(rel);
      result_.files.push_back(std::move(hit));
    }
  }

  std::string root_;
  std::string query_;
  bool case_sensitive_;
  std::u32string folded_;
  bool folded_ascii_ = false;
  std::optional<Finder> exact_;  // the query, or its folded form when that is ASCII
  std::optional<Finder> run_;    // the folded query's longest ASCII run, when it is not
  bool run_risky_ = false;
  bool impossible_ = false;
  IgnoreRules rules_;
  std::string buf_;
  SearchResult result_;
  std::size_t text_bytes_ = 0;
};

}  // namespace

std::size_t utf16_len(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
    if (c >= 0xF0) ++n;
  }
  return n;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> search_line(std::string_view line, std::string_view query,
                                                                 bool case_sensitive) {
  Columns out;
  if (query.empty()) return out;
  if (case_sensitive) exact_matches(line, Finder(query, false), out);
  else folded_matches(line, fold(query), out);
  return out;
}

SearchResult project_search_run(const std::string& root, const std::string& query, bool case_sensitive) {
  auto canon = canonical_of(root);
  if (!canon.path) throw CommandError("não foi possível ler " + root + ": " + os_error_text(canon.error));
  DIR* d = ::opendir(canon.path->c_str());
  if (!d) throw CommandError("não foi possível ler " + root + ": " + os_error_text(errno));
  ::closedir(d);
  if (query.empty()) return {};
  return Search(*canon.path, query, case_sensitive).run();
}

nv::Json search_result_json(const SearchResult& r) {
  nv::Json files = nv::Json::array();
  for (const auto& f : r.files) {
    nv::Json matches = nv::Json::array();
    for (const auto& m : f.matches) {
      nv::Json j{{"line", m.line}, {"start", m.start}, {"end", m.end}, {"text", m.text}};
      if (m.text_start) j["textStart"] = m.text_start;
      matches.push_back(std::move(j));
    }
    files.push_back(nv::Json{{"path", f.path}, {"matches", std::move(matches)}});
  }
  return nv::Json{{"files", std::move(files)}, {"total", r.total}, {"truncated", r.truncated}};
}

}  // namespace nv::files

void nv::files::register_search_commands(nv::app::Dispatcher& d) {
  d.add({"project_search", nv::app::Mode::Async, [](nv::app::Call& c) -> nv::Json {
           std::string root = c.text("root");
           std::string query = c.text("query");
           bool case_sensitive = c.boolean("caseSensitive");
           try {
             return search_result_json(project_search_run(root, query, case_sensitive));
           } catch (const nv::app::CommandError&) {
             throw;
           } catch (const std::exception& e) {
             throw nv::app::CommandError(std::string("a pesquisa no projeto foi interrompida: ") + e.what());
           }
         }});
}
