#pragma once
// Minisign signatures of update packages, checked with libsodium: Ed25519 over the
// package itself ("Ed") or over its BLAKE2b-512 digest ("ED"), and the global
// signature that binds the trusted comment to the package's signature.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nv::update {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// The key as the build carries it: the base64 text of a minisign public-key file (a
// comment line and the key line). The key line alone is accepted too. None with the
// reason for an empty or malformed key.
std::optional<MinisignKey> minisign_key_parse(const std::string& configured, std::string* error);

// The signature as the manifest carries it: the text of a ".minisig" file, or that
// text in base64. "" when `data` is signed by `key`, else the reason. `trusted_comment`
// receives the comment the key vouches for along with the data.
std::string minisign_verify(const MinisignKey& key, std::string_view data, const std::string& signature,
                            std::string* trusted_comment = nullptr);

// A key id as minisign prints it (upper-case hexadecimal of the little-endian number).
std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& id);

}  // namespace nv::update
