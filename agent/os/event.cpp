#include "os/event.h"

namespace zolvane::agent {

void Event::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

void Event::clear() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool Event::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // wait_for adds the time-out to the clock in nanoseconds, which a wait of
  // centuries (a poll interval meant as "never") overflows into the past.
  constexpr std::chrono::milliseconds kSlice = std::chrono::hours(24 * 365);
  for (; timeout > kSlice; timeout -= kSlice) {
    if (changed_.wait_for(lock, kSlice, [this] { return set_; })) return true;
  }
  return changed_.wait_for(lock, timeout, [this] { return set_; });
}

}  // namespace zolvane::agent
