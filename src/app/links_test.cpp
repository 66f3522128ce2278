/*
 * Runs one table of addresses through external_link_allowed and compares each verdict, covering
 * the accepted schemes, upper case, missing hosts and a control character.
 */
#include "src/app/links.h"

#include <gtest/gtest.h>

using nv::app::external_link_allowed;

TEST(ExternalLinks, OnlyWebAndMailAddressesLeaveTheWindow) {
  struct {
    const char* uri;
    bool allowed;
  } cases[] = {
      {"https://docs.exemplo.com/guia#instalar", true},
      {"HTTP://exemplo.com", true},
      {"mailto:ana@exemplo.com", true},
      {"file:///etc/passwd", false},
      {"norvane://app/index.html", false},
      {"javascript:alert(1)", false},
      {"vscode://file/tmp/x", false},
      {"ssh://servidor", false},
      {"https:", false},
      {"https:/exemplo.com", false},
      {"https://", false},
      {"https://exemplo.com/\nlinha", false},
      {"exemplo.com", false},
      {"", false},
  };
  // Streaming the address names the failing row, because EXPECT_EQ carries on with the next row
  // after a mismatch.
  for (auto& c : cases) EXPECT_EQ(external_link_allowed(c.uri), c.allowed) << c.uri;
}
