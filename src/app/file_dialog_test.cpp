/*
 * Checks option parsing, its error texts, pattern building and answer shapes by direct calls on
 * literal JSON, with no dialog opened. The malformed inputs are a table of arguments and the exact
 * message each must give.
 */
#include "src/app/file_dialog.h"

#include <gtest/gtest.h>

using namespace nv;
using namespace nv::app;

TEST(OpenDialog, ReadsWhatThePageAsks) {
  std::string err;
  auto r = open_dialog_request(Json::parse(R"({"options":{"title":"Abrir pasta do projeto","directory":true,"multiple":false}})"), &err);
  ASSERT_TRUE(r) << err;
  EXPECT_EQ(r->title, "Abrir pasta do projeto");
  EXPECT_TRUE(r->directory);
  EXPECT_FALSE(r->default_path);

  auto f = open_dialog_request(Json::parse(R"({"options":{"title":"Documento","directory":false,"multiple":false,
      "defaultPath":"/home/ana/loja","filters":[{"name":"md, txt","extensions":["md","txt"]},{"name":"vazio","extensions":[]}]}})"), &err);
  ASSERT_TRUE(f) << err;
  EXPECT_EQ(f->default_path, "/home/ana/loja");
  ASSERT_EQ(f->filters.size(), 1u);  // a filter without extensions would hide every file
  EXPECT_EQ(f->filters[0].extensions, (std::vector<std::string>{"md", "txt"}));

  // An object with no options member is a valid request made of defaults, not an error.
  auto none = open_dialog_request(Json::object(), &err);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->directory);
  EXPECT_FALSE(none->multiple);
}

TEST(OpenDialog, RefusesMalformedOptions) {
  struct {
    const char* args;
    const char* error;
  } cases[] = {
      {R"({"options":"x"})", "opções do diálogo inválidas"},
      {R"({"options":{"title":3}})", "opção `title` deve ser um texto"},
      {R"({"options":{"directory":"sim"}})", "opção `directory` deve ser verdadeiro ou falso"},
      {R"({"options":{"filters":{}}})", "opção `filters` deve ser uma lista"},
      {R"({"options":{"filters":[1]}})", "filtro do diálogo inválido"},
  };
  for (auto& c : cases) {
    // A fresh string for each case: the general filter message is written only into an empty one,
    // so text left by an earlier case would hide it.
    std::string err;
    EXPECT_FALSE(open_dialog_request(Json::parse(c.args), &err)) << c.args;
    EXPECT_EQ(err, c.error) << c.args;
  }
}

TEST(OpenDialog, PatternsAndAnswers) {
  // The dot inside "tar.gz" and the digit in "a[1]" pass through unchanged, while letters and
  // brackets are wrapped in sets.
  EXPECT_EQ(filter_patterns({"x", {"md", "tar.gz", "*", "a[1]"}}),
            (std::vector<std::string>{"*.[mM][dD]", "*.[tT][aA][rR].[gG][zZ]", "*", "*.[aA][[]1[]]"}));
  EXPECT_EQ(open_dialog_answer({}, false), Json(nullptr));
  EXPECT_EQ(open_dialog_answer({}, true), Json(nullptr));
  // With a single choice allowed, the first path wins and the second is dropped.
  EXPECT_EQ(open_dialog_answer({"/a", "/b"}, false), Json("/a"));
  EXPECT_EQ(open_dialog_answer({"/a", "/b"}, true), Json::parse(R"(["/a","/b"])"));
}
