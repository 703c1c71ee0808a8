// Threads that may outlive whoever started them: the upload thread after a
// stop that timed out, a bridge call still waiting for the endpoint after its
// window closed. The process must be able to end under them without running
// static destructors they still use; main() asks any_running() and, when
// work is still going, ends the process without those destructors.
#pragma once

namespace zolvane::background_work {

// Held by such a thread for as long as it uses process-wide state.
class Token {
 public:
  Token();
  ~Token();
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
};

bool any_running();

}  // namespace zolvane::background_work
