/*
 * Declares SHA-256 digests, raw or as hex, and base64 in the standard and URL alphabets, with
 * decoders that return nullopt for text they cannot decode.
 */
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nv {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

std::string base64_encode(std::string_view bytes);                // standard, padded
std::string base64url_encode(std::string_view bytes);             // URL alphabet, no padding
std::optional<std::string> base64url_decode(std::string_view text);  // padding tolerated
std::optional<std::string> base64_decode(std::string_view text);

// Two lowercase digits for each byte.
std::string hex_encode(std::string_view bytes);

}  // namespace nv
