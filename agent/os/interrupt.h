// Keyboard interrupts (SIGINT under its default handling), and SIGTERM alike,
// while a mode runs. The signal handler only records the request; the work in
// hand notices it at its next interruption point and unwinds normally by
// throwing KeyboardInterrupt, so every resource it holds (snapshot
// directories, temporary files, locks) is released on the way out. main turns
// the exception into exit status 130 after SIGINT; after SIGTERM it ends the
// process by SIGTERM's default action once everything is released
// (end_like_sigterm_if_asked), so that the sender sees the death it asked for.
// A second signal, for work that does not reach an interruption point soon
// enough, ends the process at once: with 130 after SIGINT, by SIGTERM's
// default action after SIGTERM. The full agent takes both signals over as a
// quit request while its tray runs.
#pragma once

#include <chrono>
#include <exception>

namespace zolvane {

class KeyboardInterrupt : public std::exception {
 public:
  const char* what() const noexcept override { return "keyboard interrupt"; }
};

// Installs the handler for SIGINT and for SIGTERM, each unless it is ignored
// (a process started in the background by a shell keeps ignoring SIGINT).
// Call once, before any thread.
void install_interrupt_handler();

// Gives SIGINT and SIGTERM back to their default handling and forgets a
// pending request.
void uninstall_interrupt_handler();

bool interrupt_requested();

// The signal that requested the interrupt (SIGINT or SIGTERM), 0 when none.
int interrupt_signal();

// The exit status of a mode abandoned by the pending interrupt: 130 after
// SIGINT, 143 (128 + SIGTERM, what a shell reports for a death by it) after
// SIGTERM.
int interrupted_status();

// When SIGTERM requested the interrupt: flushes the standard streams and ends
// the process by SIGTERM's default action. Otherwise returns.
void end_like_sigterm_if_asked();

// Throws KeyboardInterrupt if an interrupt has been requested.
void check_interrupt();

// Waits for `timeout`, returning early (by throwing KeyboardInterrupt) as
// soon as an interrupt is requested.
void interruptible_sleep(std::chrono::milliseconds timeout);

}  // namespace zolvane
