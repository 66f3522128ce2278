#include "base/json.h"

#include <gtest/gtest.h>

using namespace nv;

TEST(Json, OrderKeptAndInvalidUtf8Replaced) {
  Json j;
  j["z"] = 1;
  j["a"] = std::string("x\xFF");
  EXPECT_EQ(json_dump(j), "{\"z\":1,\"a\":\"x\xEF\xBF\xBD\"}");
}

TEST(Json, StrictRefusesRepeatedKeysAtAnyDepth) {
  std::string err;
  EXPECT_FALSE(json_parse_strict(R"({"a":1,"a":2})", &err));
  EXPECT_EQ(err, "chave repetida: a");
  EXPECT_FALSE(json_parse_strict(R"({"o":{"k":1,"k":1}})", &err));
  EXPECT_TRUE(json_parse_strict(R"({"o":{"k":1},"p":{"k":1}})"));
  EXPECT_FALSE(json_parse("{", &err));
  EXPECT_FALSE(err.empty());
}

TEST(Json, FaultsAreDescribedWithoutTheLibrarysErrorId) {
  for (auto parse : {&json_parse, &json_parse_strict}) {
    std::string err;
    EXPECT_FALSE(parse("{\"a\":", &err));
    EXPECT_EQ(err.rfind("parse error at line 1, column 6: syntax error", 0), 0u) << err;
    EXPECT_EQ(err.find("json.exception"), std::string::npos) << err;
  }
}
