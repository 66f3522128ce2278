/*
 * Turns a card into a Markdown plan and downloads its uploaded files into a folder of the card's
 * own. trello_card_plan checks the id, reads the card, empties the folder and fetches the
 * attachments one by one; their outcomes feed both the text and the JSON list. One set of used
 * names runs through these fetches to keep the files apart. An attachment that fails stays in the
 * plan with its link, while an unusable folder or Trello refusing the account ends the command.
 */
#include "src/trello/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/fs.h"
#include "base/text.h"
#include "src/bus/dispatcher.h"
#include "src/files/attachments.h"
#include "src/trello/url.h"

namespace nv::trello {

using app::CommandError;

namespace {

constexpr const char* kFolderError = "io_error: não foi possível preparar o diretório do card no tmp";

// The text without the Unicode white space at its end.
std::string trim_end_unicode(const std::string& s) {
  // Grows to the end of the last character that is not a space. For "ab" followed by a space and
  // U+00A0 it stops at 2.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length: 0xC2 >> 5 is 6, so two bytes. A sequence cut off by the end
    // of the text is taken as one byte.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > s.size()) len = 1;
    // Strips the length bits: 0xC2 & 0x1F is 2, and with a following 0xA0 that becomes (2 << 6) \|
    // 0x20, or U+00A0.
    unsigned cp = len == 1 ? c : c & (0x7F >> len);
    bool valid = true;
    for (std::size_t k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // A broken sequence counts as one byte of text, and the scan resumes at the very next byte.
    if (!valid) len = 1, cp = c;
    if (!(valid && unicode_space(cp))) end = i + len;
    i += len;
  }
  return s.substr(0, end);
}

// Absent, or a real folder (not a link) of this user: anything else standing in the
// card folder's way could lead a removal or a download somewhere else.
bool private_folder_ok(const std::string& path) {
  struct stat st{};
  // Errors other than absence, such as a denied search, count as not ok.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Empties the card's folder: removed with all it holds, made again 0700.
void prepare_folder(const std::string& temp_dir, const std::string& folder) {
  const std::string ancestors[] = {files::user_temp_folder(temp_dir), files::user_temp_folder(temp_dir) + "/trello"};
  // Comes before the removal, so that remove_tree is not led through a link.
  for (const auto& p : ancestors)
    if (!private_folder_ok(p)) throw CommandError(kFolderError);
  // Both helpers answer an error text, empty on success.
  if (!remove_tree(folder).empty()) throw CommandError(kFolderError);
  if (!make_dirs(folder, 0700).empty()) throw CommandError(kFolderError);
  // Checked again because make_dirs may just have created these folders, or they may have changed
  // since the first look.
  for (const auto& p : ancestors)
    if (!private_folder_ok(p)) throw CommandError(kFolderError);
  // The folder itself must be private too: 0700 passes, while 0750 & 077 leaves 050 and fails.
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0)
    throw CommandError(kFolderError);
}

// The partial file of one download, removed unless it became the saved file.
struct PartFile {
  // Emptied once the file has its final name, which tells the destructor there is nothing left to
  // remove.
  std::string path;
  int fd = -1;
  bool failed = false;
  std::uint64_t total = 0;
  bool too_large = false;

