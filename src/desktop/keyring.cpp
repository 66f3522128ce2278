#include "src/desktop/keyring.h"

#include <libsecret/secret.h>

#include <mutex>

#include "src/bus/dispatcher.h"

namespace nv::app {

namespace {

constexpr const char* kService = "com.norvane.app";

const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.norvane.app.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// The keyring client's failure in the user's words; the client's own message follows
// only where no cause is named.
std::string error_text(GError* e) {
  std::string raw = e && e->message ? e->message : "";
  std::string t;
  if (!e) {
    t = "erro desconhecido";
  } else if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) {
    t = "o chaveiro do sistema está trancado; desbloqueie-o no gerenciador de senhas";
  } else if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED) || g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)) {
    t = "o acesso ao chaveiro do sistema foi recusado ou cancelado";
  } else if (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
             g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
             g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND)) {
    t = "nenhum serviço de chaveiro (Secret Service) está rodando nesta sessão";
  } else if (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
             g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
             raw.find("Object does not exist at path") != std::string::npos) {
    // the default collection the service points at was never created (no login keyring)
    t = "o chaveiro padrão do sistema não existe; crie um no gerenciador de senhas";
  } else if (e->domain == G_IO_ERROR) {
    t = "não foi possível falar com o serviço de chaveiro do sistema" + (raw.empty() ? std::string() : " (" + raw + ")");
  } else {
    t = "erro do serviço de chaveiro" + (raw.empty() ? std::string() : " (" + raw + ")");
  }
  if (e) g_error_free(e);
  return t;
}

// The set-up outcome of this process: computed on the first access, never again,
// so a service that appears later is only seen after a restart.
struct Setup {
  std::once_flag once;
  bool done = false;
  std::string error;
};

Setup& setup() {
  static Setup s;
  std::call_once(s.once, [] {
    GError* e = nullptr;
    // Opening a session makes a round trip to the service, so a bus without one
    // fails here rather than at the first read.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
    if (!service) {
      s.error = "keychain indisponível: " + error_text(e);
    } else {
      // The shared instance stays alive for the process; later calls reuse it.
      if (e) g_error_free(e);
    }
    s.done = true;
  });
  return s;
}

std::string unknown_account(const std::string& account) {
  std::string names;
  for (const auto& n : secret_accounts()) names += (names.empty() ? "" : ", ") + n;
  return "conta de keychain desconhecida: `" + account + "` (esperado uma de " + names + ")";
}

// Checks the account and the keyring; "" when an entry can be addressed.
std::string open_entry(const std::string& account) {
  bool known = false;
  for (const auto& n : secret_accounts()) known = known || n == account;
  if (!known) return unknown_account(account);
  Setup& s = setup();
  if (!s.done) return "keychain não inicializado";
  return s.error;
}

}  // namespace

const std::vector<std::string>& secret_accounts() {
  static const std::vector<std::string> names = {"anthropic-api-key", "openai-api-key", "cursor-api-key",
                                                 "trello-token", "trello-api-key"};
  return names;
}

std::optional<std::string> keychain_get(const std::string& account, std::string* error) {
  error->clear();
  if (auto e = open_entry(account); !e.empty()) {
    *error = e;
    return std::nullopt;
  }
  GError* e = nullptr;
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &e, "service", kService, "account",
                                             account.c_str(), nullptr);
  if (e) {
    *error = "keychain (" + account + "): falha ao ler: " + error_text(e);
    if (value) secret_password_free(value);
    return std::nullopt;
  }
  if (!value) return std::nullopt;
  std::string out(value);
  secret_password_free(value);
  return out;
}

void keychain_delete(const std::string& account, std::string* error) {
  error->clear();
  if (auto e = open_entry(account); !e.empty()) {
    *error = e;
    return;
  }
  GError* e = nullptr;
  secret_password_clear_sync(schema(), nullptr, &e, "service", kService, "account", account.c_str(), nullptr);
  if (e) *error = "keychain (" + account + "): falha ao remover: " + error_text(e);
}

void keychain_set(const std::string& account, const std::string& value, std::string* error) {
  error->clear();
  if (value.empty()) return keychain_delete(account, error);
  if (auto e = open_entry(account); !e.empty()) {
    *error = e;
    return;
  }
  // A line break would end the value early in an HTTP header or an environment
  // file, and hints at a paste gone wrong: such a credential is never stored.
  if (value.find_first_of("\r\n") != std::string::npos) {
    *error = "keychain (" + account + "): a credencial não pode conter quebra de linha (CR ou LF)";
    return;
  }
  GError* e = nullptr;
  std::string label = std::string(kService) + " " + account;
  secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr, &e,
                             "service", kService, "account", account.c_str(), nullptr);
  if (e) *error = "keychain (" + account + "): falha ao gravar: " + error_text(e);
}

std::optional<Json> secret_status(const std::string& account, std::string* error) {
  auto value = keychain_get(account, error);
  if (!error->empty()) return std::nullopt;
  bool has = value.has_value();
  if (value) std::fill(value->begin(), value->end(), '\0');
  Json j = Json::object();
  j["account"] = account;
  j["has"] = has;
  return j;
}

void register_keyring_commands(Dispatcher& d) {
  auto status_or_throw = [](const std::string& account) -> Json {
    std::string err;
    auto status = secret_status(account, &err);
    if (!status) throw CommandError(err);
    return *status;
  };
  d.add({"secret_set", Mode::Sync, [status_or_throw](Call& c) -> Json {
           std::string account = c.text("account");
           std::string value = c.text("value");
           std::string err;
           keychain_set(account, value, &err);
           std::fill(value.begin(), value.end(), '\0');
           if (!err.empty()) throw CommandError(err);
           return status_or_throw(account);
         }});
  d.add({"secret_has", Mode::Sync, [status_or_throw](Call& c) -> Json {
           return status_or_throw(c.text("account"));
         }});
  d.add({"secret_delete", Mode::Sync, [status_or_throw](Call& c) -> Json {
           std::string account = c.text("account");
           std::string err;
           keychain_delete(account, &err);
           if (!err.empty()) throw CommandError(err);
           return status_or_throw(account);
         }});
}

}  // namespace nv::app
