/*
 * Finds compressed interface files in generated tables through two hash steps and expands them on
 * request, and builds the page policy from the recorded script hashes.
 */
#include "src/context/embedded_assets.h"

#include <brotli/decode.h>

#include "src/context/asset_hash.h"

namespace nv::context {

using namespace generated;

std::optional<Asset> asset_lookup(std::string_view path) {
  // Leaves before the divisions below, which need bucket and slot counts above zero.
  if (kCount == 0) return std::nullopt;
  // The first hash, with seed 0, picks a bucket; the number stored there seeds the second hash,
  // which picks the slot.
  std::uint32_t d = kDisplacement[asset_hash(path, 0) % kBuckets];
  std::int32_t idx = kSlotEntry[asset_hash(path, d) % kSlots];
  if (idx < 0) return std::nullopt;
  const AssetEntry& e = kEntries[idx];
  // An unknown path also lands on some slot, so the full key must be compared.
  if (path != e.key) return std::nullopt;
  Asset a;
  a.mime = e.mime;
  a.bytes.resize(e.expanded);
  // Goes in as the room available and comes back as the bytes written; a shorter result is refused
  // too.
  std::size_t out = e.expanded;
  if (BrotliDecoderDecompress(e.size, kBlob + e.offset, &out,
                              reinterpret_cast<std::uint8_t*>(a.bytes.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      out != e.expanded)
    return std::nullopt;
  return a;
}

std::vector<std::string> asset_keys() {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < kCount; ++i) keys.emplace_back(kEntries[i].key);
  return keys;
}

std::vector<std::string> script_hashes() {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kScriptHashCount; ++i) out.emplace_back(kScriptHashes[i]);
  return out;
}

std::string content_security_policy() {
  // Scripts only from our own table (by hash, plus the scheme for the module graph);
  // styles inline are allowed because the editor and diagrams set style attributes.
  std::string scripts = "'self'";
  for (auto& h : script_hashes()) scripts += " " + h;
  return "default-src 'self'; script-src " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
         "connect-src 'self' norvane:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
}

}  // namespace nv::context
