#include "base/json.h"
#include "base/text.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <set>
#include <unordered_map>
#include <vector>

namespace nv {

namespace {

// ---- writing ----------------------------------------------------------------------
// The library's dump goes through its text buffer character by character; every event
// line of the core and most answers are written here instead, byte for byte what that
// dump gives: members in order, no spaces, UTF-8 as it is, the escapes it writes. What
// this writer does not itself do (floating-point numbers, a text holding invalid UTF-8
// that has to be replaced) it hands to the library's own serializer.

using Serializer = nlohmann::detail::serializer<Json>;

// Bytes that stand for themselves inside a JSON string: printable ASCII but the quote and
// the backslash.
struct PlainBytes {
  bool plain[256] = {};
  constexpr PlainBytes() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PlainBytes kPlain;

// The first byte from `p` on that is not plain; eight at a time while they all are.
inline const unsigned char* skip_plain(const unsigned char* p, const unsigned char* end) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  while (end - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    // A high bit set in `bad` marks a byte below 0x20, a quote, a backslash or a byte of
    // 0x80 and above.
    std::uint64_t quote = x ^ (ones * '"'), slash = x ^ (ones * '\\');
    std::uint64_t bad = ((x - ones * 0x20) | (quote - ones) | (slash - ones) | x) & highs;
    if (bad) break;
    p += 8;
  }
  while (p < end && kPlain.plain[*p]) ++p;
  return p;
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void string(const std::string& s) {
    if (!text(s)) library().dump(Json(s), false, false, 0);
  }

  void value(const Json& v) {
    switch (v.type()) {
      case Json::value_t::object: {
        const auto& obj = v.get_ref<const Json::object_t&>();
        out_.push_back('{');
        bool first = true;
        for (const auto& [key, member] : obj) {
          if (!first) out_.push_back(',');
          first = false;
          if (!text(key)) library().dump(Json(key), false, false, 0);
          out_.push_back(':');
          value(member);
        }
        out_.push_back('}');
        return;
      }
      case Json::value_t::array: {
        out_.push_back('[');
        bool first = true;
        for (const auto& item : v.get_ref<const Json::array_t&>()) {
          if (!first) out_.push_back(',');
          first = false;
          value(item);
        }
        out_.push_back(']');
        return;
      }
      case Json::value_t::string:
        if (!text(v.get_ref<const std::string&>())) library().dump(v, false, false, 0);
        return;
      case Json::value_t::number_integer:
        integer(v.get<std::int64_t>());
        return;
      case Json::value_t::number_unsigned:
        integer(v.get<std::uint64_t>());
        return;
      case Json::value_t::boolean:
        out_.append(v.get<bool>() ? "true" : "false");
        return;
      case Json::value_t::null:
        out_.append("null");
        return;
      default:
        library().dump(v, false, false, 0);
        return;
    }
  }

 private:
  template <typename T>
  void integer(T n) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, res.ptr);
  }

  // `s` quoted and escaped; false, with nothing written, when it holds invalid UTF-8.
  bool text(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    std::size_t start = out_.size();
    out_.push_back('"');
    const unsigned char* run = p;
    while (p < end) {
      p = skip_plain(p, end);
      if (p == end) break;
      unsigned char c = *p;
      out_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      if (c >= 0x80) {
        std::size_t n = utf8_sequence(p, end);
        if (n == 0) {
          out_.resize(start);
          return false;
        }
        out_.append(reinterpret_cast<const char*>(p), n);
        p += n;
      } else {
        escape(c);
        ++p;
      }
      run = p;
    }
    out_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    out_.push_back('"');
    return true;
  }

  void escape(unsigned char c) {
    switch (c) {
      case '"': out_.append("\\\""); return;
      case '\\': out_.append("\\\\"); return;
      case '\b': out_.append("\\b"); return;
      case '\f': out_.append("\\f"); return;
      case '\n': out_.append("\\n"); return;
      case '\r': out_.append("\\r"); return;
      case '\t': out_.append("\\t"); return;
      default: {
        static const char hex[] = "0123456789abcdef";
        char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out_.append(u, sizeof u);
      }
    }
  }