  bool open() {
    if (fd >= 0) return true;
    // O_NOFOLLOW makes the open fail if a link stands at the path.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) failed = true;
    return fd >= 0;
  }
  bool take(std::string_view block) {
    // Counted before writing: a total of exactly 20971520 bytes passes, and the block that goes
    // beyond it is not written.
    total += block.size();
    if (total > kAttachmentCap) {
      too_large = true;
      return false;
    }
    if (!open()) return false;
    // write may take just part of a block, so the rest is offered again; an interrupted call is
    // repeated.
    while (!block.empty()) {
      ssize_t n = ::write(fd, block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = true;
        return false;
      }
      block.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Flushed to the disk, closed and moved to its final name.
  bool finish(const std::string& final_path) {
    // Opens the file if no block ever came, so an empty attachment still becomes an empty file.
    if (!open()) return false;
    bool ok = ::fsync(fd) == 0;
    // close stands first in the expression so that it runs even when fsync failed.
    ok = ::close(fd) == 0 && ok;
    fd = -1;
    // The rename follows the flush, so the final name does not appear for data that failed to
    // reach the disk. On failure path stays set and the destructor removes the partial file.
    if (!ok || ::rename(path.c_str(), final_path.c_str()) != 0) return false;
    path.clear();
    return true;
  }
  ~PartFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// One attachment of the card, fetched into the folder when it is an uploaded file.
PlanAttachment fetch_attachment(TrelloState& state, const std::string& auth, const std::string& folder,
                                const ApiAttachment& a, std::set<std::string>& used) {
  PlanAttachment out{attachment_display_name(a), "link", std::nullopt, a.url};
  if (!a.is_upload) return out;
  // Set ahead, so the early returns below report a failure that keeps the link.
  out.kind = "failed";

  std::string suggested = a.file_name && !trim_unicode(*a.file_name).empty() ? *a.file_name : out.name;
  std::string name = files::attachment_unique_name(suggested, a.id, used);
  // A partial file never takes the place of a file saved earlier in this plan, nor
  // does a later file take the name of a partial one.
  while (used.count(to_lower_ascii(name + ".part"))) name = files::attachment_unique_name(suggested, a.id, used);
  used.insert(to_lower_ascii(name + ".part"));

  // Files travel over https only, redirects included.
  CurlUrl u;
  if (!u.set(a.url) || !is_https(u)) return out;
  // A declared size saves the request; an absent one is left to the count in PartFile::take.
  if (a.bytes && *a.bytes > kAttachmentCap) {
    out.kind = "too_large";
    return out;
  }
  auto final_path = files::attachment_join_inside(folder, name);
  if (!final_path) return out;

  PartFile part{*final_path + ".part"};
  // Holds part by reference, so part must outlive the transfer.
  BodyBlocks blocks = [&part](std::string_view block) { return part.take(block); };
  FollowResult got = trello_follow(state, a.url, auth, &blocks);
  if (std::holds_alternative<TrelloError>(got)) return out;
  const auto& followed = std::get<Followed>(got);
  std::uint16_t status = followed.response.status;
  // A 401 or 429 from a redirect target outside Trello says nothing about the account, so it is
  // just a failed attachment.
  if (status < 200 || status > 299) {
    // Trello itself refusing the account ends the whole plan, as any read would.
    if ((status == 401 || status == 429) && trello_url_allowed(followed.url))
      throw CommandError(trello_error_text(
          TrelloError{status == 401 ? TrelloError::InvalidToken : TrelloError::RateLimited, status, ""}));
    return out;
  }
  // Tested before the body state, because a transfer stopped at the cap could otherwise be
  // reported as failed.
  if (part.too_large) {
    out.kind = "too_large";
    return out;
  }
  // finish stands last, so an incomplete body is not given the final name.
  if (followed.response.body_state != BodyState::Complete || part.failed || !part.finish(*final_path)) return out;
  out.kind = "downloaded";
  out.path = utf8_sanitize(*final_path);
  out.url.reset();
  return out;
}

std::string attachment_line(const PlanAttachment& a) {
  const std::string dash = " \u2014 ";
  if (a.kind == "downloaded") return "- " + a.name + dash + a.path.value_or("");
  std::string line = "- " + a.name + dash + a.url.value_or("");
  if (a.kind == "too_large") line += " (não baixado: maior que 20 MB)";
  if (a.kind == "failed") line += " (não baixado: falha no download)";
  return line;
}

std::string joined(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  // Goes by index, so an empty first part still gets its separator after it.
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

}  // namespace

// The id becomes a folder name that prepare_folder later removes with its contents, so it must
// have been checked.
std::string card_folder(const std::string& temp_dir, const std::string& card_id) {
  return files::user_temp_folder(temp_dir) + "/trello/" + card_id;
}

std::string card_plan_text(const ApiCardDetail& card, const std::string& board_name, const std::string& list_name,
                           const std::vector<PlanAttachment>& attachments) {
  std::vector<std::string> sections;
  sections.push_back("# " + card.name);
  // Only the end is trimmed, because leading spaces can carry meaning in Markdown.
  if (!trim_unicode(card.desc).empty()) sections.push_back(trim_end_unicode(card.desc));
  sections.push_back("## Origem\nCard Trello: " + card.url + " (quadro " + board_name + ", lista " + list_name + ")");

  std::vector<std::string> labels;
  for (const auto& l : card.labels) {
    // A label without a name goes by its color; with neither it is left out.
    std::string text = !trim_unicode(l.name).empty() ? l.name : l.color.value_or("");
    if (!trim_unicode(text).empty()) labels.push_back("- " + text);
  }
  if (!labels.empty()) sections.push_back("## Etiquetas\n" + joined(labels, "\n"));

  if (!card.checklists.empty()) {
    std::vector<std::string> blocks;
    for (const auto& l : checklists_in_order(card.checklists)) {
      std::string block = "### " + l.name;
      for (const auto& i : l.items) block += std::string("\n- [") + (check_item_complete(i) ? "x" : " ") + "] " + i.name;
      blocks.push_back(std::move(block));
    }
    sections.push_back("## Checklist\n" + joined(blocks, "\n\n"));
  }

  if (!attachments.empty()) {
    std::vector<std::string> lines;
    for (const auto& a : attachments) lines.push_back(attachment_line(a));
    sections.push_back("## Anexos\n" + joined(lines, "\n"));
  }
  return joined(sections, "\n\n");
}

Json trello_card_plan(TrelloState& state, const std::string& card_id, const std::string& board_name,
                      const std::string& list_name) {
  trello_id_check(card_id);
  std::string auth = trello_auth_header();
  ApiCardDetail card = trello_card_fetch(state, auth, card_id);
  std::string folder = card_folder(state.temp_dir, card_id);
  // Runs after the card was read, so a failed read leaves the files of an earlier plan in place.
  prepare_folder(state.temp_dir, folder);

  std::set<std::string> used;
  std::vector<PlanAttachment> outcomes;
  for (const auto& a : card.attachments) outcomes.push_back(fetch_attachment(state, auth, folder, a, used));

  Json list = Json::array();
  for (const auto& a : outcomes) {
    Json j = Json::object();
    j["name"] = a.name;
    j["kind"] = a.kind;
    // A downloaded file has a path and a null url; the other kinds have it the other way round.
    j["path"] = a.path ? Json(*a.path) : Json(nullptr);
    j["url"] = a.url ? Json(*a.url) : Json(nullptr);
    list.push_back(std::move(j));
  }
  Json out = Json::object();
  out["description"] = card_plan_text(card, board_name, list_name, outcomes);
  out["attachments"] = std::move(list);
  return out;
}

}  // namespace nv::trello
