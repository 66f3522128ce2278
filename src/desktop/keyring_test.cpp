// Runs against a real Secret Service: tests/keyring/keyring.sh starts this program in
// a private session bus with gnome-keyring (mode "live"), and once more on a bus
// address where no service can be reached (mode "absent").
#include "src/desktop/keyring.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "src/bus/dispatcher.h"

using namespace nv::app;
using nv::Json;

namespace {

const char* const kFiveNames = "anthropic-api-key, openai-api-key, cursor-api-key, trello-token, trello-api-key";

bool mode_is(const char* mode) {
  const char* m = std::getenv("NV_KEYRING_MODE");
  return m && std::string(m) == mode;
}

struct Commands {
  Dispatcher d{std::make_shared<StateRegistry>(), make_inline_executor()};
  Commands() { register_keyring_commands(d); }
  std::pair<bool, std::string> call(const std::string& name, Json args) {
    Invocation inv;
    inv.name = name;
    inv.payload = std::move(args);
    inv.window = "main";
    return d.call_now(inv);
  }
};

bool has(const std::string& account) {
  std::string err;
  auto s = secret_status(account, &err);
  EXPECT_EQ(err, "");
  return s && (*s)["has"].get<bool>();
}

class KeyringLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mode_is("live")) GTEST_SKIP() << "precisa do serviço de segredos (tests/keyring/keyring.sh)";
    for (const auto& a : secret_accounts()) {
      std::string err;
      keychain_delete(a, &err);
      ASSERT_EQ(err, "");
    }
  }
};

TEST_F(KeyringLive, EveryAccountStoresReplacesAndDeletesItsOwnEntry) {
  for (const auto& account : secret_accounts()) {
    SCOPED_TRACE(account);
    std::string err;
    EXPECT_EQ(keychain_get(account, &err), std::nullopt);
    EXPECT_EQ(err, "");
    keychain_set(account, "primeiro " + account, &err);
    ASSERT_EQ(err, "");
    keychain_set(account, "segundo " + account, &err);
    ASSERT_EQ(err, "");
    EXPECT_EQ(keychain_get(account, &err), "segundo " + account);
    EXPECT_TRUE(has(account));
  }
  // Each account kept its own value.
  std::string err;
  EXPECT_EQ(keychain_get("openai-api-key", &err), "segundo openai-api-key");
  keychain_delete("openai-api-key", &err);
  EXPECT_EQ(err, "");
  EXPECT_FALSE(has("openai-api-key"));
  EXPECT_TRUE(has("anthropic-api-key"));
  // Deleting what is not there is no error.
  keychain_delete("openai-api-key", &err);
  EXPECT_EQ(err, "");
  // An empty value deletes.
  keychain_set("anthropic-api-key", "", &err);
  EXPECT_EQ(err, "");
  EXPECT_FALSE(has("anthropic-api-key"));
}

TEST_F(KeyringLive, PageCommandsAnswerOnlyWhetherAKeyIsStored) {
  Commands c;
  const std::string secret = "sk-ant-muito-secreta-123";
  struct Step {
    const char* cmd;
    Json args;
    std::string answer;
  } steps[] = {
      {"secret_has", {{"account", "cursor-api-key"}}, R"({"account":"cursor-api-key","has":false})"},
      {"secret_set", {{"account", "cursor-api-key"}, {"value", secret}}, R"({"account":"cursor-api-key","has":true})"},
      {"secret_has", {{"account", "cursor-api-key"}}, R"({"account":"cursor-api-key","has":true})"},
      {"secret_set", {{"account", "cursor-api-key"}, {"value", ""}}, R"({"account":"cursor-api-key","has":false})"},
      {"secret_set", {{"account", "cursor-api-key"}, {"value", secret}}, R"({"account":"cursor-api-key","has":true})"},
      {"secret_delete", {{"account", "cursor-api-key"}}, R"({"account":"cursor-api-key","has":false})"},
      {"secret_delete", {{"account", "cursor-api-key"}}, R"({"account":"cursor-api-key","has":false})"},
  };
  for (auto& s : steps) {
    auto [ok, text] = c.call(s.cmd, s.args);
    EXPECT_TRUE(ok) << s.cmd << " " << text;
    EXPECT_EQ(text, s.answer) << s.cmd;
    EXPECT_EQ(text.find("muito-secreta"), std::string::npos);
  }
}

TEST_F(KeyringLive, CredentialsWithLineBreaksAreRefusedAndTheStoredOneStays) {
  Commands c;
  std::string err;
  keychain_set("trello-token", "antigo", &err);
  ASSERT_EQ(err, "");
  const std::string refusal = "keychain (trello-token): a credencial não pode conter quebra de linha (CR ou LF)";
  for (std::string value : {"novo\n", "no\rvo", "\r\n", "linha1\nlinha2"}) {
    SCOPED_TRACE(value);
    keychain_set("trello-token", value, &err);
    EXPECT_EQ(err, refusal);
    auto [ok, text] = c.call("secret_set", {{"account", "trello-token"}, {"value", value}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, refusal);
    EXPECT_EQ(keychain_get("trello-token", &err), "antigo");
  }
}

TEST(Keyring, UnknownAccountsAreRefusedBeforeTheServiceIsAsked) {
  Commands c;
  for (std::string account : {"", "github-token", "Anthropic-api-key", "anthropic-api-key "}) {
    SCOPED_TRACE(account);
    const std::string text =
        "conta de keychain desconhecida: `" + account + "` (esperado uma de " + kFiveNames + ")";
    std::string err;
    EXPECT_EQ(keychain_get(account, &err), std::nullopt);
    EXPECT_EQ(err, text);
    keychain_set(account, "valor", &err);
    EXPECT_EQ(err, text);
    keychain_delete(account, &err);
    EXPECT_EQ(err, text);
    for (const char* cmd : {"secret_has", "secret_delete", "secret_set"}) {
      auto [ok, answer] = c.call(cmd, {{"account", account}, {"value", "valor"}});
      EXPECT_FALSE(ok);
      EXPECT_EQ(answer, text) << cmd;
    }
  }
}

// A Secret Service without a default keyring (gnome-keyring never unlocked, no prompt to
// create one): a write names the missing keyring in the user's words.
TEST(KeyringWithoutDefault, AWriteSaysTheDefaultKeyringIsMissing) {
  if (!mode_is("nodefault")) GTEST_SKIP() << "precisa de um serviço sem chaveiro padrão (tests/keyring/keyring.sh)";
  std::string err;
  keychain_set("trello-api-key", "abc", &err);
  EXPECT_EQ(err, "keychain (trello-api-key): falha ao gravar: o chaveiro padrão do sistema não existe; crie um no gerenciador "
                 "de senhas");
}

TEST(KeyringAbsent, EveryAccessFailsWithTheFirstOutcome) {
  if (!mode_is("absent")) GTEST_SKIP() << "precisa de um barramento sem serviço (tests/keyring/keyring.sh)";
  Commands c;
  std::string first;
  EXPECT_EQ(keychain_get("anthropic-api-key", &first), std::nullopt);
  ASSERT_EQ(first.rfind("keychain indisponível: ", 0), 0u) << first;
  std::string err;
  keychain_set("openai-api-key", "x", &err);
  EXPECT_EQ(err, first);
  keychain_delete("trello-token", &err);
  EXPECT_EQ(err, first);
  auto [ok, text] = c.call("secret_has", {{"account", "cursor-api-key"}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, first);
}

}  // namespace
