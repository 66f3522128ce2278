/*
 * Checks the alert sound, the fallback between players, the web address allow-list and the
 * terminal command's status without a sound card or a browser. Small byte readers decode the WAVE
 * header and samples straight from the string. For playback, shell scripts take the players' names
 * on a private PATH, and the tests compare the returned name or the error text. The address tests
 * swap the browser for a recording function, and the launcher tests use real files and links in a
 * temporary folder. The last test goes through a Dispatcher to see the command errors as a caller
 * gets them.
 */
#include "src/app/desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <regex>

#include "base/fs.h"
#include "base/process.h"
#include "src/bus/dispatcher.h"
#include "src/store/test_support.h"

namespace fs = std::filesystem;
using nv::store::testing::TempDir;
using namespace nv::app;

namespace {

// Reads little-endian by starting at the highest byte, at + 3, and shifting down to the lowest, so
// the host's byte order doesn't matter. The unsigned char cast keeps bytes above 0x7F from
// sign-extending into the higher bits.
std::uint32_t u32_at(const std::string& s, size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
std::uint16_t u16_at(const std::string& s, size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}
// Samples start after the 44-byte header, two bytes each, so sample 1 is at byte 46. The signed
// cast turns 0xFFFF into -1.
std::int16_t sample(const std::string& s, int i) { return static_cast<std::int16_t>(u16_at(s, 44 + 2 * i)); }

// Mode 0755 is needed because the script is run as a program. A failed assertion leaves only this
// helper; the calling test goes on with the failure recorded.
void write_script(const fs::path& p, const std::string& body) {
  ASSERT_EQ(nv::write_file_atomic(p, "#!/bin/sh\n" + body + "\n", 0755), "");
}

}  // namespace

TEST(AlertSound, IsTheDescribedWaveFile) {
  const std::string& w = alert_sound();
  ASSERT_EQ(w.size(), 15478u);
  EXPECT_EQ(w.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own 8-byte chunk header: 15478 - 8 = 15470.
  EXPECT_EQ(u32_at(w, 4), 15470u);
  EXPECT_EQ(w.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(w, 16), 16u);
  EXPECT_EQ(u16_at(w, 20), 1);      // PCM
  EXPECT_EQ(u16_at(w, 22), 1);      // mono
  EXPECT_EQ(u32_at(w, 24), 22050u);
  // Bytes per second: 22,050 samples of 2 bytes each.
  EXPECT_EQ(u32_at(w, 28), 44100u);
  EXPECT_EQ(u16_at(w, 32), 2);
  EXPECT_EQ(u16_at(w, 34), 16);
  EXPECT_EQ(w.substr(36, 4), "data");
  // 15478 minus the 44 header bytes, which makes 7717 samples.
  EXPECT_EQ(u32_at(w, 40), 15434u);
  // Loud within the first 10 ms, quiet at the end.
  int early = 0, late = 0;
  for (int i = 0; i < 220; ++i) early = std::max(early, std::abs(int(sample(w, i))));
  // One cycle of 880 Hz takes about 25 samples, so the last 30 hold a full cycle with its peak,
  // not just a stretch near a zero crossing.
  for (int i = 7717 - 30; i < 7717; ++i) late = std::max(late, std::abs(int(sample(w, i))));
  EXPECT_GT(early, 0.40 * 32767);
  EXPECT_LT(early, 0.50 * 32767);
  EXPECT_LT(late, 0.03 * 32767);
  // The lower bound catches a tail that is cut off to silence.
  EXPECT_GT(late, 0.01 * 32767);
}

// Players on a private PATH, each scripted to succeed, fail, die or hang.
struct PlayAlert : ::testing::Test {
  TempDir t;
  fs::path bin = fs::path(t.path) / "bin";
  // SetUp doesn't create this, so play_alert has to make both levels itself.
  fs::path data = fs::path(t.path) / "dados" / "norvane";
  void SetUp() override { fs::create_directories(bin); }
  std::optional<std::string> play(std::string* err, int timeout_ms = 10000) {
    SoundOptions o;
    o.path_env = bin.string();
    o.player_timeout_ms = timeout_ms;
    return play_alert(data.string(), o, err);
  }
};

// Two scripts exit 9 unless their options arrive as expected, so wrong arguments show up as a
// failed player: canberra-gtk-play must get -f and then an existing file, and aplay must get -q
// first.
TEST_F(PlayAlert, FirstPlayerThatWorksWinsAndGetsTheFileLast) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> players;  // program, script body
    const char* want;
  } cases[] = {
      {"paplay toca", {{"paplay", "exit 0"}, {"aplay", "exit 0"}}, "paplay"},
      {"paplay falha, pw-play toca", {{"paplay", "exit 1"}, {"pw-play", "exit 0"}}, "pw-play"},
      {"só canberra", {{"canberra-gtk-play", "[ \"$1\" = -f ] && [ -f \"$2\" ] && exit 0; exit 9"}}, "canberra-gtk-play"},
      {"os três primeiros morrem", {{"paplay", "kill -9 $$"}, {"pw-play", "exit 2"}, {"aplay", "[ \"$1\" = -q ] && exit 0; exit 9"}}, "aplay"},
  };
  for (const auto& c : cases) {
    // Each case starts with an empty PATH folder; otherwise a paplay left by an earlier row could
    // win a later one.
    fs::remove_all(bin);
    fs::create_directories(bin);
    for (const auto& [prog, body] : c.players) write_script(bin / prog, body);
    std::string err;
    auto got = play(&err);
    // On failure the error text takes the place of the name, so the printed mismatch shows what
    // each player did.
    EXPECT_EQ(got.value_or("erro: " + err), c.want) << c.name;
  }
}

