/*
 * Works out how far a project's initialisation documents have come and reports it again when their
 * folder changes. A step's status rests on stamps: the hash a document recorded for an input is
 * compared with that input's hash now. InitWatcher recomputes from two sources, debounced folder
 * notifications and a steady poll; both update signature_, so the poll skips what the debounce has
 * reported. InitWatchers is driven by router messages. A stopped watcher stays stopped; watching
 * again needs a new one.
 */
#include "core/project/init_status.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>

#include "base/fs.h"
#include "base/hash.h"
#include "base/text.h"
#include "core/protocol/protocol.h"
#include "core/protocol/router.h"

namespace nv::core {

const std::vector<std::string>& init_step_ids() {
  static const std::vector<std::string> ids = {"project-description", "user-stories",
                                               "database-schema", "project-phases"};
  return ids;
}

// Fewer than three lines give no stamps. The pattern may match inside longer text, so a 16-digit
// hash yields its first twelve digits. It admits no slash, which keeps each input inside the init
// folder.
std::vector<Stamp> parse_stamps(const std::string& text) {
  auto lines = split(text, '\n');
  std::vector<Stamp> out;
  if (lines.size() < 3) return out;
  static const std::regex pair("([a-z0-9.\\-]+\\.md)@sha256:([0-9a-f]{12})");
  const std::string& line = lines[2];
  for (auto it = std::sregex_iterator(line.begin(), line.end(), pair); it != std::sregex_iterator();
       ++it)
    out.push_back({(*it)[1].str(), (*it)[2].str()});
  return out;
}

std::optional<std::string> sha12_of(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  return sha256_hex(*bytes).substr(0, 12);
}

// Starts from "ausente" and returns as soon as a status is settled. The project description is not
// checked for stamps; being readable is enough.
Json compute_step(const std::string& project, const std::string& id) {
  const std::string file = std::string(kInitDir) + "/" + id + ".md";
  Json step = Json::object();
  step["id"] = id;
  step["file"] = file;
  step["status"] = "ausente";
  step["staleInputs"] = Json::array();
  struct stat st{};
  const std::string abs = project + "/" + file;
  std::optional<std::string> text;
  // A folder or pipe bearing the document's name counts as absent; reading a pipe could block.
  if (::stat(abs.c_str(), &st) == 0 && S_ISREG(st.st_mode)) text = read_file(abs);
  if (!text) return step;
  if (id == "project-description") {
    step["status"] = "presente";
    return step;
  }
  auto stamps = parse_stamps(*text);
  if (stamps.empty()) {
    step["status"] = "presente (sem stamp)";
    return step;
  }
  std::vector<std::string> stale;
  for (const auto& s : stamps) {
    auto cur = sha12_of(project + "/" + kInitDir + "/" + s.input);
    // An input that cannot be read is stale as well; one stamped twice is listed once.
    if ((!cur || *cur != s.sha12) && std::find(stale.begin(), stale.end(), s.input) == stale.end())
      stale.push_back(s.input);
  }
  if (stale.empty()) {
    step["status"] = "presente";
  } else {
    step["status"] = "stale";
    step["staleInputs"] = stale;
  }
  return step;
}

Json compute_init_status(const std::string& project) {
  Json e = Json::object();
  e["type"] = "init.status";
  e["project"] = project;
  Json steps = Json::array();
  for (const auto& id : init_step_ids()) steps.push_back(compute_step(project, id));
  e["steps"] = std::move(steps);
  return e;
}

// Gives one name:size:milliseconds entry per file, as in "a.md:1:5250" for one byte written at
// 5.25 s. The names are sorted because readdir promises no order, and a new order would look like
// a change. An empty folder gives "", distinct from "<absent>".
std::string dir_signature(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return "<absent>";
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += '|';
    struct stat st{};
    if (::stat((dir + "/" + names[i]).c_str(), &st) != 0) {
      out += names[i] + ":?";
      continue;
    }
    long long ms = static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    out += names[i] + ":" + std::to_string(st.st_size) + ":" + std::to_string(ms);
  }
  return out;
}

