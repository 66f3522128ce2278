/*
 * Covers launch decisions as tables of inputs and exact log lines, and fault logging by really
 * crashing child processes. Device checks run against a temporary directory used as the root, so
 * the machine's own GPU has no effect. The environment is shared by the whole test process, so
 * tests of the switches clear their variable before and after use. Fault and capture tests fork,
 * which keeps the hooks, the log and the closed streams out of the test runner.
 */
#include "src/app/launch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "tests/support/temp_dir.h"

using namespace nv::app;
namespace fs = std::filesystem;

namespace {

using nv::testing::TempDir;

TEST(Launch, KindTable) {
  using O = std::optional<std::string>;
  // The rows mix set, blank and absent values: a blank startup id must fall through to the token,
  // and the detached mark must win over both.
  struct Case {
    bool detached;
    O startup, token;
    LaunchKind kind;
  } cases[] = {
      {true, "id", "tok", LaunchKind::Terminal},   {false, "id", std::nullopt, LaunchKind::Menu},
      {false, " \t", "tok", LaunchKind::Menu},      {false, " ", " ", LaunchKind::Direct},
      {false, std::nullopt, "tok", LaunchKind::Menu}, {false, "", std::nullopt, LaunchKind::Direct},
      {false, std::nullopt, std::nullopt, LaunchKind::Direct},
  };
  for (const auto& c : cases) EXPECT_EQ(c.kind, launch_kind_choose(c.detached, c.startup, c.token));
  EXPECT_STREQ(launch_kind_word(LaunchKind::Menu), "menu");
  EXPECT_STREQ(launch_kind_word(LaunchKind::Terminal), "terminal");
  EXPECT_STREQ(launch_kind_word(LaunchKind::Direct), "direto");
}

TEST(Launch, DmabufWorkaround) {
  TempDir t;
  const char* var = "WEBKIT_DISABLE_DMABUF_RENDERER";
  ::unsetenv(var);
  // An empty root has neither NVIDIA path, so the variable must stay unset and not become "0".
  EXPECT_EQ(dmabuf_workaround(t.path.string()), "webkit: contorno não aplicado (sem GPU NVIDIA)");
  EXPECT_EQ(std::getenv(var), nullptr);

  fs::create_directories(t.path / "proc" / "driver" / "nvidia");
  { std::ofstream(t.path / "proc" / "driver" / "nvidia" / "version") << "x"; }
  // Just the driver's version file exists here, without dev/nvidia0, which proves the second probe
  // works alone.
  EXPECT_EQ(dmabuf_workaround(t.path.string()), "webkit: WEBKIT_DISABLE_DMABUF_RENDERER=1 aplicado (GPU NVIDIA)");
  EXPECT_STREQ(std::getenv(var), "1");

  ::setenv(var, "0", 1);
  // The version file is still there, so the switch would be applied if the user's "0" did not come
  // first.
  EXPECT_EQ(dmabuf_workaround(t.path.string()),
            "webkit: WEBKIT_DISABLE_DMABUF_RENDERER mantido com valor do usuário: \"0\"");
  EXPECT_STREQ(std::getenv(var), "0");
  ::setenv(var, "a\r\nb", 1);
  // Carriage return and line feed each turn into a space, hence the two spaces between "a" and
  // "b".
  EXPECT_EQ(dmabuf_workaround(t.path.string()),
            "webkit: WEBKIT_DISABLE_DMABUF_RENDERER mantido com valor do usuário: \"a  b\"");
  ::setenv(var, "", 1);
  // Set but empty still counts as the user's choice, so the line is not the one for a missing GPU.
  EXPECT_EQ(dmabuf_workaround("/nonexistent"),
            "webkit: WEBKIT_DISABLE_DMABUF_RENDERER mantido com valor do usuário: \"\"");
  ::unsetenv(var);
}

TEST(Launch, CpuPaintingAndNoGlCompositingWithoutAGpu) {
  // Both switches follow the same devices: only a render node or an NVIDIA device
  // counts as a GPU.
  struct Switch {
    const char* var;
    // Default arguments are not part of a function's type, so the calls through this pointer must
    // pass the root.
    std::string (*choose)(const std::string&);
    const char* kept;
  } switches[] = {
      {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", cpu_painting_choice, "webkit: pintura pela GPU mantida (GPU presente)"},
      {"WEBKIT_DISABLE_COMPOSITING_MODE", compositing_choice, "webkit: composição pela GPU mantida (GPU presente)"},
  };
  struct Case {
    std::vector<std::string> devices;
    // Expected outcome for the listed devices. A card node without a render node still counts as
    // no GPU, and any renderD number counts as one.
    bool no_gpu;
  } cases[] = {
      {{}, true},
      {{"dev/dri/card0"}, true},
      {{"dev/dri/card0", "dev/dri/renderD128"}, false},
      {{"dev/dri/renderD129"}, false},
      {{"dev/nvidia0"}, false},
  };
  for (const auto& sw : switches) {
    for (const auto& c : cases) {
      TempDir t;
      for (const auto& d : c.devices) {
        fs::create_directories((t.path / d).parent_path());
        // Plain empty files can stand for devices because the code checks names and existence and
        // never opens them.
        std::ofstream(t.path / d) << "";
      }
      ::unsetenv(sw.var);
      // The variable has just been cleared; a "1" left by the case before would be taken for the
      // user's value.
      std::string line = sw.choose(t.path.string());
      std::string where = std::string(sw.var) + " " + (c.devices.empty() ? "(nenhum)" : c.devices.back());
      if (c.no_gpu) {
        EXPECT_EQ(line, "webkit: " + std::string(sw.var) + "=1 aplicado (sem GPU)") << where;
        EXPECT_STREQ(std::getenv(sw.var), "1") << where;
      } else {
        EXPECT_EQ(line, sw.kept) << where;
        EXPECT_EQ(std::getenv(sw.var), nullptr) << where;
      }
    }
    // The user's own value stays, whatever the machine, even one that turns it off.
    TempDir t;
    ::setenv(sw.var, "0", 1);
    EXPECT_EQ(sw.choose(t.path.string()), "webkit: " + std::string(sw.var) + " mantido com valor do usuário: \"0\"");
    EXPECT_STREQ(std::getenv(sw.var), "0");
    ::unsetenv(sw.var);
  }
}

// The window takes a WebDriver session only when a test asks for it, and never in a
// release build, whatever the environment says.
TEST(Launch, AutomationOnlyForTestsAndNeverInARelease) {
  struct Case {
    // Null stands for a variable that is not set, which must give an empty line, unlike the empty
    // string.
    const char* value;
    bool release;
    bool allowed;
    const char* line;
  };
  const Case cases[] = {
      {nullptr, false, false, ""},
      {nullptr, true, false, ""},
      {"1", false, true, "webkit: automação do WebDriver aceita (NORVANE_TEST_AUTOMATION=1, só para testes)"},
      {"1", true, false, "webkit: NORVANE_TEST_AUTOMATION recusado: uma compilação de release não aceita automação"},
      {"0", false, false, "webkit: NORVANE_TEST_AUTOMATION=\"0\" ignorado; só \"1\" liga a automação dos testes"},
      {"", false, false, "webkit: NORVANE_TEST_AUTOMATION=\"\" ignorado; só \"1\" liga a automação dos testes"},
      {"1\nx", false, false, "webkit: NORVANE_TEST_AUTOMATION=\"1 x\" ignorado; só \"1\" liga a automação dos testes"},
  };
  for (const auto& c : cases) {
    // The name for null is needed because the trace message is built from this pointer.
    SCOPED_TRACE(c.value ? c.value : "(ausente)");
    auto got = automation_choice(c.value, c.release);
    EXPECT_EQ(got.allowed, c.allowed);
    EXPECT_EQ(got.line, c.line);
  }
}

TEST(Launch, FatalReportNamesTheSourceLocation) {
  // The expected text is built from this same object, so the test holds wherever the sources are
  // compiled and whichever line this is.
  auto here = std::source_location::current();
  std::string r = fatal_report(here, "estado impossível");
  EXPECT_EQ(r, "panicked at " + std::string(here.file_name()) + ":" + std::to_string(here.line()) + ":" +
                   std::to_string(here.column()) + ":\nestado impossível");
}

// Runs `body` in a child process with a fresh log installed there (the process's log
// is set once per process); returns the log's text once the child has ended.
std::string in_child_with_log(const fs::path& dir, void (*body)(), int* wait_status) {
  std::string path = (dir / "logs" / "app.log").string();
  // If `body` returns, the child leaves through _exit with status 0, which skips the exit handlers
  // and buffered output copied from the runner. A fault case that fails to crash therefore shows
  // up as a normal exit.
  pid_t pid = ::fork();
  if (pid == 0) {
    AppLog log;
    log.path = path;
    log.pid = 99;
    log.kind = LaunchKind::Terminal;
    app_log_install(log);
    body();
    ::_exit(0);
  }
  ::waitpid(pid, wait_status, 0);
  // Read after waitpid, when the child can write no more. A log that was never created gives an
  // empty string, so the searches fail with a message.
  return nv::read_file(path).value_or("");
}

TEST(Launch, FaultsReachTheLog) {
  // One case for each route: a report left by fatal_error, an exception picked up in on_terminate,
  // and the signal handler. The first two fault on a second thread, which must still bring down
  // the whole process.
  struct Case {
    const char* what;
    void (*body)();
    std::string expected;
  } cases[] = {
      {"fatal error on a thread",
       [] {
         // Called after the helper has installed the log, since the hook copies the log's path and
         // tag at this moment.
         fatal_hook_install();
         std::thread([] { fatal_error("invariante quebrada"); }).join();
       },
       "[pid 99] [terminal] invariante quebrada\n"},
      {"uncaught exception on a thread",
       [] {
         fatal_hook_install();
         std::thread([] { throw std::runtime_error("falhou feio"); }).join();
       },
       "[pid 99] [terminal] falhou feio\n"},
      {"segmentation fault",
       [] {
         fatal_hook_install();
         std::raise(SIGSEGV);
       },
       "pânico: panicked at sinal SIGSEGV:"},
  };
  for (const auto& c : cases) {
    TempDir t;
    int status = 0;
    std::string log = in_child_with_log(t.path, c.body, &status);
    // Logging must not swallow the fault: the child still has to die from a signal, not exit
    // normally.
    EXPECT_TRUE(WIFSIGNALED(status)) << c.what;
    EXPECT_NE(log.find("[pid 99] [terminal] pânico: panicked at "), std::string::npos) << c.what << "\n" << log;
    // In the first two cases the message follows a line break in the report, so finding it behind
    // a tag shows that later lines of a report get the prefix too.
    EXPECT_NE(log.find(c.expected), std::string::npos) << c.what << "\n" << log;
    // One report per fault, even though abort follows the terminate hook.
    EXPECT_EQ(log.find("pânico:"), log.rfind("pânico:")) << c.what << "\n" << log;
  }
}

TEST(Launch, UiLinesAndCapturedOutputReachTheLog) {
  TempDir t;
  int status = 0;
  std::string log = in_child_with_log(
      t.path,
      [] {
        // Both the line feed and the final carriage return become spaces, which is why the
        // expected line ends in one.
        gui_log_write("linha1\nlinha2\r");
        // Each failing step leaves with its own status, 4 to 7, so the exit code checked at the
        // end tells which one broke.
        if (!app_log_capture_stdio(*app_log_current())) ::_exit(4);
        if (!app_log_stdio_captured()) ::_exit(5);
        std::printf("do pai\n");
        // Output that doesn't go to a terminal is held in a buffer, and _exit would drop it;
        // flushing sends it to the capture before the shell's lines.
        std::fflush(stdout);
        // The shell inherits descriptors 1 and 2, so this checks that output from child processes
        // is captured as well.
        if (std::system("echo do filho; echo erro do filho >&2") != 0) ::_exit(6);
        // Ends the capture: the thread sees end of input once both copies are closed.
        ::close(1);
        ::close(2);
        // The capture is written to the log by another thread, so the child polls for the last
        // line: 2000 tries 5 ms apart, about ten seconds, before giving up with 7.
        for (int i = 0; i < 2000; ++i) {
          auto text = nv::read_file(app_log_current()->path).value_or("");
          if (text.find("erro do filho") != std::string::npos) ::_exit(0);
          ::usleep(5000);
        }
        ::_exit(7);
      },
      &status);
  // Must hold before the next check, because WEXITSTATUS has a meaning only for a child that
  // exited normally.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << log;
  EXPECT_NE(log.find("[pid 99] [terminal] [ui] linha1 linha2 \n"), std::string::npos) << log;
  EXPECT_NE(log.find("[pid 99] [terminal] do pai\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[pid 99] [terminal] do filho\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[pid 99] [terminal] erro do filho\n"), std::string::npos) << log;
}

}  // namespace
