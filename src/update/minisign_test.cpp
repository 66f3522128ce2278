// Signatures made by Debian's minisign with throw-away keys, checked by our reader.
#include "src/update/minisign.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/fs.h"
#include "base/hash.h"
#include "base/process.h"
#include "tests/support/temp_dir.h"

using namespace nv::update;

namespace {

// Keys, package and signatures are made once for the suite, because each one starts an external
// program. The tests share them through static members and change only copies.
class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Has to come first: key() and the package paths are built from dir_.
    folder_ = std::make_unique<nv::testing::TempDir>("nv-minisign");
    dir_ = folder_->str();
    ASSERT_FALSE(nv::find_on_path("minisign", std::getenv("PATH")).empty()) << "minisign não instalado";
    // -W makes the secret keys without a password, so neither this step nor the signing below
    // stops at a prompt.
    for (const char* name : {"a", "b"}) run({"minisign", "-G", "-W", "-p", key(name, "pub"), "-s", key(name, "key")});
    package_ = std::string("pacote do Norvane\n") + std::string(4096, '\x7f');
    ASSERT_EQ(nv::write_file_atomic(dir_ + "/pkg", package_), "");
    // Three signatures of the same bytes: the prehashed form by key a, the legacy form (-l) by key
    // a, and one by key b. Only the first has a trusted comment that a test reads.
    run({"minisign", "-S", "-s", key("a", "key"), "-m", dir_ + "/pkg", "-x", dir_ + "/pkg.ed", "-t", "versão 2.1.0"});
    run({"minisign", "-S", "-l", "-s", key("a", "key"), "-m", dir_ + "/pkg", "-x", dir_ + "/pkg.legacy", "-t", "x"});
    run({"minisign", "-S", "-s", key("b", "key"), "-m", dir_ + "/pkg", "-x", dir_ + "/pkg.other", "-t", "x"});
  }
  static void TearDownTestSuite() { folder_.reset(); }

  static std::string key(const char* name, const char* ext) { return dir_ + "/" + name + "." + ext; }
  static void run(std::vector<std::string> argv) {
    nv::ProcessSpec spec;
    spec.argv = std::move(argv);
    auto r = nv::run_process(spec);
    // ASSERT needs a void function and leaves only run(), so after a failed command the setup
    // still goes on to the next one.
    ASSERT_TRUE(r.ok()) << r.err << r.out;
  }
  // The file must exist, since the result is dereferenced unchecked.
  static std::string file(const std::string& path) { return *nv::read_file(path); }
  // The key as the build carries it: the public-key file in base64.
  static MinisignKey public_key(const char* name) {
    std::string error;
    auto k = minisign_key_parse(nv::base64_encode(file(key(name, "pub"))), &error);
    // EXPECT and not ASSERT, because this function returns a value. On failure the caller goes on
    // with an all-zero key.
    EXPECT_TRUE(k) << error;
    return k.value_or(MinisignKey{});
  }

  static std::unique_ptr<nv::testing::TempDir> folder_;
  static std::string dir_;
  static std::string package_;
};
std::unique_ptr<nv::testing::TempDir> Minisign::folder_;
std::string Minisign::dir_;
std::string Minisign::package_;

