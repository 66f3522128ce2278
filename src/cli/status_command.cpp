// `norvane status`: the project's active run, from its lock and a snapshot asked of a
// core started for the purpose; without an answer, what the lock knows.
#include <chrono>
#include <cstdlib>
#include <limits>

#include "base/fs.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "src/desktop/data_dir.h"
#include "src/cli/commands.h"
#include "src/cli/helpers.h"
#include "src/cli/run_prepare.h"
#include "src/cli/run_readers.h"
#include "src/cli/status_view.h"
#include "src/core_link/run_lock.h"
#include "src/core_link/stale_runs.h"
#include "src/store/store.h"

namespace nv::cli {

namespace {

// Accepts a null or non-object parent, so lookups can be chained without checks between them, as
// in run, then meta. The result points into the caller's JSON and is valid only as long as that
// is.
const Json* member(const Json* j, const char* key) {
  if (!j || !j->is_object()) return nullptr;
  auto it = j->find(key);
  return it == j->end() ? nullptr : &*it;
}

// Reads a whole text as a signed decimal. Blanks, other characters, a lone sign and values out of
// range all give nothing.
std::optional<std::int64_t> signed_decimal(const std::optional<std::string>& t) {
  if (!t || t->empty()) return std::nullopt;
  std::size_t i = ((*t)[0] == '+' || (*t)[0] == '-') ? 1 : 0;
  if (i >= t->size()) return std::nullopt;
  std::int64_t v = 0;
  for (std::size_t k = i; k < t->size(); ++k) {
    char c = (*t)[k];
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, since signed overflow is undefined. For 9223372036854775808 the
    // value so far is 922337203685477580 and the limit for digit 8 is 922337203685477579, so it is
    // refused; with a final 7 it passes.
    if (v > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return (*t)[0] == '-' ? -v : v;
}

}  // namespace

// Combines the lock with the snapshot's state. Where the state offers a value in several places,
// the live or merged one is tried first and the run's meta texts after it.
RunStatusView run_status_view(const std::string& project, const core_link::LockInfo& lock, const Json* state) {
  RunStatusView v;
  v.project = project;
  v.run_id = lock.run_id;
  v.origin = lock.origin;
  v.started_at = lock.started_at;
  if (!state) return v;
  const Json* run = member(state, "run");
  const Json* meta = member(run, "meta");
  // Must live as long as the function, because m refers to it when the state has no meta.
  const Json empty = Json::object();
  const Json& m = meta ? *meta : empty;
  const Json* live = member(state, "live");
  const Json* merged = member(state, "merged");
  // The bound is checked before narrowing: 4294967297 would otherwise turn into phase 1. A
  // negative, fractional or too large number falls back to phase_cur.
  if (const Json* lp = member(live, "phase");
      lp && (lp->is_number_unsigned() || (lp->is_number_integer() && lp->get<std::int64_t>() >= 0)) &&
      lp->get<std::uint64_t>() <= 0xFFFFFFFFull)
    v.phase_current = static_cast<std::uint32_t>(lp->get<std::uint64_t>());
  else if (auto c = json_u32_text_field(m, "phase_cur"))
    v.phase_current = *c;
  const Json* list = nullptr;
  // Merged phases win whenever they are an array, even an empty one.
  if (const Json* mp = member(merged, "phases"); mp && mp->is_array()) list = mp;
  else if (const Json* rp = member(run, "phases"); rp && rp->is_array()) list = rp;
  auto total = json_u32_text_field(m, "phase_total");
  if (list) {
    // Matches by phase number and not by position, since the list may not start at 1. The first
    // match ends the search even if it has no title.
    for (const auto& p : *list)
      if (p.is_object() && p.contains("num") && p["num"].is_number_integer() &&
          p["num"].get<std::int64_t>() == static_cast<std::int64_t>(v.phase_current)) {
        if (p.contains("title") && p["title"].is_string()) v.phase_title = p["title"].get<std::string>();
        break;
      }
    // The recorded total outranks the length of the list, which may hold only some of the phases.
    v.phase_total = total ? *total : static_cast<std::uint32_t>(list->size());
  } else {
    v.phase_total = total.value_or(0);
  }
  if (const Json* a = member(live, "activity"); a && a->is_string() && !a->get<std::string>().empty())
    v.activity = a->get<std::string>();
  else
    v.activity = json_text_field(m, "activity").value_or("");
  // Either source is enough for waiting. Any other status text in the meta is shown as running.
  const Json* waiting = member(merged, "waiting");
  v.status = ((waiting && *waiting == true) || json_text_field(m, "status") == std::optional<std::string>("waiting"))
                 ? "waiting"
                 : "running";
  // The two fields have opposite priorities: the lock's run id is kept unless it is empty, while a
  // readable start time in the state replaces the lock's.
  if (v.run_id.empty()) v.run_id = json_text_field(m, "run").value_or("");
  if (auto s = signed_decimal(json_text_field(m, "started"))) v.started_at = *s;
  // A negative or fractional total is ignored and the field keeps its initial value.
  if (const Json* t = member(merged, "tokensTotal");
      t && (t->is_number_unsigned() || (t->is_number_integer() && t->get<std::int64_t>() >= 0)))
    v.tokens_total = t->get<std::uint64_t>();
  if (const Json* c = member(merged, "costTotal"); c && c->is_number()) v.cost_usd = c->get<double>();
  return v;
}

namespace {
// A text member, or nothing when it is absent or of another type.
std::optional<std::string> text_member(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
}  // namespace

// Sorts a core message for the wait in cli_status. An answer must match both project and run, so
// one for another run is passed over. A runner error carries no such check and counts as a failure
// of this request.
SnapshotReply snapshot_reply(const Json& m, const std::string& project, const std::string& run_id) {
  SnapshotReply r;
  if (!m.is_object()) return r;
  auto type = text_member(m, "type");
  if (type == "run.snapshot" && text_member(m, "project") == project && text_member(m, "runId") == run_id) {
    r.kind = SnapshotReply::Answer;
  } else if (type == "error" && text_member(m, "context") == "runner") {
    r.kind = SnapshotReply::Failure;
    r.error = text_member(m, "message").value_or("erro do norvane-core");
  }
  return r;
}

// Gives the state only when the core says that it matched and it is an object. The pointer leads
// into the answer, which must outlive it; why is written only on failure.
const Json* snapshot_state(const Json& answer, std::string* why) {
  auto matched = answer.find("matched");
  auto state = answer.find("state");
  if (matched != answer.end() && matched->is_boolean() && matched->get<bool>() && state != answer.end() &&
      state->is_object())
    return &*state;
  if (why) *why = text_member(answer, "reason").value_or("?");
  return nullptr;
}

Json status_json(const std::string& project, const std::optional<RunStatusView>& v) {
  Json j;
  j["project"] = project;
  // An explicit null lets a reader tell "nothing is running" from an incomplete answer.
  if (!v) {
    j["active"] = nullptr;
    return j;
  }
  Json a;
  a["runId"] = v->run_id;
  a["origin"] = v->origin;
  a["status"] = v->status;
  Json phase;
  phase["current"] = v->phase_current;
  phase["total"] = v->phase_total;
  phase["title"] = v->phase_title;
  a["phase"] = phase;
  a["activity"] = v->activity;
  a["tokensTotal"] = v->tokens_total;
  a["costUsd"] = v->cost_usd;
  a["startedAt"] = v->started_at;
  j["active"] = a;
  return j;
}

std::vector<std::string> status_lines(const RunStatusView& v, bool colour) {
  std::vector<std::string> out;
  out.push_back(cli_paint(colour, TextStyle::Bold, v.run_id + " (" + v.origin + ") — " + v.status));
  // A total of 0 means that no phases are known, as when only the lock was available, so the line
  // is left out.
  if (v.phase_total != 0) {
    std::string line = "fase " + std::to_string(v.phase_current) + "/" + std::to_string(v.phase_total) + " " +
                       v.phase_title;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    out.push_back(line);
  }
  if (!v.activity.empty()) out.push_back("atividade: " + v.activity);
  char money[64];
  std::snprintf(money, sizeof money, "%.4f", v.cost_usd);
  out.push_back("tokens: " + std::to_string(v.tokens_total) + " — custo: US$ " + money);
  out.push_back("início: " + utc_datetime_text(v.started_at));
  return out;
}

int cli_status(const CliContext& ctx) {
  OutputSettings out = output_settings(ctx);
  int exit_code = 0;
  auto where = cli_project_and_data(ctx, &exit_code);
  if (!where) return exit_code;
  const std::string& project = where->project;
  const std::string& data_dir = where->data_dir;
  // A run whose owner was killed stays "running" in the history until someone looks.
  try {
    // Done before the lock is examined. A failure here is printed but does not stop the command,
    // as the status itself does not come from the history.
    if (auto st = store::store_open(data_dir)) core_link::stale_runs_mark_failed(*st, data_dir, std::nullopt, now_seconds());
  } catch (const std::exception& e) {
    cli_print_error(ctx.color, std::string("histórico indisponível: ") + e.what());
  }
  auto canon = canonical_path(project);
  // A lock that cannot be read is no evidence that nothing runs.
  std::string lock_error;
  // Three outcomes: an error text ends the command with code 1, a holder means an active run, and
  // neither means that none is active.
  auto holder = core_link::run_lock_examine(data_dir, canon ? canon->string() : project, &lock_error);
  if (!lock_error.empty()) {
    cli_print_error(ctx.color, lock_error);
    return 1;
  }
  std::optional<RunStatusView> view;
  if (holder) {
    std::optional<Json> answer;
    std::string why;
    // A snapshot is asked for by run id, so a lock without one does not start a core and is shown
    // as it stands.
    if (!holder->run_id.empty()) {
      std::string herr;
      std::string root = cli_harness_root(&herr).value_or("");
      const char* path = std::getenv("PATH");
      auto core = cli_core_start(root, data_dir, path ? path : "", &why);
      if (core) {
        Json req;  // members in ascending name order
        // The same text is compared with the reply's project in snapshot_reply, so both must use
        // this form and not the canonical path.
        req["project"] = project;
        req["runId"] = holder->run_id;
        req["type"] = "run.snapshot";
        // An empty text means the request was written. From here on, why also ends the loop: any
        // reason set in it stops the waiting.
        why = core->send(req);
        // One limit for the whole wait. Each recv gets only the time left, so a stream of
        // unrelated messages cannot prolong it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (why.empty() && !answer) {
          auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
          if (left.count() <= 0) {
            why = "o norvane-core não respondeu a tempo";
            break;
          }
          auto r = core->recv(left);
          if (std::holds_alternative<Disconnected>(r)) {
            why = "o norvane-core terminou inesperadamente";
            break;
          }
          auto* m = std::get_if<Json>(&r);
          // A timeout carries no message; the next pass finds the time used up and sets the
          // reason.
          if (!m) continue;
          auto reply = snapshot_reply(*m, project, holder->run_id);
          // Copied, because m points into r, which is gone after this pass.
          if (reply.kind == SnapshotReply::Answer) answer = *m;
          else if (reply.kind == SnapshotReply::Failure) why = reply.error;
        }
        // Reached however the loop ended, so a core that was started is also shut down after a
        // failure or a timeout.
        core->shutdown();
      }
    }
    // Stays null when no usable snapshot came. That is mentioned only in verbose output, and the
    // view is then built from the lock alone with exit code 0.
    const Json* state = nullptr;
    if (!holder->run_id.empty()) {
      if (!answer) {
        cli_verbose(out, "snapshot indisponível: " + why);
      } else if (std::string no; !(state = snapshot_state(*answer, &no))) {
        cli_verbose(out, "snapshot não casou: " + no);
      }
    }
    view = run_status_view(project, *holder, state);
  }
  // JSON mode prints an object even when nothing is running, with active set to null.
  if (ctx.json) {
    print_json_line(status_json(project, view));
  } else if (!view) {
    cli_print(false, ctx.color, "nenhum run ativo");
  } else {
    for (auto& l : status_lines(*view, ctx.color)) cli_print(false, ctx.color, l);
  }
  return 0;
}

}  // namespace nv::cli
