#pragma once
#include <cstdint>
#include <string_view>

namespace nv {

// FNV-1a over the key, mixed with a seed; shared by the build-time generator and the
// run-time lookup so both place every key in the same slot.
constexpr std::uint64_t asset_hash(std::string_view key, std::uint32_t seed) {
  std::uint64_t h = 1469598103934665603ull ^ (static_cast<std::uint64_t>(seed) * 0x9E3779B97F4A7C15ull);
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

}  // namespace nv
