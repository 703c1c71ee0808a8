#include "interrupt.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "agent.h"

namespace zolvane {
namespace {

// Restores default SIGINT and SIGTERM handling whatever the test did.
class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override { install_interrupt_handler(); }
  void TearDown() override { uninstall_interrupt_handler(); }
};

TEST_F(InterruptTest, ModeAbandonedByAnInterruptEndsWith130AndUnwinds) {
  bool cleaned_up = false;
  int status = agent::run_interruptible([&] {
    struct Guard {
      bool& flag;
      ~Guard() { flag = true; }
    } guard{cleaned_up};
    raise(SIGINT);
    interruptible_sleep(std::chrono::minutes(10));  // returns at once: the interrupt is pending
    ADD_FAILURE() << "work went on after the interrupt";
    return 0;
  });
  EXPECT_EQ(status, 130);
  EXPECT_TRUE(cleaned_up);
}

TEST_F(InterruptTest, InterruptDuringAModeThatFinishesStillReports130) {
  EXPECT_EQ(agent::run_interruptible([] {
              raise(SIGINT);
              return 0;
            }),
            130);
}

TEST_F(InterruptTest, SigtermAbandonsAModeLikeAnInterruptAndReports143) {
  bool cleaned_up = false;
  int status = agent::run_interruptible([&] {
    struct Guard {
      bool& flag;
      ~Guard() { flag = true; }
    } guard{cleaned_up};
    raise(SIGTERM);
    interruptible_sleep(std::chrono::minutes(10));
    ADD_FAILURE() << "work went on after SIGTERM";
    return 0;
  });
  EXPECT_EQ(status, 143);
  EXPECT_TRUE(cleaned_up);
  EXPECT_EQ(interrupt_signal(), SIGTERM);
}

TEST_F(InterruptTest, ModeWithoutInterruptKeepsItsStatus) {
  EXPECT_EQ(agent::run_interruptible([] { return 7; }), 7);
  EXPECT_FALSE(interrupt_requested());
}

}  // namespace
}  // namespace zolvane
