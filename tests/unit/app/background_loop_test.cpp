#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/agent.h"
#include "os/interrupt.h"
#include "state/storage.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace zolvane::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testing::wait_until;

// What a loop does unprompted it does at a wake-up. A second loop with a short
// interval, beside the one under test, serves as the clock: once it has woken
// `wake_ups` times, the loop under test had as many chances to run again.
void let_loops_wake(std::uint64_t wake_ups) {
  BackgroundLoop clock({.first_delay = 0ms, .interval = 5ms}, [] { return std::int64_t{0}; });
  clock.start();
  ASSERT_TRUE(wait_until([&] { return clock.turns() >= wake_ups; }));
  clock.stop();
}

class BackgroundLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { storage::mark_registered("u-1", Json::object()); }

  std::vector<std::string> loop_messages() const {
    std::vector<std::string> out;
    for (const auto& r : records_.records()) {
      if (r.logger == "zolvane_panel") out.push_back(r.message);
    }
    return out;
  }
  bool stopped() const {
    auto m = loop_messages();
    return !m.empty() && m.back() == "Background loop stopped";
  }

  testing::ScopedConfig config_;
  logging::CapturedRecords records_;
  std::atomic<int> passes_{0};
  BackgroundLoop::Pass counting_pass() {
    return [this] { return ++passes_, 0; };
  }
};

TEST_F(BackgroundLoopTest, StoppedDuringTheFirstDelayRunsNoPass) {
  BackgroundLoop loop({.first_delay = 1h, .interval = 180s}, counting_pass());
  loop.start();
  ASSERT_TRUE(wait_until([&] { return !loop_messages().empty(); }));
  loop.stop();
  EXPECT_EQ(passes_, 0);
  EXPECT_THAT(loop_messages(), ElementsAre("Background loop started (interval=180s)", "Background loop stopped"));
}

TEST_F(BackgroundLoopTest, StopEndsAWaitBetweenPassesAtOnce) {
  BackgroundLoop loop({.first_delay = 0ms, .interval = 1h}, counting_pass());
  loop.start();
  ASSERT_TRUE(wait_until([&] { return passes_ == 1; }));
  loop.stop();  // waits up to 5 s: the loop only ends in that time if the hour's wait is cut short
  EXPECT_TRUE(stopped());
  EXPECT_EQ(passes_, 1);
}

TEST_F(BackgroundLoopTest, PassesRepeatEveryIntervalWhileRegistered) {
  BackgroundLoop loop({.first_delay = 0ms, .interval = 20ms}, counting_pass());
  loop.start();
  EXPECT_TRUE(wait_until([&] { return passes_ >= 3; }));
  loop.stop();
  EXPECT_TRUE(stopped());
}

TEST_F(BackgroundLoopTest, AnIntervalOfCenturiesWaitsRatherThanRunningPassesBackToBack) {
  // Beyond about 292 years a wait in nanoseconds overflows, and beyond
  // 292 million years the interval in milliseconds does.
  for (const char* seconds : {"10000000000", "9223372036854775807"}) {
    SCOPED_TRACE(seconds);
    testing::ScopedConfig centuries(Platform::Other, {{"ZOLVANE_POLL_INTERVAL", seconds}});
    storage::mark_registered("u-1", Json::object());
    passes_ = 0;
    BackgroundLoop loop({.first_delay = 0ms}, counting_pass());
    loop.start();
    ASSERT_TRUE(wait_until([&] { return loop.turns() >= 1; }));
    let_loops_wake(20);  // a wait cut to nothing would have let it run again meanwhile
    EXPECT_EQ(loop.turns(), 1u);
    loop.stop();
    EXPECT_TRUE(stopped());
    EXPECT_EQ(passes_, 1);
  }
}

TEST_F(BackgroundLoopTest, PausedLoopRunsNoPassAndResumingBringsNoPassForward) {
  {
    BackgroundLoop loop({.first_delay = 0ms, .interval = 20ms}, counting_pass());
    loop.pause(true);
    loop.start();
    ASSERT_TRUE(wait_until([&] { return loop.turns() >= 3; }));  // the start and two wake-ups, all paused
    EXPECT_EQ(passes_, 0);
    loop.pause(false);
    EXPECT_TRUE(wait_until([&] { return passes_ >= 1; }));
    loop.stop();
  }
  {
    SCOPED_TRACE("resumed in a wait of an hour");
    passes_ = 0;
    BackgroundLoop loop({.first_delay = 0ms, .interval = 1h}, counting_pass());
    loop.pause(true);
    loop.start();
    ASSERT_TRUE(wait_until([&] { return loop.turns() == 1; }));
    loop.pause(false);
    let_loops_wake(20);  // the pass waits for the next wake-up, an hour away
    EXPECT_EQ(passes_, 0);
    EXPECT_EQ(loop.turns(), 1u);
    loop.stop();
  }
}

TEST_F(BackgroundLoopTest, RegistrationAppearingInTheStateFileStartsPasses) {
  storage::reset_for_uninstall();
  BackgroundLoop loop({.first_delay = 0ms, .interval = 50ms}, counting_pass());
  loop.start();
  ASSERT_TRUE(wait_until([&] { return loop.turns() >= 3; }));  // the start and two wake-ups, all unregistered
  EXPECT_EQ(passes_, 0);
  storage::mark_registered("u-2", Json::object());
  EXPECT_TRUE(wait_until([&] { return passes_ >= 1; }));
  loop.stop();
}

