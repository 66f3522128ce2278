/*
 * Turns Trello's card JSON into plain structs, turns those into the JSON the page gets, and sends
 * the form writes that create and update a card. A detail read fetches the card first and then its
 * comments in a second request, whose failure is reported beside the card instead of replacing it.
 * Card writes pass one common set of checks before a request goes out. They share the
 * write_refused mark in TrelloState: a write refused for lack of permission sets it, and later
 * card writes stop on it.
 */
#include "src/trello/cards.h"

#include <algorithm>

#include "base/text.h"
#include "src/bus/dispatcher.h"

namespace nv::trello {

using app::CommandError;

namespace {

// Equals the limit=20 in the comments request below; change the two together, or this cut drops
// comments that were asked for.
constexpr std::size_t kCommentsKept = 20;

// One element that is not a string makes the whole list unreadable; it is not skipped.
std::vector<std::string> read_texts(const Json& v) {
  return read_array(v, [](const Json& e) {
    if (!e.is_string()) unreadable();
    return e.get<std::string>();
  });
}

ApiCheckItem read_check_item(const Json& v) {
  // The numbers in the reads below are positions in this name list, so a name put in the middle
  // shifts the ones after it.
  Fields f(v, {"name", "pos", "state"});
  return {f.text(0), f.number(1), f.text_or(2, "")};
}

ApiChecklist read_checklist(const Json& v) {
  Fields f(v, {"name", "pos", "checkItems"});
  ApiChecklist c{f.text(0), f.number(1), {}};
  // Without checkItems the checklist is kept with no items.
  if (f[2]) c.items = read_array(*f[2], read_check_item);
  return c;
}

// A size in bytes: a whole number from 0 to the unsigned 64-bit maximum, or null.
std::optional<std::uint64_t> read_bytes(const Json* v) {
  if (!v || v->is_null()) return std::nullopt;
  // A parsed -1 is a signed number and 3.0 a float, so both fall through to unreadable(), while 0
  // passes.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  unreadable();
}

ApiAttachment read_attachment(const Json& v) {
  Fields f(v, {"id", "name", "url", "bytes", "fileName", "mimeType", "isUpload"});
  ApiAttachment a;
  a.id = f.text(0);
  a.name = f.text_or(1, "");
  a.url = f.text(2);
  // An unset size means unknown, not zero: fetch_attachment then cannot refuse the file beforehand
  // and relies on counting the bytes as they arrive.
  a.bytes = read_bytes(f[3]);
  a.file_name = f.text_or_null(4);
  a.mime_type = f.text_or_null(5);
  a.is_upload = f.flag(6, false);
  return a;
}

struct ApiComment {
  std::string date;
  // Tells a missing memberCreator from one without a name, though comments_json shows "?" for
  // both.
  bool has_author = false;
  std::string full_name, initials;
  std::string text;
};

ApiComment read_comment(const Json& v) {
  Fields f(v, {"date", "memberCreator", "data"});
  ApiComment c;
  c.date = f.text_or(0, "");
  if (const Json* m = f.object_or_null(1)) {
    Fields mf(*m, {"fullName", "initials"});
    c.has_author = true;
    c.full_name = mf.text_or(0, "");
    c.initials = mf.text_or(1, "");
  }
  if (f[2]) {
    // Data of another type, such as a bare string, makes the comment unreadable; a comment without
    // data keeps an empty text.
    if (!f[2]->is_object() && !f[2]->is_array()) unreadable();
    Fields d(*f[2], {"text"});
    c.text = d.text_or(0, "");
  }
  return c;
}

Json label_json(const ApiLabel& l) {
  Json j = Json::object();
  j["name"] = l.name;
  // Null stands for a label without a color. Both arms are Json because the two sides of ?: need a
  // common type.
  j["color"] = l.color ? Json(*l.color) : Json(nullptr);
  return j;
}

// Takes its own copy to reorder. The sort must come before the cut: with 23 comments it is the
// three oldest that go. Equal dates keep their given order, and an empty date sorts last.
Json comments_json(std::vector<ApiComment> comments) {
  // Trello's stamps sort as text; a longer stamp that starts with another comes first.
  std::stable_sort(comments.begin(), comments.end(),
                   [](const ApiComment& a, const ApiComment& b) { return a.date > b.date; });
  if (comments.size() > kCommentsKept) comments.resize(kCommentsKept);
  Json out = Json::array();
  for (const auto& c : comments) {
    Json j = Json::object();
    // Trimming serves the blank test alone; a name that passes is shown with its own spacing.
    j["authorName"] = c.has_author && !trim_unicode(c.full_name).empty() ? c.full_name : std::string("?");
    j["authorInitials"] = c.initials;
    j["text"] = c.text;
    j["date"] = c.date;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

ApiCardDetail read_card_detail(const Json& v) {
  // An array is refused here, unlike in the data of a comment.
  if (!v.is_object()) unreadable();
  Fields f(v, {"id", "name", "desc", "url", "labels", "idLabels", "idMembers", "checklists", "attachments"});
  ApiCardDetail c;
  c.id = f.text(0);
  c.name = f.text(1);
  c.desc = f.text_or(2, "");
  c.url = f.text_or(3, "");
  // Lists that are absent stay empty, so a sparse card still reads; id and name have no such
  // fallback.
  if (f[4]) c.labels = read_array(*f[4], read_label);
  if (f[5]) c.id_labels = read_texts(*f[5]);
  if (f[6]) c.id_members = read_texts(*f[6]);
  if (f[7]) c.checklists = read_array(*f[7], read_checklist);
  if (f[8]) c.attachments = read_array(*f[8], read_attachment);
  return c;
}

ApiCardDetail trello_card_fetch(TrelloState& state, const std::string& auth, const std::string& card_id) {
  // The id goes into the path as it is, so a "/" or "?" in it would change the request; hence the
  // check required of the caller.
  return read_card_detail(trello_read(state, "/cards/" + card_id + "?attachments=true&checklists=all", auth));
}

std::vector<ApiChecklist> checklists_in_order(std::vector<ApiChecklist> lists) {
  // Generic, because it compares both checklists and their items by pos.
  auto by_pos = [](const auto& a, const auto& b) { return pos_less(a.pos, b.pos); };
  std::stable_sort(lists.begin(), lists.end(), by_pos);
  for (auto& l : lists) std::stable_sort(l.items.begin(), l.items.end(), by_pos);
  return lists;
}

// An exact match: an item whose state fell back to "" counts as open.
bool check_item_complete(const ApiCheckItem& item) { return item.state == "complete"; }

// The result can be empty, when the name is blank and there is no file name.
std::string attachment_display_name(const ApiAttachment& a) {
  if (!trim_unicode(a.name).empty()) return a.name;
  return a.file_name.value_or("");
}

// "invalid_card: o título do card está em branco" gives "invalid_card"; a text without a colon is
// its own code.
std::string error_code_of(const std::string& text) {
  auto colon = text.find(':');
  return trim_unicode(colon == std::string::npos ? text : text.substr(0, colon));
}

Json trello_card_detail(TrelloState& state, const std::string& card_id) {
  trello_id_check(card_id);
  std::string auth = trello_auth_header();
  // Read outside the try below, so a failure here ends the command: without the card there is
  // nothing to show.
  ApiCardDetail card = trello_card_fetch(state, auth, card_id);

  Json comments = Json::array();
  Json comments_error = nullptr;
  try {
    // The assignment comes after the request, the reading and the sort, so a throw in one of them
    // leaves comments as the empty array.
    comments = comments_json(read_array(
        trello_read(state, "/cards/" + card_id + "/actions?filter=commentCard&limit=20", auth), read_comment));
  } catch (const CommandError& e) {
    std::string code = error_code_of(e.what());
    // A refused token is the account's problem, not the comments'.
    if (code == "invalid_token") throw;
    comments_error = code;
  }

  Json checklists = Json::array();
  for (const auto& l : checklists_in_order(card.checklists)) {
    Json items = Json::array();
    for (const auto& i : l.items) {
      Json item = Json::object();
      item["name"] = i.name;
      item["complete"] = check_item_complete(i);
      items.push_back(std::move(item));
    }
    Json j = Json::object();
    j["name"] = l.name;
    j["items"] = std::move(items);
    checklists.push_back(std::move(j));
  }
  Json attachments = Json::array();
  for (const auto& a : card.attachments) {
    Json j = Json::object();
    j["name"] = attachment_display_name(a);
    j["kind"] = a.is_upload ? "upload" : "link";
    // A blank type is answered as null, like a missing one.
    j["mimeType"] = a.mime_type && !trim_unicode(*a.mime_type).empty() ? Json(*a.mime_type) : Json(nullptr);
    attachments.push_back(std::move(j));
  }
  Json labels = Json::array();
  for (const auto& l : card.labels) labels.push_back(label_json(l));

  Json out = Json::object();
  out["id"] = card.id;
  out["name"] = card.name;
  out["desc"] = card.desc;
  out["url"] = card.url;
  out["labels"] = std::move(labels);
  // These two keys have the names that trello_update_card reads, where an empty list clears the
  // labels or members.
  out["labelIds"] = card.id_labels;
  out["memberIds"] = card.id_members;
  out["checklists"] = std::move(checklists);
  out["attachments"] = std::move(attachments);
  out["comments"] = std::move(comments);
  out["commentsError"] = std::move(comments_error);
  return out;
}

// ---- creation and update ----

namespace {

// A missing key and a value that is not an array both give an empty list, which is how a create
// input without memberIds gets through. The elements must be strings, or get throws.
std::vector<std::string> texts_of(const Json& input, const char* key) {
  std::vector<std::string> out;
  auto it = input.find(key);
  if (it == input.end() || !it->is_array()) return out;
  for (const auto& e : *it) out.push_back(e.get<std::string>());
  return out;
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

// input is const, so [] does not add a missing key: the name must already be there, which the
// command's record spec asks for.
std::string title_of(const Json& input) {
  std::string name = trim_unicode(input["name"].get<std::string>());
  if (name.empty()) throw CommandError("invalid_card: o título do card está em branco");
  return name;
}

// The checks before a card write, in their order: every id, the title, the
// write-refused mark, then the credentials. Answers the trimmed title and the
// Authorization value.
std::pair<std::string, std::string> card_write_checks(const TrelloState& state, const std::vector<std::string>& ids,
                                                      const Json& input) {
  // These ids later go into a request path or a comma-joined form value, so they are checked
  // before either is built.
  for (const auto& id : ids) trello_id_check(id);
  std::string name = title_of(input);
  // An earlier refused write left this mark; stopping here spares the credentials read and a
  // request.
  if (state.write_refused.load()) throw CommandError(kWritePermission);
  return {name, trello_auth_header()};
}

// A write that must succeed: its error text is the command's; a 401 marks the token
// as unable to write.
TrelloResponse write_or_throw(TrelloState& state, Method method, const std::string& path, const std::string& auth,
                              const FormPairs& pairs) {
  WriteResult r = trello_write(state, method, trello_api_url(path), auth, pairs);
  if (auto* e = std::get_if<TrelloWriteError>(&r)) {
    // Set before the throw, so the next card write fails in card_write_checks without reaching
    // Trello.
    if (e->kind == TrelloWriteError::WritePermissionRequired) state.write_refused.store(true);
    throw CommandError(trello_write_error_text(*e));
  }
  return std::move(std::get<TrelloResponse>(r));
}

// The short code of a failed checklist step.
std::string write_error_code(TrelloState& state, const TrelloWriteError& e) {
  switch (e.kind) {
    case TrelloWriteError::WritePermissionRequired:
      state.write_refused.store(true);
      return "write_permission_required";
    case TrelloWriteError::RateLimited:
      return "rate_limited";
    case TrelloWriteError::HttpStatus:
      return "http_" + std::to_string(e.status);
    case TrelloWriteError::Offline:
      return "offline";
  }
  return "offline";
}

// The checklist of a new card: "none", "created", or the code of the step that failed.
std::pair<std::string, std::string> add_checklist(TrelloState& state, const std::string& auth,
                                                  const std::string& card_id, const std::vector<std::string>& items) {
  std::vector<std::string> kept;
  for (const auto& i : items)
    if (!trim_unicode(i).empty()) kept.push_back(i);
  // When the texts are all blank no request is made, so no empty checklist appears on the card.
  if (kept.empty()) return {"none", ""};
  WriteResult made = trello_write(state, Method::PostForm, trello_api_url("/cards/" + card_id + "/checklists"), auth,
                                  {{"name", "Checklist"}});
  if (auto* e = std::get_if<TrelloWriteError>(&made)) return {"failed", write_error_code(state, *e)};
  const auto& answer = std::get<TrelloResponse>(made);
  std::string checklist_id;
  try {
    Json j = trello_read_json(answer);
    if (!j.is_object()) unreadable();
    checklist_id = Fields(j, {"id"}).text(0);
  } catch (const CommandError&) {
  }
  // If the answer could not be read, checklist_id is still empty and this test keeps the items
  // from being posted. The code then carries that answer's own status.
  if (!trello_id_valid(checklist_id)) return {"failed", "http_" + std::to_string(answer.status)};
  // Items go one request at a time, in order. If the third of five fails, the first two stay on
  // Trello and the last two are not sent.
  for (const auto& item : kept) {
    WriteResult r = trello_write(state, Method::PostForm, trello_api_url("/checklists/" + checklist_id + "/checkItems"),
                                 auth, {{"name", item}});
    if (auto* e = std::get_if<TrelloWriteError>(&r)) return {"failed", write_error_code(state, *e)};
  }
  return {"created", ""};
}

}  // namespace

Json trello_create_card(TrelloState& state, const Json& input) {
  std::string board_id = input["boardId"].get<std::string>();
  std::string list_id = input["listId"].get<std::string>();
  auto label_ids = texts_of(input, "labelIds");
  auto member_ids = texts_of(input, "memberIds");
  std::vector<std::string> ids{board_id, list_id};
  ids.insert(ids.end(), label_ids.begin(), label_ids.end());
  ids.insert(ids.end(), member_ids.begin(), member_ids.end());
  auto [name, auth] = card_write_checks(state, ids, input);

  FormPairs form{{"idList", list_id}, {"name", name}, {"desc", input["desc"].get<std::string>()}};
  // Empty lists are left out of the form here, whereas an update sends them because there they
  // clear something.
  if (!label_ids.empty()) form.emplace_back("idLabels", joined(label_ids));
  if (!member_ids.empty()) form.emplace_back("idMembers", joined(member_ids));
  Json answer = trello_read_json(write_or_throw(state, Method::PostForm, "/cards", auth, form));
  if (!answer.is_object()) unreadable();
  Fields f(answer, {"id", "name", "url", "idList", "idBoard"});
  std::string card_id = f.text(0);
  std::string answered_name = f.text_or(1, "");
  std::string url = f.text_or(2, "");
  auto answered_list = f.text_or_null(3);
  auto answered_board = f.text_or_null(4);
  // This id goes into the checklist path next, so a malformed one must not get further.
  if (!trello_id_valid(card_id)) unreadable();

  // Does not throw for a failed write: the new card is answered together with the checklist's
  // outcome.
  auto [outcome, code] = add_checklist(state, auth, card_id, texts_of(input, "checklist"));

  Json card = Json::object();
  card["cardId"] = card_id;
  // What Trello answered wins over what was sent; the sent value fills in when the answer lacks
  // it.
  card["name"] = answered_name.empty() ? name : answered_name;
  card["boardId"] = answered_board.value_or(board_id);
  card["url"] = url;
  card["listId"] = answered_list.value_or(list_id);
  Json out = Json::object();
  out["card"] = std::move(card);
  out["checklist"] = outcome;
  if (outcome == "failed") out["checklistError"] = code;
  return out;
}

// One PUT carries the title, description, labels and members, so the input must hold the full
// wanted state, not just the changes. The answer's body is not read; a failed write has already
// thrown.
void trello_update_card(TrelloState& state, const Json& input) {
  std::string card_id = input["cardId"].get<std::string>();
  auto label_ids = texts_of(input, "labelIds");
  auto member_ids = texts_of(input, "memberIds");
  std::vector<std::string> ids{card_id};
  ids.insert(ids.end(), label_ids.begin(), label_ids.end());
  ids.insert(ids.end(), member_ids.begin(), member_ids.end());
  auto [name, auth] = card_write_checks(state, ids, input);
  // Empty lists are sent too: they take every label or member off the card.
  write_or_throw(state, Method::PutForm, "/cards/" + card_id, auth,
                 {{"name", name},
                  {"desc", input["desc"].get<std::string>()},
                  {"idLabels", joined(label_ids)},
                  {"idMembers", joined(member_ids)}});
}

}  // namespace nv::trello