// Covers a missing program, a non-zero exit and a death by signal in one message.
TEST_F(PlayAlert, NoPlayerListsEveryFailureInOrder) {
  write_script(bin / "pw-play", "exit 3");
  write_script(bin / "aplay", "kill -9 $$");
  std::string err;
  EXPECT_FALSE(play(&err));
  EXPECT_EQ(err, "som: nenhum player tocou (paplay: No such file or directory; pw-play: exit status: 3; "
                 "canberra-gtk-play: No such file or directory; aplay: signal: 9 (SIGKILL))");
}

TEST_F(PlayAlert, APlayerThatDumpedCoreSaysSo) {
  // The core goes to the test's folder; the same script run plainly says whether the
  // kernel wrote one.
  const std::string body = "cd '" + t.path + "' && ulimit -c unlimited 2>/dev/null; kill -SEGV $$";
  write_script(bin / "aplay", body);
  nv::ProcessSpec plain;
  plain.argv = {(bin / "aplay").string()};
  // Whether a core gets written depends on the machine's limits and settings, so the expected
  // suffix comes from this run instead of being fixed.
  const auto control = nv::run_process(plain);
  ASSERT_EQ(control.signal, SIGSEGV);
  std::string err;
  EXPECT_FALSE(play(&err));
  EXPECT_EQ(err, std::string("som: nenhum player tocou (paplay: No such file or directory; pw-play: No such file or "
                             "directory; canberra-gtk-play: No such file or directory; aplay: signal: 11 (SIGSEGV)") +
                     (control.core_dumped ? " (core dumped)" : "") + ")");
}

// exec puts sleep in the shell's own process, so killing the player leaves no child behind. The
// 300 ms limit replaces the 10-second default to keep the test short.
TEST_F(PlayAlert, AHungPlayerIsGivenUpAndTheNextTried) {
  write_script(bin / "paplay", "exec sleep 60");
  write_script(bin / "pw-play", "exit 0");
  std::string err;
  EXPECT_EQ(play(&err, 300).value_or(err), "pw-play");
}

