#pragma once
// The page's commands: one table from name to handler, argument decoding with the
// exact failure texts the page relies on, and the split between the serial queue
// (synchronous commands, in order) and the worker pool (asynchronous ones).
// Nothing here touches GTK, so every command is testable without a display.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/json.h"

namespace nv::app {

// The error of a command: one Portuguese text, often "code: message".
struct CommandError : std::runtime_error {
  explicit CommandError(const std::string& text) : std::runtime_error(text) {}
};

struct Invocation {
  std::string name;
  Json payload;                 // the argument object (or any JSON value)
  bool raw = false;             // true: `body` holds the bytes and `payload` is unused
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string window;           // calling window label; empty when not a window
  // Argument name -> first key given twice inside it (or the argument itself given
  // twice). The JSON value keeps one of the two, so the repeat is noted while the
  // message text is read and refused when the command reads that argument.
  std::map<std::string, std::string> repeated;
};

// Reads the page's message text {"cmd": name, "args": {...}} strictly: a key given
// twice anywhere under an argument is noted for it rather than silently dropped.
// nullopt when the text is not such a message.
std::optional<Invocation> invocation_from_message(std::string_view text);

// Shared state objects registered at start-up, looked up by type.
//
// Many lookups tolerate an absent state (a router without a window directory sends to
// every window), so a state the start-up forgot to register fails no call: it quietly
// changes what the application does. Every type that linked code can look up is
// therefore noted when the program loads, and the start-up's registrations can be
// compared with that list (`lookup_types`, `types`).
class StateRegistry {
 public:
  // A second registration of the same type keeps the first.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lk(mu_);
    objects_.emplace(std::type_index(typeid(T)), std::move(value));
  }
  template <class T>
  std::shared_ptr<T> get() const {
    (void)Looked<T>::noted;
    std::lock_guard lk(mu_);
    auto it = objects_.find(std::type_index(typeid(T)));
    return it == objects_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // The types registered here.
  std::vector<std::type_index> types() const;
  // Every type that some code linked into this program looks up, whether or not that
  // code has run; filled before `main` (or when a module is opened).
  static std::vector<std::type_index> lookup_types();
  // A type's readable name ("nv::store::Store").
  static std::string type_name(std::type_index type);

 private:
  static bool note_lookup(std::type_index type);
  // One per looked-up type; its initialiser runs at load time, since `get` uses it.
  template <class T>
  struct Looked {
    static const bool noted;
  };

  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

template <class T>
const bool StateRegistry::Looked<T>::noted = StateRegistry::note_lookup(std::type_index(typeid(T)));

// The JSON reader's own words for a value that does not fit, so that the page sees
// the same texts whichever command it calls.
// "integer `5`", "string \"x\"", "floating point `1.5`", "null", "sequence", "map"...
std::string json_unexpected(const Json& value);
// "invalid type: <unexpected>, expected <what>"
std::string json_type_mismatch(const Json& value, const char* expected);
// "invalid value: <unexpected>, expected <what>"
std::string json_invalid_value(const Json& value, const char* expected);
// "missing field `<name>`"
std::string json_missing_field(const std::string& name);
// "unknown variant `<word>`, expected one of `a`, `b`, `c`" (and the shorter forms)
std::string json_unknown_variant(const std::string& word, const std::vector<std::string>& variants);

// Declarative shape of a structured argument: its fields in declaration order with
// their kinds. Checking walks the object's members in their order (a wrong value is
// reported first), then reports the first required field that is missing.
struct RecordSpec;
enum class Kind { Text, Bool, I64, I32, U64, U32, U16, U8, F64, TextList, AnyList, Any, Enum, Record, RecordList };
struct FieldSpec {
  std::string name;
  Kind kind = Kind::Text;
  bool optional = false;                  // absent or null is fine
  std::vector<std::string> variants = {}; // Kind::Enum
  const RecordSpec* record = nullptr;     // Kind::Record / Kind::RecordList
};
struct RecordSpec {
  std::string name;  // the type's name, as in "expected struct <name>"
  std::vector<FieldSpec> fields;
};
// The reader's text for the first mismatch, or nullopt when the value fits.
std::optional<std::string> json_check(const Json& value, const FieldSpec& kind);
std::optional<std::string> json_check_record(const Json& value, const RecordSpec& spec);
// Enumeration words: a text naming one of the variants (or a one-member map whose
// value is null, as the reader accepts).
std::optional<std::string> json_check_enum(const Json& value, const std::vector<std::string>& variants);

// One call being served: argument access in the declared order of the command.
class Call {
 public:
  Call(const Invocation& inv, const StateRegistry& states) : inv_(inv), states_(states) {}

  const Invocation& invocation() const { return inv_; }
  // The application's state objects (the "application handle" of a command).
  const StateRegistry& states() const { return states_; }
  const std::string& name() const { return inv_.name; }

  template <class T>
  std::shared_ptr<T> state(const char* key) const {
    auto s = states_.get<T>();
    if (!s)
      throw CommandError("state not managed for field `" + std::string(key) + "` on command `" + inv_.name +
                         "`. You must call `.manage()` before using this command");
    return s;
  }

  // The calling window's label; fails when the call did not come from a window.
  std::string window() const;

  // Required arguments (the key must be present; null counts as a wrong value).
  const Json& required(const char* key) const;
  std::string text(const char* key) const;
  std::int64_t integer(const char* key) const;
  std::uint64_t unsigned_integer(const char* key) const;
  std::uint16_t u16(const char* key) const;
  bool boolean(const char* key) const;
  std::vector<std::string> text_list(const char* key) const;
  Json any(const char* key) const;

  std::int32_t i32(const char* key) const;
  std::uint32_t u32(const char* key) const;
  double number(const char* key) const;
  // An enumeration word, checked against its variants.
  std::string enumeration(const char* key, const std::vector<std::string>& variants) const;
  // A structured argument checked against its shape; answers the object itself.
  const Json& record(const char* key, const RecordSpec& spec) const;

  // Optional arguments: absent key, null or a non-object payload give nullopt.
  const Json* optional(const char* key) const;
  std::optional<std::string> opt_text(const char* key) const;
  std::optional<bool> opt_bool(const char* key) const;
  std::optional<std::int64_t> opt_integer(const char* key) const;
  std::optional<std::uint64_t> opt_unsigned(const char* key) const;
  std::optional<std::vector<std::string>> opt_text_list(const char* key) const;
  std::optional<std::string> opt_enumeration(const char* key, const std::vector<std::string>& variants) const;
  const Json* opt_record(const char* key, const RecordSpec& spec) const;
  // The raw request body and headers (always available; empty for JSON calls).
  const std::string& body() const { return inv_.body; }
  std::optional<std::string> header(const std::string& lower_name) const;
  bool raw() const { return inv_.raw; }

  // Wraps a decoder's failure text as the dispatcher's argument failure.
  [[noreturn]] void fail_arg(const char* key, const std::string& detail) const;

  // Answers with JSON text written by the handler itself (large lists skip the value tree);
  // the handler's returned value is then ignored. The text must be valid JSON.
  void answer_json_text(std::string text) { answer_text_ = std::move(text); }
  std::optional<std::string>& answer_json_text() { return answer_text_; }

 private:
  const Invocation& inv_;
  const StateRegistry& states_;
  std::optional<std::string> answer_text_;
};


enum class Mode { Sync, Async };

using Handler = std::function<Json(Call&)>;

struct CommandSpec {
  std::string name;
  Mode mode = Mode::Sync;
  Handler handler;
};

// Where work runs: synchronous commands on one serial queue, asynchronous ones on a
// pool. Tests inject an inline executor.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void post_serial(std::function<void()> fn) = 0;
  virtual void post_pool(std::function<void()> fn) = 0;
};

// Settles the page's call exactly once: ok with JSON text, or the error text.
using Responder = std::function<void(bool ok, const std::string& text)>;

class Dispatcher {
 public:
  explicit Dispatcher(std::shared_ptr<StateRegistry> states, std::shared_ptr<Executor> exec)
      : states_(std::move(states)), exec_(std::move(exec)) {}

