/*
 * Pins down how an engine child's environment is built and how secrets stay out of its error
 * output. The environment cases give child_env a base, a PATH and JSON extras; the redaction cases
 * settle which secret is replaced first and how a cut line may end. The StderrTail cases push
 * chunks and compare text(), covering joined chunks, blank lines and the limits on lines and
 * characters.
 */
#include "core/platform/env.h"

#include <gtest/gtest.h>

#include "base/text.h"

using namespace nv::core;

TEST(ChildEnv, StripsSetsPathAndSkipsEmptyExtras) {
  Env base = {{"CLAUDECODE", "1"}, {"CLAUDE_CODE_ENTRYPOINT", "cli"}, {"HOME", "/h"},
              {"PATH", "/old"}, {"KEEP", "base"}};
  nv::Json extra = {{"KEEP", ""}, {"ANTHROPIC_API_KEY", "sk-1"}, {"NUM", 3}};
  Env env = child_env(base, std::string("/new/bin"), extra);
  EXPECT_EQ(env.count("CLAUDECODE"), 0u);
  EXPECT_EQ(env.count("CLAUDE_CODE_ENTRYPOINT"), 0u);
  EXPECT_EQ(env["KEEP"], "base");
  EXPECT_EQ(env["ANTHROPIC_API_KEY"], "sk-1");
  EXPECT_EQ(env.count("NUM"), 0u);
  EXPECT_EQ(env["PATH"], "/new/bin");
  EXPECT_EQ(env["HOME"], "/h");

  Env no_path = child_env(base, std::nullopt, nullptr);
  EXPECT_EQ(no_path.count("PATH"), 0u);
  // With nothing in the base to fall back on, an empty extra must not create the variable either.
  Env lacking = child_env({}, std::string("/p"), {{"KEEP", ""}});
  EXPECT_EQ(lacking.count("KEEP"), 0u);
}

TEST(Redaction, LongestSecretFirst) {
  nv::Json env = {{"A", "abc"}, {"B", "abcdef"}, {"C", ""}};
  EXPECT_EQ(env_secrets(env), (std::vector<std::string>{"abcdef", "abc"}));
  struct Case {
    std::string in, out;
  };
  // Replacing abc first would turn abcdef into [redigido]def and leave the rest of the longer
  // secret readable.
  std::vector<Case> cases = {
      {"key abcdef here", "key [redigido] here"},
      {"abcdef and abc", "[redigido] and [redigido]"},
      {"abcabc", "[redigido][redigido]"},
      {"ab", "ab"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(redact_engine_env(c.in, env), c.out) << c.in;
  EXPECT_EQ(redact_engine_env("abc", nullptr), "abc");
}

TEST(Redaction, WithoutPartialSecret) {
  std::vector<std::string> secrets = {"sk-secret", "zed"};
  struct Case {
    std::string in, out;
  };
  // One matching character at the end is enough to be dropped, as "value s" shows.
  std::vector<Case> cases = {
      {"value sk-sec", "value "},
      {"value s", "value "},
      {"value sk-secret", "value sk-secret"},  // whole secret: redaction handles it
      {"value ze", "value "},
      {"value x", "value x"},
  };
  for (auto& c : cases) EXPECT_EQ(without_partial_secret(c.in, secrets), c.out) << c.in;
}

TEST(StderrTail, KeepsLastTwentyNonBlankLines) {
  StderrTail t;
  // Blank and space-only lines take no place among the twenty, so 30 pushes leave 11 to 30.
  for (int i = 1; i <= 30; ++i) t.push("linha " + std::to_string(i) + "\n\n   \n");
  auto lines = nv::split(t.text(), '\n');
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines.front(), "linha 11");
  EXPECT_EQ(lines.back(), "linha 30");
}

TEST(StderrTail, JoinsChunksAndKeepsPartialLine) {
  StderrTail t;
  t.push("par");
  // The second line has no newline yet, but text() includes it, without its trailing spaces.
  t.push("tial 1\nsecond  ");
  EXPECT_EQ(t.text(), "partial 1\nsecond");
}

TEST(StderrTail, RedactsSecretsAndNeverEndsInAPrefixOfOne) {
  const std::string secret = "SECRETVALUE123";
  nv::Json env = {{"KEY", secret}};
  {
    StderrTail t(env);
    t.push("erro com " + secret + " no meio\n");
    EXPECT_EQ(t.text(), "erro com [redigido] no meio");
  }
  {
    // The cut falls inside the secret: its beginning must not survive.
    StderrTail t(env);
    // 16378 letters leave room for 6 of the secret's 14 characters; that leftover "SECRET" must
    // go, leaving just the letters.
    std::string line(kStderrMaxChars - 6, 'a');
    t.push(line + secret + "\n");
    std::string text = t.text();
    EXPECT_LE(nv::utf8_length(text), kStderrMaxChars);
    EXPECT_EQ(text, line);
  }
  {
    StderrTail t(env);
    t.push(std::string(20000, 'b') + "\n");
    EXPECT_EQ(t.text(), std::string(kStderrMaxChars, 'b'));
  }
}

TEST(StderrTail, TotalBoundKeepsLatestLines) {
  StderrTail t;
  std::string big(10000, 'c');
  t.push("old\n" + big + "\n" + big + "\n");
  // Two 10000-character lines do not fit together: only the last stays.
  EXPECT_EQ(t.text(), big);

  StderrTail cut;
  cut.push("antes\n");
  cut.push(std::string(17000, 'd'));  // last line alone past the bound, still partial
  EXPECT_EQ(cut.text(), std::string(kStderrMaxChars, 'd'));
}

TEST(StderrTail, CountsCharactersNotBytes) {
  StderrTail t;
  std::string e = "\xC3\xA9";  // é
  std::string line;
  // 17000 characters take 34000 bytes; a limit counted in bytes would keep only 8192 of them.
  for (int i = 0; i < 17000; ++i) line += e;
  t.push(line + "\n");
  std::string text = t.text();
  EXPECT_EQ(nv::utf8_length(text), kStderrMaxChars);
  EXPECT_TRUE(nv::utf8_valid(text));
}
