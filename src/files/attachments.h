#pragma once
// Attachments of the composer: pasted images are stored as PNG in a private folder per
// attachments id under the temporary folder, bound to the engine sessions that use
// them, removed when such a session reports its result and swept a week after their
// last change. Dropped and picked files stay where they are; they are only described.
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"

namespace nv::files {

constexpr std::uint64_t kAttachmentMaxBytes = 20ull * 1024 * 1024;
constexpr std::uint64_t kAttachmentDecodeLimit = 512ull * 1024 * 1024;

// "code: message", the text every attachments command fails with.
struct AttachmentError {
  std::string code;
  std::string detail;  // io_error only
  std::string text() const;
};

class AttachmentsState {
 public:
  explicit AttachmentsState(std::string temp_dir) : temp_(std::move(temp_dir)) {}
  const std::string& temp_dir() const { return temp_; }
  // TMPDIR when set, else "/tmp".
  static std::string system_temp_dir();

  void bind(const std::string& session_id, const std::string& attachments_id);
  // The ids bound to a session, taken out, sorted.
  std::vector<std::string> take(const std::string& session_id);

 private:
  std::string temp_;
  std::mutex mu_;
  std::map<std::string, std::set<std::string>> bindings_;
};

// The application's own folder in the temporary folder: one per user, "norvane-<uid>",
// so that another user's folder there is never used and never stands in the way (a
// name taken by someone else moves on to "norvane-<uid>-2", "-3"…). Whoever uses it
// makes it 0700 and checks that it is a real folder of this user.
std::string user_temp_folder(const std::string& temp_dir);
// <user temporary folder>/attachments
std::string attachments_root(const std::string& temp_dir);
bool attachments_id_valid(const std::string& id);
// A header value: base64url of UTF-8 text, without padding.
std::optional<std::string> attachments_header_decode(const std::string& value);

// A safe file name not yet in `in_use` (lower-cased names; receives the result).
std::string attachment_unique_name(const std::string& suggested, const std::string& fallback_id,
                                   std::set<std::string>& in_use);
// The path of `name` directly inside `base`, or nothing when it would land elsewhere.
std::optional<std::string> attachment_join_inside(const std::string& base, const std::string& name);

// Each throws AttachmentError.
nv::Json attachments_save_paste(const std::string& temp_dir, const std::string& body,
                                const std::optional<std::string>& id_header,
                                const std::optional<std::string>& name_header);
nv::Json attachments_inspect(const std::string& path);
std::string attachments_preview(const std::string& path);

// Clean-up after a session's result, and the start-up sweep of folders untouched for
// seven days; both write one log line through `note` when something failed (the sweep
// also when it removed something). `now` is injectable for the tests.
void attachments_cleanup(const std::string& temp_dir, const std::vector<std::string>& ids,
                         const std::function<void(const std::string&)>& note);
void attachments_sweep(const std::string& temp_dir, std::time_t now,
                       const std::function<void(const std::string&)>& note);
// The sweep on a thread of its own, logging to the application log; called once at
// start-up.
void attachments_sweep_start(const std::string& temp_dir);

}  // namespace nv::files
