#include "os/interrupt.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include "os/os.h"

namespace zolvane {

namespace {

std::atomic<bool> g_requested{false};
std::atomic<int> g_signal{0};
// Posted to by the handler so that interruptible_sleep wakes at once; it is
// only ever waited on, never drained, so every later sleep returns
// immediately too, which is what a pending interrupt should do. Made once,
// never destroyed: a handler may run at any moment.
std::atomic<os::SignalChannel*> g_wake{nullptr};

void on_signal(int signal_number) {
  // Noted before the request, so that whoever sees the request sees its
  // signal; a later signal does not replace the first.
  int none = 0;
  g_signal.compare_exchange_strong(none, signal_number);
  if (g_requested.exchange(true)) {
    // A second request ends the process at once. Through the OS layer, since
    // the C runtime's default for SIGTERM on Windows exits with 3.
    if (signal_number == SIGTERM) os::end_by_signal(SIGTERM);
    os::exit_now(130);
  }
  if (os::SignalChannel* wake = g_wake.load()) wake->post(1);
}

}  // namespace

void install_interrupt_handler() {
  if (g_wake.load() == nullptr) {
    try {
      g_wake.store(new os::SignalChannel);
    } catch (const std::exception&) {
      // Sleeps then notice a request only when they end.
    }
  }
  os::handle_quit_signals(on_signal);
}

void uninstall_interrupt_handler() {
  os::default_quit_signals();
  g_requested = false;
  g_signal = 0;
  if (os::SignalChannel* wake = g_wake.load()) wake->drain();
}

bool interrupt_requested() { return g_requested.load(); }

int interrupt_signal() { return g_signal.load(); }

int interrupted_status() { return g_signal.load() == SIGTERM ? 128 + SIGTERM : 130; }

void end_like_sigterm_if_asked() {
  if (g_signal.load() != SIGTERM) return;
  std::fflush(nullptr);
  os::end_by_signal(SIGTERM);
}

void check_interrupt() {
  if (g_requested.load()) throw KeyboardInterrupt();
}

void interruptible_sleep(std::chrono::milliseconds timeout) {
  check_interrupt();
  os::SignalChannel* wake = g_wake.load();
  if (wake == nullptr) {
    std::this_thread::sleep_for(timeout);
    check_interrupt();
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (wake->wait_posted(std::min<std::chrono::milliseconds>(left, std::chrono::minutes(1))) ==
        os::SignalChannel::Wait::Failed) {
      break;
    }
    check_interrupt();
  }
  check_interrupt();
}

}  // namespace zolvane
