/*
 * Builds the context from the document really embedded in the program and compares it with the
 * constants of the header, so that the two copies of the product's identity cannot drift apart.
 * Also covers the updater's variant and the version parser.
 */
#include "src/context/app_context.h"

#include <gtest/gtest.h>

using namespace nv::context;

namespace {

TEST(AppContext, DocumentAgreesWithTheProgramsIdentity) {
  std::string error;
  auto ctx = app_context_build(&error);
  ASSERT_TRUE(ctx) << error;
  // The document is read strictly: a repeated key would be a silent override.
  ASSERT_TRUE(nv::json_parse_strict(app_config_text()));
  // Both sides come from the version slot, so this shows that the version was joined into the text
  // correctly.
  EXPECT_EQ(ctx->config["version"], kVersion);
  EXPECT_EQ(ctx->config["identifier"], kIdentifier);
  EXPECT_EQ(ctx->config["productName"], kProductName);
  EXPECT_EQ(ctx->config["mainBinaryName"], kBinaryName);
  EXPECT_EQ(ctx->config["bundle"]["externalBin"][0], kCoreProgram);
  // Fixed by hand, as is the count of resources below: a new major version or another bundled
  // folder needs a change here.
  EXPECT_EQ(ctx->version.major, 2u);
  EXPECT_TRUE(ctx->config["app"]["security"]["csp"].is_null());
  EXPECT_EQ(ctx->config["bundle"]["resources"].size(), 8u);

  const WindowConfig& w = ctx->main_window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Norvane");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1280, 800));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(960, 600));

  std::string endpoint = ctx->updater_plugin["endpoints"][0];
  for (const char* placeholder : {"{{target}}", "{{arch}}", "{{current_version}}", "bundle_type={{bundle_type}}"})
    EXPECT_NE(endpoint.find(placeholder), std::string::npos) << placeholder;
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_EQ(ctx->cli_plugin["args"][0]["name"], "path");
}

TEST(AppContext, UpdaterBuildKeepsIdentityWithoutDescription) {
  std::string error;
  auto ctx = app_config_build(&error);
  ASSERT_TRUE(ctx) << error;
  EXPECT_EQ(ctx->product_name, "Norvane");
  EXPECT_EQ(ctx->name, "norvane");
  EXPECT_TRUE(ctx->description.empty());
}

// Too few numbers, a trailing letter and a leading letter are each refused.
TEST(AppContext, SemVer) {
  EXPECT_TRUE(parse_semver("2.0.0"));
  EXPECT_FALSE(parse_semver("2.0"));
  EXPECT_FALSE(parse_semver("2.0.0x"));
  EXPECT_FALSE(parse_semver("v2.0.0"));
}

}  // namespace
