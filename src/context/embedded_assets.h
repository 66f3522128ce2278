#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::context {

struct AssetEntry {
  const char* key;
  const char* mime;
  std::size_t offset;
  std::size_t size;      // compressed
  std::size_t expanded;  // original
};

struct Asset {
  std::string bytes;  // expanded
  std::string mime;
};

// Finds an embedded interface file by its key ("/index.html", "/assets/…") and
// expands it; nullopt for any path that is not in the table.
std::optional<Asset> asset_lookup(std::string_view path);

// Every key of the table, in build order.
std::vector<std::string> asset_keys();

// "'sha256-…'" texts of every script, for the content-security policy.
std::vector<std::string> script_hashes();

// The policy served with every page: scripts only from the recorded hashes.
std::string content_security_policy();

namespace generated {
extern const unsigned char* const kBlob;
extern const std::size_t kBlobSize;
extern const std::size_t kCount;
extern const std::size_t kBuckets;
extern const std::size_t kSlots;
extern const AssetEntry kEntries[];
extern const std::uint32_t kDisplacement[];
extern const std::int32_t kSlotEntry[];
extern const char* const kScriptHashes[];
extern const std::size_t kScriptHashCount;
}  // namespace generated

}  // namespace nv::context