// ---- watcher ---------------------------------------------------------------------------

InitWatcher::InitWatcher(Options o) : o_(std::move(o)), dir_(o_.project + "/" + kInitDir) {}

InitWatcher::~InitWatcher() {
  *alive_ = false;
  stop();
}

// The signature is taken before the documents are read: a file changed in between then differs at
// the next poll. Taken afterwards, it would hide that change.
void InitWatcher::start() {
  signature_ = dir_signature(dir_);
  recompute();
  attach();
  poll_timer_ = o_.clock->timer(false);
  poll_timer_->start(o_.poll_ms, o_.poll_ms, [this] { poll(); });
}

void InitWatcher::recompute() {
  if (stopped_) return;
  last_ = compute_init_status(o_.project);
  o_.emit(*last_);
}

// Runs at start and on each poll, and does nothing while a watch is held, so a folder created
// later or a lost watch is picked up by a following poll.
void InitWatcher::attach() {
  if (stopped_ || watch_) return;
  std::weak_ptr<bool> alive = alive_;
  watch_ = o_.watcher->watch(
      dir_,
      [this, alive] {
        if (alive.lock() && *alive.lock()) on_fs_event();
      },
      [this, alive] {
        if (!(alive.lock() && *alive.lock())) return;
        // The folder went away or the watch broke; the poll attaches again later.
        // (The toolkit has moved this callback out of the watch before calling it.)
        watch_.reset();
      });
}

void InitWatcher::on_fs_event() {
  if (stopped_) return;
  if (!debounce_) debounce_ = o_.clock->timer(false);
  debounce_->start(o_.debounce_ms, 0, [this] {
    debounce_->stop();
    signature_ = dir_signature(dir_);
    recompute();
  });
}

void InitWatcher::poll() {
  if (stopped_) return;
  attach();
  std::string sig = dir_signature(dir_);
  if (sig == signature_) return;
  signature_ = sig;
  // With a debounce pending the event is left to it, since it recomputes anyway.
  if (!(debounce_ && debounce_->active())) recompute();
}

void InitWatcher::resend() {
  if (last_)
    o_.emit(*last_);
  else
    recompute();
}

void InitWatcher::stop() {
  stopped_ = true;
  watch_.reset();
  if (poll_timer_) poll_timer_->stop();
  if (debounce_) debounce_->stop();
}

void InitWatchers::watch(const std::string& project) {
  auto it = map_.find(project);
  if (it != map_.end()) {
    it->second->resend();
    return;
  }
  InitWatcher::Options o;
  o.project = project;
  o.emit = [this](const Json& e) { router_.emit(e); };
  o.clock = &router_.clock();
  o.watcher = &router_.watcher();
  o.poll_ms = poll_ms;
  o.debounce_ms = debounce_ms;
  auto w = std::make_unique<InitWatcher>(std::move(o));
  auto* raw = w.get();
  map_.emplace(project, std::move(w));
  raw->start();
}

void InitWatchers::unwatch(const std::string& project) {
  auto it = map_.find(project);
  if (it == map_.end()) return;
  it->second->stop();
  map_.erase(it);
}

void InitWatchers::stop_all() {
  for (auto& [p, w] : map_) w->stop();
  map_.clear();
}

// The handlers keep a bare pointer, so the adopted service must outlive them. A message without a
// project text is treated as project "".
void install_init_watch(Router& router) {
  auto svc = std::make_shared<InitWatchers>(router);
  router.adopt(svc);
  InitWatchers* w = svc.get();
  router.on("init.watch", [w](const Json& m) { w->watch(text_field(m, "project").value_or("")); });
  router.on("init.unwatch",
            [w](const Json& m) { w->unwatch(text_field(m, "project").value_or("")); });
  router.on_shutdown([w](std::function<void()> done) {
    w->stop_all();
    done();
  });
}

}  // namespace nv::core
