// Waiting on what happens instead of for a while.
#pragma once

#include <chrono>
#include <thread>

#ifdef __linux__
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>
#endif

namespace zolvane::testing {

// Polls `done` every few milliseconds until it holds; false when `limit`
// passed first. The limit only ends a wait for something that is not coming:
// a test never counts on how soon it comes.
template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

#ifdef __linux__
// Whether thread `tid` of process `pid` (of this process, in the form
// without `pid`) is sleeping inside system call `number` (SYS_flock,
// SYS_futex, ...): the event that shows a thread is blocked where a test
// expects it, rather than not there yet.
inline bool blocked_in_system_call(pid_t pid, pid_t tid, long number) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
  std::ifstream stat(task + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto end_of_name = text.rfind(')');
  if (end_of_name == std::string::npos || text.size() < end_of_name + 3 || text[end_of_name + 2] != 'S') return false;
  std::ifstream call(task + "/syscall");
  long current = -1;
  return static_cast<bool>(call >> current) && current == number;
}
inline bool blocked_in_system_call(pid_t tid, long number) { return blocked_in_system_call(getpid(), tid, number); }
#endif

}  // namespace zolvane::testing
