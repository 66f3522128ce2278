// The window process's real start-up, without a display: the same assembly and set-up
// that `app_run` performs, with the same objects the window module links. Every state
// that any of that code looks up must then be registered, since a lookup that finds
// nothing rarely fails: it quietly changes behaviour (events reach every window,
// worktree paths resolve to nothing).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <typeindex>
#include <vector>

#include "src/app/setup.h"
#include "src/app/shell.h"
#include "src/app/windows.h"
#include "src/core_link/neighbours.h"
#include "src/core_link/sidecar.h"
#include "src/store/store.h"
#include "src/core_link/test_support.h"

namespace fs = std::filesystem;
using namespace nv;
using namespace nv::app;
using ::testing::Contains;

namespace {

std::vector<std::string> names(const std::vector<std::type_index>& types) {
  std::vector<std::string> out;
  for (auto t : types) out.push_back(StateRegistry::type_name(t));
  return out;
}

TEST(AppSetup, EveryStateLookedUpIsRegistered) {
  nv::core_link::testing::TempDir home;
  // The user's folders are the test's own; the harness is the source tree's.
  ::setenv("HOME", home.path.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.path / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home.path / "cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", home.path.c_str(), 1);
  ::setenv("NORVANE_DATA_DIR", (home.path / "norvane").c_str(), 1);
  ::setenv("NORVANE_HARNESS_ROOT", NV_TEST_SOURCE_DIR "/resources/harness", 1);
  ::setenv("SHELL", "/bin/sh", 1);

  Shell& shell = Shell::instance();
  auto states = std::make_shared<StateRegistry>();
  auto dispatcher = app_assemble(shell, states);
  AppHandle app{shell, dispatcher, *states};
  app_setup(app, std::nullopt);

  auto lookups = StateRegistry::lookup_types();
  // The list is what this test stands on: code known to look these up is linked here.
  ASSERT_THAT(names(lookups), Contains("nv::core_link::WindowDirectory"));
  ASSERT_THAT(names(lookups), Contains("nv::store::Store"));

  auto registered = states->types();
  std::vector<std::string> missing;
  for (auto t : lookups)
    if (std::find(registered.begin(), registered.end(), t) == registered.end()) missing.push_back(StateRegistry::type_name(t));
  EXPECT_THAT(missing, ::testing::IsEmpty()) << "procurados e nunca registrados na partida";

  // The core the set-up started answered; the set-up is the real one, not a part of it.
  auto sidecar = states->get<core_link::SidecarState>();
  ASSERT_TRUE(sidecar);
  app_exit_cleanup(&app);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  // The set-up's background threads (update check, login shell, watchers) run for the
  // process's life, as in the application: no static destructor may run under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
