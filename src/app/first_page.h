#pragma once
// What a page needs before it can show anything is named in the page itself: the
// scripts and style sheets its HTML links to, the fonts its style sheets use. The shell
// expands those files from the embedded table while GTK and the web process start, so
// the page's first requests are answered without decompressing on the main thread.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::app {

// Absolute paths ("/assets/…", query and fragment cut) that `text` refers to: the src
// and href attributes of HTML, the url(…) of CSS. Other types, relative, external and
// data addresses give none. In order of appearance, without repeats.
std::vector<std::string> page_references(std::string_view mime, std::string_view text);

// A page's files, expanded ahead on a thread of their own and handed out once each.
class FirstPageFiles {
 public:
  struct File {
    std::string bytes;
    std::string mime;
  };
  // Reads a file of the table (nullopt when it is not there).
  using Reader = std::function<std::optional<File>(const std::string& path)>;

  // Starts expanding `page` and, transitively, what it refers to.
  void start(const std::string& page, Reader read);
  // Expands on the calling thread (what start's thread runs).
  void expand(const std::string& page, const Reader& read);
  // The expanded file of `path`, once: waits while the expansion runs; nullopt when the
  // path was not among the page's files or was already taken.
  std::optional<File> take(const std::string& path);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  std::map<std::string, File> files_;
};

}  // namespace nv::app