  void add(CommandSpec spec);
  bool knows(const std::string& name) const;
  std::vector<std::string> names() const;

  // Returns false when the name is unknown (the responder then gets
  // "Command <name> not found" from here, as the framework would answer).
  bool dispatch(Invocation inv, Responder respond);

  // Runs a command to its end on the calling thread (tests, command line reuse).
  std::pair<bool, std::string> call_now(const Invocation& inv);

  StateRegistry& states() { return *states_; }
  std::shared_ptr<StateRegistry> states_ptr() { return states_; }

 private:
  std::pair<bool, std::string> run(const CommandSpec& spec, const Invocation& inv);

  std::shared_ptr<StateRegistry> states_;
  std::shared_ptr<Executor> exec_;
  std::unordered_map<std::string, CommandSpec> table_;
};

// An executor with one serial thread and a fixed pool; used by the window process.
std::shared_ptr<Executor> make_thread_executor(unsigned pool_threads);
// Runs everything at once on the caller's thread.
std::shared_ptr<Executor> make_inline_executor();

}  // namespace nv::app

// Each subsystem registers its commands by defining its function below; a subsystem
// that has none yet is simply skipped (weak symbols).
#define NV_REGISTRARS(X) \
  X(app) X(windows) X(store) X(history) X(core_link) X(context) X(git) X(worktree) X(files) X(terminal) X(trello) X(metrics) X(updater)
#define NV_DECLARE_REGISTRAR(n) void nv_register_##n##_commands(nv::app::Dispatcher&) __attribute__((weak));
NV_REGISTRARS(NV_DECLARE_REGISTRAR)
#undef NV_DECLARE_REGISTRAR

namespace nv::app {
// Calls every registrar that is linked in.
void register_all_commands(Dispatcher& d);
}  // namespace nv::app