TEST_F(PlayAlert, TheSoundFileIsRewrittenOnlyWhenItDiffers) {
  write_script(bin / "paplay", "exit 0");
  std::string err;
  ASSERT_TRUE(play(&err)) << err;
  const fs::path wav = data / "notify.wav";
  EXPECT_EQ(nv::read_file(wav).value_or(""), alert_sound());

  // Same length, other bytes: replaced.
  std::string other(alert_sound().size(), 'x');
  // Keeping the length equal means a comparison by size alone would fail this step.
  ASSERT_EQ(nv::write_file_atomic(wav, other), "");
  ASSERT_TRUE(play(&err));
  EXPECT_EQ(nv::read_file(wav).value_or(""), alert_sound());

  // Identical: left alone (same inode).
  struct stat before{}, after{};
  ASSERT_EQ(::stat(wav.c_str(), &before), 0);
  ASSERT_TRUE(play(&err));
  ASSERT_EQ(::stat(wav.c_str(), &after), 0);
  // Putting a new file in place by rename would change the inode.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

// No player script exists here, yet the message must name the data folder, so a folder failure has
// to end the call before players are reported. Only the prefix is compared, since the reason
// follows it.
TEST_F(PlayAlert, AFolderThatCannotBeMadeIsNamed) {
  // A file where the data folder's parent should be: even root cannot make it.
  ASSERT_EQ(nv::write_file_atomic(data.parent_path(), "x"), "");
  std::string err;
  EXPECT_FALSE(play(&err));
  EXPECT_EQ(err.rfind("som: " + data.string() + ": ", 0), 0u) << err;
}

TEST(OpenUrl, OnlyTheThreeSiteAddressesExactlyAsListed) {
  const auto& site = site_addresses();
  ASSERT_EQ(site.size(), 3u);
  EXPECT_EQ(site[1], site[0] + "/download");
  EXPECT_EQ(site[2], site[0] + "/documentacao");
  EXPECT_EQ(site[0].rfind("https://", 0), 0u);
  // Without a trailing slash here, site[0] + "/" below is a different string and must be refused.
  EXPECT_NE(site[0].back(), '/');

  std::vector<std::string> opened;
  UrlOpener record = [&](const std::string& u) {
    opened.push_back(u);
    return std::string();
  };
  const std::string refused = "invalid_url: endereço fora da lista permitida";
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {site[0], ""},
      {site[1], ""},
      {site[2], ""},
      {site[0] + "/", refused},
      {site[0] + "/DOWNLOAD", refused},
      {site[1] + "?x=1", refused},
      {" " + site[1], refused},
      {site[1] + " ", refused},
      {"https://exemplo.com", refused},
      {"file:///etc/passwd", refused},
      {"", refused},
  };
  for (const auto& c : cases) EXPECT_EQ(url_open_allowed(c.url, record), c.want) << c.url;
  // Refused rows must leave no trace here: the opener may be called only for an address that
  // passed the list.
  EXPECT_EQ(opened, (std::vector<std::string>{site[0], site[1], site[2]}));

  // The opener's own text stays inside.
  UrlOpener broken = [](const std::string&) { return std::string("Failed to execute child process /usr/bin/x"); };
  EXPECT_EQ(url_open_allowed(site[2], broken), "open_failed: não foi possível abrir o navegador");
}

TEST(OpenUrl, ThePageLinkTableHoldsTheSameAddresses) {
  auto text = nv::read_file(fs::path(NV_TEST_SOURCE_DIR) / "ui/frame/links.ts");
  ASSERT_TRUE(text);
  // The quotes demand the whole literal; without them the home address would also be found inside
  // the longer download address.
  for (const auto& a : site_addresses()) EXPECT_NE(text->find('"' + a + '"'), std::string::npos) << a;
}

TEST(Launcher, StatusFollowsLinksAndCountsDanglingOnesAsMissing) {
  TempDir t;
  const fs::path target = fs::path(t.path) / "norvane-real";
  ASSERT_EQ(nv::write_file_atomic(target, "x", 0755), "");
  fs::create_symlink(target, fs::path(t.path) / "ok");
  // The target "nada" is never created, so the link exists but leads nowhere.
  fs::create_symlink(fs::path(t.path) / "nada", fs::path(t.path) / "pendurado");
  for (auto [name, want] : {std::pair{"norvane-real", true}, {"ok", true}, {"pendurado", false}, {"ausente", false}}) {
    const std::string p = (fs::path(t.path) / name).string();
    nv::Json s = launcher_status(p);
    EXPECT_EQ(s["installed"], want) << name;
    // Comparing the whole object as text makes an extra or missing field fail too.
    EXPECT_EQ(s.dump(), nv::Json({{"installed", want},
                                  {"path", p},
                                  {"installable", false},
                                  {"hint", "o pacote .deb instala " + p +
                                               "; para a AppImage use `alias norvane='/caminho/Norvane.AppImage'`"}})
                            .dump());
  }
}

TEST(Launcher, InstallAndRemoveExplainThePackageRoad) {
  Dispatcher d{std::make_shared<StateRegistry>(), make_inline_executor()};
  register_desktop_commands(d);
  const std::string hint = launcher_status()["hint"].get<std::string>();
  for (auto [cmd, lead] : {std::pair{"norvane_install", "instalação automática só no macOS — "},
                           {"norvane_remove", "remoção automática só no macOS — "}}) {
    Invocation inv;
    inv.name = cmd;
    inv.payload = nv::Json::object();
    // A handler's error comes back as thrown, without JSON quotes, so it can be compared directly
    // with lead and hint.
    auto [ok, text] = d.call_now(inv);
    EXPECT_FALSE(ok) << cmd;
    EXPECT_EQ(text, std::string(lead) + hint) << cmd;
  }
}
