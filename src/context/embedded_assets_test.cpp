/*
 * Runs against the interface files really embedded in the build, checking lookups and that
 * recorded script hashes fit the expanded bytes.
 */
#include "src/context/embedded_assets.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/text.h"

using namespace nv::context;

TEST(EmbeddedAssets, IndexFoundOnlyWithLeadingSlash) {
  auto index = asset_lookup("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  EXPECT_NE(index->bytes.find("<html"), std::string::npos);
  EXPECT_FALSE(asset_lookup("index.html"));
  EXPECT_FALSE(asset_lookup("/nao-existe.js"));
  EXPECT_FALSE(asset_lookup(""));
}

TEST(EmbeddedAssets, EveryKeyFoundAndEveryScriptMatchesItsHash) {
  auto keys = asset_keys();
  ASSERT_FALSE(keys.empty());
  std::vector<std::string> computed;
  for (const auto& k : keys) {
    auto a = asset_lookup(k);
    ASSERT_TRUE(a) << k;
    if (nv::ends_with(k, ".js")) {
      auto d = nv::sha256(a->bytes);
      computed.push_back("'sha256-" + nv::base64_encode(std::string(reinterpret_cast<char*>(d.data()), 32)) + "'");
      // 8 characters of opening, 44 of base64 for 32 bytes, and the closing quote make 53.
      EXPECT_EQ(computed.back().size(), 53u);
    }
  }
  // Order counts too: the recorded hashes must follow the order of the keys.
  EXPECT_EQ(computed, script_hashes());
  EXPECT_GT(computed.size(), 0u);
  for (auto& h : computed) EXPECT_NE(content_security_policy().find(h), std::string::npos);
}
