// The reader of a followed run's large messages (see `parse_run_message`). A state of a
// hundred thousand tasks is a line of tens of megabytes, several per run, and the
// library's own parser reads it a character at a time and builds a token for every
// value, the members it is told to leave out too; that made the command line slower
// than the core's whole work on the run. This reader keeps the library's rules (the
// same values, the same refusals) but passes over what it leaves out without building
// anything, and gives each object its members in one allocation.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "src/cli/core_client.h"

namespace nv::cli {

namespace {

// Where a value sits in the message: the few places whose members are left out, and
// everything else.
enum class Place : std::uint8_t {
  Other,
  StateRoot,    // a run.state
  StateRun,     // its "run"
  Merged,       // its "merged"
  MergedTasks,  // "merged"."tasks"
  MergedTask,   // one of them
  SnapRoot,     // a run.snapshot
  SnapState,    // its "state"
  SnapRun,      // "state"."run"
};

struct Member {
  Place place = Place::Other;
  bool keep = true;
};

Member member_of(Place object, std::string_view key) {
  switch (object) {
    case Place::StateRoot:
      if (key == "run") return {Place::StateRun};
      if (key == "merged") return {Place::Merged};
      return {};
    case Place::StateRun:
      return {Place::Other, key != "tasks"};
    case Place::Merged:
      return {key == "tasks" ? Place::MergedTasks : Place::Other};
    case Place::MergedTask:
      return {Place::Other, key != "model" && key != "effort"};
    case Place::SnapRoot:
      return {key == "state" ? Place::SnapState : Place::Other};
    case Place::SnapState:
      if (key == "live" || key == "merged") return {Place::Other, false};
      return {key == "run" ? Place::SnapRun : Place::Other};
    case Place::SnapRun:
      return {Place::Other, key != "tasks"};
    default:
      return {};
  }
}

Place item_of(Place array) { return array == Place::MergedTasks ? Place::MergedTask : Place::Other; }

// Bytes a string may hold as they are: printable ASCII but the quote and the backslash.
struct PlainBytes {
  bool plain[256] = {};
  constexpr PlainBytes() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PlainBytes kPlain;

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

class LineReader {
 public:
  explicit LineReader(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {
    frames_.reserve(kMaxDepth + 1);  // never moved while a deeper object is read
  }

  // The whole text as one value; false when the library would refuse it (or it nests
  // deeper than any message, which the caller leaves to the library).
  bool read(Place root, Json& out) {
    space();
    if (!value(root, out, 0)) return false;
    space();
    return p_ == end_;
  }

 private:
  static constexpr int kMaxDepth = 512;

  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(reinterpret_cast<const char*>(p_), word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  // A value kept: built into `out`. A value left out: only checked.
  bool value(Place place, Json& out, int depth) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{': return object(place, &out, depth);
      case '[': return array(place, &out, depth);
      case '"': {
        std::string s;
        if (!string(&s)) return false;
        out = Json(std::move(s));
        return true;
      }
      case 't': return literal("true") && (out = true, true);
      case 'f': return literal("false") && (out = false, true);
      case 'n': return literal("null") && (out = nullptr, true);
      default: return number(&out);
    }
  }

  bool skip(int depth) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{': return object(Place::Other, nullptr, depth);
      case '[': return array(Place::Other, nullptr, depth);
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number(nullptr);
    }
  }

  bool object(Place place, Json* out, int depth) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      if (out) *out = Json::object();
      return true;
    }
    if (!out) {
      for (;;) {
        if (p_ >= end_ || *p_ != '"' || !string(nullptr)) return false;
        space();
        if (p_ >= end_ || *p_ != ':') return false;
        ++p_;
        space();
        if (!skip(depth + 1)) return false;
        bool more = false;
        if (!after_element('}', more)) return false;
        if (more) continue;
        return true;
      }
    }
    // The members are gathered first, in a list kept for each depth, so that the
    // object's own list is allocated once: its entries, whose key is constant, would
    // be copied whole at each growth.
    if (frames_.size() <= static_cast<std::size_t>(depth)) frames_.resize(depth + 1);
    auto& members = frames_[depth];
    members.clear();
    for (;;) {
      if (p_ >= end_ || *p_ != '"') return false;
      std::string key;
      if (!string(&key)) return false;
      space();
      if (p_ >= end_ || *p_ != ':') return false;
      ++p_;
      space();
      Member m = member_of(place, key);
      if (m.keep) {
        // A repeated key keeps its first place and takes the last value, as in the library.
        Json* slot = nullptr;
        for (auto& [k, v] : members)
          if (k == key) {
            slot = &v;
            break;
          }
        if (!slot) slot = &members.emplace_back(std::move(key), Json()).second;
        if (!value(m.place, *slot, depth + 1)) return false;
      } else if (!skip(depth + 1)) {
        return false;
      }
      bool more = false;
      if (!after_element('}', more)) return false;
      if (more) continue;
      break;
    }
    Json o = Json::object();
    auto& list = o.get_ref<Json::object_t&>();
    list.reserve(members.size());
    for (auto& [k, v] : members) list.emplace_back(std::move(k), std::move(v));
    members.clear();
    *out = std::move(o);
    return true;
  }

