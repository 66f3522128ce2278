#pragma once
// Desktop services the page asks for: the alert sound, desktop popups over the
// session bus, the product's web pages in the user's browser, and the status of the
// terminal command. Window-independent, so each is testable without a display.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace nv::app {
class Dispatcher;

// ----------------------------------------------------------------------- alert sound

// The built-in alert: RIFF/WAVE, PCM mono 16-bit at 22,050 Hz, 15,478 bytes; one
// 880 Hz tone with a short attack that decays exponentially.
const std::string& alert_sound();

struct SoundPlayer {
  std::string program;
  std::vector<std::string> args;  // before the file's path
};
// In the order they are tried.
const std::vector<SoundPlayer>& sound_players();

struct SoundOptions {
  std::optional<std::string> path_env;  // PATH for the players; this process's when unset
  int player_timeout_ms = 10000;        // a player that hangs is killed and the next one tried
};
// Makes "notify.wav" in `data_dir` current and plays it with the first player that
// works; the player's name, or the error text in `*error`.
std::optional<std::string> play_alert(const std::string& data_dir, const SoundOptions& opts, std::string* error);

// ---------------------------------------------------------------------------- popups

// Sends freedesktop notifications over one kept session-bus connection; a connection
// broken since the last popup is replaced once, transparently.
class PopupSender {
 public:
  PopupSender();
  ~PopupSender();
  PopupSender(const PopupSender&) = delete;
  PopupSender& operator=(const PopupSender&) = delete;

  // Empty on success, else "popup: <error>".
  std::string send(const std::string& title, const std::string& body);

  // Tests: whether a connection is kept, and breaking it as a dropped bus would.
  bool has_connection();
  void break_connection_for_test();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ------------------------------------------------------------------- web addresses

// The product site's three pages, in allow-list order: home, download, documentation.
const std::vector<std::string>& site_addresses();

// Hands an address to the desktop's browser; empty on success, else the opener's error.
using UrlOpener = std::function<std::string(const std::string& url)>;
UrlOpener desktop_url_opener();
// Opens one of the three product pages: empty on success, or the command's error text.
std::string url_open_allowed(const std::string& url, const UrlOpener& opener);

// ------------------------------------------------------------------ terminal command

// {installed, path, installable, hint}: whether `path` (the packaged command) exists.
Json launcher_status(const std::string& path = "/usr/bin/norvane");

void register_desktop_commands(Dispatcher& d);

}  // namespace nv::app
