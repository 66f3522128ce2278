/*
 * Plays an alert sound, shows desktop popups, opens listed web addresses and reports on the
 * terminal launcher, with a dispatcher command for each. The sound is synthesised in memory, kept
 * as a file in the data directory and offered to external players in turn. Popups go over a D-Bus
 * connection that is kept between calls and replaced when it breaks. The helpers report failures
 * as text, which the commands turn into a CommandError.
 */
#include "src/app/desktop.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <filesystem>

#include "base/fs.h"
#include "base/process.h"
#include "src/desktop/data_dir.h"
#include "src/bus/dispatcher.h"
#include "src/context/app_context.h"

namespace nv::app {

// ----------------------------------------------------------------------- alert sound

namespace {

constexpr int kRate = 22050;
// 22050 × 0.35 is 7717.5, cut to whole samples.
constexpr int kSamples = 7717;  // 0.35 s

// Writes the low byte first whatever the host's byte order, as WAV requires: 22050 (0x5622)
// becomes 22 56 00 00.
void put_u32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}

std::string make_alert_sound() {
  // Two bytes a sample: 7717 × 2 = 15434 bytes, which with the 44-byte header makes a file of
  // 15478.
  const std::uint32_t data_bytes = kSamples * 2;
  std::string s;
  s.reserve(44 + data_bytes);
  s += "RIFF";
  // Counts what follows this field, so the first 8 of the 44 header bytes are left out: 36 + 15434
  // = 15470.
  put_u32(s, 36 + data_bytes);
  s += "WAVEfmt ";
  // Length of the format block, which is the six fields written next.
  put_u32(s, 16);
  put_u16(s, 1);          // PCM
  put_u16(s, 1);          // mono
  put_u32(s, kRate);
  put_u32(s, kRate * 2);  // byte rate
  put_u16(s, 2);          // block align
  put_u16(s, 16);
  s += "data";
  put_u32(s, data_bytes);
  // 47 % of full scale after a 5 ms attack, then an exponential fall to about 2 % at the end.
  const double peak = 0.47 * 32767.0;
  // 110.25 samples, so samples 0 to 110 rise and the fall begins at 111.
  const double attack = 0.005 * kRate;
  // Solves 0.47 × exp(-decay × n) = 0.02 for the n samples left after the attack: ln(23.5) /
  // 7606.75, about 0.000415 a sample.
  const double decay = std::log(0.47 / 0.02) / (kSamples - attack);
  const double kPi = 3.14159265358979323846;
  for (int i = 0; i < kSamples; ++i) {
    // Starts at 0 and reaches about 0.5 at sample 55; beginning at full level would be heard as a
    // click.
    double envelope = i < attack ? i / attack : std::exp(-decay * (i - attack));
    double v = peak * envelope * std::sin(2.0 * kPi * 880.0 * i / kRate);
    // The peak is about 15400, so the value fits in 16 bits. Going through int16_t keeps the two's
    // complement pattern of negative samples: -1 is written as FF FF.
    put_u16(s, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v))));
  }
  return s;
}

}  // namespace

const std::string& alert_sound() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; the language makes this initialisation thread-safe.
  static const std::string bytes = make_alert_sound();
  return bytes;
}

const std::vector<SoundPlayer>& sound_players() {
  // In order of preference. The arguments go between the program and the file, as in "aplay -q
  // notify.wav".
  static const std::vector<SoundPlayer> players = {
      {"paplay", {}}, {"pw-play", {}}, {"canberra-gtk-play", {"-f"}}, {"aplay", {"-q"}}};
  return players;
}

// Returns the name of the player that worked. On failure it returns nothing and sets error, which
// is left alone on success.
std::optional<std::string> play_alert(const std::string& data_dir, const SoundOptions& opts, std::string* error) {
  namespace fs = std::filesystem;
  const fs::path path = fs::path(data_dir) / "notify.wav";
  auto current = read_file(path);
  // Compares the content, not just the file's presence, so a damaged or outdated file is rewritten
  // and a matching one is left untouched.
  if (!current || *current != alert_sound()) {
    if (auto err = make_dirs(data_dir); !err.empty()) {
      *error = "som: " + data_dir + ": " + err;
      return std::nullopt;
    }
    // The atomic write keeps a player started by another call from reading a half-written file.
    if (auto err = write_file_atomic(path, alert_sound()); !err.empty()) {
      *error = "som: " + path.string() + ": " + err;
      return std::nullopt;
    }
  }
  std::vector<std::string> failures;
  for (const auto& player : sound_players()) {
    ProcessSpec spec;
    spec.argv.push_back(player.program);
    spec.argv.insert(spec.argv.end(), player.args.begin(), player.args.end());
    spec.argv.push_back(path.string());
    if (opts.path_env) spec.env_set["PATH"] = *opts.path_env;
    // A player stuck on a dead sound server must not hold a worker of the pool forever.
    spec.timeout = std::chrono::milliseconds(opts.player_timeout_ms);
    spec.output_cap = 4096;
    ProcessResult r = run_process(spec);
    // The first player to succeed ends the search. Any failure, a program that is not installed
    // included, only moves on to the next.
    if (r.ok()) return player.program;
    if (!r.error.empty())
      failures.push_back(player.program + ": " + r.error);
    else if (r.timed_out)
      failures.push_back(player.program + ": tempo esgotado");
    else
      failures.push_back(player.program + ": " + exit_description(r));
  }
  std::string list;
  for (const auto& f : failures) list += (list.empty() ? "" : "; ") + f;
  *error = "som: nenhum player tocou (" + list + ")";
  return std::nullopt;
}