TEST_F(Minisign, KeyForms) {
  std::string pub = file(key("a", "pub"));
  std::string encoded = nv::base64_encode(pub);
  // Keeps the line end, which is why the length expected below is odd.
  std::string line = pub.substr(pub.find('\n') + 1);
  // The configuration document carries 152 characters: a key whose identifier has 16
  // hex digits. minisign writes the identifier without leading zeros, so about one
  // throw-away key in 16 has a shorter comment and a shorter text.
  std::string comment = pub.substr(0, pub.find('\n'));
  std::string id = comment.substr(comment.rfind(' ') + 1);
  ASSERT_FALSE(id.empty()) << comment;
  // 42 bytes make 14 groups of three, so 56 characters, plus the newline.
  EXPECT_EQ(line.size(), 57u) << line;  // 42 bytes in base64, and its line end
  // With 16 digits the text has 113 bytes, and 4 * ((113 + 2) / 3) = 4 * 38 = 152. For a shorter
  // identifier the same formula is applied to the actual size.
  EXPECT_EQ(encoded.size(), id.size() == 16 ? 152u : 4 * ((pub.size() + 2) / 3)) << comment;
  struct Case {
    std::string configured;
    std::string error;  // "" when accepted
  };
  // The last two cases decode but fail on length: "AAAA" gives three bytes, and "RWQ=" gives just
  // the two letters "Ed" inside an otherwise correct two-line text.
  const Case cases[] = {
      {encoded, ""},
      {pub, ""},
      {line, ""},
      {"", "chave pública de atualização ausente: nenhum pacote é instalado sem verificar a assinatura"},
      {"   \n", "chave pública de atualização ausente: nenhum pacote é instalado sem verificar a assinatura"},
      {"AAAA", "chave pública de atualização inválida"},
      {nv::base64_encode("untrusted comment: x\nRWQ=\n"), "chave pública de atualização inválida"},
  };
  for (const auto& c : cases) {
    std::string error;
    auto k = minisign_key_parse(c.configured, &error);
    EXPECT_EQ(k.has_value(), c.error.empty()) << c.configured;
    EXPECT_EQ(error, c.error) << c.configured;
  }
  // Also covers a null error pointer, and shows that two forms of the same file give the same key.
  EXPECT_EQ(public_key("a").public_key, minisign_key_parse(line, nullptr)->public_key);
}

TEST_F(Minisign, Verification) {
  std::string signed_ed = file(dir_ + "/pkg.ed");
  std::string flipped = package_;
  // One changed bit and the same size, so only the content can make the check fail.
  flipped[flipped.size() / 2] ^= 0x01;
  std::string forged_comment = signed_ed;
  const std::string comment = "versão 2.1.0";
  // Both versions have the same length and the layout stays valid. The package signature still
  // holds, so only the global signature can catch this.
  forged_comment.replace(forged_comment.find(comment), comment.size(), "versão 9.9.9");
  struct Case {
    const char* name;
    std::string data;
    std::string signature;
    std::string expected;  // "" when it verifies; else the start of the reason
  };
  // The half-length signature keeps its first marker, so it is read as plain text and fails on the
  // line count, not in base64 decoding.
  const Case cases[] = {
      {"prehashed", package_, signed_ed, ""},
      {"prehashed, base64", package_, nv::base64_encode(signed_ed), ""},
      {"legacy", package_, file(dir_ + "/pkg.legacy"), ""},
      {"flipped byte", flipped, signed_ed, "assinatura do pacote não confere"},
      {"flipped byte, legacy", flipped, file(dir_ + "/pkg.legacy"), "assinatura do pacote não confere"},
      {"empty package", "", signed_ed, "assinatura do pacote não confere"},
      {"other key", package_, file(dir_ + "/pkg.other"), "assinatura feita com outra chave ("},
      {"forged trusted comment", package_, forged_comment, "assinatura do comentário confiável não confere"},
      {"not a signature", package_, "isto não é uma assinatura", "assinatura do pacote ilegível"},
      {"cut short", package_, signed_ed.substr(0, signed_ed.size() / 2), "assinatura do pacote ilegível"},
  };
  MinisignKey k = public_key("a");
  for (const auto& c : cases) {
    std::string got = minisign_verify(k, c.data, c.signature);
    if (c.expected.empty())
      EXPECT_EQ(got, "") << c.name;
    else
      EXPECT_EQ(got.rfind(c.expected, 0), 0u) << c.name << ": " << got;
  }
  // The other key accepts only its own signature.
  EXPECT_EQ(minisign_verify(public_key("b"), package_, file(dir_ + "/pkg.other")), "");
}

}  // namespace
