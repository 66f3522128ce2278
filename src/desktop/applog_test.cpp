/*
 * Exercises the log against real files in temporary folders: line formatting, the append with its
 * folder and modes, the rotation limit, the reports and the opening at start. Fixed clocks and
 * pids make the expected lines exact. Failures are provoked by putting a regular file where a
 * folder is needed, which makes creating the folders fail without depending on permissions. The
 * last test steers the data directory through NORVANE_DATA_DIR and unsets it at the end.
 */
#include "src/desktop/applog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "tests/support/temp_dir.h"

using namespace nv::app;
namespace fs = std::filesystem;

namespace {

using nv::testing::TempDir;

// The marker keeps a missing file distinct from an empty one in a failed comparison.
std::string slurp(const fs::path& p) { return nv::read_file(p).value_or("<ausente>"); }

TEST(AppLog, LineFormat) {
  const std::string p = "2026-03-01T14:05:09Z [pid 4242] [terminal]";
  EXPECT_EQ(app_log_prefix(1772373909, 4242, LaunchKind::Terminal), p);
  EXPECT_EQ(app_log_prefix(0, 1, LaunchKind::Menu), "1970-01-01T00:00:00Z [pid 1] [menu]");
  // app_log_prefix passes the seconds on unchanged, so this also pins that utc_timestamp_format
  // turns a negative time into the epoch.
  EXPECT_EQ(app_log_prefix(-5, 1, LaunchKind::Direct), "1970-01-01T00:00:00Z [pid 1] [direto]");

  struct Case {
    std::string text, expected;
  } cases[] = {
      {"a\r\n\r\nb\n", p + " a\n" + p + "\n" + p + " b\n"},
      {"", p + "\n"},
      {"\n", p + "\n"},
      {"um", p + " um\n"},
      {"x\n\ny", p + " x\n" + p + "\n" + p + " y\n"},
      {"cr\r\r", p + " cr\n"},
      {"meio\rfim", p + " meio\rfim\n"},
  };
  // PrintToString escapes the CRs and LFs, which would be unreadable in the failure message
  // otherwise.
  for (const auto& c : cases) EXPECT_EQ(app_log_format(p, c.text), c.expected) << ::testing::PrintToString(c.text);
}

TEST(AppLog, AppendCreatesFolderAndStampsEveryLine) {
  TempDir t;
  ::umask(022);
  AppLog log;
  log.path = (t.path / "a" / "logs" / "app.log").string();
  log.pid = 7;
  log.kind = LaunchKind::Direct;
  // 86399 is the last second of the first day, hence 23:59:59; both lines share it because one
  // append reads the clock once.
  ASSERT_EQ(app_log_append(log, "linha1\nlinha2", [] { return std::int64_t{86399}; }), "");
  EXPECT_EQ(slurp(log.path),
            "1970-01-01T23:59:59Z [pid 7] [direto] linha1\n1970-01-01T23:59:59Z [pid 7] [direto] linha2\n");
  // The log names the user's projects: only the user reads it, whatever the umask.
  struct stat st {};
  ASSERT_EQ(::stat(log.path.c_str(), &st), 0);
  // A umask of 022 only removes write bits for group and others, so 0600 and 0700 here must come
  // from the modes the append asks for.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((t.path / "a" / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(AppLog, RotationBoundary) {
  struct Case {
    std::uint64_t size;
    // The sizes sit on the limit of 5 * 1024 * 1024 = 5242880 and one byte past it, plus an empty
    // file.
    bool rotated;
  } cases[] = {{5242880, false}, {5242881, true}, {0, false}};
  for (const auto& c : cases) {
    TempDir t;
    fs::path file = t.path / "logs" / "app.log";
    fs::create_directories(file.parent_path());
    { std::ofstream(file) << "velho"; }
    { std::ofstream(t.path / "logs" / "app.log.1") << "anterior"; }
    // Sets the exact size without writing megabytes; the content no longer matters, only the
    // length.
    fs::resize_file(file, c.size);
    AppLog log;
    log.path = file.string();
    ASSERT_EQ(app_log_append(log, "novo", [] { return std::int64_t{0}; }), "") << c.size;
    std::string line = "1970-01-01T00:00:00Z [pid 0] [direto] novo\n";
    if (c.rotated) {
      // The size shows that the old log took the place of "anterior", and the new file holds
      // nothing but the appended line.
      EXPECT_EQ(fs::file_size(t.path / "logs" / "app.log.1"), c.size);
      EXPECT_EQ(slurp(file), line);
    } else {
      EXPECT_EQ(slurp(t.path / "logs" / "app.log.1"), "anterior");
      // Unrotated, the file grows by the 43 bytes of the line, so 5242880 becomes 5242923, and the
      // older generation is left alone.
      EXPECT_EQ(fs::file_size(file), c.size + line.size());
    }
  }
}

TEST(AppLog, RotateMissingFileIsFine) {
  TempDir t;
  EXPECT_EQ(app_log_rotate((t.path / "nada.log").string()), "");
}

TEST(AppLog, AppendReportsAnUnwritableFolder) {
  TempDir t;
  fs::path blocker = t.path / "arquivo";
  { std::ofstream(blocker) << "x"; }
  AppLog log;
  log.path = (blocker / "logs" / "app.log").string();
  EXPECT_NE(app_log_append(log, "x"), "");
}

namespace {
std::string stream_text(std::FILE* f) {
  // A stream just written must be flushed or repositioned before it is read, and reading has to
  // start from the beginning.
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  return out;
}
}  // namespace

// A report reaches the log and standard error; when the log refuses it, standard error
// says so before the report itself, so a failed start is never silent.
TEST(AppLog, ReportSaysWhenTheLogRefusesIt) {
  TempDir t;
  AppLog good;
  good.path = (t.path / "logs" / "app.log").string();
  fs::path blocker = t.path / "arquivo";
  { std::ofstream(blocker) << "x"; }
  AppLog broken;
  broken.path = (blocker / "logs" / "app.log").string();
  // The error text is that of ENOTDIR: "arquivo" is a regular file, so no folder can be made below
  // it.
  const std::string refused = "norvane: log indisponível: " + broken.path + ": Not a directory\n";
  struct Case {
    const AppLog* log;
    bool captured;
    std::string err;
  } cases[] = {
      {&good, false, "norvane: falha ao iniciar: x\n"},
      {&good, true, ""},  // standard error already flows into the log
      {&broken, false, refused + "norvane: falha ao iniciar: x\n"},
      {&broken, true, refused},
      {nullptr, false, "norvane: falha ao iniciar: x\n"},
  };
  int lines_in_log = 0;
  for (const auto& c : cases) {
    // A fresh stream per case keeps the output of one report out of the next comparison.
    std::FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    app_report_to(c.log, c.captured, "falha ao iniciar: x", err);
    EXPECT_EQ(stream_text(err), c.err) << (c.log ? c.log->path : "sem log") << " captured=" << c.captured;
    std::fclose(err);
    // Counted whether or not stdio is captured, since the flag affects only the error stream; the
    // two cases with the good log leave two lines.
    if (c.log == &good) ++lines_in_log;
  }
  auto log = slurp(good.path);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), lines_in_log) << log;
  EXPECT_NE(log.find("] falha ao iniciar: x\n"), std::string::npos) << log;
}