// ---------------------------------------------------------------------------- popups

struct PopupSender::Impl {
  std::mutex mu;  // held for a whole popup, so popups go out one at a time
  // Owned reference, null before the first popup and while one is being sent.
  GDBusConnection* conn = nullptr;
};

PopupSender::PopupSender() : impl_(std::make_unique<Impl>()) {}
PopupSender::~PopupSender() {
  if (impl_->conn) g_object_unref(impl_->conn);
}

namespace {

// Takes ownership of err and frees it, so the caller must not use it afterwards. Null is accepted
// and gives a generic text.
std::string take_error(GError* err) {
  std::string text = err && err->message ? err->message : "erro desconhecido";
  if (err) g_error_free(err);
  return text;
}

// A private connection, so that replacing it never disturbs another user of the bus.
GDBusConnection* open_session_bus(std::string* error) {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!address) {
    *error = take_error(err);
    return nullptr;
  }
  // A connection opened by address needs both flags to talk to a bus: one for the client side of
  // authentication, the other to have GDBus register with the bus and get a name.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &err);
  g_free(address);
  if (!conn) {
    *error = take_error(err);
    return nullptr;
  }
  // With this on, GDBus would end the whole process when the bus closes the connection.
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  return conn;
}

// Tells send what to do next: only ConnectionBroken leads to a second try.
enum class CallOutcome { Ok, ConnectionBroken, Failed };

// Servers that read markup in a body take "<", ">" and "&" as its own: a reply's text
// would become tags (links and images included). A server that says it reads no markup
// gets the body as it is; one that cannot be asked gets it escaped, still readable.
bool server_reads_body_markup(GDBusConnection* conn) {
  GVariant* reply = g_dbus_connection_call_sync(conn, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                "org.freedesktop.Notifications", "GetCapabilities", nullptr,
                                                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return true;
  bool markup = false;
  GVariantIter* caps = nullptr;
  g_variant_get(reply, "(as)", &caps);
  const gchar* cap = nullptr;
  // "&s" borrows each string from the reply, so there is nothing to free per item, but the reply
  // has to outlive the loop.
  while (g_variant_iter_loop(caps, "&s", &cap))
    if (std::string_view(cap) == "body-markup") markup = true;
  g_variant_iter_free(caps);
  g_variant_unref(reply);
  return markup;
}

// Works in a single pass, so the "&" of an inserted entity is not escaped again: "a<b & c" becomes
// "a&lt;b &amp; c".
std::string markup_escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

CallOutcome notify_call(GDBusConnection* conn, const std::string& title, const std::string& raw_body, std::string* error) {
  // Asked anew for each popup, so a notification server replaced in the meantime is judged by its
  // own answer. Only the body is escaped; the title goes out as given.
  const std::string body = server_reads_body_markup(conn) ? markup_escaped(raw_body) : raw_body;
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("norvane"));
  // The 0 asks for a new popup instead of replacing one, the null is an empty action list and -1
  // leaves the display time to the server. The value is floating and the call below consumes it,
  // so it is not released here.
  GVariant* params = g_variant_new("(susssasa{sv}i)", "norvane", 0u, "norvane", title.c_str(), body.c_str(), nullptr,
                                   &hints, -1);
  GError* err = nullptr;
  // Waits up to 25 seconds, after up to 5 for the capabilities, and the sender's mutex is held
  // throughout.
  GVariant* reply = g_dbus_connection_call_sync(conn, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                "org.freedesktop.Notifications", "Notify", params, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, &err);
  if (reply) {
    g_variant_unref(reply);
    return CallOutcome::Ok;
  }
  // Only a dead connection is worth a second try; an answer of the server is final.
  bool broken = g_dbus_connection_is_closed(conn) || g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CLOSED);
  // Removes the D-Bus error name that GDBus puts before the server's message. The check for a
  // broken connection has to be done by now, because take_error frees err.
  if (err) g_dbus_error_strip_remote_error(err);
  *error = take_error(err);
  return broken ? CallOutcome::ConnectionBroken : CallOutcome::Failed;
}

}  // namespace

