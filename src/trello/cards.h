#pragma once
// One card as the card sheet shows it (labels, checklists, attachments and the latest
// comments), the card read shared with the card plan, and the writes that create and
// update cards.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "src/trello/http.h"
#include "src/trello/readers.h"

namespace nv::trello {

struct ApiCheckItem {
  std::string name;
  double pos = 0;
  std::string state;
};
struct ApiChecklist {
  std::string name;
  double pos = 0;
  std::vector<ApiCheckItem> items;
};
struct ApiAttachment {
  std::string id, name, url;
  std::optional<std::uint64_t> bytes;
  std::optional<std::string> file_name, mime_type;
  bool is_upload = false;
};
struct ApiCardDetail {
  std::string id, name, desc, url;
  std::vector<ApiLabel> labels;
  std::vector<std::string> id_labels, id_members;
  std::vector<ApiChecklist> checklists;
  std::vector<ApiAttachment> attachments;
};

ApiCardDetail read_card_detail(const Json& v);

// GET /cards/<id>?attachments=true&checklists=all, read whole; throws the error text.
// The caller has checked the id and built the Authorization value.
ApiCardDetail trello_card_fetch(TrelloState& state, const std::string& auth, const std::string& card_id);

// The checklists by pos, and each one's items by pos (stable, total order).
std::vector<ApiChecklist> checklists_in_order(std::vector<ApiChecklist> lists);
bool check_item_complete(const ApiCheckItem& item);
// The name an attachment is shown under: its name unless blank, else its file name.
std::string attachment_display_name(const ApiAttachment& a);

// The code of an error text: what comes before its first colon, trimmed.
std::string error_code_of(const std::string& text);

// {id, name, desc, url, labels, labelIds, memberIds, checklists, attachments,
//  comments, commentsError}.
Json trello_card_detail(TrelloState& state, const std::string& card_id);

// {card: {cardId, name, boardId, url, listId}, checklist: "none"|"created"|"failed",
//  checklistError (only when failed)}.
Json trello_create_card(TrelloState& state, const Json& input);
void trello_update_card(TrelloState& state, const Json& input);

}  // namespace nv::trello