TEST(AppLog, GuiLogOpenPreparesAndRotates) {
  TempDir t;
  ::setenv("NORVANE_DATA_DIR", t.path.c_str(), 1);
  fs::create_directories(t.path / "logs");
  { std::ofstream(t.path / "logs" / "app.log") << "x"; }
  // One byte over the limit, so opening the log must rotate it before any line is appended.
  fs::resize_file(t.path / "logs" / "app.log", kLogRotateBytes + 1);
  auto log = gui_log_open(LaunchKind::Menu);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->path, (t.path / "logs" / "app.log").string());
  EXPECT_EQ(log->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(log->kind, LaunchKind::Menu);
  // Zero bytes: gui_log_open creates the new file but writes nothing to it.
  EXPECT_EQ(fs::file_size(t.path / "logs" / "app.log"), 0u);
  EXPECT_EQ(fs::file_size(t.path / "logs" / "app.log.1"), kLogRotateBytes + 1);

  // A data directory that is a file: the log is unavailable, with the path in the report.
  fs::path file = t.path / "arquivo";
  { std::ofstream(file) << "x"; }
  ::setenv("NORVANE_DATA_DIR", file.c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(gui_log_open(LaunchKind::Direct));
  std::string err = testing::internal::GetCapturedStderr();
  // rfind with position 0 matches only at the start, so the message must begin with this text
  // while the system's error after it stays free.
  EXPECT_EQ(err.rfind("norvane: log indisponível: " + (file / "logs" / "app.log").string() + ": ", 0), 0u) << err;
  ::unsetenv("NORVANE_DATA_DIR");
}

}  // namespace
