#include "base/thread_name.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

using namespace nv;

namespace {
std::string kernel_name_of_this_thread() {
  std::ifstream in("/proc/self/task/" + std::to_string(::gettid()) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}
}  // namespace

// The kernel keeps 15 bytes of a name, cut on a character boundary; the fault report
// asks for the whole name.
TEST(ThreadName, KernelGetsTheShortFormTheLogTheWhole) {
  struct Case {
    std::string name, kernel;
  } cases[] = {
      {"norvane-file-watch", "norvane-file-wa"},
      {"norvane-project-watch", "norvane-project"},
      {"applog-stdio", "applog-stdio"},
      {"norvane-pty-123", "norvane-pty-123"},
      {"norvane-criação", "norvane-criaç"},  // 15 bytes would end inside "ã"
  };
  for (const auto& c : cases) {
    std::string kernel, whole;
    std::thread([&] {
      thread_name_set(c.name);
      kernel = kernel_name_of_this_thread();
      whole = thread_name_current();
    }).join();
    EXPECT_EQ(kernel, c.kernel) << c.name;
    EXPECT_EQ(whole, c.name);
  }
  // A thread named without this facility is known by the kernel's name.
  std::string seen;
  std::thread([&] {
    pthread_setname_np(pthread_self(), "outro");
    seen = thread_name_current();
  }).join();
  EXPECT_EQ(seen, "outro");
}
