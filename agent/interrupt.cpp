#include "interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

namespace zolvane {

namespace {

std::atomic<bool> g_requested{false};
std::atomic<int> g_signal{0};
// Written to by the handler so that interruptible_sleep wakes at once; the
// read end is only ever polled, never drained, so every later sleep returns
// immediately too, which is what a pending interrupt should do.
int g_wake_pipe[2] = {-1, -1};

void on_signal(int signal_number) {
  // Noted before the request, so that whoever sees the request sees its
  // signal; a later signal does not replace the first.
  int none = 0;
  g_signal.compare_exchange_strong(none, signal_number);
  if (g_requested.exchange(true)) {
    if (signal_number == SIGTERM) {
      // Blocked while this handler runs; delivered, and fatal, on return.
      signal(SIGTERM, SIG_DFL);
      raise(SIGTERM);
      return;
    }
    _exit(130);
  }
  if (g_wake_pipe[1] >= 0) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = write(g_wake_pipe[1], &byte, 1);
  }
}

}  // namespace

void install_interrupt_handler() {
  if (g_wake_pipe[0] < 0 && pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_wake_pipe[0] = g_wake_pipe[1] = -1;
  }
  for (int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, nullptr);
  }
}

void uninstall_interrupt_handler() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  g_requested = false;
  g_signal = 0;
  if (g_wake_pipe[0] >= 0) {
    char buf[64];
    while (read(g_wake_pipe[0], buf, sizeof buf) > 0) {
    }
  }
}

bool interrupt_requested() { return g_requested.load(); }

int interrupt_signal() { return g_signal.load(); }

int interrupted_status() { return g_signal.load() == SIGTERM ? 128 + SIGTERM : 130; }

void end_like_sigterm_if_asked() {
  if (g_signal.load() != SIGTERM) return;
  std::fflush(nullptr);
  signal(SIGTERM, SIG_DFL);
  sigset_t only_term;
  sigemptyset(&only_term);
  sigaddset(&only_term, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &only_term, nullptr);
  raise(SIGTERM);
  _exit(128 + SIGTERM);  // only if the signal could not end the process
}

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
