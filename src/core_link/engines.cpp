#include "src/core_link/engines.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "base/text.h"
#include "src/git/runner.h"
#include "src/store/prefs.h"

namespace nv::core_link {

namespace {

constexpr const char* kStartMarker = "__NORVANE_PATH__";
constexpr const char* kEndMarker = "__NORVANE_END__";

std::optional<std::string> own_path() {
  const char* p = std::getenv("PATH");
  if (!p || !nv::utf8_valid(p)) return std::nullopt;
  return std::string(p);
}

// A preference that is not a string counts as absent.
std::optional<std::string> read_text_pref(store::Store& store, const std::string& key) {
  auto v = store::prefs_read(store, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The whole output of the shell, handed over by its reader thread.
struct ReaderBox {
  std::mutex mu;
  std::condition_variable cv;
  std::string seen;                 // what has come so far
  std::optional<std::string> text;  // everything, once the output ended
};

}  // namespace

const std::vector<std::string>& known_engines() {
  static const std::vector<std::string> names = {"claude", "codex", "agent"};
  return names;
}

Json engine_entry_json(const EngineEntry& e) {
  Json j = Json::object();
  j["name"] = e.name;
  j["path"] = e.path ? Json(*e.path) : Json(nullptr);
  j["origin"] = e.origin;
  j["exists"] = e.exists;
  return j;
}

bool is_executable(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::optional<std::string> find_in_path(const std::string& name, const std::string& path) {
  if (name.empty()) return std::nullopt;
  for (const auto& entry : nv::split(path, ':')) {
    if (entry.empty()) continue;  // never the current folder
    std::string candidate = entry.back() == '/' ? entry + name : entry + "/" + name;
    if (is_executable(candidate)) return candidate;
  }
  return std::nullopt;
}

EngineEntry engine_resolve_one(const std::string& name, const std::optional<std::string>& manual,
                               const std::string& path) {
  if (manual) return {name, *manual, "manual", is_executable(*manual)};
  if (auto found = find_in_path(name, path)) return {name, *found, "PATH", true};
  return {name, std::nullopt, "none", false};
}

std::string effective_path(store::Store& store) {
  try {
    if (auto cached = read_text_pref(store, "path_cache"); cached && !nv::is_blank(*cached)) return *cached;
  } catch (const std::exception&) {
    // An unreadable preference counts as absent.
  }
  return own_path().value_or("");
}

Outcome<std::vector<EngineEntry>> engines_resolve_all(store::Store& store) {
  Outcome<std::vector<EngineEntry>> out;
  std::string path = effective_path(store);
  std::vector<EngineEntry> entries;
  try {
    for (const auto& name : known_engines()) {
      auto manual = read_text_pref(store, "engines." + name + ".manual_path");
      if (manual) {
        *manual = nv::trim(*manual);
        if (manual->empty()) manual.reset();
      }
      entries.push_back(engine_resolve_one(name, manual, path));
    }
  } catch (const std::exception& e) {
    out.error = e.what();
    return out;
  }
  out.value = std::move(entries);
  return out;
}

Outcome<Json> engines_report_build(store::Store& store) {
  Outcome<Json> out;
  auto entries = engines_resolve_all(store);
  if (!entries.ok()) {
    out.error = entries.error;
    return out;
  }
  Json list = Json::array();
  for (auto& e : *entries.value) list.push_back(engine_entry_json(e));
  Json j = Json::object();
  j["engines"] = std::move(list);
  j["path"] = effective_path(store);
  j["os"] = "linux";
  out.value = std::move(j);
  return out;
}

std::string engine_manual_path_save(store::Store& store, const std::string& name,
                                    const std::optional<std::string>& path) {
  bool known = false;
  for (auto& n : known_engines()) known = known || n == name;
  if (!known) return "engine desconhecida: `" + name + "` (esperado uma de claude, codex, agent)";
  std::string key = "engines." + name + ".manual_path";
  try {
    std::string trimmed = path ? nv::trim(*path) : std::string();
    if (!trimmed.empty()) store::prefs_write(store, key, Json(trimmed));
    else store::prefs_delete(store, key);
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

std::optional<std::string> extract_marked_path(const std::string& output) {
  auto start = output.rfind(kStartMarker);
  if (start == std::string::npos) return std::nullopt;
  std::string after = output.substr(start + std::strlen(kStartMarker));
  auto end = after.find(kEndMarker);
  if (end == std::string::npos) return std::nullopt;
  std::string path = nv::trim(after.substr(0, end));
  if (path.empty()) return std::nullopt;
  return path;
}

Outcome<std::string> login_shell_path_capture(store::Store& store, const CaptureClock& clock_in) {
  Outcome<std::string> out;
  CaptureClock clock = clock_in;
  if (!clock.now) clock.now = [] { return std::chrono::steady_clock::now(); };
  if (!clock.sleep) clock.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };

  std::string shell = "/bin/sh";
  if (const char* s = std::getenv("SHELL"); s && nv::utf8_valid(s) && !nv::is_blank(s)) shell = s;
  auto slash = shell.rfind('/');
  std::string base = slash == std::string::npos ? shell : shell.substr(slash + 1);
  std::string script = base == "fish"
                           ? "printf '__NORVANE_PATH__%s__NORVANE_END__' (string join ':' $PATH)"
                           : "printf '__NORVANE_PATH__%s__NORVANE_END__' \"$PATH\"";
  auto fail = [&](const std::string& cause) {
    out.error = "login shell `" + shell + "`: " + cause;
    return out;
  };
  // The PATH found is kept as the cache of the next starts.
  auto keep = [&](const std::string& path) {
    try {
      store::prefs_write(store, "path_cache", Json(path));
      out.value = path;
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    return out;
  };

  nv::ProcessSpec spec;
  spec.argv = {shell, "-l", "-i", "-c", script};
  // Its own group, so a profile that started helpers is ended with it.
  spec.new_process_group = true;
  nv::SpawnOptions opts;
  opts.pipe_stdin = false;
  opts.pipe_stderr = false;
  std::string error;
  nv::ChildHandle child = nv::spawn_child(spec, opts, &error);
  if (child.pid < 0) return fail(error);

  auto box = std::make_shared<ReaderBox>();
  int out_fd = child.out_fd;
  std::thread([box, out_fd] {
    std::string bytes;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(out_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes.append(buf, static_cast<std::size_t>(n));
      {
        std::lock_guard lk(box->mu);
        box->seen = bytes;
      }
      box->cv.notify_all();
    }
    ::close(out_fd);
    {
      std::lock_guard lk(box->mu);
      box->text = nv::utf8_sanitize(bytes);
    }
    box->cv.notify_all();
  }).detach();

  auto deadline = clock.now() + std::chrono::seconds(5);
  int st = 0;
  for (;;) {
    pid_t w = ::waitpid(child.pid, &st, WNOHANG);
    if (w == child.pid) break;
    if (w < 0 && errno != EINTR) return fail(std::strerror(errno));
    if (clock.now() >= deadline) {
      // Hung up, as when a terminal closes: an interactive shell ignores SIGTERM but ends on
      // SIGHUP, running its exit traps, and so do the scripts its profile is running (a
      // version manager's rehash, which holds a lock file while it works).
      ::kill(-child.pid, SIGHUP);
      auto grace_end = clock.now() + std::chrono::seconds(1);
      while (clock.now() < grace_end) {
        w = ::waitpid(child.pid, &st, WNOHANG);
        if (w == child.pid || (w < 0 && errno != EINTR)) break;
        clock.sleep(std::chrono::milliseconds(20));
      }
      // Only the shell itself is killed outright. Whatever of its profile outlives it ends
      // on its own, as after any logout: killed in the middle, it would leave behind the lock
      // file that stalls every shell the user opens later, ours included.
      if (w != child.pid) {
        ::kill(child.pid, SIGKILL);
        while (::waitpid(child.pid, &st, 0) < 0 && errno == EINTR) {
        }
      }
      // A PATH printed before the limit is as good as any: a profile may hang after the
      // command ran (a logout script, a helper it waits for).
      std::optional<std::string> printed;
      {
        std::unique_lock lk(box->mu);
        box->cv.wait_for(lk, std::chrono::seconds(1), [&] {
          return box->text.has_value() || extract_marked_path(nv::utf8_sanitize(box->seen)).has_value();
        });
        printed = extract_marked_path(nv::utf8_sanitize(box->text.value_or(box->seen)));
      }
      if (!printed) return fail("timeout de 5 s");
      return keep(*printed);
    }
    clock.sleep(std::chrono::milliseconds(20));
  }
  bool success = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  std::optional<std::string> text;
  {
    std::unique_lock lk(box->mu);
    box->cv.wait_for(lk, std::chrono::seconds(5), [&] { return box->text.has_value(); });
    text = box->text;
  }
  if (!text) {
    if (!success) return fail("terminou com " + nv::wait_status_text(st));
    text = std::string();
  } else if (!success && text->empty()) {
    return fail("terminou com " + nv::wait_status_text(st));
  }
  auto path = extract_marked_path(*text);
  if (!path) {
    out.error = "login shell `" + shell + "` não imprimiu PATH";
    return out;
  }
  return keep(*path);
}

}  // namespace nv::core_link
