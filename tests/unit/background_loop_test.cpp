#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent.h"
#include "storage.h"
#include "support/test_support.h"

namespace zolvane::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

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

}  // namespace
}  // namespace zolvane::agent
