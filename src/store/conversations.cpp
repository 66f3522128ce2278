/*
 * Keeps each conversation's history as lines appended to a file of its own, with a row in
 * app_state that marks missing records. An append serialises the items and writes them without the
 * store lock, which it takes just for the marker. A read combines the marker with what the file
 * shows, so a broken line with more after it also counts as a hole. Append, read and delete check
 * an id before they build a path from it, and a delete removes the file, the marker and the
 * session rows in that order.
 */
#include "src/store/conversations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>

#include "base/fs.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace nv::store {

namespace {

// Append, read and delete must all build the same key here; a changed prefix would orphan the
// markers already stored.
std::string gap_key(const std::string& id) { return "conversation.gap:" + id; }

// Runs `fn` under the store lock; a statement failure gets `prefix`, while the
// poisoned-lock text passes through as it is.
template <class F>
decltype(auto) locked(Store& store, const std::string& prefix, F&& fn) {
  return store.with([&](Db& db) {
    // The try sits inside the callback, so an error thrown by store.with itself never reaches this
    // catch and gets no prefix.
    try {
      return fn(db);
    } catch (const StoreError& e) {
      throw StoreError(prefix + e.what());
    }
  });
}

// The folder is private to the user: conversations hold whatever the engines saw.
std::string ensure_folder(const fs::path& dir) {
  struct stat st{};
  // An existing folder is accepted with whatever mode it has; anything else at that path is
  // reported as ENOTDIR.
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? std::string() : errno_text(ENOTDIR);
  if (auto err = make_dirs(dir.parent_path(), 0700); !err.empty()) return err;
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return {};  // made by someone else just now
    return errno_text(errno);
  }
  // The umask can clear bits from the mode given to mkdir, so the mode is set again explicitly.
  if (::chmod(dir.c_str(), 0700) != 0) return errno_text(errno);
  return {};
}

// A write may take only part of the bytes: if 4 of 10 are accepted, the loop goes on with the
// remaining 6. EINTR repeats the call with nothing consumed. Returns an empty string on success.
std::string write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_text(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string append_lines(const fs::path& dir, const fs::path& file, const std::string& buffer) {
  if (auto err = ensure_folder(dir); !err.empty()) return err;
  // O_EXCL tells whether this call made the file, so the mode is set on a new file and left alone
  // on an old one. Read access is needed because the last byte is read back through the same
  // descriptor.
  int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (::fchmod(fd, 0600) != 0) {
      std::string err = errno_text(errno);
      ::close(fd);
      return err;
    }
  } else if (errno == EEXIST) {
    fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) return errno_text(errno);
  } else {
    return errno_text(errno);
  }
  std::string err;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    err = errno_text(errno);
  } else {
    std::string out;
    if (st.st_size > 0) {
      char last = 0;
      ssize_t n = ::pread(fd, &last, 1, st.st_size - 1);
      if (n < 0) err = errno_text(errno);
      // An earlier write stopped inside a line: end it, so the new records start
      // on lines of their own and only the cut line is lost.
      else if (n == 1 && last != '\n') out = "\n";
    }
    if (err.empty()) {
      // The closing newline and the records share one buffer, so they normally go out in a single
      // write, which O_APPEND places at the current end of the file.
      out += buffer;
      err = write_all(fd, out);
    }
  }
  // A close failure counts as a failed append, but it does not replace an earlier error.
  if (::close(fd) != 0 && err.empty()) err = errno_text(errno);
  return err;
}

bool blank_line(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  return true;
}

}  // namespace

