#pragma once
// The page's short road to the dispatcher. WebKit's script-message round trip costs a
// few hundred microseconds (two IPC hops through its own message machinery), and views
// that list folders or read files call many times in a row. A small module loaded into
// each web process ("norvane-webext/") gives the page a function that writes the same
// command message straight to this process over a private Unix socket, and reads the
// answer back; the page keeps WebKit's handler as its road whenever this one is absent.
//
// Only this user's processes that know the token, handed to the web processes by
// WebKit when it starts them, get past the first line; the socket lives in a folder of
// its own (mode 0700) that is removed when the link closes.
//
// Lines, both ways, each ending in "\n" (the JSON texts never hold a raw newline):
//   web process → here:   <token>                     once, first
//                          C <page> <id> <message JSON>
//                          D <page> <id> <message JSON>   a call answered with bytes
//   here → web process:   R <page> <id> 1 <answer JSON>
//                          R <page> <id> 0 <error text as a JSON string>
//                          B <page> <id> <length>      then that many bytes, the answer
//                                                       of a D call (its failure is R … 0)
// Main thread only; it runs on the thread-default GLib main context of its opener.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/app/shared_bytes.h"

namespace nv::app {

class PageLink {
 public:
  // Answers one call; safe to keep past the connection's end (it is then dropped).
  // Main thread only.
  using Reply = std::function<void(bool ok, const std::string& text)>;
  // A call: the web page's id (WebKit's page id of the view), the command message's
  // JSON text, and where its answer goes.
  using OnCall = std::function<void(std::uint64_t page, std::string_view message, Reply reply)>;
  // A call whose answer is bytes (a clipboard image's pixels), sent without a copy or a
  // text form; without this handler such calls get an error.
  using OnBytesCall = std::function<void(std::uint64_t page, std::string_view message, BytesResponder reply)>;

  // Listens on a new socket in a private folder under `parent` (the user's runtime
  // folder, else the temporary one, when empty). nullptr with the reason on failure.
  static std::unique_ptr<PageLink> open(OnCall on_call, std::string* error, const std::string& parent = "");
  ~PageLink();

  void set_bytes_handler(OnBytesCall on_bytes);

  const std::string& socket_path() const;
  const std::string& token() const;
  // Connections past their first line, for the start-up log and tests.
  int connections() const;

  struct Impl;

 private:
  explicit PageLink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nv::app
