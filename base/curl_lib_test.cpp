#include "base/curl_lib.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace nv
