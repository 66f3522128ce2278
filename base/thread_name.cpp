/*
 * Keeps each thread's whole name in thread-local storage and gives the kernel a shortened copy,
 * which is read back only when no name is stored.
 */
#include "base/thread_name.h"

#include <pthread.h>

#include "base/text.h"

namespace nv {

namespace {
thread_local std::string t_name;
}

void thread_name_set(const std::string& name) {
  t_name = name;
  pthread_setname_np(pthread_self(), utf8_prefix_bytes(name, kKernelThreadNameBytes).c_str());
}

std::string thread_name_current() {
  if (!t_name.empty()) return t_name;
  char name[32] = "";
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "?";
  return name;
}

}  // namespace nv
