#include "src/app/single_instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <future>

#include "tests/support/windows_fakes.h"

using namespace nv;
using namespace nv::app;
using namespace nv::app::testing;

TEST(SingleInstance, ASecondLaunchReachesTheFirst) {
  std::string name = instance_socket_name("/tmp/nv-instance-test-" + std::to_string(getpid()));
  EXPECT_FALSE(instance_hand_over(name, {{"norvane"}, "/"}));  // nobody listens yet

  std::promise<LaunchRequest> got;
  auto listener = InstanceListener::bind(name, [&](LaunchRequest r) { got.set_value(std::move(r)); });
  ASSERT_TRUE(listener);
  std::string error;
  EXPECT_FALSE(InstanceListener::bind(name, nullptr, &error));  // the name is taken
  EXPECT_FALSE(error.empty());

  LaunchRequest sent{{"norvane", "open", "pasta com espaço/ç"}, "/home/ana"};
  EXPECT_TRUE(instance_hand_over(name, sent));
  auto r = got.get_future().get();
  EXPECT_EQ(r.argv, sent.argv);
  EXPECT_EQ(r.cwd, sent.cwd);

  listener.reset();
  EXPECT_FALSE(instance_hand_over(name, sent));
  // Each data directory is an instance of its own.
  EXPECT_NE(instance_socket_name("/a"), instance_socket_name("/b"));
}

TEST(SingleInstance, ClaimBecomesTheInstanceOrHandsOver) {
  std::string dir = "/tmp/nv-claim-test-" + std::to_string(getpid());
  std::promise<LaunchRequest> got;
  std::unique_ptr<InstanceListener> first, second;
  std::atomic<bool> ready{false};
  std::atomic<bool> early{false};
  EXPECT_FALSE(instance_claim(
      dir, {{"norvane"}, "/"},
      [&](LaunchRequest r) {
        if (!ready.load()) early = true;
        got.set_value(r);
      },
      &first));
  ASSERT_TRUE(first);
  // A second launch during the first one's start-up waits until the first is ready,
  // and is then handed over, not refused and not served too early.
  std::atomic<bool> handed{false};
  std::thread later([&] {
    handed = instance_claim(dir, {{"norvane", "x"}, "/w"}, nullptr, &second);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ready = true;
  first->start();
  later.join();
  EXPECT_TRUE(handed.load());
  EXPECT_FALSE(second);
  EXPECT_FALSE(early.load());
  EXPECT_EQ(got.get_future().get().argv, (std::vector<std::string>{"norvane", "x"}));
}

TEST(SingleInstance, FolderWordOfALaunch) {
  struct {
    std::vector<std::string> argv;
    std::optional<std::string> word;
  } cases[] = {
      {{"norvane"}, std::nullopt},
      {{"norvane", "proj"}, "proj"},
      {{"norvane", "open"}, std::nullopt},
      {{"norvane", "open", "/p"}, "/p"},
      {{"norvane", "status"}, std::nullopt},
      {{"norvane", "--help"}, std::nullopt},
      {{"norvane", "a", "b"}, "a"},  // as the command line reads it
  };
  for (auto& c : cases) EXPECT_EQ(launch_folder_word(c.argv), c.word) << c.argv.size();
}

TEST(SingleInstance, HandOverOpensFocusesOrReports) {
  App app;
  std::string a = app.folder("a"), b = app.folder("b");
  std::vector<std::string> errors;
  auto err = [&](const std::string& l) { errors.push_back(l); };
  app.ops->open.push_back("project-x");
  app.reg->set("project-x", app.folder("x"));

  // No folder word: only the most recent window is focused.
  second_launch_handover(*app.states, {{"norvane"}, a}, err);
  EXPECT_EQ(app.ops->focused, std::vector<std::string>{"project-x"});
  second_launch_handover(*app.states, {{"norvane", "status"}, a}, err);
  EXPECT_EQ(app.ops->focused.size(), 2u);

  // "main" is free: the folder (relative to the launch's directory) binds it.
  second_launch_handover(*app.states, {{"norvane", "a"}, app.dir.string()}, err);
  EXPECT_EQ(app.reg->project_of("main"), a);
  ASSERT_FALSE(app.sink->items.empty());
  EXPECT_EQ(app.sink->items.back().window, "main");
  EXPECT_EQ(app.sink->items.back().event, "project://opened");
  EXPECT_EQ(app.ops->focused.back(), "main");

  // Another folder: a window of its own.
  second_launch_handover(*app.states, {{"norvane", "open", b}, "/"}, err);
  EXPECT_TRUE(app.wp->get(app.ops->focused.back()).has_value());
  EXPECT_EQ(app.wp->get(app.ops->focused.back())->path, b);
  EXPECT_TRUE(errors.empty());

  // A folder that vanished: reported, and the most recent window is focused.
  window_focused(*app.states, "main");
  second_launch_handover(*app.states, {{"norvane", "sumiu"}, app.dir.string()}, err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "[norvane] pasta `" + app.dir.string() + "/sumiu` não encontrada: No such file or directory");
  EXPECT_EQ(app.ops->focused.back(), "main");

  // Opening fails: reported with the folder, then the most recent window.
  app.ops->fail_create = "sem tela";
  std::string c = app.folder("c");
  second_launch_handover(*app.states, {{"norvane", c}, "/"}, err);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1], "[norvane] não foi possível abrir `" + c + "`: não foi possível abrir a janela de `" + c +
                           "`: sem tela");
  EXPECT_EQ(app.ops->focused.back(), "main");
}
