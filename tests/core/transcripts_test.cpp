// Runs every transcript in transcripts/ through the built norvane-core.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "tests/support/temp_dir.h"

namespace {

// Lists the transcripts without their ".txt" ending. The names are sorted because readdir promises
// no order; a folder that cannot be opened gives an empty list.
std::vector<std::string> transcript_names() {
  std::vector<std::string> names;
  if (DIR* d = opendir(NV_TRANSCRIPTS_DIR)) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (nv::ends_with(n, ".txt")) names.push_back(n.substr(0, n.size() - 4));
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Moves past the inserted text after each replacement, so a replacement that contains the searched
// text does not loop: "a" to "aa" turns "aba" into "aabaa". The searched text must not be empty.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
    s.replace(p, from.size(), to);
  return s;
}

// Turns \n and \xHH into single bytes and copies everything else as it stands. "\x41" becomes "A":
// the digits are read from two places on, and three extra characters are skipped. A sequence cut
// short, such as "\x4" at the end, stays as text, while stoi throws if no number can be read.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() + 0 && s[i + 1] == 'x') {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out.push_back('\n');
      i += 1;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

class Transcript : public ::testing::TestWithParam<std::string> {};

// Reads the whole script before starting the process, so all input is prepared in advance and the
// order of ">" lines relative to "<" lines has no effect. The core runs once, in a fresh folder,
// and its output lines are then compared with the expected ones by position.
TEST_P(Transcript, EventsMatch) {
  auto text = nv::read_file(std::string(NV_TRANSCRIPTS_DIR) + "/" + GetParam() + ".txt");
  ASSERT_TRUE(text);
  nv::testing::TempDir folder{"nvtranscript"};
  const std::string work = folder.str();
  // Applied to input and expected lines alike, so a transcript can name the temporary folder
  // although its path changes with each run.
  auto expand = [&](std::string s) {
    s = replace_all(s, "$WORK", work);
    s = replace_all(s, "$FAKES", NV_FAKES_DIR);
    return replace_all(s, "$ENGINES", NV_ENGINES_DIR);
  };

  nv::ProcessSpec spec;
  spec.argv = {NV_CORE_BIN};
  // Starts from the test's own environment but moves HOME into the temporary folder, keeping the
  // user's real home out of the run. Later env lines can override either.
  spec.env = nv::current_environment();
  (*spec.env)["HOME"] = work + "/home";
  spec.stdin_null = false;
  spec.timeout = std::chrono::milliseconds(60000);
  spec.output_cap = 64 * 1024 * 1024;
  spec.cwd = work;
  nv::make_dirs(work + "/home");
  std::vector<std::string> expected;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto word = line.substr(0, line.find(' '));
    // A line that is only a keyword gives an empty rest, so a bare ">" sends an empty line.
    auto rest = line.size() > word.size() ? line.substr(word.size() + 1) : std::string();
    if (word == ">") {
      spec.input += expand(rest) + "\n";
    } else if (word == "<") {
      expected.push_back(expand(rest));
    } else if (word == "raw") {
      // Placeholders are expanded first, so bytes produced by the escapes are not searched for
      // them.
      spec.input += unescape(expand(rest)) + "\n";
    } else if (word == "big") {
      // Builds long input from a short line: "big 5 {@}" sends "{xxxxx}". Each "@" in the text is
      // replaced, including any that expansion brought in.
      auto sp = rest.find(' ');
      std::size_t n = std::stoul(rest.substr(0, sp));
      spec.input += replace_all(expand(rest.substr(sp + 1)), "@", std::string(n, 'x')) + "\n";
    } else if (word == "env") {
      auto e = expand(rest);
      // Splits at the first "=", so the value may contain more of them.
      auto eq = e.find('=');
      (*spec.env)[e.substr(0, eq)] = e.substr(eq + 1);
    } else if (word == "file" || word == "exec") {
      // The path ends at the first space, so it cannot contain one. With no space there is no body
      // and an empty file is written. Escapes let a body of several lines fit on one script line.
      auto sp = rest.find(' ');
      std::string rel = rest.substr(0, sp);
      std::string body = sp == std::string::npos ? "" : unescape(expand(rest.substr(sp + 1)));
      nv::fs::path p = work + "/" + rel;
      nv::make_dirs(p.parent_path());
      ASSERT_EQ(nv::write_file_atomic(p, body, word == "exec" ? 0755 : 0644), "");
    } else if (word == "needs-real-engines") {
      if (access((std::string(NV_ENGINES_DIR) + "/claude").c_str(), X_OK) != 0 ||
          access((std::string(NV_ENGINES_DIR) + "/codex").c_str(), X_OK) != 0) {
        // Leaves the test at once, so the core is not started when either engine cannot be
        // executed.
        GTEST_SKIP() << "engines reais não instaladas em " << NV_ENGINES_DIR;
      }
    } else {
      FAIL() << "linha desconhecida na transcrição: " << line;
    }
  }

  auto r = nv::run_process(spec);
  EXPECT_EQ(r.error, "");
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> got = nv::split(r.out, '\n');
  // Output that ends in a newline leaves an empty last piece, which is not an event.
  if (!got.empty() && got.back().empty()) got.pop_back();
  // Goes to the longer of the two lists, so missing and extra events both fail: with three lines
  // received and two expected, the third is compared with "<nada>".
  for (std::size_t i = 0; i < std::max(got.size(), expected.size()); ++i) {
    std::string g = i < got.size() ? got[i] : "<nada>";
    std::string e = i < expected.size() ? expected[i] : "<nada>";
    EXPECT_EQ(g, e) << "evento " << i + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Core, Transcript, ::testing::ValuesIn(transcript_names()),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names. They must also stay unique, so "a-b" and "a_b" cannot both be
                           // transcripts.
                           std::string n = i.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
