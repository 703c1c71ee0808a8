#include "os/interrupt.h"

#include <signal.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "app/agent.h"

namespace zolvane {
namespace {

// Restores default SIGINT and SIGTERM handling whatever the test did.
class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override { install_interrupt_handler(); }
  void TearDown() override { uninstall_interrupt_handler(); }
};

// SIGINT and SIGTERM alike abandon the mode at its next interruption point,
// unwinding it, and the mode reports the signal's own status.
TEST_F(InterruptTest, ModeAbandonedByASignalUnwindsAndReportsItsStatus) {
  struct Case {
    int signal;
    int status;
  };
  for (const Case& c : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
    SCOPED_TRACE(c.signal);
    uninstall_interrupt_handler();
    install_interrupt_handler();
    bool cleaned_up = false;
    int status = agent::run_interruptible([&] {
      struct Guard {
        bool& flag;
        ~Guard() { flag = true; }
      } guard{cleaned_up};
      raise(c.signal);
      interruptible_sleep(std::chrono::minutes(10));  // returns at once: the request is pending
      ADD_FAILURE() << "work went on after the signal";
      return 0;
    });
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(cleaned_up);
    EXPECT_EQ(interrupt_signal(), c.signal);
  }
}

// A second signal while the first is still being honoured ends the
// process at once: by SIGTERM itself, or with 130 for SIGINT.
TEST(InterruptDeathTest, ASecondSignalEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto twice = [](int signal_number) {
    install_interrupt_handler();
    raise(signal_number);
    raise(signal_number);
    std::_Exit(0);
  };
  EXPECT_EXIT(twice(SIGTERM), ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EXIT(twice(SIGINT), ::testing::ExitedWithCode(130), "");
}

TEST_F(InterruptTest, InterruptDuringAModeThatFinishesStillReports130) {
  EXPECT_EQ(agent::run_interruptible([] {
              raise(SIGINT);
              return 0;
            }),
            130);
}

TEST_F(InterruptTest, ModeWithoutInterruptKeepsItsStatus) {
  EXPECT_EQ(agent::run_interruptible([] { return 7; }), 7);
  EXPECT_FALSE(interrupt_requested());
}

}  // namespace
}  // namespace zolvane
