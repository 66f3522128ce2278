/*
 * Checks version parsing, precedence and the search for a version in a comment, then how update
 * addresses are filled in and vetted. Four of the five tests run over a table of inputs and
 * expected results, and a failing row prints its input, so covering a new case takes one more row.
 */
#include "src/update/version.h"

#include <gtest/gtest.h>

#include "src/update/manifest.h"

using namespace nv::update;

namespace {

TEST(UpdateVersion, ParsesOnlySemanticVersions) {
  struct Case {
    const char* text;
    bool ok;
  };
  // "-1.0.0" fails because everything after the hyphen becomes the pre-release and the core is
  // left empty; the 20-digit major exceeds the 18 digits a part may have.
  const Case cases[] = {
      {"2.0.0", true},        {"v2.1.0", true},       {"1.2.3-beta.1", true}, {"1.2.3+build.5", true},
      {"1.2.3-rc.1+b.2", true}, {"2.0", false},       {"2.0.0.0", false},     {"01.0.0", false},
      {"a.b.c", false},       {"", false},            {"2.0.0-", false},      {"2.0.0-01", false},
      {"2.0.0-be$ta", false}, {"2.0.0+", false},      {" 2.0.0", false},      {"-1.0.0", false},
      {"2..0", false},        {"99999999999999999999.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(version_parse(c.text).has_value(), c.ok) << c.text;
}

TEST(UpdateVersion, ComparesByPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  // "beta" beats "alpha.9" at the first identifier, before the number of identifiers matters.
  const Case cases[] = {
      {"2.0.1", "2.0.0", 1},
      {"2.1.0", "2.0.9", 1},
      {"10.0.0", "9.9.9", 1},
      {"2.0.0", "2.0.0-rc.1", 1},
      {"2.0.0-rc.2", "2.0.0-rc.1", 1},
      {"2.0.0-rc.10", "2.0.0-rc.2", 1},  // numbers, not text
      {"2.0.0-alpha", "2.0.0-alpha.1", -1},
      {"2.0.0-1", "2.0.0-alpha", -1},
      {"2.0.0-beta", "2.0.0-alpha.9", 1},
      {"2.0.0+b1", "2.0.0", 0},
      {"v2.0.0", "2.0.0", 0},
      {"1.99.99", "2.0.0", -1},
  };
  for (const auto& c : cases) {
    auto a = version_parse(c.a), b = version_parse(c.b);
    // Must be an ASSERT: the lines below dereference both optionals.
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    int got = version_compare(*a, *b);
    // The header promises just the sign of the result, so it is reduced to -1, 0 or 1 before
    // comparing.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
    // Swapping the arguments must negate the result exactly, which is stricter than the sign check
    // and holds while version_compare returns nothing but -1, 0 and 1.
    EXPECT_EQ(version_compare(*b, *a), -got) << c.b << " vs " << c.a;
  }
}

// The rejected rows each break one boundary: "dev2.1.0" fails because its "v" follows a letter and
// so does not start a word, and "2.1.01" because a digit follows the match.
TEST(UpdateVersion, ATrustedCommentNamesTheVersionAsAWord) {
  struct Case {
    const char* comment;
    const char* version;
    bool names;
  } cases[] = {
      {"Norvane 2.1.0", "2.1.0", true},
      {"Norvane 2.1.0", "v2.1.0", true},
      {"timestamp:1700000000\tfile:norvane_2.1.0_amd64.deb", "2.1.0", true},
      {"norvane-2.1.0.AppImage", "2.1.0", true},
      {"versão v2.1.0", "2.1.0", true},
      {"2.1.0", "2.1.0", true},
      {"Norvane 1.9.0", "2.1.0", false},
      {"Norvane 12.1.0", "2.1.0", false},
      {"Norvane 2.1.0.1", "2.1.0", false},
      {"Norvane 1.2.1.0", "2.1.0", false},
      {"Norvane 2.1.0-rc1", "2.1.0", false},
      {"Norvane 2.1.0+build", "2.1.0", false},
      {"Norvane 2.1.01", "2.1.0", false},
      {"Norvane dev2.1.0", "2.1.0", false},
      {"Norvane 2.1.0-rc1", "2.1.0-rc1", true},
      {"", "2.1.0", false},
      {"Norvane 1.9.0, not 2.1.0x", "2.1.0", false},
      {"assinado: 1.9.0; oferecido: 2.1.0", "2.1.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(text_names_version(c.comment, c.version), c.names) << c.comment << " / " << c.version;
}

TEST(UpdateEndpoint, FillsEveryPlaceholder) {
  EndpointValues v{"linux", "x86_64", "2.0.0", "deb"};
  std::string url = endpoint_fill(
      "https://updates.example/harness/{{target}}/{{arch}}/{{current_version}}?bundle_type={{bundle_type}}", v);
  EXPECT_EQ(url, "https://updates.example/harness/linux/x86_64/2.0.0?bundle_type=deb");
  // Values never change the address's shape.
  v.arch = "x/../y?z";
  // Slashes and the question mark are percent-encoded, so a value can add neither a path segment
  // nor a query.
  EXPECT_EQ(endpoint_fill("https://h/{{arch}}", v), "https://h/x%2F..%2Fy%3Fz");
  EXPECT_EQ(platform_keys(v).size(), 2u);
  // Comparing whole vectors fixes the order too: the key with the bundle type comes before the
  // plain one.
  EXPECT_EQ(platform_keys({"linux", "aarch64", "2.0.0", "appimage"}),
            (std::vector<std::string>{"linux-aarch64-appimage", "linux-aarch64"}));
}

// endpoint_check returns an empty string for an accepted address. The scheme matches in either
// case, and a port without a host is refused.
TEST(UpdateEndpoint, AcceptsOnlyHttpsWithAHost) {
  struct Case {
    const char* address;
    bool ok;
  };
  const Case cases[] = {
      {"https://updates.example/harness/linux", true},
      {"HTTPS://updates.example:8443/x?y=1", true},
      {"http://updates.example/harness", false},
      {"updates.example/harness", false},
      {"https:///harness", false},
      {"https://:443/harness", false},
      {"https://host/with space", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(endpoint_check(c.address).empty(), c.ok) << c.address;
}

}  // namespace
