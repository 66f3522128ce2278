/*
 * Wraps libsodium's SHA-256 and base64 functions in standard strings and adds a hex encoder. The
 * public base64 functions differ only in the variant they pass to the shared encode and decode,
 * which size the buffer, call the library and trim the result.
 */
#include "base/hash.h"

#include <sodium.h>

namespace nv {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High four bits first: 0xba gives "b", then "a".
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  auto d = sha256(bytes);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

namespace {

std::string encode(std::string_view bytes, int variant) {
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  // The size asked for includes the terminating NUL, which is cut off here.
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::optional<std::string> decode(std::string_view text, int variant) {
  // Decoded bytes never outnumber the characters of the text, so its size is room enough.
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, variant) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace

std::string base64_encode(std::string_view b) { return encode(b, sodium_base64_VARIANT_ORIGINAL); }
std::string base64url_encode(std::string_view b) {
  return encode(b, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}
std::optional<std::string> base64_decode(std::string_view t) {
  return decode(t, sodium_base64_VARIANT_ORIGINAL);
}
// Trailing "=" are dropped first because the unpadded variant refuses them: "-_8=" is read as
// "-_8".
std::optional<std::string> base64url_decode(std::string_view t) {
  while (!t.empty() && t.back() == '=') t.remove_suffix(1);
  return decode(t, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

}  // namespace nv
