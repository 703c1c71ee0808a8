// Keyboard interrupts (SIGINT under its default handling) while a mode runs.
// The signal handler only records the request; the work in hand notices it at
// its next interruption point and unwinds normally by throwing
// KeyboardInterrupt, so every resource it holds (snapshot directories,
// temporary files, locks) is released on the way out. main turns the
// exception into exit status 130. A second SIGINT, for work that does not
// reach an interruption point soon enough, ends the process at once with 130.
#pragma once

#include <chrono>
#include <exception>

namespace zolvane {

class KeyboardInterrupt : public std::exception {
 public:
  const char* what() const noexcept override { return "keyboard interrupt"; }
};

// Installs the handler, unless SIGINT is ignored (a process started in the
// background by a shell keeps ignoring it). Call once, before any thread.
void install_interrupt_handler();

// Gives SIGINT back to its default handling and forgets a pending request;
// the full agent does this before it takes SIGINT over as a quit request.
void uninstall_interrupt_handler();

bool interrupt_requested();

// Throws KeyboardInterrupt if an interrupt has been requested.
void check_interrupt();

// Waits for `timeout`, returning early (by throwing KeyboardInterrupt) as
// soon as an interrupt is requested.
void interruptible_sleep(std::chrono::milliseconds timeout);

}  // namespace zolvane
