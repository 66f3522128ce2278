/*
 * Turns configured key text into a MinisignKey and checks a package held in memory against a
 * signature text. The two steps are separate: the key from minisign_key_parse is handed to
 * minisign_verify, which returns "" or the reason for the refusal. Verification goes from the
 * text's layout to the key id, then the package signature, then the global signature. The trusted
 * comment therefore reaches the caller only after both signatures hold.
 */
#include "src/update/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "base/hash.h"
#include "base/text.h"

namespace nv::update {

namespace {

constexpr const char* kNoKey =
    "chave pública de atualização ausente: nenhum pacote é instalado sem verificar a assinatura";
constexpr const char* kBadKey = "chave pública de atualização inválida";
constexpr const char* kBadSignature = "assinatura do pacote ilegível";

// Drops one '\r' per line, so CRLF text parses, and the blank lines at the end, so callers can
// demand an exact line count. For example "a\r\nb\n\n" gives {"a", "b"}.
std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (auto& line : split(text, '\n')) {
    std::string t = line;
    if (!t.empty() && t.back() == '\r') t.pop_back();
    lines.push_back(t);
  }
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  return lines;
}

bool sodium_ready() {
  // sodium_init answers 0 the first time, 1 when already initialised and -1 on failure, hence >=
  // 0. The static runs it once, even with concurrent callers, and a failure is remembered.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& id) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // The id is stored least significant byte first, so it is printed from index 7 down. Bytes 01 00
  // 00 00 00 00 00 AB become "AB00000000000001", leading zeros included.
  for (int i = 7; i >= 0; --i) {
    out += digits[id[i] >> 4];
    out += digits[id[i] & 15];
  }
  return out;
}

std::optional<MinisignKey> minisign_key_parse(const std::string& configured, std::string* error) {
  auto fail = [&](const char* why) -> std::optional<MinisignKey> {
    if (error) *error = why;
    return std::nullopt;
  };
  std::string text = trim(configured);
  if (text.empty()) return fail(kNoKey);
  // The whole public-key file in base64, or the file's text, or its key line alone.
  std::string key_line = text;
  // A bare key line is valid base64 too, but decodes to raw key bytes. Only a decoded text with
  // the comment marker replaces the input.
  if (auto file = base64_decode(text); file && file->find("untrusted comment:") != std::string::npos) text = *file;
  if (text.find('\n') != std::string::npos) {
    auto lines = text_lines(text);
    if (lines.size() != 2 || !starts_with(lines[0], "untrusted comment:")) return fail(kBadKey);
    key_line = trim(lines[1]);
  }
  auto raw = base64_decode(key_line);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of public key; the fixed-size copies below
  // rely on this length.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return fail(kBadKey);
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

std::string minisign_verify(const MinisignKey& key, std::string_view data, const std::string& signature,
                            std::string* trusted_comment) {
  if (!sodium_ready()) return "libsodium indisponível";
  std::string text = signature;
  if (text.find("untrusted comment:") == std::string::npos) {
    auto decoded = base64_decode(trim(text));
    if (!decoded) return kBadSignature;
    text = *decoded;
  }
  auto lines = text_lines(text);
  // The layout is untrusted comment, signature, trusted comment, global signature. The space
  // belongs to the trusted prefix, so the signed comment starts right after it.
  if (lines.size() != 4 || !starts_with(lines[0], "untrusted comment:") ||
      !starts_with(lines[2], "trusted comment: "))
    return kBadSignature;
  auto sig = base64_decode(trim(lines[1]));
  auto global = base64_decode(trim(lines[3]));
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) return kBadSignature;

  std::string algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return "algoritmo de assinatura não suportado: " + utf8_sanitize(algorithm);
  std::array<std::uint8_t, 8> sig_key_id{};
  std::memcpy(sig_key_id.data(), sig->data() + 2, 8);
  // A matching id proves nothing by itself; it only gives a clearer reason before the signature is
  // tested.
  if (sig_key_id != key.key_id)
    return "assinatura feita com outra chave (" + minisign_key_id_text(sig_key_id) + ", esperada " +
           minisign_key_id_text(key.key_id) + ")";
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  int verdict;
  if (algorithm == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    verdict = crypto_sign_verify_detached(sig_bytes, digest, sizeof digest, key.public_key.data());
  } else {
    verdict = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(data.data()),
                                          data.size(), key.public_key.data());
  }
  if (verdict != 0) return "assinatura do pacote não confere";

  // The trusted comment is signed together with the package's signature.
  std::string bound(sig->data() + 10, crypto_sign_BYTES);
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // prefix, so the prefix must not be appended.
  bound += lines[2].substr(std::strlen("trusted comment: "));
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(bound.data()), bound.size(),
                                  key.public_key.data()) != 0)
    return "assinatura do comentário confiável não confere";
  if (trusted_comment) *trusted_comment = lines[2].substr(std::strlen("trusted comment: "));
  return "";
}

}  // namespace nv::update
