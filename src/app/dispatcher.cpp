/*
 * Runs named commands and answers each with a success flag and a text, which is the result as JSON
 * or a plain error message. A Dispatcher finds the command in its table and hands the handler a
 * Call, whose typed getters check the arguments and throw CommandError on a mismatch. dispatch
 * queues that work on an Executor, on one serial thread or on a pool according to the command's
 * mode, while call_now does it on the calling thread. Commands should be registered before
 * dispatching starts, because lookups take no lock and queued jobs point into the table.
 */
#include "src/app/dispatcher.h"

#include <condition_variable>
#include <deque>
#include <limits>
#include <thread>

namespace nv::app {

namespace {

// Scalars are described with their value, containers only by kind. Strings go through dump, so
// they appear quoted and escaped.
std::string value_words(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

// The caller supplies the article where one is needed: 5 against "a string" gives "invalid type:
// integer `5`, expected a string".
std::string json_type_mismatch(const Json& value, const char* expected) {
  return "invalid type: " + value_words(value) + ", expected " + expected;
}

std::string Call::window() const {
  if (inv_.window.empty()) throw CommandError("current webview is not a WebviewWindow");
  return inv_.window;
}

// Must not return: as_i64 and as_u64 end in a call to it with no return statement after it.
void Call::fail_arg(const char* key, const std::string& detail) const {
  throw CommandError("invalid args `" + std::string(key) + "` for command `" + inv_.name + "`: " + detail);
}

// A null value counts as present here, so it passes and is then reported as a wrong type by the
// typed getters. A payload that isn't an object is treated like a missing key. The result refers
// into the invocation's payload and must not outlive it.
const Json& Call::required(const char* key) const {
  if (inv_.raw)
    fail_arg(key, "command " + inv_.name + " expected a value for key " + key +
                      " but the IPC call used a bytes payload");
  if (!inv_.payload.is_object() || !inv_.payload.contains(key))
    fail_arg(key, "command " + inv_.name + " missing required key " + key);
  return inv_.payload.at(key);
}

// Absent, null and a payload that isn't an object all give nullptr, but a bytes payload is still
// an error.
const Json* Call::optional(const char* key) const {
  if (inv_.raw)
    fail_arg(key, "command " + inv_.name + " expected a value for key " + key +
                      " but the IPC call used a bytes payload");
  if (!inv_.payload.is_object()) return nullptr;
  auto it = inv_.payload.find(key);
  if (it == inv_.payload.end() || it->is_null()) return nullptr;
  return &*it;
}

static std::string as_text(const Call& c, const char* key, const Json& v) {
  if (!v.is_string()) c.fail_arg(key, json_type_mismatch(v, "a string"));
  return v.get<std::string>();
}

static std::int64_t as_i64(const Call& c, const char* key, const Json& v) {
  // The library's is_number_integer is also true for unsigned values, so those are excluded here
  // and get the range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // Without this check the cast would turn 9223372036854775808, one past the i64 maximum, into a
    // negative number.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      c.fail_arg(key, "invalid value: integer `" + std::to_string(u) + "`, expected i64");
    return static_cast<std::int64_t>(u);
  }
  // Floating point values end here even when whole, so 1.0 is refused.
  c.fail_arg(key, json_type_mismatch(v, "i64"));
}

static std::uint64_t as_u64(const Call& c, const char* key, const Json& v, const char* expected = "u64",
                            std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
  // A non-negative number may be stored as signed or unsigned: the library's parser makes 5
  // unsigned, while a C++ int literal gives a signed one. Both are accepted.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    auto u = v.get<std::uint64_t>();
    if (u > max) c.fail_arg(key, "invalid value: integer `" + std::to_string(u) + "`, expected " + expected);
    return u;
  }
  // Only negative integers are left at this point; they are reported as out of range, not as a
  // wrong type.
  if (v.is_number_integer())
    c.fail_arg(key, "invalid value: integer `" + std::to_string(v.get<std::int64_t>()) + "`, expected " + expected);
  c.fail_arg(key, json_type_mismatch(v, expected));
}

static bool as_bool(const Call& c, const char* key, const Json& v) {
  if (!v.is_boolean()) c.fail_arg(key, json_type_mismatch(v, "a boolean"));
  return v.get<bool>();
}

std::string Call::text(const char* key) const { return as_text(*this, key, required(key)); }
std::int64_t Call::integer(const char* key) const { return as_i64(*this, key, required(key)); }
std::uint64_t Call::unsigned_integer(const char* key) const { return as_u64(*this, key, required(key)); }
std::uint16_t Call::u16(const char* key) const {
  // The 65535 limit is checked before the cast, so 70000 fails with "expected u16" instead of
  // wrapping to 4464.
  return static_cast<std::uint16_t>(as_u64(*this, key, required(key), "u16", 65535));
}
bool Call::boolean(const char* key) const { return as_bool(*this, key, required(key)); }
Json Call::any(const char* key) const { return required(key); }

std::vector<std::string> Call::text_list(const char* key) const {
  const Json& v = required(key);
  if (!v.is_array()) fail_arg(key, json_type_mismatch(v, "a sequence"));
  std::vector<std::string> out;
  // One item of the wrong type fails the whole list, and the error names the list's key, not the
  // item's position.
  for (const auto& item : v) out.push_back(as_text(*this, key, item));
  return out;
}

// Like the other opt_ getters, gives nullopt only for an absent or null value; a value of the
// wrong type still throws.
std::optional<std::string> Call::opt_text(const char* key) const {
  const Json* v = optional(key);
  if (!v) return std::nullopt;
  return as_text(*this, key, *v);
}
std::optional<bool> Call::opt_bool(const char* key) const {
  const Json* v = optional(key);
  if (!v) return std::nullopt;
  return as_bool(*this, key, *v);
}
std::optional<std::int64_t> Call::opt_integer(const char* key) const {
  const Json* v = optional(key);
  if (!v) return std::nullopt;
  return as_i64(*this, key, *v);
}
std::optional<std::uint64_t> Call::opt_unsigned(const char* key) const {
  const Json* v = optional(key);
  if (!v) return std::nullopt;
  return as_u64(*this, key, *v);
}

void Dispatcher::add(CommandSpec spec) {
  // The key is copied first because spec, which holds the name, is moved from in the next call. A
  // second command with the same name replaces the first.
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
    // Serialising inside the try turns a failure to dump the result into an error answer too. A
    // string result keeps its JSON quotes, while error texts are returned bare.
    return {true, json_dump(result)};
  } catch (const CommandError& e) {
    return {false, e.what()};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

// Ignores the command's mode and blocks until the handler is done.
std::pair<bool, std::string> Dispatcher::call_now(const Invocation& inv) {
  auto it = table_.find(inv.name);
  if (it == table_.end()) return {false, "Command " + inv.name + " not found"};
  return run(it->second, inv);
}

// True means the job was handed to the executor, not that the command succeeded. An unknown name
// is answered on the calling thread before this returns.
bool Dispatcher::dispatch(Invocation inv, Responder respond) {
  auto it = table_.find(inv.name);
  if (it == table_.end()) {
    respond(false, "Command " + inv.name + " not found");
    return false;
  }
  const CommandSpec* spec = &it->second;
  // The job may run after dispatch has returned, so it owns the invocation and the responder. It
  // only points to the dispatcher and the table entry, which must outlive it. The responder is
  // called on whichever thread runs the job.
  auto job = [this, spec, inv = std::move(inv), respond = std::move(respond)]() {
    auto [ok, text] = run(*spec, inv);
    respond(ok, text);
  };
  if (spec->mode == Mode::Sync) exec_->post_serial(std::move(job));
  else exec_->post_pool(std::move(job));
  return true;
}

namespace {

// A first-in, first-out queue drained by detached threads. They use this object and have no stop
// signal, so it must live as long as they do.
class WorkQueue {
 public:
  explicit WorkQueue(unsigned threads, const char* name) {
    for (unsigned i = 0; i < threads; ++i)
      std::thread([this, name] {
        // Linux allows 15 characters for a thread name; both names used below have 12.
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
        // The condition is rechecked on each wake-up, since another worker may have taken the job
        // already or the wake-up may be spurious.
        cv_.wait(lk, [&] { return !q_.empty(); });
        fn = std::move(q_.front());
        q_.pop_front();
      }
      // Runs without the lock, so other workers can take jobs and a job can post more work to this
      // queue.
      fn();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
};

// Two separate queues keep long pool jobs from holding up serial ones. With a single thread, the
// serial queue runs its jobs one at a time in the order posted.
class ThreadExecutor : public Executor {
 public:
  explicit ThreadExecutor(unsigned pool) : serial_(1, "norvane-sync"), pool_(pool, "norvane-pool") {}
  void post_serial(std::function<void()> fn) override { serial_.post(std::move(fn)); }
  void post_pool(std::function<void()> fn) override { pool_.post(std::move(fn)); }

 private:
  WorkQueue serial_;
  WorkQueue pool_;
};

// Runs the job before the post returns, so a dispatched command has been answered by the time
// dispatch returns.
class InlineExecutor : public Executor {
 public:
  void post_serial(std::function<void()> fn) override { fn(); }
  void post_pool(std::function<void()> fn) override { fn(); }
};

}  // namespace

std::shared_ptr<Executor> make_thread_executor(unsigned pool_threads) {
  // The queues live for the whole process; their threads are never joined.
  static std::shared_ptr<Executor> keep;
  // Zero selects four pool threads; the serial thread comes on top.
  keep = std::make_shared<ThreadExecutor>(pool_threads ? pool_threads : 4);
  return keep;
}

std::shared_ptr<Executor> make_inline_executor() { return std::make_shared<InlineExecutor>(); }

void register_all_commands(Dispatcher& d) {
// For an entry foo this tests the address of nv_register_foo_commands before calling it, so a
// registrar that resolves to null is skipped.
#define NV_CALL_REGISTRAR(n) \
  if (nv_register_##n##_commands) nv_register_##n##_commands(d);
  NV_REGISTRARS(NV_CALL_REGISTRAR)
#undef NV_CALL_REGISTRAR
}

}  // namespace nv::app