// Returns an empty string on success, otherwise the reason with a "popup: " prefix.
std::string PopupSender::send(const std::string& title, const std::string& body) {
  std::lock_guard lk(impl_->mu);
  // Taking the connection out of impl_ means an early return leaves null there, never a pointer
  // that has been released. It is put back only when still usable.
  GDBusConnection* conn = std::exchange(impl_->conn, nullptr);
  std::string error;
  if (!conn && !(conn = open_session_bus(&error))) return "popup: " + error;
  CallOutcome first = notify_call(conn, title, body, &error);
  // A refusal by the server says nothing against the connection, so it is kept in that case too.
  if (first == CallOutcome::Ok || first == CallOutcome::Failed) {
    impl_->conn = conn;
    return first == CallOutcome::Ok ? "" : "popup: " + error;
  }
  // The kept connection died since the last popup: one more try on a fresh one.
  GDBusConnection* fresh = open_session_bus(&error);
  // The old connection is released whether or not the new one opened, and before either return
  // below.
  g_object_unref(conn);
  if (!fresh) return "popup: " + error;
  if (notify_call(fresh, title, body, &error) != CallOutcome::Ok) {
    g_object_unref(fresh);
    return "popup: " + error;
  }
  impl_->conn = fresh;
  return "";
}

bool PopupSender::has_connection() {
  std::lock_guard lk(impl_->mu);
  // Because of the lock, this waits for a popup in progress instead of seeing the null that send
  // leaves meanwhile.
  return impl_->conn != nullptr;
}

void PopupSender::break_connection_for_test() {
  std::lock_guard lk(impl_->mu);
  // Closes the connection but keeps the pointer, so the next send meets a closed connection and
  // goes through its retry.
  if (impl_->conn) g_dbus_connection_close_sync(impl_->conn, nullptr, nullptr);
}

// ------------------------------------------------------------------- web addresses

const std::vector<std::string>& site_addresses() {
  static const std::vector<std::string> list = {context::kSiteUrl, context::kSiteDownloadUrl,
                                                context::kSiteDocumentationUrl};
  return list;
}

UrlOpener desktop_url_opener() {
  // Follows the opener convention that url_open_allowed relies on: an empty string means success.
  return [](const std::string& url) -> std::string {
    GError* err = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) return "";
    return take_error(err);
  };
}

std::string url_open_allowed(const std::string& url, const UrlOpener& opener) {
  bool listed = false;
  // Needs an exact match, so a listed address with a slash or a query added is refused, and the
  // opener is not called for it.
  for (const auto& a : site_addresses()) listed = listed || a == url;
  if (!listed) return "invalid_url: endereço fora da lista permitida";
  // The opener's own words say nothing useful to the user and may name local paths.
  if (!opener(url).empty()) return "open_failed: não foi possível abrir o navegador";
  return "";
}

// ------------------------------------------------------------------ terminal command

Json launcher_status(const std::string& path) {
  struct stat st{};
  // stat follows symbolic links, so a dangling link counts as not installed, as does any other
  // stat failure.
  bool installed = ::stat(path.c_str(), &st) == 0;
  Json j = Json::object();
  j["installed"] = installed;
  j["path"] = path;
  // Agrees with the install and remove commands below, which do nothing but throw with the hint.
  j["installable"] = false;
  j["hint"] = "o pacote .deb instala " + path + "; para a AppImage use `alias norvane='/caminho/Norvane.AppImage'`";
  return j;
}

// -------------------------------------------------------------------------- commands

void register_desktop_commands(Dispatcher& d) {
  // Shared with the handler, so the connection survives from one popup to the next and is released
  // when the handler goes.
  auto sender = std::make_shared<PopupSender>();
  d.add({"notify_popup", Mode::Async, [sender](Call& c) -> Json {
           std::string title = c.text("title");
           std::string body = c.text("body");
           if (auto err = sender->send(title, body); !err.empty()) throw CommandError(err);
           return nullptr;
         }});
  d.add({"notify_sound", Mode::Async, [](Call&) -> Json {
           std::string error;
           auto dir = data_dir_resolve(&error);
           if (!dir) throw CommandError(error);
           auto player = play_alert(*dir, SoundOptions{}, &error);
           if (!player) throw CommandError(error);
           // The reply is the name of the player that was used.
           return *player;
         }});
  d.add({"norvane_open_url", Mode::Async, [](Call& c) -> Json {
           if (auto err = url_open_allowed(c.text("url"), desktop_url_opener()); !err.empty()) throw CommandError(err);
           return nullptr;
         }});
  d.add({"norvane_installed", Mode::Sync, [](Call&) -> Json { return launcher_status(); }});
  d.add({"norvane_install", Mode::Sync, [](Call&) -> Json {
           throw CommandError("instalação automática só no macOS — " + launcher_status()["hint"].get<std::string>());
         }});
  d.add({"norvane_remove", Mode::Sync, [](Call&) -> Json {
           throw CommandError("remoção automática só no macOS — " + launcher_status()["hint"].get<std::string>());
         }});
}

}  // namespace nv::app
