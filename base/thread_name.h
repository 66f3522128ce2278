#pragma once
// A thread's name. Linux keeps 15 bytes of it (what ps and /proc/<pid>/task/*/comm
// show); the whole name is kept beside it for the log lines that name the thread.
#include <string>

namespace nv {

inline constexpr std::size_t kKernelThreadNameBytes = 15;

// Names the calling thread: the kernel gets the name shortened to its limit.
void thread_name_set(const std::string& name);

// The whole name given to thread_name_set on this thread, else the kernel's.
std::string thread_name_current();

}  // namespace nv
