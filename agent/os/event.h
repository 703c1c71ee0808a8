// Event: a flag shared between threads, the one primitive the background
// loop and the registration window use to say "stop" or "done".
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zolvane::agent {

// A flag that threads can set, clear, test and wait on with a time-out.
class Event {
 public:
  void set();
  void clear();
  bool is_set() const;
  // True as soon as the flag is set (at once if it already is), false when
  // `timeout` passed first.
  bool wait(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

}  // namespace zolvane::agent
