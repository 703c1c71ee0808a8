/*
 * Counts live Token objects in one atomic, so any_running() needs neither lock nor thread list.
 */
#include "os/background_work.h"

#include <atomic>

namespace zolvane::background_work {

namespace {
std::atomic<int> running{0};
}

Token::Token() { running.fetch_add(1); }
Token::~Token() { running.fetch_sub(1); }

bool any_running() { return running.load() > 0; }

}  // namespace zolvane::background_work
