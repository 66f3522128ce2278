#include "base/curl_lib.h"

#include <gtest/gtest.h>

#include <vector>

namespace nv {
namespace {

TEST(CurlLib, OpensOnceAndEveryFunctionWorksThroughTheTable) {
  std::string error;
  const CurlLib* c = curl_lib(&error);
  ASSERT_NE(c, nullptr) << error;
  EXPECT_EQ(curl_lib(), c);

  // A variadic setter and getter called through their pointers.
  CURL* h = c->easy_init();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(c->easy_setopt(h, CURLOPT_URL, "https://exemplo.com.br/quadro"), CURLE_OK);
  EXPECT_EQ(c->easy_setopt(h, CURLOPT_TIMEOUT, 15L), CURLE_OK);
  char* effective = nullptr;
  EXPECT_EQ(c->easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective), CURLE_OK);
  ASSERT_NE(effective, nullptr);
  EXPECT_STREQ(effective, "https://exemplo.com.br/quadro");
  c->easy_cleanup(h);
  EXPECT_STREQ(c->easy_strerror(CURLE_OPERATION_TIMEDOUT), "Timeout was reached");

  CURLU* u = c->url();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(c->url_set(u, CURLUPART_URL, "https://api.trello.com/1/boards?x=1", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(c->url_get(u, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "api.trello.com");
  c->free(host);
  c->url_cleanup(u);

  curl_slist* l = c->slist_append(nullptr, "Expect:");
  ASSERT_NE(l, nullptr);
  c->slist_free_all(l);
  CURLSH* share = c->share_init();
  ASSERT_NE(share, nullptr);
  EXPECT_EQ(c->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS), CURLSHE_OK);
}

TEST(CurlLib, AMissingLibraryIsAnErrorNotACrash) {
  std::string error;
  EXPECT_FALSE(curl_lib_open("libcurl-inexistente.so.9", &error));
  EXPECT_EQ(error.rfind("não foi possível carregar a libcurl: ", 0), 0u) << error;
  EXPECT_NE(error.find("libcurl-inexistente.so.9"), std::string::npos) << error;
  // A library without curl's functions is refused by name of the first one missing.
  EXPECT_FALSE(curl_lib_open("libz.so.1", &error));
  EXPECT_EQ(error, "não foi possível carregar a libcurl: libz.so.1 não tem curl_global_init");
}

// The limits look at the last byte moved, not at an average: silence after a burst
// ends the transfer one stall later, and a steady trickle ends at the total limit.
TEST(TransferLimits, EndAtTheLastByteOrTheTotal) {
  using End = TransferLimits::End;
  struct Step {
    double at;
    std::uint64_t moved;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool goes_on;  // after the last step
    End end;
  } cases[] = {
      {"waiting for the answer within the stall", {{0, 0}, {14.9, 0}}, true, End::None},
      {"no answer for the stall", {{0, 0}, {15, 0}}, false, End::Stalled},
      {"silence after a burst of 1000 bytes", {{0, 0}, {0.2, 1000}, {15.3, 1000}}, false, End::Stalled},
      {"a burst keeps it going", {{0, 0}, {0.2, 1000}, {15.0, 1000}}, true, End::None},
      {"a byte a second", {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {59, 59}}, true, End::None},
      {"a byte a second past the total", {{0, 0}, {1, 1}, {2, 2}, {59, 59}, {60, 60}}, false, End::TooLong},
      {"uploads count as movement", {{0, 0}, {10, 500}, {24, 500}}, true, End::None},
  };
  for (const auto& c : cases) {
    TransferLimits limits(15, 60);
    bool go = true;
    for (const auto& s : c.steps) go = limits.go_on(s.at, s.moved);
    EXPECT_EQ(go, c.goes_on) << c.name;
    EXPECT_EQ(limits.ended(), c.end) << c.name;
  }
  // Once ended it stays ended, whatever moves afterwards.
  TransferLimits limits(15, 60);
  limits.go_on(0, 0);
  EXPECT_FALSE(limits.go_on(16, 0));
  EXPECT_FALSE(limits.go_on(17, 100));
}

}  // namespace
}  // namespace nv
