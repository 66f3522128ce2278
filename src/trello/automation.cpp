/*
 * Turns session events into card moves on background threads. The hook methods feed the session
 * table, whose triggers go into one channel; the dispatcher thread takes them out, maps each path
 * to its project and passes the event to that project's own channel, where a worker applies it.
 * Applying an event reads the board, card and rules from the store afresh, so changed settings
 * count from the next event on. Closing the first channel lets the dispatcher finish what is
 * queued and then close the workers' channels. The page's own move command skips the channels and
 * runs on its caller's thread.
 */
#include "src/trello/automation.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/thread_name.h"
#include "src/bus/dispatcher.h"
#include "src/store/prefs.h"
#include "src/trello/active_card.h"
#include "src/trello/cards.h"
#include "src/trello/readers.h"

namespace nv::trello {

namespace {

bool one_of(const std::string& word, const std::vector<std::string>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::optional<Rule> rule_from_json(const Json& v) {
  auto t = text_record(v, {"command", "moment", "listId"});
  // The list id is only known to be text at this point; `rules_from_json` checks its form.
  if (!t || !one_of((*t)[0], kAutomationCommands) || !one_of((*t)[1], kAutomationMoments)) return std::nullopt;
  return Rule{(*t)[0], (*t)[1], (*t)[2]};
}

// The board chosen for the project, when it is a valid Trello id.
std::optional<std::string> project_board(store::Store& store, const std::string& project) {
  auto value = store::prefs_read(store, kBoardPrefix + project);
  if (!value) return std::nullopt;
  // The preference may be the object itself or a string holding that object as JSON, which needs a
  // second parse.
  if (value->is_string()) {
    auto parsed = json_parse(value->get<std::string>());
    if (!parsed) return std::nullopt;
    value = std::move(parsed);
  }
  if (!value->is_object()) return std::nullopt;
  auto it = value->find("boardId");
  if (it == value->end() || !it->is_string() || !trello_id_valid(it->get<std::string>())) return std::nullopt;
  return it->get<std::string>();
}

// Called for outcomes other than Done; a general failure takes its code from the error text.
std::string automation_error_code(const MoveOutcome& o) {
  switch (o.kind) {
    case MoveOutcome::WritePermissionRequired:
      return "write_permission_required";
    case MoveOutcome::ListUnavailable:
      return "list_unavailable";
    default:
      return error_code_of(o.error);
  }
}

// One project's events, one at a time, in the order they came.
void worker_loop(std::shared_ptr<AutomationShared> shared, std::shared_ptr<Channel<AutomationEvent>> events,
                 std::string project) {
  while (auto e = events->receive()) automation_apply(*shared, project, e->command, e->moment);
  // Reached once the channel is closed and its queue is empty.
  events->receiver_gone();
}

// Only this thread touches `workers`, so the map needs no lock. A worker stays in it, waiting for
// its project's next event, until the loop ends.
void dispatcher_loop(std::shared_ptr<AutomationShared> shared, std::shared_ptr<Channel<AutomationEvent>> events) {
  std::map<std::string, std::shared_ptr<Channel<AutomationEvent>>> workers;
  auto start_worker = [&](const std::string& project) {
    auto channel = std::make_shared<Channel<AutomationEvent>>();
    // The thread holds its own references to the shared state and the channel, so both outlive
    // this function if a move is still running.
    bool started = shared->threads("trello-automation-project", [shared, channel, project] {
      worker_loop(shared, channel, project);
    });
    if (!started) {
      // Makes the send that follows fail, so the event doesn't sit in a queue nobody reads.
      channel->receiver_gone();
      shared->log("[trello] automação: projeto=" + project + " erro=thread");
    }
    workers[project] = channel;
    return channel;
  };
  while (auto e = events->receive()) {
    // Mapping comes before the worker lookup; otherwise a worktree and its project would get two
    // workers and their moves could overtake each other.
    std::string project = resolve_project_path(*shared->store, e->project);
    // If a worker can't start, the first send fails, the entry is erased and the second pass tries
    // a new thread. After two failures the event is dropped, but no entry is left behind, so the
    // project's next event tries again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto it = workers.find(project);
      auto channel = it != workers.end() ? it->second : start_worker(project);
      if (channel->send(*e)) break;
      workers.erase(project);
    }
  }
  events->receiver_gone();
  // Workers still receive what was queued before the close, then end; nothing here waits for them.
  for (auto& [project, channel] : workers) channel->close();
}

}  // namespace

std::vector<Rule> rules_from_json(const Json& value) {
  std::vector<Rule> rules;
  if (!value.is_object()) return rules;
  auto it = value.find("rules");
  if (it == value.end() || !it->is_array()) return rules;
  for (const auto& e : *it) {
    auto rule = rule_from_json(e);
    // An unusable entry is skipped before the duplicate test, so it doesn't claim its command and
    // moment: if the first "run"/"started" rule has a bad list id, a later valid one is used.
    if (!rule || !trello_id_valid(rule->list_id)) continue;
    bool taken = std::any_of(rules.begin(), rules.end(), [&](const Rule& r) {
      return r.command == rule->command && r.moment == rule->moment;
    });
    if (!taken) rules.push_back(std::move(*rule));
  }
  return rules;
}

ThreadStarter detached_thread_starter() {
  return [](const std::string& name, std::function<void()> body) {
    try {
      // Creating the thread is what throws `std::system_error`; the catch turns that into false,
      // so callers handle a failed start without exceptions.
      std::thread([name, body = std::move(body)] {
        thread_name_set(name);
        body();
      }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
}

// The callback copies `events_`, so that member must stay declared before `sessions_`: members are
// initialised in declaration order, and the parameter `events` has already been moved from.
TrelloAutomation::TrelloAutomation(std::shared_ptr<AutomationShared> shared,
                                   std::shared_ptr<Channel<AutomationEvent>> events)
    : shared_(std::move(shared)),
      events_(std::move(events)),
      sessions_([events = events_](const core_link::AutomationTrigger& t) {
        // Never waits: the channel is unbounded, and a missing dispatcher drops it.
        events->send(AutomationEvent{t.project, t.command, t.moment});
      }) {}

// Closes without joining. The dispatcher owns its references, so it can drain the queue after this
// object is gone.
TrelloAutomation::~TrelloAutomation() { events_->close(); }

void TrelloAutomation::observe_request(const Json& payload) { sessions_.observe_request(payload); }
void TrelloAutomation::observe_message(const Json& message) { sessions_.observe_message(message); }
void TrelloAutomation::reset_sessions() { sessions_.reset_sessions(); }

std::shared_ptr<TrelloAutomation> trello_automation_start(std::shared_ptr<store::Store> store,
                                                          std::shared_ptr<TrelloState> trello, MoveNoticeSink notice,
                                                          LogSink log, ThreadStarter threads) {
  auto shared = std::make_shared<AutomationShared>(
      AutomationShared{std::move(store), std::move(trello), std::move(notice), std::move(log), std::move(threads)});
  auto events = std::make_shared<Channel<AutomationEvent>>();
  // When the dispatcher can't start, the state is still returned; its events are dropped at the
  // send, and the page's move command keeps working.
  if (!shared->threads("trello-automation", [shared, events] { dispatcher_loop(shared, events); })) {
    events->receiver_gone();
    shared->log("[trello] automação: não foi possível iniciar o dispatcher");
  }
  return std::make_shared<TrelloAutomation>(shared, events);
}

void automation_apply(AutomationShared& shared, const std::string& project, const std::string& command,
                      const std::string& moment) {
  // Anything missing or unreadable means there is nothing to do for this event.
  std::optional<std::string> board;
  std::optional<ActiveCard> card;
  std::vector<Rule> rules;
  try {
    board = project_board(*shared.store, project);
    if (!board) return;
    card = active_card_read(*shared.store, project);
    // The rules name lists of the chosen board, so a card from another board is left where it is.
    if (!card || card->board_id != *board) return;
    auto flow = store::prefs_read(*shared.store, "trello.flow:" + *board);
    if (!flow) return;
    rules = rules_from_json(*flow);
  } catch (const std::exception&) {
    return;
  }
  // At most one rule can match, because `rules_from_json` keeps one per command and moment.
  auto rule = std::find_if(rules.begin(), rules.end(),
                           [&](const Rule& r) { return r.command == command && r.moment == moment; });
  if (rule == rules.end()) return;

  MoveOutcome o = move_card_to_list(*shared.trello, card->card_id, *board, rule->list_id);
  if (o.kind == MoveOutcome::Done) {
    // A Done outcome with `moved` false changed nothing, so no notice is posted.
    if (o.moved) post_move_notice(shared.notice, project, "moved", rule->list_id, o.list_name, std::nullopt);
    return;
  }
  std::string code = automation_error_code(o);
  shared.log("[trello] automação: projeto=" + project + " lista=" + rule->list_id + " erro=" + code);
  // These outcomes end with the log line alone; the others also reach the page as a notice.
  if (o.kind == MoveOutcome::ListUnavailable || code == "no_api_key" || code == "not_connected") return;
  post_move_notice(shared.notice, project,
                   o.kind == MoveOutcome::WritePermissionRequired ? "write_permission_required" : "move_failed",
                   rule->list_id, o.list_name, code);
}

// Unlike `automation_apply`, this reports failures by throwing and takes the board from the card
// itself, so it needs neither a chosen board nor any rule.
Json trello_move_active_card(TrelloAutomation& automation, const std::string& project, const std::string& list_id) {
  auto& shared = automation.shared();
  std::string path = resolve_project_path(*shared.store, project);
  auto card = active_card_read(*shared.store, path);
  if (!card) throw app::CommandError("no_active_card: o projeto não tem card ativo do Trello");
  MoveOutcome o = move_card_to_list(*shared.trello, card->card_id, card->board_id, list_id);
  switch (o.kind) {
    case MoveOutcome::Done:
      if (o.moved) post_move_notice(shared.notice, path, "moved", list_id, o.list_name, std::nullopt);
      return Json{{"moved", o.moved}};
    case MoveOutcome::ListUnavailable:
      throw app::CommandError("http_404: lista de destino indisponível");
    case MoveOutcome::WritePermissionRequired:
      throw app::CommandError(kWritePermission);
    // Leaves the switch for the throw below, which passes on the move's own error text.
    case MoveOutcome::Failed:
      break;
  }
  throw app::CommandError(o.error);
}

}  // namespace nv::trello