// Dots and slashes are refused, so an accepted id cannot lead out of the conversations folder when
// it becomes a file name.
bool conversation_id_valid(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string conversation_id_quoted(std::string_view id) { return "\"" + escape_quoted(id) + "\""; }

void conversation_check_id(std::string_view id) {
  if (!conversation_id_valid(id)) throw StoreError("identificação de conversa inválida: " + conversation_id_quoted(id));
}

fs::path conversations_dir(const Store& store) { return store.data_dir() / "conversations"; }

fs::path conversation_file_path(const Store& store, const std::string& id) {
  return conversations_dir(store) / (id + ".jsonl");
}

void conversation_append(Store& store, const std::string& id, const Json& items, bool gap) {
  conversation_check_id(id);
  std::string failure;
  if (!items.empty()) {
    std::string buffer;
    for (const auto& item : items) buffer += json_dump(item) + "\n";
    if (auto err = append_lines(conversations_dir(store), conversation_file_path(store, id), buffer); !err.empty())
      failure = "não foi possível gravar o histórico da conversa " + id + ": " + err;
  }
  if (gap || !failure.empty()) {
    // The marker only has to exist; failing to set it must not hide the write error.
    try {
      std::string since = std::to_string(now_seconds());
      store.with([&](Db& db) {
        // A second gap leaves the existing row as it is, so the value stays that of the first one.
        db.prepare("INSERT INTO app_state (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO NOTHING")
            .bind_text(1, gap_key(id))
            .bind_text(2, since)
            .run();
      });
    } catch (const StoreError&) {
    }
  }
  if (!failure.empty()) throw StoreError(failure);
}

Json conversation_read(Store& store, const std::string& id) {
  conversation_check_id(id);
  bool incomplete = locked(store, "não foi possível ler a marca do histórico da conversa " + id + ": ", [&](Db& db) {
    auto st = db.prepare("SELECT 1 FROM app_state WHERE key = ?1");
    st.bind_text(1, gap_key(id));
    return st.step();
  });
  auto fail = [&](int err) {
    return StoreError("não foi possível ler o histórico da conversa " + id + ": " + errno_text(err));
  };
  Json out = Json::object();
  int fd = ::open(conversation_file_path(store, id).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is an empty history; its marker still decides whether it is incomplete.
    if (errno != ENOENT) throw fail(errno);
    out["items"] = Json::array();
    out["incomplete"] = incomplete;
    return out;
  }
  std::deque<Json> kept;
  bool seen_bad = false;
  std::string pending;  // bytes of the line being read
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw fail(e);
    }
    if (n == 0) break;  // an unterminated last line may still be being written
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      pending.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (!blank_line(pending)) {
        // This test comes before the parse, so a bad line counts as a gap only once another
        // non-blank line follows it. For 1, {oops, 2 the flag is set on reaching 2; for 1, {oops
        // it stays as the marker left it.
        if (seen_bad) incomplete = true;
        if (auto value = json_parse(pending)) {
          // The oldest record makes room for the new one. Records dropped this way do not set the
          // incomplete flag.
          if (kept.size() == kConversationReadWindow) kept.pop_front();
          kept.push_back(std::move(*value));
        } else {
          seen_bad = true;
        }
      }
      pending.clear();
    }
  }
  ::close(fd);
  Json items = Json::array();
  for (auto& v : kept) items.push_back(std::move(v));
  out["items"] = std::move(items);
  out["incomplete"] = incomplete;
  return out;
}

void conversation_delete(Store& store, const std::optional<std::string>& id, std::int64_t row_id) {
  const std::string tx_prefix = "não foi possível excluir a conversa: ";
  if (id) {
    conversation_check_id(*id);
    // The session rows go last, so if an earlier step fails they still name the conversation and
    // the delete can be repeated. A file that is already gone does not stop it.
    if (::unlink(conversation_file_path(store, *id).c_str()) != 0 && errno != ENOENT)
      throw StoreError("não foi possível apagar o histórico da conversa " + *id + ": " + errno_text(errno));
    locked(store, "não foi possível apagar a marca do histórico da conversa " + *id + ": ",
           [&](Db& db) { db.prepare("DELETE FROM app_state WHERE key = ?1").bind_text(1, gap_key(*id)).run(); });
    locked(store, tx_prefix, [&](Db& db) {
      in_transaction(db, [&] {
        db.prepare("DELETE FROM sessions WHERE conversation_id = ?1").bind_text(1, *id).run();
      });
    });
    return;
  }
  // Without a conversation only a row that has none may go, so a stale row id can
  // never take another conversation's sessions with it.
  locked(store, tx_prefix, [&](Db& db) {
    in_transaction(db, [&] {
      db.prepare("DELETE FROM sessions WHERE id = ?1 AND conversation_id IS NULL").bind_int(1, row_id).run();
    });
  });
}

}  // namespace nv::store
