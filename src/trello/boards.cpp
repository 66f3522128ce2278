/*
 * Fetches boards, lists, cards, members and labels from Trello and reshapes them into the JSON the
 * page shows. Each request function reads the authorisation header once and uses it for all its
 * requests. For a single board, three answers are read one after the other and only then joined by
 * `board_snapshot`, which makes no requests itself: it filters, sorts and replaces the member ids
 * on cards with member details.
 */
#include "src/trello/boards.h"

#include <glib.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"

namespace nv::trello {

namespace {

// Full Unicode case mappings (a sharp s upper-cases to "SS").
std::string glib_case(const std::string& s, bool upper) {
  // GLib's case functions expect valid UTF-8, so broken bytes are dealt with first.
  std::string valid = utf8_sanitize(s);
  gchar* out = upper ? g_utf8_strup(valid.c_str(), static_cast<gssize>(valid.size()))
                     : g_utf8_strdown(valid.c_str(), static_cast<gssize>(valid.size()));
  std::string r(out ? out : "");
  // GLib allocates the result and leaves it to the caller to free, hence the copy into a string
  // before this.
  g_free(out);
  return r;
}

std::string first_char_upper(const std::string& word) {
  // Extends over the continuation bytes so that a character such as "é", two bytes long, is taken
  // whole. An empty word gives an empty result.
  std::size_t len = 1;
  while (len < word.size() && (static_cast<unsigned char>(word[len]) & 0xC0) == 0x80) ++len;
  return glib_case(word.substr(0, len), true);
}

Json member_json(const ApiMember& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["fullName"] = m.full_name;
  j["initials"] = member_initials(m);
  return j;
}

}  // namespace

// "Ana Maria Souza" gives "AS" from the first and last words, and "Ana" alone gives "A". Initials
// of the member's own that are only spaces count as missing, and a name without words gives "?".
std::string member_initials(const ApiMember& m) {
  if (m.initials) {
    std::string own = trim_unicode(*m.initials);
    if (!own.empty()) return own;
  }
  auto words = split_unicode_words(m.full_name);
  if (words.empty()) return "?";
  std::string out = first_char_upper(words.front());
  if (words.size() > 1) out += first_char_upper(words.back());
  return out;
}

Json board_snapshot(const std::vector<ApiList>& lists, const std::vector<ApiCard>& cards,
                    const std::vector<ApiMember>& members) {
  // These are pointers into the caller's vectors, used only while this function runs; sorting them
  // leaves the input in its order.
  std::vector<const ApiList*> open_lists;
  for (const auto& l : lists)
    if (!l.closed) open_lists.push_back(&l);
  // A stable sort keeps lists with equal positions in the order Trello gave them; the cards below
  // are treated the same way.
  std::stable_sort(open_lists.begin(), open_lists.end(),
                   [](const ApiList* a, const ApiList* b) { return pos_less(a->pos, b->pos); });
  // Built from the open lists alone, so an open card lying on a closed list is left out as well.
  std::unordered_set<std::string> list_ids;
  for (const auto* l : open_lists) list_ids.insert(l->id);
  // A member id given twice: the later one is found.
  std::unordered_map<std::string, const ApiMember*> by_id;
  for (const auto& m : members) by_id[m.id] = &m;

  std::vector<const ApiCard*> shown;
  for (const auto& c : cards)
    if (!c.closed && list_ids.count(c.id_list)) shown.push_back(&c);
  // Positions are compared across all lists together. Picking one list's cards out of the result
  // still gives them in their order.
  std::stable_sort(shown.begin(), shown.end(),
                   [](const ApiCard* a, const ApiCard* b) { return pos_less(a->pos, b->pos); });

  Json out_lists = Json::array();
  for (const auto* l : open_lists) {
    Json j = Json::object();
    j["id"] = l->id;
    j["name"] = l->name;
    j["pos"] = l->pos;
    out_lists.push_back(std::move(j));
  }
  Json out_cards = Json::array();
  for (const auto* c : shown) {
    Json j = Json::object();
    j["id"] = c->id;
    j["idList"] = c->id_list;
    j["name"] = c->name;
    j["pos"] = c->pos;
    j["url"] = c->url;
    // Missing values are written as null rather than left out, so the field is present on each
    // card.
    j["due"] = c->due ? Json(*c->due) : Json(nullptr);
    Json labels = Json::array();
    for (const auto& l : c->labels) {
      Json lj = Json::object();
      lj["name"] = l.name;
      lj["color"] = l.color ? Json(*l.color) : Json(nullptr);
      labels.push_back(std::move(lj));
    }
    j["labels"] = std::move(labels);
    Json card_members = Json::array();
    // Follows the card's own order of members; an id that isn't among the board's members is
    // skipped.
    for (const auto& id : c->id_members)
      if (auto it = by_id.find(id); it != by_id.end()) card_members.push_back(member_json(*it->second));
    j["members"] = std::move(card_members);
    j["attachmentCount"] = c->attachments;
    out_cards.push_back(std::move(j));
  }
  // Members by their lower-case names, compared byte by byte.
  std::vector<std::pair<std::string, const ApiMember*>> sorted;
  // The lower-case name is made once per member and serves only as the sort key; the output keeps
  // the name as written.
  for (const auto& m : members) sorted.emplace_back(glib_case(m.full_name, false), &m);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out_members = Json::array();
  for (const auto& [key, m] : sorted) out_members.push_back(member_json(*m));

  Json snap = Json::object();
  snap["lists"] = std::move(out_lists);
  snap["cards"] = std::move(out_cards);
  snap["members"] = std::move(out_members);
  return snap;
}

Json trello_boards(TrelloState& state) {
  std::string auth = trello_auth_header();
  auto boards = read_array(trello_read(state, "/members/me/boards?filter=open", auth), read_board);
  Json out = Json::array();
  for (const auto& b : boards) {
    Json j = Json::object();
    j["id"] = b.id;
    j["name"] = b.name;
    j["url"] = b.url;
    out.push_back(std::move(j));
  }
  return out;
}

Json trello_board(TrelloState& state, const std::string& board_id) {
  // The id becomes part of the request path, so it is checked before the path is built and before
  // the keyring is read.
  trello_id_check(board_id);
  std::string auth = trello_auth_header();
  std::string base = "/boards/" + board_id;
  auto lists = read_array(trello_read(state, base + "/lists?filter=open", auth), read_list);
  // This request has no filter of its own; `board_snapshot` drops closed cards and those outside
  // the open lists.
  auto cards = read_array(trello_read(state, base + "/cards", auth), read_card);
  auto members =
      read_array(trello_read(state, base + "/members?fields=fullName,initials,username", auth), read_member);
  return board_snapshot(lists, cards, members);
}

Json trello_board_labels(TrelloState& state, const std::string& board_id) {
  // As in `trello_board`, the check comes first because the id goes straight into the path.
  trello_id_check(board_id);
  std::string auth = trello_auth_header();
  auto labels = read_array(trello_read(state, "/boards/" + board_id + "/labels", auth), read_board_label);
  Json out = Json::array();
  for (const auto& l : labels) out.push_back(board_label_json(l));
  return out;
}

}  // namespace nv::trello
