/*
 * Finds the local files a page names and loads them ahead of its requests. The text scan is a
 * plain search for attribute names and url( marks, not a parser. FirstPageFiles walks those
 * references breadth first on a worker thread, gathers the results in a local map, then publishes
 * them under the mutex and wakes the takers blocked on the condition variable.
 */
#include "src/app/first_page.h"

#include <algorithm>
#include <thread>

namespace nv::app {

namespace {

// The query or fragment is cut first, so "/a.css?v=2" and "/a.css" count as one path. A bare "/"
// fails the length test and "//cdn.example/x.css" the second-character test.
bool keep_path(std::string_view value, std::vector<std::string>& out) {
  auto cut = value.find_first_of("?#");
  if (cut != std::string_view::npos) value = value.substr(0, cut);
  if (value.size() < 2 || value[0] != '/' || value[1] == '/') return false;
  std::string path(value);
  if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  return true;
}

// The quoted values of `name="…"` / `name='…'` attributes.
void html_attributes(std::string_view text, std::string_view name, std::vector<std::pair<std::size_t, std::string_view>>& found) {
  for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    // The name must stand alone ("data-src=" is not "src=").
    if (at > 0) {
      char before = text[at - 1];
      if (before != ' ' && before != '\t' && before != '\n' && before != '\r') continue;
    }
    std::size_t q = at + name.size();
    if (q >= text.size() || (text[q] != '"' && text[q] != '\'')) continue;
    std::size_t end = text.find(text[q], q + 1);
    if (end == std::string_view::npos) break;
    found.emplace_back(at, text.substr(q + 1, end - q - 1));
  }
}

}  // namespace

std::vector<std::string> page_references(std::string_view mime, std::string_view text) {
  std::vector<std::string> out;
  if (mime.substr(0, 9) == "text/html") {
    std::vector<std::pair<std::size_t, std::string_view>> found;
    html_attributes(text, "src=", found);
    html_attributes(text, "href=", found);
    // The src and href values come from two separate scans; sorting by offset puts them back in
    // document order.
    std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (auto& [at, value] : found) keep_path(value, out);
  } else if (mime.substr(0, 8) == "text/css") {
    for (std::size_t at = text.find("url("); at != std::string_view::npos; at = text.find("url(", at + 4)) {
      std::size_t b = at + 4;
      while (b < text.size() && (text[b] == ' ' || text[b] == '\t')) ++b;
      char quote = b < text.size() && (text[b] == '"' || text[b] == '\'') ? text[b] : 0;
      if (quote) ++b;
      // A quoted value ends at its own quote, so it may hold a ")"; an unquoted one ends at the
      // first ")".
      std::size_t e = quote ? text.find(quote, b) : text.find(')', b);
      if (e == std::string_view::npos) break;
      std::string_view value = text.substr(b, e - b);
      while (!quote && !value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      keep_path(value, out);
    }
  }
  return out;
}

void FirstPageFiles::start(const std::string& page, Reader read) {
  {
    // Set before the thread exists, so a take that follows start at once waits instead of finding
    // an empty map.
    std::lock_guard lk(mu_);
    running_ = true;
  }
  // The detached thread keeps using `this`, so the object must outlive the expansion.
  std::thread([this, page, read = std::move(read)] { expand(page, read); }).detach();
}

void FirstPageFiles::expand(const std::string& page, const Reader& read) {
  std::map<std::string, File> out;
  std::vector<std::string> queue{page};
  // Walked by index because the loop body appends to the queue. Visited paths stay in it, which
  // ends cycles such as a style sheet that names its own page.
  for (std::size_t i = 0; i < queue.size(); ++i) {
    auto file = read(queue[i]);
    if (!file) continue;
    for (auto& ref : page_references(file->mime, file->bytes))
      if (std::find(queue.begin(), queue.end(), ref) == queue.end()) queue.push_back(std::move(ref));
    out.emplace(queue[i], std::move(*file));
  }
  {
    // Reading runs without the lock; it is held just to move the finished files in and clear the
    // flag together.
    std::lock_guard lk(mu_);
    for (auto& [path, file] : out) files_.insert_or_assign(path, std::move(file));
    running_ = false;
  }
  cv_.notify_all();
}

std::optional<FirstPageFiles::File> FirstPageFiles::take(const std::string& path) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return !running_; });
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  File file = std::move(it->second);
  files_.erase(it);
  return file;
}

}  // namespace nv::app
