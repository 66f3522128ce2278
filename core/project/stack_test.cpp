#include "core/project/stack.h"

#include <gtest/gtest.h>

#include "tests/core/support/test_support.h"

using namespace nv::core;
using nv::core::testing::TempDir;

TEST(DetectStack, RulesInOrder) {
  struct File {
    std::string rel, text;
    unsigned mode = 0644;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    std::string rule;
    std::optional<std::string> cmd;
  };
  const std::string npm_cmd = "npm test -- --watch=false --browsers=ChromeHeadless";
  std::vector<Case> cases = {
      {"laravel with sail in composer.json",
       {{"artisan", "php"}, {"composer.json", R"({"require-dev":{"laravel/sail":"^1"}})"}},
       "sail", "vendor/bin/sail test"},
      {"laravel with executable sail",
       {{"artisan", "php"}, {"vendor/bin/sail", "#!/bin/sh", 0755}}, "sail", "vendor/bin/sail test"},
      {"sail not executable and not required",
       {{"artisan", "php"}, {"vendor/bin/sail", "#!/bin/sh", 0644}}, "artisan", "php artisan test"},
      {"composer test script", {{"composer.json", R"({"scripts":{"test":"phpunit"}})"}}, "composer",
       "composer test"},
      {"composer beats artisan",
       {{"artisan", "php"}, {"composer.json", R"({"scripts":{"test":"phpunit"}})"}}, "composer",
       "composer test"},
      {"npm", {{"package.json", R"({"scripts":{"test":"vitest"}})"}}, "npm", npm_cmd},
      {"npm blank test", {{"package.json", R"({"scripts":{"test":"   "}})"}}, "none", std::nullopt},
      {"npm test not a text", {{"package.json", R"({"scripts":{"test":1}})"}}, "none", std::nullopt},
      {"broken package.json with test key",
       {{"package.json", "{\"scripts\": {\"test\" : \"jest\",}"}}, "npm", npm_cmd},
      {"broken package.json without test key", {{"package.json", "{\"scripts\": {"}}, "none",
       std::nullopt},
      {"pytest.ini", {{"pytest.ini", "[pytest]"}}, "pytest", "pytest"},
      {"pyproject with pytest", {{"pyproject.toml", "[tool.pytest.ini_options]\n"}}, "pytest", "pytest"},
      {"pyproject without pytest", {{"pyproject.toml", "[tool.black]\n"}}, "none", std::nullopt},
      {"go beats cargo", {{"go.mod", "module x"}, {"Cargo.toml", "[package]"}}, "go", "go test ./..."},
      {"cargo", {{"Cargo.toml", "[package]"}}, "cargo", "cargo test"},
      {"go.mod as a folder is not a file", {{"go.mod/x", ""}}, "none", std::nullopt},
      {"empty project", {}, "none", std::nullopt},
  };
  for (auto& c : cases) {
    TempDir d;
    for (auto& f : c.files) d.write(f.rel, f.text, f.mode);
    auto g = detect_stack(d.path());
    EXPECT_EQ(g.rule, c.rule) << c.name;
    EXPECT_EQ(g.test_cmd, c.cmd) << c.name;
  }
}

TEST(DetectStack, MissingProjectAnswersNone) {
  TempDir d;
  EXPECT_EQ(nv::json_dump(project_stack_event(d.at("nao-existe"))),
            R"({"type":"project.stack","project":")" + d.at("nao-existe") +
                R"(","testCmd":null,"rule":"none"})");
}