  // The library's serializer, made on first need (it reads the locale when made).
  Serializer& library() {
    if (!lib_)
      lib_.emplace(nlohmann::detail::output_adapter<char>(out_), ' ', nlohmann::json::error_handler_t::replace);
    return *lib_;
  }

  std::string& out_;
  std::optional<Serializer> lib_;
};

}  // namespace

void json_append(std::string& out, const Json& value) { Writer(out).value(value); }

void json_append_text(std::string& out, const std::string& text) { Writer(out).string(text); }

std::string json_dump(const Json& value) {
  std::string out;
  json_append(out, value);
  return out;
}

namespace {

// The parser's description without the library's own error id
// ("[json.exception.parse_error.101] "), which means nothing to whoever reads the message.
std::string parse_fault(const nlohmann::json::exception& e) {
  std::string text = e.what();
  if (!text.empty() && text[0] == '[') {
    auto close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

}  // namespace

namespace {

// ---- reading ----------------------------------------------------------------------
// The library's parser reads a character at a time through its lexer, keeping every
// token's text for its error messages, and grows each object one member at a time; the
// engines' streams are read here instead. This reader takes what the library takes and
// builds the same values (member order, a repeated key's first place with its last
// value, unsigned numbers for those without a sign, the same doubles); whatever it does
// not take (any fault, a byte order mark, a number out of range, nesting deeper than its
// limit) it leaves to the library, which gives the answer or the fault as it always did.

// What a reader gathers of the objects and arrays still open, innermost last; kept from
// one text to the next so that reading a line allocates only its values.
struct ReaderScratch {
  std::vector<std::pair<std::string, Json>> members;
  std::vector<Json> items;
};

class Reader {
 public:
  explicit Reader(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()), members_(scratch().members), items_(scratch().items) {}
  ~Reader() {
    // A very large text's room is not kept for the lines that follow.
    if (members_.capacity() > kKeptRoom) std::vector<std::pair<std::string, Json>>().swap(members_);
    if (items_.capacity() > kKeptRoom) std::vector<Json>().swap(items_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool read(Json& out) {
    ws();
    if (!value(out, 0)) return false;
    ws();
    return p_ == end_;
  }

 private:
  static constexpr int kMaxDepth = 200;
  static constexpr std::size_t kIndexedMembers = 32;
  static constexpr std::size_t kKeptRoom = 1024;

  void ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  bool value(Json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        if (!word("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!word("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!word("null")) return false;
        out = nullptr;
        return true;
      default:
        return number(out);
    }
  }

  bool object(Json& out, int depth) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    std::size_t base = members_.size();
    struct Unwind {
      std::vector<std::pair<std::string, Json>>& m;
      std::size_t base;
      ~Unwind() { m.resize(base); }
    } unwind{members_, base};
    ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out = Json::object();
      return true;
    }
    // Large objects keep an index of their keys; small ones are searched.
    std::unordered_map<std::string, std::size_t> index;
    for (;;) {
      ws();
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!string(key)) return false;
      ws();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      ws();
      Json v;
      if (!value(v, depth + 1)) return false;
      // A repeated key keeps its first place and takes the last value, as the library's
      // parser does.
      std::size_t n = members_.size() - base;
      std::size_t found = n;
      if (!index.empty()) {
        auto it = index.find(key);
        if (it != index.end()) found = it->second;
      } else {
        for (std::size_t i = 0; i < n; ++i)
          if (members_[base + i].first == key) {
            found = i;
            break;
          }
      }
      if (found < n) {
        members_[base + found].second = std::move(v);
      } else {
        if (!index.empty()) index.emplace(key, n);
        members_.emplace_back(std::move(key), std::move(v));
        if (index.empty() && n + 1 >= kIndexedMembers)
          for (std::size_t i = 0; i <= n; ++i) index.emplace(members_[base + i].first, i);
      }
      ws();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      break;
    }
    out = Json::object();
    auto& obj = out.get_ref<Json::object_t&>();
    obj.reserve(members_.size() - base);
    for (std::size_t i = base; i < members_.size(); ++i)
      obj.Json::object_t::Container::emplace_back(std::move(members_[i].first), std::move(members_[i].second));
    return true;
  }

  bool array(Json& out, int depth) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    std::size_t base = items_.size();
    struct Unwind {
      std::vector<Json>& items;
      std::size_t base;
      ~Unwind() { items.resize(base); }
    } unwind{items_, base};
    ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      out = Json::array();
      return true;
    }
    for (;;) {
      ws();
      Json v;
      if (!value(v, depth + 1)) return false;
      items_.push_back(std::move(v));
      ws();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      break;
    }
    out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    arr.reserve(items_.size() - base);
    for (std::size_t i = base; i < items_.size(); ++i) arr.push_back(std::move(items_[i]));
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\\u"; -1 when they are not.
  int code_unit() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(p_[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    p_ += 4;
    return v;
  }

  static void put_utf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // A string from its opening quote; runs of plain characters are copied whole.
  bool string(std::string& s) {
    ++p_;
    const char* run = p_;
    for (;;) {
      p_ = reinterpret_cast<const char*>(
          skip_plain(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_)));
      if (p_ == end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        s.append(run, static_cast<std::size_t>(p_ - run));
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                      reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) return false;
        p_ += n;
        continue;
      }
      // A backslash.
      s.append(run, static_cast<std::size_t>(p_ - run));
      ++p_;
      if (p_ == end_) return false;
      char e = *p_++;
      switch (e) {
        case '"': s.push_back('"'); break;
        case '\\': s.push_back('\\'); break;
        case '/': s.push_back('/'); break;
        case 'b': s.push_back('\b'); break;
        case 'f': s.push_back('\f'); break;
        case 'n': s.push_back('\n'); break;
        case 'r': s.push_back('\r'); break;
        case 't': s.push_back('\t'); break;
        case 'u': {
          int hi = code_unit();
          if (hi < 0) return false;
          std::uint32_t cp = static_cast<std::uint32_t>(hi);
          if (hi >= 0xD800 && hi <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            int lo = code_unit();
            if (lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((static_cast<std::uint32_t>(hi) - 0xD800) << 10) + (static_cast<std::uint32_t>(lo) - 0xDC00);
          } else if (hi >= 0xDC00 && hi <= 0xDFFF) {
            return false;
          }
          put_utf8(s, cp);
          break;
        }
        default:
          return false;
      }
      run = p_;
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number(Json& out) {
    const char* start = p_;
    bool negative = false, integral = true;
    if (p_ != end_ && *p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_ || !digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    // Out of range (an integer too large, a double beyond its limits) is the library's
    // to decide.
    if (integral && !negative) {
      std::uint64_t v = 0;
      auto r = std::from_chars(start, p_, v);
      if (r.ec != std::errc() || r.ptr != p_) return false;
      out = v;
    } else if (integral) {
      std::int64_t v = 0;
      auto r = std::from_chars(start, p_, v);
      if (r.ec != std::errc() || r.ptr != p_) return false;
      out = v;
    } else {
      double v = 0;
      auto r = std::from_chars(start, p_, v);
      if (r.ec != std::errc() || r.ptr != p_) return false;
      out = v;
    }
    return true;
  }

  static ReaderScratch& scratch() {
    thread_local ReaderScratch s;
    return s;
  }

  const char* p_;
  const char* end_;
  std::vector<std::pair<std::string, Json>>& members_;
  std::vector<Json>& items_;
};

}  // namespace

std::optional<Json> json_parse(std::string_view text, std::string* error) {
  {
    Json out;
    if (Reader(text).read(out)) return out;
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    if (error) *error = parse_fault(e);
    return std::nullopt;
  }
}

std::optional<Json> json_parse_strict(std::string_view text, std::string* error) {
  // One set of seen keys per open object, kept by the SAX-style callback.
  std::vector<std::set<std::string>> seen;
  std::string repeated;
  auto cb = [&](int, Json::parse_event_t ev, Json& parsed) -> bool {
    switch (ev) {
      case Json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        if (!seen.empty() && !seen.back().insert(key).second && repeated.empty()) repeated = key;
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    Json out = Json::parse(text.begin(), text.end(), cb);
    if (!repeated.empty()) {
      if (error) *error = "chave repetida: " + repeated;
      return std::nullopt;
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    if (error) *error = parse_fault(e);
    return std::nullopt;
  }
}

}  // namespace nv
