/*
 * Checks manifest_parse with two tables of JSON bodies, one of manifests that must yield a Release
 * and one of those that must be refused with an exact message. Both tests search with the same two
 * keys, and each row carries a name that is printed when its check fails. No network or file is
 * touched.
 */
#include "src/update/manifest.h"

#include <gtest/gtest.h>

using namespace nv::update;

namespace {

// Same order as platform_keys gives: the package-specific key, then the general one.
const std::vector<std::string> kKeys = {"linux-x86_64-deb", "linux-x86_64"};

TEST(UpdateManifest, ReadsTheReleaseForThisPlatform) {
  struct Case {
    const char* name;
    const char* body;
    const char* version;
    const char* url;
    const char* signature;
    const char* notes;  // nullptr: none
  };
  // In "bundle key first" the general entry stands first in the JSON, so the row passes only if
  // the order of the keys decides. "generic key" has no deb entry and must fall back to
  // "linux-x86_64".
  const Case cases[] = {
      {"flat", R"({"version":"2.1.0","notes":"Correções","pub_date":"2026-12-01T00:00:00Z",
                   "url":"https://h/p.deb","signature":"c2ln"})",
       "2.1.0", "https://h/p.deb", "c2ln", "Correções"},
      {"leading v, no notes", R"({"version":"v3.0.0","url":"https://h/p","signature":"s"})", "3.0.0", "https://h/p",
       "s", nullptr},
      {"notes not text", R"({"version":"3.0.0","notes":5,"url":"https://h/p","signature":"s"})", "3.0.0",
       "https://h/p", "s", nullptr},
      {"bundle key first", R"({"version":"2.1.0","platforms":{
          "linux-x86_64":{"url":"https://h/any","signature":"a"},
          "linux-x86_64-deb":{"url":"https://h/deb","signature":"d"}}})",
       "2.1.0", "https://h/deb", "d", nullptr},
      {"generic key", R"({"version":"2.1.0","platforms":{
          "linux-aarch64":{"url":"https://h/arm","signature":"x"},
          "linux-x86_64":{"url":"https://h/any","signature":"a"}}})",
       "2.1.0", "https://h/any", "a", nullptr},
  };
  for (const auto& c : cases) {
    auto r = manifest_parse(c.body, kKeys);
    // An ASSERT ends the whole test, so later rows are not run after a wrong variant; it also
    // keeps the std::get below from throwing. The error text is read only when the check fails.
    ASSERT_TRUE(std::holds_alternative<Release>(r)) << c.name << ": " << std::get<std::string>(r);
    const Release& rel = std::get<Release>(r);
    EXPECT_EQ(rel.version, c.version) << c.name;
    EXPECT_EQ(rel.url, c.url) << c.name;
    EXPECT_EQ(rel.signature, c.signature) << c.name;
    EXPECT_EQ(rel.notes.has_value(), c.notes != nullptr) << c.name;
    // The line above already reports a mismatch in presence; this guard keeps the comparison from
    // reading an empty optional or a null pointer.
    if (c.notes && rel.notes) {
      EXPECT_EQ(*rel.notes, c.notes) << c.name;
    }
  }
}

TEST(UpdateManifest, RefusesWhatCannotBeInstalled) {
  struct Case {
    const char* name;
    const char* body;
    const char* error;
  };
  // "2.1" is refused for lacking its third number, and the two blanks in "empty signature" count
  // as none. "platform missing" names the last key, the general one, and has no "inválido"
  // heading, since the manifest itself is well formed.
  const Case cases[] = {
      {"not JSON", "<html>erro</html>", "manifesto de atualização inválido: não é um objeto JSON"},
      {"array", "[1,2]", "manifesto de atualização inválido: não é um objeto JSON"},
      {"no version", R"({"url":"https://h/p","signature":"s"})", "manifesto de atualização inválido: falta `version`"},
      {"bad version", R"({"version":"2.1","url":"https://h/p","signature":"s"})",
       "manifesto de atualização inválido: versão `2.1` fora do formato semântico"},
      {"platform missing", R"({"version":"2.1.0","platforms":{"darwin-aarch64":{"url":"https://h/p","signature":"s"}}})",
       "o manifesto não oferece pacote para linux-x86_64"},
      {"platforms not object", R"({"version":"2.1.0","platforms":[]})",
       "manifesto de atualização inválido: `platforms` não é um objeto"},
      {"no url", R"({"version":"2.1.0","signature":"s"})", "manifesto de atualização inválido: falta `url`"},
      {"empty signature", R"({"version":"2.1.0","url":"https://h/p","signature":"  "})",
       "manifesto de atualização inválido: falta `signature`"},
      {"package over http", R"({"version":"2.1.0","url":"http://h/p","signature":"s"})",
       "manifesto de atualização inválido: endereço do pacote `http://h/p`: só endereços https são aceitos"},
  };
  for (const auto& c : cases) {
    auto r = manifest_parse(c.body, kKeys);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.name;
    // Compares the full text, so rewording a message in manifest_parse or endpoint_check means
    // changing the row here too.
    EXPECT_EQ(std::get<std::string>(r), c.error) << c.name;
  }
}

}  // namespace
