/*
 * Checks hashing and both base64 alphabets against known values, malformed text and a round trip.
 */
#include "base/hash.h"

#include <gtest/gtest.h>

using namespace nv;

TEST(Hash, Sha256AndBase64) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Bytes fb ff split into 62, 63 and 60, hence "-_8".
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(*base64url_decode("-_8"), "\xfb\xff");
  EXPECT_EQ(*base64url_decode("-_8="), "\xfb\xff");
  EXPECT_FALSE(base64url_decode("***"));
  EXPECT_EQ(*base64url_decode(base64url_encode("relatório.pdf")), "relatório.pdf");
}
