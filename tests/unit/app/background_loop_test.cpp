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

namespace zolvane::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Polls `condition` until it holds or `limit` passes.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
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
  ASSERT_TRUE(eventually([&] { return !loop_messages().empty(); }));
  loop.stop();
  EXPECT_EQ(passes_, 0);
  EXPECT_THAT(loop_messages(), ElementsAre("Background loop started (interval=180s)", "Background loop stopped"));
}

TEST_F(BackgroundLoopTest, StopEndsAWaitBetweenPassesAtOnce) {
  BackgroundLoop loop({.first_delay = 0ms, .interval = 1h}, counting_pass());
  loop.start();
  ASSERT_TRUE(eventually([&] { return passes_ == 1; }));
  loop.stop();  // waits up to 5 s: the loop only ends in that time if the hour's wait is cut short
  EXPECT_TRUE(stopped());
  EXPECT_EQ(passes_, 1);
}

TEST_F(BackgroundLoopTest, PassesRepeatEveryIntervalWhileRegistered) {
  BackgroundLoop loop({.first_delay = 0ms, .interval = 20ms}, counting_pass());
  loop.start();
  EXPECT_TRUE(eventually([&] { return passes_ >= 3; }));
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
    ASSERT_TRUE(eventually([&] { return passes_ == 1; }));
    std::this_thread::sleep_for(200ms);  // room for the passes that would follow at once
    loop.stop();
    EXPECT_TRUE(stopped());
    EXPECT_EQ(passes_, 1);
  }
}

TEST_F(BackgroundLoopTest, PausedLoopRunsNoPassAndResumingBringsNoPassForward) {
  BackgroundLoop loop({.first_delay = 0ms, .interval = 400ms}, counting_pass());
  loop.pause(true);
  loop.start();
  std::this_thread::sleep_for(1s);  // two wake-ups at least, all paused
  EXPECT_EQ(passes_, 0);
  loop.pause(false);
  EXPECT_EQ(passes_, 0);  // not at once: at the next wake-up
  EXPECT_TRUE(eventually([&] { return passes_ >= 1; }));
  loop.stop();
}

TEST_F(BackgroundLoopTest, RegistrationAppearingInTheStateFileStartsPasses) {
  storage::reset_for_uninstall();
  BackgroundLoop loop({.first_delay = 0ms, .interval = 50ms}, counting_pass());
  loop.start();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(passes_, 0);
  storage::mark_registered("u-2", Json::object());
  EXPECT_TRUE(eventually([&] { return passes_ >= 1; }));
  loop.stop();
}

TEST_F(BackgroundLoopTest, StartingTwiceCreatesOneThread) {
  BackgroundLoop loop({.first_delay = 1h, .interval = 1h}, counting_pass());
  loop.start();
  loop.start();
  ASSERT_TRUE(eventually([&] { return !loop_messages().empty(); }));
  loop.stop();
  loop.start();  // a loop that has run cannot run again
  std::this_thread::sleep_for(100ms);
  EXPECT_THAT(loop_messages(), ElementsAre("Background loop started (interval=3600s)", "Background loop stopped"));
}

TEST_F(BackgroundLoopTest, StopBeforeStartLetsTheThreadEndAtItsFirstWait) {
  BackgroundLoop loop({.first_delay = 1h, .interval = 1h}, counting_pass());
  loop.stop();
  loop.start();
  EXPECT_TRUE(eventually([&] { return stopped(); }));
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
  ASSERT_TRUE(eventually([&] { return in_pass.load(); }));
  loop->stop();
  EXPECT_FALSE(stopped());  // stop gave up waiting; the pass is still running
  loop.reset();             // the object may go while its thread is still busy
  release.set();
  EXPECT_TRUE(eventually([&] { return stopped(); }));
}

TEST_F(BackgroundLoopTest, AKeyboardInterruptReachingThePassEndsTheLoopNotTheProcess) {
  BackgroundLoop loop({.first_delay = 0ms, .interval = 10ms}, [this]() -> std::int64_t {
    ++passes_;
    throw KeyboardInterrupt();
  });
  loop.start();
  EXPECT_TRUE(eventually([&] { return stopped(); }));
  std::this_thread::sleep_for(100ms);  // ten wake-ups' worth: a loop going on would have run again
  EXPECT_EQ(passes_, 1);
  loop.stop();
  EXPECT_THAT(loop_messages(), ElementsAre("Background loop started (interval=0s)", "Background loop stopped"));
}

TEST_F(BackgroundLoopTest, AnyOtherFailureOfAPassIsLoggedWithItsExceptionAndTheLoopGoesOn) {
  BackgroundLoop loop({.first_delay = 0ms, .interval = 5ms}, [this]() -> std::int64_t {
    ++passes_;
    throw std::runtime_error("the disk went away");
  });
  loop.start();
  EXPECT_TRUE(eventually([&] { return passes_ >= 3; }));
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
  ASSERT_TRUE(eventually([&] { return passes_ >= 1; }));
  // Set while the loop runs; a failure of its own is logged and the loop goes on.
  loop.after_each_pass([&] {
    if (++afters == 1) throw std::runtime_error("cannot refresh");
  });
  fail_next = true;
  EXPECT_TRUE(eventually([&] { return afters >= 3; }));
  loop.pause(true);
  std::this_thread::sleep_for(50ms);
  int afters_while_paused = afters;
  std::this_thread::sleep_for(100ms);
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
