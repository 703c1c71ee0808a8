#include "interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

namespace zolvane {

namespace {

std::atomic<bool> g_requested{false};
// Written to by the handler so that interruptible_sleep wakes at once; the
// read end is only ever polled, never drained, so every later sleep returns
// immediately too, which is what a pending interrupt should do.
int g_wake_pipe[2] = {-1, -1};

void on_sigint(int) {
  if (g_requested.exchange(true)) _exit(130);
  if (g_wake_pipe[1] >= 0) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = write(g_wake_pipe[1], &byte, 1);
  }
}

}  // namespace

void install_interrupt_handler() {
  struct sigaction current {};
  if (sigaction(SIGINT, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
  if (g_wake_pipe[0] < 0 && pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_wake_pipe[0] = g_wake_pipe[1] = -1;
  }
  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
}

void uninstall_interrupt_handler() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  g_requested = false;
  if (g_wake_pipe[0] >= 0) {
    char buf[64];
    while (read(g_wake_pipe[0], buf, sizeof buf) > 0) {
    }
  }
}

bool interrupt_requested() { return g_requested.load(); }

void check_interrupt() {
  if (g_requested.load()) throw KeyboardInterrupt();
}

void interruptible_sleep(std::chrono::milliseconds timeout) {
  check_interrupt();
  if (g_wake_pipe[0] < 0) {
    std::this_thread::sleep_for(timeout);
    check_interrupt();
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fd{g_wake_pipe[0], POLLIN, 0};
    int rc = poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000 * 60)));
    if (rc < 0 && errno != EINTR) break;
    check_interrupt();
  }
  check_interrupt();
}

}  // namespace zolvane