TEST_F(BackgroundLoopTest, StartingTwiceCreatesOneThread) {
  BackgroundLoop loop({.first_delay = 1h, .interval = 1h}, counting_pass());
  loop.start();
  loop.start();
  ASSERT_TRUE(wait_until([&] { return !loop_messages().empty(); }));
  loop.stop();
  loop.start();  // a loop that has run cannot run again
  loop.stop();   // and would join a thread that start had made
  EXPECT_THAT(loop_messages(), ElementsAre("Background loop started (interval=3600s)", "Background loop stopped"));
}

TEST_F(BackgroundLoopTest, StopBeforeStartLetsTheThreadEndAtItsFirstWait) {
  BackgroundLoop loop({.first_delay = 1h, .interval = 1h}, counting_pass());
  loop.stop();
  loop.start();
  EXPECT_TRUE(wait_until([&] { return stopped(); }));
  EXPECT_EQ(passes_, 0);
}

TEST_F(BackgroundLoopTest, StopDuringALongPassReturnsWhileThePassGoesOn) {
  Event release;
  std::atomic<bool> in_pass{false};
  auto loop = std::make_unique<BackgroundLoop>(BackgroundLoop::Timing{.first_delay = 0ms, .interval = 1h, .stop_wait = 200ms},
                                               [&] {
                                                 in_pass = true;
                                                 release.wait(1min);
                                                 return 0;
                                               });
  loop->start();
  ASSERT_TRUE(wait_until([&] { return in_pass.load(); }));
  loop->stop();
  EXPECT_FALSE(stopped());  // stop gave up waiting; the pass is still running
  loop.reset();             // the object may go while its thread is still busy
  release.set();
  EXPECT_TRUE(wait_until([&] { return stopped(); }));
}

TEST_F(BackgroundLoopTest, AKeyboardInterruptReachingThePassEndsTheLoopNotTheProcess) {
  BackgroundLoop loop({.first_delay = 0ms, .interval = 10ms}, [this]() -> std::int64_t {
    ++passes_;
    throw KeyboardInterrupt();
  });
  loop.start();
  EXPECT_TRUE(wait_until([&] { return stopped(); }));
  loop.stop();  // joins the thread: nothing it could still run is left
  EXPECT_EQ(passes_, 1);
  EXPECT_THAT(loop_messages(), ElementsAre("Background loop started (interval=0s)", "Background loop stopped"));
}

TEST_F(BackgroundLoopTest, AnyOtherFailureOfAPassIsLoggedWithItsExceptionAndTheLoopGoesOn) {
  BackgroundLoop loop({.first_delay = 0ms, .interval = 5ms}, [this]() -> std::int64_t {
    ++passes_;
    throw std::runtime_error("the disk went away");
  });
  loop.start();
  EXPECT_TRUE(wait_until([&] { return passes_ >= 3; }));
  loop.stop();
  EXPECT_TRUE(stopped());
  std::size_t failures = 0;
  for (const auto& r : records_.records()) {
    if (r.message != "Upload pass failed") continue;
    ++failures;
    EXPECT_EQ(r.level, logging::Level::Error);
    ASSERT_FALSE(r.detail.empty());
    EXPECT_THAT(r.detail[0], HasSubstr("the disk went away"));
  }
  EXPECT_EQ(failures, static_cast<std::size_t>(passes_.load()));
}

TEST_F(BackgroundLoopTest, WhatFollowsEachPassRunsAfterEveryPassFailedOrNotAndOnlyThen) {
  std::atomic<int> afters{0};
  std::atomic<bool> fail_next{false};
  BackgroundLoop loop({.first_delay = 0ms, .interval = 5ms}, [&]() -> std::int64_t {
    ++passes_;
    if (fail_next.exchange(false)) throw std::runtime_error("pass failed");
    return 0;
  });
  loop.start();
  ASSERT_TRUE(wait_until([&] { return passes_ >= 1; }));
  // Set while the loop runs; a failure of its own is logged and the loop goes on.
  loop.after_each_pass([&] {
    if (++afters == 1) throw std::runtime_error("cannot refresh");
  });
  fail_next = true;
  EXPECT_TRUE(wait_until([&] { return afters >= 3; }));
  loop.pause(true);
  // The wake-up under way may still end with a pass; the one after it is paused.
  const std::uint64_t paused_at = loop.turns() + 2;
  ASSERT_TRUE(wait_until([&] { return loop.turns() >= paused_at; }));
  int afters_while_paused = afters;
  ASSERT_TRUE(wait_until([&] { return loop.turns() >= paused_at + 5; }));
  EXPECT_EQ(afters, afters_while_paused) << "ran without a pass";
  loop.stop();
  EXPECT_TRUE(stopped());
  EXPECT_LE(afters, passes_);
  std::vector<std::string> messages;
  for (const auto& r : records_.records()) messages.push_back(r.message);
  EXPECT_THAT(messages, Contains("Action after the pass failed"));
  EXPECT_THAT(messages, Contains("Upload pass failed"));
}

}  // namespace
}  // namespace zolvane::agent
