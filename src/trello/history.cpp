/*
 * Rebuilds how cards moved between a board's lists from its action log. trello_board_moves pages
 * backwards through the log, keeping the actions and noting which cards moved in the period and
 * which had their creation seen; those two sets help decide whether another page is read. It then
 * fetches the board's current cards and turns the kept actions into moves, cards and lists.
 */
#include "src/trello/history.h"

#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "src/trello/readers.h"

namespace nv::trello {

namespace {

// The types after updateCard are the ones is_creation accepts, so both places must change
// together. The limit must equal kActionsPage, because a shorter page is taken as the last one.
constexpr const char* kActionsQuery =
    "/actions?filter=updateCard:idList,createCard,copyCard,moveCardToBoard,convertToCardFromCheckItem"
    "&limit=1000&memberCreator_fields=fullName";

bool is_creation(const std::string& type) {
  return type == "createCard" || type == "copyCard" || type == "moveCardToBoard" ||
         type == "convertToCardFromCheckItem";
}

std::optional<ActionRef> read_ref(const Fields& f, std::size_t i) {
  const Json* v = f.object_or_null(i);
  if (!v) return std::nullopt;
  Fields r(*v, {"id", "name"});
  return ActionRef{r.text(0), r.text_or(1, "")};
}

BoardAction read_action(const Json& v) {
  Fields f(v, {"id", "type", "date", "data", "memberCreator"});
  BoardAction a;
  a.id = f.text(0);
  a.type = f.text_or(1, "");
  // The date steers both the paging and the period test, so an unparsable one fails the whole page
  // instead of dropping one action.
  auto date = trello_time_parse(f.text_or(2, ""));
  if (!date) unreadable();
  a.date = *date;
  if (f[3]) {
    if (!f[3]->is_object() && !f[3]->is_array()) unreadable();
    Fields d(*f[3], {"card", "listBefore", "listAfter", "list"});
    a.card = read_ref(d, 0);
    a.list_before = read_ref(d, 1);
    a.list_after = read_ref(d, 2);
    a.list = read_ref(d, 3);
  }
  if (const Json* m = f.object_or_null(4)) {
    Fields mf(*m, {"fullName", "initials"});
    a.member_name = mf.text_or(0, "");
    mf.text_or(1, "");
  }
  return a;
}

// The list a move enters, or none when the action gives no move.
const ActionRef* move_target(const BoardAction& a) {
  // The pointer leads into `a` and is good only while that action stays in place.
  if (!a.card) return nullptr;
  if (a.type == "updateCard") return a.list_after ? &*a.list_after : nullptr;
  if (is_creation(a.type)) return a.list ? &*a.list : nullptr;
  return nullptr;
}

// A card as the board has it now, as opposed to the name an action recorded in its time.
struct MoveCard {
  std::string id, name;
  std::vector<ApiBoardLabel> labels;
};

MoveCard read_move_card(const Json& v) {
  Fields f(v, {"id", "name", "labels"});
  MoveCard c{f.text(0), f.text_or(1, ""), {}};
  if (f[2]) c.labels = read_array(*f[2], read_board_label);
  return c;
}

}  // namespace

std::vector<BoardAction> read_actions_page(const Json& page) { return read_array(page, read_action); }

Json trello_board_moves(TrelloState& state, const std::string& board_id, std::int64_t since) {
  // The id goes into the URL path as it stands, so it is checked before the keyring or the network
  // is touched.
  trello_id_check(board_id);
  std::string auth = trello_auth_header();
  std::vector<BoardAction> kept;
  std::unordered_set<std::string> created, moved_in_period;
  std::optional<std::string> before;
  int pages = 0;
  for (;;) {
    std::string path = "/boards/" + board_id + kActionsQuery;
    if (before) path += "&before=" + *before;
    auto page = read_actions_page(trello_read(state, path, auth));
    std::optional<std::int64_t> oldest;
    for (const auto& a : page) {
      // Taken as a minimum, so it does not rely on the order inside the page; the `before` cursor
      // does, being the last entry's id.
      if (!oldest || a.date < *oldest) oldest = a.date;
      if (!a.card) continue;
      if (is_creation(a.type)) created.insert(a.card->id);
      if (a.date >= since && move_target(a)) moved_in_period.insert(a.card->id);
    }
    // Read before the move below, which leaves the page's strings unspecified.
    if (!page.empty()) before = page.back().id;
    std::size_t size = page.size();
    kept.insert(kept.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
    // Also guards what follows: past this point the page is full, so `oldest` and `before` hold
    // values.
    if (size < kActionsPage) break;
    // Both sets span all pages read: a creation found on page 3 settles a move seen on page 1.
    bool read_on = *oldest >= since;
    if (!read_on)
      for (const auto& id : moved_in_period)
        if (!created.count(id)) {
          read_on = true;
          break;
        }
    if (!read_on) break;
    if (!trello_id_valid(*before)) unreadable();
    // The twentieth full page ends the loop, so 20,000 actions at most are kept and the result is
    // built from those.
    if (++pages == kActionsPagesMax) break;
  }

  auto board_cards = read_array(trello_read(state, "/boards/" + board_id + "/cards/all?fields=name,labels", auth),
                                read_move_card);
  // Points into board_cards, which must not grow or move from here on.
  std::unordered_map<std::string, const MoveCard*> card_index;
  for (const auto& c : board_cards) card_index[c.id] = &c;

  Json moves = Json::array(), cards = Json::array(), lists = Json::array();
  std::unordered_set<std::string> cards_seen, lists_seen;
  // There is no date test here: `since` bounds the reading, and older moves that were read are put
  // out too.
  for (const auto& a : kept) {
    const ActionRef* to = move_target(a);
    if (!to) continue;
    Json m = Json::object();
    m["cardId"] = a.card->id;
    m["cardName"] = a.card->name;
    m["fromListId"] = a.type == "updateCard" && a.list_before ? Json(a.list_before->id) : Json(nullptr);
    m["toListId"] = to->id;
    m["date"] = a.date;
    m["memberName"] = a.member_name && !trim_unicode(*a.member_name).empty() ? Json(*a.member_name) : Json(nullptr);
    moves.push_back(std::move(m));

    // The first reference seen for a list id supplies its name.
    for (const auto* ref : {&a.list_after, &a.list_before, &a.list}) {
      if (!*ref || (*ref)->id.empty() || !lists_seen.insert((*ref)->id).second) continue;
      Json l = Json::object();
      l["id"] = (*ref)->id;
      l["name"] = (*ref)->name;
      lists.push_back(std::move(l));
    }

    if (!cards_seen.insert(a.card->id).second) continue;
    Json c = Json::object();
    Json labels = Json::array();
    if (auto it = card_index.find(a.card->id); it != card_index.end()) {
      c["cardId"] = it->second->id;
      c["name"] = it->second->name;
      for (const auto& l : it->second->labels) labels.push_back(board_label_json(l));
    } else {
      // Deleted or moved to another board: the name its first move recorded.
      c["cardId"] = a.card->id;
      c["name"] = a.card->name;
    }
    c["labels"] = std::move(labels);
    cards.push_back(std::move(c));
  }
  Json out = Json::object();
  out["moves"] = std::move(moves);
  out["cards"] = std::move(cards);
  out["lists"] = std::move(lists);
  return out;
}

}  // namespace nv::trello