  bool array(Place place, Json* out, int depth) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    space();
    Json a = Json::array();
    auto* items = out ? &a.get_ref<Json::array_t&>() : nullptr;
    if (p_ < end_ && *p_ == ']') {
      ++p_;
    } else {
      Place item = item_of(place);
      for (;;) {
        if (items) {
          if (!value(item, items->emplace_back(), depth + 1)) return false;
        } else if (!skip(depth + 1)) {
          return false;
        }
        bool more = false;
        if (!after_element(']', more)) return false;
        if (more) continue;
        break;
      }
    }
    if (out) *out = std::move(a);
    return true;
  }

  // After a member or an item: at a comma `more` is set and the next one is due; at
  // `close` the object or array ends; anything else is a fault.
  bool after_element(char close, bool& more) {
    space();
    if (p_ >= end_) return false;
    if (*p_ == ',') {
      ++p_;
      space();
      more = true;
      return true;
    }
    if (*p_ != close) return false;
    ++p_;
    more = false;
    return true;
  }

  bool hex4(std::uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return false;
    }
    return true;
  }

  // At the opening quote; the text into `out` when given.
  bool string(std::string* out) {
    ++p_;
    for (;;) {
      const unsigned char* run = p_;
      while (p_ < end_ && kPlain.plain[*p_]) ++p_;
      if (out && p_ > run) out->append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
      if (p_ >= end_) return false;
      unsigned c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        std::size_t n = utf8_sequence(p_, end_);
        if (!n) return false;
        if (out) out->append(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        continue;
      }
      if (c != '\\') return false;  // a control character
      if (++p_ >= end_) return false;
      char e = static_cast<char>(*p_++);
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out) append_utf8(*out, cp);
          continue;
        }
        default: return false;
      }
      if (out) out->push_back(plain);
    }
  }

  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

  // The library's number: an integer fits its signed or unsigned type or becomes a
  // float, and a float too large for a double is refused.
  bool number(Json* out) {
    const unsigned char* start = p_;
    bool minus = false, whole = true;
    if (p_ < end_ && *p_ == '-') ++p_, minus = true;
    if (p_ >= end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (digit(*p_)) {
      while (p_ < end_ && digit(*p_)) ++p_;
    } else {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      whole = false;
      ++p_;
      if (p_ >= end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      whole = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    // A short integer left out needs no value; a float or a long one may be refused.
    if (!out && whole && p_ - start <= 18) return true;
    const char* a = reinterpret_cast<const char*>(start);
    const char* b = reinterpret_cast<const char*>(p_);
    Json ignored;
    if (!out) out = &ignored;
    if (whole) {
      if (minus) {
        std::int64_t v;
        if (auto r = std::from_chars(a, b, v); r.ec == std::errc() && r.ptr == b) return *out = v, true;
      } else {
        std::uint64_t v;
        if (auto r = std::from_chars(a, b, v); r.ec == std::errc() && r.ptr == b) return *out = v, true;
      }
    }
    double d;
    auto r = std::from_chars(a, b, d);
    // Out of range either way (the library refuses the overflow, takes the underflow):
    // left to the library.
    if (r.ec != std::errc() || r.ptr != b || !std::isfinite(d)) return false;
    *out = d;
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  std::vector<std::vector<std::pair<std::string, Json>>> frames_;
};

}  // namespace

std::optional<Json> parse_run_message(const std::string& line) {
  const bool state = starts_with(line, R"({"type":"run.state",)");
  if (!state && !starts_with(line, R"({"type":"run.snapshot",)")) return std::nullopt;
  Json root;
  if (!LineReader(line).read(state ? Place::StateRoot : Place::SnapRoot, root) || !root.is_object())
    return std::nullopt;
  if (state) {
    auto merged = root.find("merged");
    if (merged == root.end() || !merged->is_object()) return std::nullopt;
    auto tasks = merged->find("tasks");
    if (tasks == merged->end() || !tasks->is_array() || tasks->empty()) return std::nullopt;
  }
  return root;
}

}  // namespace nv::cli
