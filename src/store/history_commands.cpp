// The page's history commands. They run on the worker pool; the command line calls
// the store operations of history.h directly.
#include "src/bus/dispatcher.h"
#include "src/store/commands.h"
#include "src/store/history.h"
#include "src/store/metrics.h"

using namespace nv;
using namespace nv::app;
using nv::store::Store;

namespace {

// Runs `from_json` over the argument under `key` and turns a DecodeError into the dispatcher's
// argument error for that key. The key is fetched before the try, so a missing key keeps the
// dispatcher's own wording. Other exceptions pass through untouched. Nothing is returned after
// fail_arg, so this relies on fail_arg not returning.
template <class T, class F>
T decode(Call& c, const char* key, F&& from_json) {
  const Json& v = c.required(key);
  try {
    return from_json(v);
  } catch (const store::DecodeError& e) {
    c.fail_arg(key, e.what());
  }
}

}  // namespace

void nv_register_history_commands(Dispatcher& d) { nv::store::register_history_commands(d); }

void nv::store::register_history_commands(Dispatcher& d) {
  d.add({"metrics_dataset", Mode::Async, [](Call& c) -> Json {
           auto store = c.state<Store>("store");
           auto query = decode<store::MetricsQuery>(c, "query", store::metrics_query_from_json);
           c.answer_json_text(store::metrics_dataset_json(*store, query));
           return nullptr;
         }});
  d.add({"history_list", Mode::Async, [](Call& c) -> Json {
           auto store = c.state<Store>("store");
           // The text set here is what the page receives, not the null returned below. An absent
           // `project` lists all projects.
           c.answer_json_text(store::history_list_json(*store, c.opt_text("project")));
           return nullptr;
         }});
  d.add({"history_record_run", Mode::Async, [](Call& c) -> Json {
           auto store = c.state<Store>("store");
           auto record = decode<store::RunRecord>(c, "record", store::run_record_from_json);
           // Runs recorded through the window are the window's own.
           record.origin = "gui";
           // The answer is the new row's id, which the page sends back as `id` to
           // history_update_run.
           return store::history_insert_run(*store, record);
         }});
  d.add({"history_update_run", Mode::Async, [](Call& c) -> Json {
           auto store = c.state<Store>("store");
           // Read before the update is decoded, so when both are wrong the error names `id`.
           std::int64_t id = c.integer("id");
           auto update = decode<store::RunUpdate>(c, "update", store::run_update_from_json);
           store::history_apply_run_update(*store, id, update);
           return nullptr;
         }});
  d.add({"history_record_session", Mode::Async, [](Call& c) -> Json {
           auto store = c.state<Store>("store");
           auto record = decode<store::SessionRecord>(c, "record", store::session_record_from_json);
           // Without an id in the record this answers the new row's id; with one, the id of the
           // row it updated.
           return store::history_upsert_session(*store, record);
         }});
}
