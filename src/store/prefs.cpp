/*
 * Stores preferences as JSON text, one row per key, and refuses badly shaped values for the keys
 * other code depends on. A write first settles whether null means deletion, then validates, then
 * upserts; prefs_set adds the announcement once that has succeeded. Database work goes through
 * Store::with, while parsing and validation happen outside it.
 */
#include "src/store/prefs.h"

#include <cmath>

#include "base/text.h"
#include "src/bus/events.h"

namespace nv::store {

namespace {

constexpr std::string_view kInProgressPrefix = "trello.inProgressList:";

// Keys match exactly, case included, except the Trello family, which is recognised by its prefix
// alone, even when the board id after it is invalid.
bool is_checked(const std::string& key) {
  return key == "painel.budget" || key == "painel.fxRate" || key == "painel.slos" ||
         key == "painel.publishFailureDays" || starts_with(key, kInProgressPrefix);
}

// Contains every checked key, so a null never reaches pref_check through prefs_write. For other
// keys null is an ordinary value and is stored.
bool null_deletes(const std::string& key) {
  return is_checked(key) || key == "engines.claude.default_model" || key == "engines.codex.default_model" ||
         key == "engines.agent.default_model";
}

// Returns a pointer into `v`, valid only while `v` lives unchanged. A non-object gives null just
// like a missing name, so callers need no separate shape check.
const Json* field(const Json& v, const char* name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

// Numeric strings are not converted: "5" is refused where 5 passes.
std::optional<double> number(const Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

bool positive(const Json* v) {
  auto d = number(v);
  return d && *d > 0;
}

// Judges the value, not how it was written: 7.0 passes, 2.5 and 0 do not.
bool whole_at_least_one(const Json* v) {
  auto d = number(v);
  return d && *d == std::trunc(*d) && *d >= 1;
}

bool money(const Json* v) {
  if (!v || !v->is_object()) return false;
  const Json* cur = field(*v, "currency");
  return positive(field(*v, "amount")) && cur && cur->is_string() &&
         (cur->get<std::string>() == "USD" || cur->get<std::string>() == "BRL");
}

// ASCII letters and digits only, 1 to 64 of them; explicit ranges keep the locale out of it.
bool trello_id(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

// Reports the first failing check only, so the order of tests decides which message the user sees.
// Unknown keys pass, and so do extra fields in a checked object.
std::string pref_check(const std::string& key, const Json& value) {
  if (key == "painel.fxRate") {
    if (!positive(field(value, "usdToBrl"))) return "câmbio USD→BRL precisa ser um número maior que zero";
  } else if (key == "painel.budget") {
    if (!money(&value)) return "orçamento precisa de valor maior que zero e moeda USD ou BRL";
  } else if (key == "painel.publishFailureDays") {
    if (!whole_at_least_one(field(value, "days")))
      return "janela da falha após publicar precisa ser um número inteiro de dias maior ou igual a 1";
  } else if (key == "painel.slos") {
    if (!positive(field(value, "leadTimeDays"))) return "meta de lead time precisa ser um número de dias maior que zero";
    const Json* pct = field(value, "firstTrySuccessPct");
    // positive() runs first, which guarantees that number() holds a value to dereference. 100 is
    // allowed, 100.5 is not.
    if (!positive(pct) || *number(pct) > 100)
      return "meta de sucesso na 1ª tentativa precisa estar entre 0 (exclusive) e 100%";
    if (!money(field(value, "costPerDelivery")))
      return "meta de custo por entrega precisa de valor maior que zero e moeda USD ou BRL";
    if (!whole_at_least_one(field(value, "deliveriesPerPeriod")))
      return "meta de entregas por período precisa ser um número inteiro maior ou igual a 1";
  } else if (starts_with(key, kInProgressPrefix)) {
    // The id is whatever follows the prefix; it is checked before the value, so a bad board hides
    // a bad list.
    if (!trello_id(std::string_view(key).substr(kInProgressPrefix.size()))) return "quadro do Trello com id inválido";
    const Json* list = field(value, "listId");
    if (!list || !list->is_string() || !trello_id(list->get<std::string>()))
      return "lista \"Em andamento\" com id do Trello inválido";
  }
  return {};
}

std::optional<Json> prefs_read(Store& store, const std::string& key) {
  auto text = store.with([&](Db& db) -> std::optional<std::string> {
    auto st = db.prepare("SELECT value_json FROM prefs WHERE key = ?1");
    st.bind_text(1, key);
    if (!st.step()) return std::nullopt;
    return st.get_any_text(0);
  });
  // No row gives nullopt, whereas a stored JSON null comes back as a value that is null.
  if (!text) return std::nullopt;
  std::string err;
  auto parsed = json_parse(*text, &err);
  if (!parsed) throw StoreError("pref `" + key + "` não é JSON válido: " + err);
  return parsed;
}

void prefs_delete(Store& store, const std::string& key) {
  store.with([&](Db& db) { db.prepare("DELETE FROM prefs WHERE key = ?1").bind_text(1, key).run(); });
}

void prefs_write(Store& store, const std::string& key, const Json& value) {
  // Deletion comes before validation, so a row under a malformed Trello key can still be removed.
  if (value.is_null() && null_deletes(key)) {
    prefs_delete(store, key);
    return;
  }
  if (!value.is_null() && is_checked(key)) {
    if (auto msg = pref_check(key, value); !msg.empty()) throw StoreError("invalid_pref: " + msg);
  }
  std::string text = json_dump(value);
  store.with([&](Db& db) {
    db.prepare(
          "INSERT INTO prefs (key, value_json) VALUES (?1, ?2) "
          "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json")
        .bind_text(1, key)
        .bind_text(2, text)
        .run();
  });
}

void prefs_set(Store& store, app::EventSink& events, const std::string& key, const Json& value) {
  // A refused or failed write throws here, so no window hears of a change that was not stored.
  // After a deletion the event carries a null value.
  prefs_write(store, key, value);
  Json payload = Json::object();
  payload["key"] = key;
  payload["value"] = value;
  events.emit_all("prefs://changed", payload);
}

}  // namespace nv::store
