/*
 * Turns a message from the page into a command call and its answer. The message text becomes an
 * `Invocation`, the `Dispatcher` finds the command by name, and the handler reads its arguments
 * through a `Call`, whose getters check the JSON before converting it. A bad argument is thrown as
 * `CommandError` and becomes a failed answer with that text, as does any other standard exception
 * from a handler. An executor decides where the work runs: one serial thread, a pool, or the
 * calling thread. The command table is read without a lock, so commands need to be added before
 * dispatching starts. The registry functions at the end keep a process-wide list of looked-up
 * state types.
 */
#include "src/bus/dispatcher.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cxxabi.h>
#include <deque>
#include <limits>
#include <set>
#include <thread>

#include "base/text.h"

namespace nv::app {

namespace {

// The state types that code has asked for, each held once; `mu` guards the vector.
struct LookupList {
  std::mutex mu;
  std::vector<std::type_index> types;
};
// Filled by static initialisers, possibly before anything else of this file is set up.
LookupList& lookup_list() {
  // A function-local static is built on first use, so a static initialiser in another file can
  // call this whatever order the files are initialised in.
  static LookupList list;
  return list;
}

// Rust's Debug form of a text: what the reader prints inside "string ...".
std::string debug_quoted(const std::string& s) { return "\"" + escape_quoted(s) + "\""; }

// Shortest round-trip form of a double, laid out as the reader's float printer does:
// plain notation for moderate exponents, "1e20" / "1.5e-7" beyond them, and ".0" on
// whole numbers.
std::string float_text(double d) {
  // NaN is the only value that differs from itself, which separates it from the two infinities.
  if (!std::isfinite(d)) return d != d ? "NaN" : (d < 0 ? "-inf" : "inf");
  std::string out;
  // `signbit` also catches negative zero, which a comparison with 0 would miss; it prints as
  // "-0.0".
  if (std::signbit(d)) {
    out = "-";
    d = -d;
  }
  if (d == 0) return out + "0.0";
  char buf[64];
  // Without a precision argument `to_chars` writes the fewest digits that read back as the same
  // double. That is at most 17 digits plus point and exponent, well within the buffer.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  // `stoi` accepts the leading plus of an exponent such as "+03".
  int exp10 = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char ch : mant)
    if (ch != '.') digits += ch;
  int length = static_cast<int>(digits.size());
  // For 1234.5 the text is "1.2345e+03": digits "12345", length 5, `exp10` 3, so `k` is -1 and
  // `kk` is 4. The second branch then puts the point after four digits.
  int k = exp10 - (length - 1);  // exponent of the last digit
  int kk = length + k;           // position of the decimal point
  // The limit of 16 is where plain notation stops: 1e15 has `kk` 16 and prints as
  // "1000000000000000.0", while 1e16 has `kk` 17 and prints as "1e16".
  if (k >= 0 && kk <= 16) {
    out += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small values stay plain down to `kk` -4: 0.00001 gives "0." plus four zeros plus "1". One
    // step smaller, 1e-6 has `kk` -5 and takes the exponent form.
    out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

// Names the value that was found, for the first half of an error. Signed and unsigned integers are
// separate cases because the JSON library stores them separately, and reading a large unsigned one
// as signed would print a wrong number.
std::string json_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case Json::value_t::string: return "string " + debug_quoted(v.get<std::string>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// For a value of the wrong kind, such as a string where a number belongs; a number of the right
// kind but out of range goes through `json_invalid_value`.
std::string json_type_mismatch(const Json& value, const char* expected) {
  return "invalid type: " + json_unexpected(value) + ", expected " + expected;
}

std::string json_invalid_value(const Json& value, const char* expected) {
  return "invalid value: " + json_unexpected(value) + ", expected " + expected;
}

// Parses the text once, with a callback that notes repeated keys on the way, because the finished
// JSON object holds one value per name and no longer shows the repetition. Gives none for
// malformed text, a message that is not an object, or a `cmd` that is absent or not a string.
// Absent `args` become an empty object; `args` of another type pass through and are judged when an
// argument is read.
std::optional<Invocation> invocation_from_message(std::string_view text) {
  // Path of member names from the message object down to the value being read;
  // depth 0 is the message, depth 1 its "args", depth 2 one argument.
  std::vector<std::set<std::string>> seen;
  std::vector<std::string> names;
  std::string pending;  // key just read, becomes a name if an object follows
  std::map<std::string, std::string> repeated;
  auto cb = [&](int, Json::parse_event_t ev, Json& parsed) -> bool {
    switch (ev) {
      case Json::parse_event_t::object_start:
        seen.emplace_back();
        // The message object itself is pushed with the empty name, since no key has been read yet.
        // That puts "args" at index 1 and the argument at index 2.
        names.push_back(pending);
        break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        if (!names.empty()) names.pop_back();
        break;
      case Json::parse_event_t::array_start:
        // Arrays add a name but no key set, so objects inside a list argument sit deeper in
        // `names` while index 2 still holds the argument they belong to.
        names.push_back(pending);
        break;
      case Json::parse_event_t::array_end:
        if (!names.empty()) names.pop_back();
        break;
      case Json::parse_event_t::key: {
        pending = parsed.get<std::string>();
        // `insert` reports false when the key was already seen in the same object; equal keys in
        // different objects do not clash, as each object has its own set.
        bool again = !seen.empty() && !seen.back().insert(pending).second;
        // names[0] is the message, names[1] "args", names[2] the argument.
        if (again && names.size() >= 2 && names[1] == "args") {
          // For args {"a":1,"a":2} `names` has two entries, so the argument is the key itself: "a"
          // maps to "a". For {"p":{"x":1,"x":2}} it has three, and "p" maps to "x". `emplace`
          // keeps the first repetition found per argument.
          const std::string& arg = names.size() == 2 ? pending : names[2];
          repeated.emplace(arg, pending);
        }
        break;
      }
      default:
        break;
    }
    // Returning false would make the parser drop the value just read.
    return true;
  };
  Json msg;
  try {
    msg = Json::parse(text.begin(), text.end(), cb);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // The order matters: `operator[]` throws on a non-object and would insert a null for an absent
  // key, so both are ruled out first.
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) return std::nullopt;
  Invocation inv;
  inv.name = msg["cmd"].get<std::string>();
  inv.payload = msg.contains("args") ? std::move(msg["args"]) : Json::object();
  inv.repeated = std::move(repeated);
  return inv;
}

std::string json_missing_field(const std::string& name) { return "missing field `" + name + "`"; }

// The wording depends on the count: one name stands alone, two are joined by "or", and three give
// "expected one of `a`, `b`, `c`".
std::string json_unknown_variant(const std::string& word, const std::vector<std::string>& variants) {
  std::string out = "unknown variant `" + word + "`, ";
  if (variants.empty()) return out + "there are no variants";
  out += "expected ";
  if (variants.size() == 1) return out + "`" + variants[0] + "`";
  if (variants.size() == 2) return out + "`" + variants[0] + "` or `" + variants[1] + "`";
  out += "one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) out += (i ? ", `" : "`") + variants[i] + "`";
  return out;
}

namespace {

// The unsigned test comes first because `is_number_integer` is true for unsigned values too.
// 9223372036854775808 is stored as unsigned and exceeds the i64 maximum, so it is refused here;
// read as signed it would turn negative. `hi` must not be negative, as it is cast to unsigned. A
// float such as 1.0 is a type mismatch.
std::optional<std::string> check_signed(const Json& v, const char* name, std::int64_t lo, std::int64_t hi) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi)) return json_invalid_value(v, name);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < lo || i > hi) return json_invalid_value(v, name);
    return std::nullopt;
  }
  return json_type_mismatch(v, name);
}

std::optional<std::string> check_unsigned(const Json& v, const char* name, std::uint64_t hi) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > hi) return json_invalid_value(v, name);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    // The sign is tested before the cast, since -1 cast to unsigned becomes the largest u64 and
    // would pass that range.
    if (i < 0 || static_cast<std::uint64_t>(i) > hi) return json_invalid_value(v, name);
    return std::nullopt;
  }
  return json_type_mismatch(v, name);
}

}  // namespace

// Accepts a variant either as its word or as an object with that word as the single key and null
// as the value. An unknown word is reported before unsuitable content.
std::optional<std::string> json_check_enum(const Json& v, const std::vector<std::string>& variants) {
  std::string word;
  const Json* content = nullptr;
  if (v.is_string()) {
    word = v.get<std::string>();
  } else if (v.is_object()) {
    if (v.size() != 1) return json_invalid_value(v, "map with a single key");
    word = v.begin().key();
    content = &v.begin().value();
  } else {
    return json_type_mismatch(v, "string or map");
  }
  bool known = false;
  for (const auto& name : variants) known = known || name == word;
  if (!known) return json_unknown_variant(word, variants);
  if (content && !content->is_null()) return json_type_mismatch(*content, "unit variant");
  return std::nullopt;
}

std::optional<std::string> json_check(const Json& v, const FieldSpec& f) {
  // Null stands for absent in optional fields only; elsewhere it goes on to the check of its kind,
  // where `Any` alone lets it through.
  if (f.optional && v.is_null()) return std::nullopt;
  switch (f.kind) {
    case Kind::Any: return std::nullopt;
    case Kind::Text:
      if (!v.is_string()) return json_type_mismatch(v, "a string");
      return std::nullopt;
    case Kind::Bool:
      if (!v.is_boolean()) return json_type_mismatch(v, "a boolean");
      return std::nullopt;
    case Kind::I64: return check_signed(v, "i64", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
    case Kind::I32: return check_signed(v, "i32", std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    case Kind::U64: return check_unsigned(v, "u64", std::numeric_limits<std::uint64_t>::max());
    case Kind::U32: return check_unsigned(v, "u32", std::numeric_limits<std::uint32_t>::max());
    case Kind::U16: return check_unsigned(v, "u16", std::numeric_limits<std::uint16_t>::max());
    case Kind::U8: return check_unsigned(v, "u8", std::numeric_limits<std::uint8_t>::max());
    // Integers are accepted here as well, because `is_number` covers every numeric type.
    case Kind::F64:
      if (!v.is_number()) return json_type_mismatch(v, "f64");
      return std::nullopt;
    case Kind::TextList:
    case Kind::AnyList:
    case Kind::RecordList: {
      if (!v.is_array()) return json_type_mismatch(v, "a sequence");
      // The items of an `AnyList` are not looked at, only the list itself.
      if (f.kind == Kind::AnyList) return std::nullopt;
      for (const auto& item : v) {
        // The first bad item ends the check, and its error carries no index. `record` is
        // dereferenced without a test, so a spec of kind `RecordList` or `Record` must have it
        // set.
        auto err = f.kind == Kind::TextList ? json_check(item, FieldSpec{"", Kind::Text})
                                            : json_check_record(item, *f.record);
        if (err) return err;
      }
      return std::nullopt;
    }
    case Kind::Enum: return json_check_enum(v, f.variants);
    case Kind::Record: return json_check_record(v, *f.record);
  }
  return std::nullopt;
}

// In an object, the fields present are checked before the absent ones are looked for, so a wrong
// type is reported ahead of a missing field. Keys the spec does not know are ignored.
std::optional<std::string> json_check_record(const Json& v, const RecordSpec& spec) {
  if (v.is_array()) {
    // A sequence fills the fields in declaration order, as the reader allows.
    std::size_t n = spec.fields.size();
    // Optional fields need a place in a sequence too. With two fields and one element, position 0
    // is checked, then position 1 fails with "invalid length 1" and an expectation of 2 elements.
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= v.size())
        return "invalid length " + std::to_string(i) + ", expected struct " + spec.name + " with " +
               std::to_string(n) + (n == 1 ? " element" : " elements");
      if (auto err = json_check(v[i], spec.fields[i])) return err;
    }
    if (v.size() > n) return "invalid length " + std::to_string(v.size()) + ", expected fewer elements in array";
    return std::nullopt;
  }
  if (!v.is_object()) return json_type_mismatch(v, ("struct " + spec.name).c_str());
  for (auto it = v.begin(); it != v.end(); ++it)
    for (const auto& f : spec.fields)
      if (f.name == it.key()) {
        if (auto err = json_check(it.value(), f)) return err;
        break;
      }
  for (const auto& f : spec.fields)
    if (!f.optional && !v.contains(f.name)) return json_missing_field(f.name);
  return std::nullopt;
}

// An empty label means the invocation names no window, which is an error for commands that need
// one.
std::string Call::window() const {
  if (inv_.window.empty()) throw CommandError("current webview is not a WebviewWindow");
  return inv_.window;
}

// Throws in every case, so the callers below rely on not continuing after it.
void Call::fail_arg(const char* key, const std::string& detail) const {
  throw CommandError("invalid args `" + std::string(key) + "` for command `" + inv_.name + "`: " + detail);
}

// A repeated field is reported first, then a bytes payload, then a missing key. A null value
// counts as present. The reference points into the invocation's payload and must not outlive it.
const Json& Call::required(const char* key) const {
  if (auto rep = inv_.repeated.find(key); rep != inv_.repeated.end())
    fail_arg(key, "duplicate field `" + rep->second + "`");
  if (inv_.raw)
    fail_arg(key, "command " + inv_.name + " expected a value for key " + key +
                      " but the IPC call used a bytes payload");
  if (!inv_.payload.is_object() || !inv_.payload.contains(key))
    fail_arg(key, "command " + inv_.name + " missing required key " + key);
  return inv_.payload.at(key);
}

// An absent key, a null value and a payload that is not an object all give a null pointer. A
// repeated field or a bytes payload still fails, as for a required argument.
const Json* Call::optional(const char* key) const {
  if (auto rep = inv_.repeated.find(key); rep != inv_.repeated.end())
    fail_arg(key, "duplicate field `" + rep->second + "`");
  if (inv_.raw)
    fail_arg(key, "command " + inv_.name + " expected a value for key " + key +
                      " but the IPC call used a bytes payload");
  if (!inv_.payload.is_object()) return nullptr;
  auto it = inv_.payload.find(key);
  if (it == inv_.payload.end() || it->is_null()) return nullptr;
  return &*it;
}

// The lookup is exact, so the name must be given in the lower-case form under which the headers
// are stored.
std::optional<std::string> Call::header(const std::string& lower_name) const {
  auto it = inv_.headers.find(lower_name);
  if (it == inv_.headers.end()) return std::nullopt;
  return it->second;
}

namespace {

// Hands back the same value it was given, so a getter can check and convert in one expression; the
// throw comes before any conversion.
const Json& checked(const Call& c, const char* key, const Json& v, const FieldSpec& f) {
  if (auto err = json_check(v, f)) c.fail_arg(key, *err);
  return v;
}

}  // namespace

std::string Call::text(const char* key) const {
  return checked(*this, key, required(key), {"", Kind::Text}).get<std::string>();
}
std::int64_t Call::integer(const char* key) const {
  return checked(*this, key, required(key), {"", Kind::I64}).get<std::int64_t>();
}
std::uint64_t Call::unsigned_integer(const char* key) const {
  return checked(*this, key, required(key), {"", Kind::U64}).get<std::uint64_t>();
}
std::uint16_t Call::u16(const char* key) const {
  // The range check has already limited the value to 16 bits, so the narrowing cast loses nothing;
  // `i32` and `u32` work the same way.
  return static_cast<std::uint16_t>(checked(*this, key, required(key), {"", Kind::U16}).get<std::uint64_t>());
}
std::int32_t Call::i32(const char* key) const {
  return static_cast<std::int32_t>(checked(*this, key, required(key), {"", Kind::I32}).get<std::int64_t>());
}
std::uint32_t Call::u32(const char* key) const {
  return static_cast<std::uint32_t>(checked(*this, key, required(key), {"", Kind::U32}).get<std::uint64_t>());
}
double Call::number(const char* key) const {
  return checked(*this, key, required(key), {"", Kind::F64}).get<double>();
}
bool Call::boolean(const char* key) const { return checked(*this, key, required(key), {"", Kind::Bool}).get<bool>(); }
// Only presence is checked, so null is a valid answer.
Json Call::any(const char* key) const { return required(key); }

std::vector<std::string> Call::text_list(const char* key) const {
  return checked(*this, key, required(key), {"", Kind::TextList}).get<std::vector<std::string>>();
}

std::string Call::enumeration(const char* key, const std::vector<std::string>& variants) const {
  const Json& v = required(key);
  if (auto err = json_check_enum(v, variants)) fail_arg(key, *err);
  // The check has guaranteed either a string or an object with exactly one key, so `begin()` is
  // valid and both forms reduce to the word.
  return v.is_string() ? v.get<std::string>() : v.begin().key();
}

// Returns the JSON itself, not a converted record. It may be an array as well as an object, since
// `json_check_record` accepts both.
const Json& Call::record(const char* key, const RecordSpec& spec) const {
  const Json& v = required(key);
  if (auto err = json_check_record(v, spec)) fail_arg(key, *err);
  return v;
}

// Optional means the argument may be absent or null; a value of the wrong type still throws. The
// other `opt_` getters follow the same rule.
std::optional<std::string> Call::opt_text(const char* key) const {
  const Json* v = optional(key);
  if (!v) return std::nullopt;
  return checked(*this, key, *v, {"", Kind::Text}).get<std::string>();
}
std::optional<bool> Call::opt_bool(const char* key) const {
  const Json* v = optional(key);
  if (!v) return std::nullopt;
  return checked(*this, key, *v, {"", Kind::Bool}).get<bool>();
}
std::optional<std::int64_t> Call::opt_integer(const char* key) const {
  const Json* v = optional(key);
  if (!v) return std::nullopt;
  return checked(*this, key, *v, {"", Kind::I64}).get<std::int64_t>();
}
std::optional<std::uint64_t> Call::opt_unsigned(const char* key) const {
  const Json* v = optional(key);
  if (!v) return std::nullopt;
  return checked(*this, key, *v, {"", Kind::U64}).get<std::uint64_t>();
}
std::optional<std::vector<std::string>> Call::opt_text_list(const char* key) const {
  const Json* v = optional(key);
  if (!v) return std::nullopt;
  return checked(*this, key, *v, {"", Kind::TextList}).get<std::vector<std::string>>();
}
std::optional<std::string> Call::opt_enumeration(const char* key, const std::vector<std::string>& variants) const {
  const Json* v = optional(key);
  if (!v) return std::nullopt;
  if (auto err = json_check_enum(*v, variants)) fail_arg(key, *err);
  return v->is_string() ? v->get<std::string>() : v->begin().key();
}
// The pointer leads into the invocation's payload and is null when the argument is absent or null.
const Json* Call::opt_record(const char* key, const RecordSpec& spec) const {
  const Json* v = optional(key);
  if (!v) return nullptr;
  if (auto err = json_check_record(*v, spec)) fail_arg(key, *err);
  return v;
}

void Dispatcher::add(CommandSpec spec) {
  // The name is copied out first because `spec`, which holds it, is moved in the same call. Adding
  // a name again replaces the earlier command.
  std::string name = spec.name;
  table_.insert_or_assign(std::move(name), std::move(spec));
}

bool Dispatcher::knows(const std::string& name) const { return table_.count(name) != 0; }

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : table_) out.push_back(k);
  return out;
}

std::pair<bool, std::string> Dispatcher::run(const CommandSpec& spec, const Invocation& inv) {
  try {
    Call call(inv, *states_);
    Json result = spec.handler(call);
    // A handler can leave finished JSON text on the call; that text is then the answer as it
    // stands, and the returned value is ignored.
    if (auto& text = call.answer_json_text()) return {true, std::move(*text)};
    return {true, json_dump(result)};
  } catch (const CommandError& e) {
    return {false, e.what()};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

// Runs on the calling thread whatever the command's mode, without going through the executor.
std::pair<bool, std::string> Dispatcher::call_now(const Invocation& inv) {
  auto it = table_.find(inv.name);
  if (it == table_.end()) return {false, "Command " + inv.name + " not found"};
  return run(it->second, inv);
}

// For an unknown command the responder is called right here and the result is false. True means
// only that the job was handed over: with a thread executor the answer comes later from another
// thread, and a failing handler still gives true.
bool Dispatcher::dispatch(Invocation inv, Responder respond) {
  auto it = table_.find(inv.name);
  if (it == table_.end()) {
    respond(false, "Command " + inv.name + " not found");
    return false;
  }
  // The job keeps this pointer and `this`, so the dispatcher and the table entry have to stay in
  // place until queued jobs have run. The lookup also has to precede moving `inv`, whose name it
  // uses.
  const CommandSpec* spec = &it->second;
  auto job = [this, spec, inv = std::move(inv), respond = std::move(respond)]() {
    auto [ok, text] = run(*spec, inv);
    respond(ok, text);
  };
  // Sync commands share one queue and start in the order posted; the others may overlap each other
  // and the sync ones.
  if (spec->mode == Mode::Sync) exec_->post_serial(std::move(job));
  else exec_->post_pool(std::move(job));
  return true;
}

namespace {

// A first-in, first-out queue served by detached threads. There is no way to stop them, and they
// use the members for as long as they run, so a queue must not be destroyed.
class WorkQueue {
 public:
  explicit WorkQueue(unsigned threads, const char* name) {
    for (unsigned i = 0; i < threads; ++i)
      std::thread([this, name] {
        // Linux allows 15 characters in a thread name and refuses longer ones; both names used
        // below fit.
        pthread_setname_np(pthread_self(), name);
        loop();
      }).detach();
  }
  void post(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(fn));
    }
    // Notifying after the lock is released spares the woken thread from blocking on it at once.
    cv_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(mu_);
        // The condition covers spurious wake-ups and jobs posted before the thread began to wait.
        cv_.wait(lk, [&] { return !q_.empty(); });
        fn = std::move(q_.front());
        q_.pop_front();
      }
      // Runs outside the lock, so other threads can post and take jobs meanwhile, and a job can
      // itself post to this queue.
      fn();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
};

class ThreadExecutor : public Executor {
 public:
  // The single thread of the serial queue is what keeps its jobs from overlapping.
  explicit ThreadExecutor(unsigned pool) : serial_(1, "norvane-sync"), pool_(pool, "norvane-pool") {}
  void post_serial(std::function<void()> fn) override { serial_.post(std::move(fn)); }
  void post_pool(std::function<void()> fn) override { pool_.post(std::move(fn)); }

 private:
  WorkQueue serial_;
  WorkQueue pool_;
};

// Runs each job before the post returns, so an answer arrives before `dispatch` does, and a job
// posted from within another runs nested inside it.
class InlineExecutor : public Executor {
 public:
  void post_serial(std::function<void()> fn) override { fn(); }
  void post_pool(std::function<void()> fn) override { fn(); }
};

}  // namespace

std::shared_ptr<Executor> make_thread_executor(unsigned pool_threads) {
  // The queues live for the whole process; their threads are never joined.
  // Never destroyed, not even at exit, where their threads still wait on them.
  static auto* mu = new std::mutex;
  static auto* keep = new std::vector<std::shared_ptr<Executor>>;
  // A count of zero means four threads, as a pool without threads would accept jobs and run none.
  auto e = std::make_shared<ThreadExecutor>(pool_threads ? pool_threads : 4);
  std::lock_guard lk(*mu);
  // The extra reference keeps the executor alive after callers drop theirs, which its detached
  // threads depend on.
  keep->push_back(e);
  return e;
}

std::shared_ptr<Executor> make_inline_executor() { return std::make_shared<InlineExecutor>(); }

void register_all_commands(Dispatcher& d) {
// The test of the function's address skips a registrar that is not linked into the program, so a
// build may contain only some of the areas.
#define NV_CALL_REGISTRAR(n) \
  if (nv_register_##n##_commands) nv_register_##n##_commands(d);
  NV_REGISTRARS(NV_CALL_REGISTRAR)
#undef NV_CALL_REGISTRAR
}

// Records a type at most once. The constant result gives a static initialiser a value to hold, so
// the call can happen at start-up.
bool StateRegistry::note_lookup(std::type_index type) {
  auto& list = lookup_list();
  std::lock_guard lk(list.mu);
  if (std::find(list.types.begin(), list.types.end(), type) == list.types.end()) list.types.push_back(type);
  return true;
}

std::vector<std::type_index> StateRegistry::lookup_types() {
  auto& list = lookup_list();
  std::lock_guard lk(list.mu);
  // Returns a copy made under the lock, so the caller can go through it while other types are
  // being noted.
  return list.types;
}

std::vector<std::type_index> StateRegistry::types() const {
  std::lock_guard lk(mu_);
  std::vector<std::type_index> out;
  for (const auto& [type, value] : objects_) out.push_back(type);
  return out;
}

std::string StateRegistry::type_name(std::type_index type) {
  int status = 0;
  // The demangled text is allocated with `malloc`, hence `std::free` as the deleter. If demangling
  // fails, the raw type name is returned instead.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace nv::app
