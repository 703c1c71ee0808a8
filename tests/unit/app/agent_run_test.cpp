/*
 * Tests the agent's run loop, tray actions, second start, pid note and quit signals. FullAgent
 * joins a BackgroundLoop and AgentActions to a fake tray and to window hooks that write into
 * fake.events, so one list shows the order of what happened. A tray test puts its steps in
 * fake.during_run, calls tray.run() and has to bring about a quit, or run() would not return. Work
 * from other threads reaches the tray as posted tasks, which the tests run with fake.run_posted().
 * The QuitSignals tests use Posted as that queue instead.
 */
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/agent.h"
#include "base/config.h"
#include "os/os.h"
#include "state/storage.h"
#include "support/test_support.h"
#include "ui/registration_window.h"
#include "unit/ui/fake_tray.h"

namespace zolvane::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::read_file;
using testing::ScopedConfig;
using testing::TempDir;
using testing::write_file;
using tray::FakeTray;
using tray::TrayController;

// A condition that holds returns at once, so the long limit costs time only on failure. The check
// after the loop catches one that came true during the last sleep.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = 120s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

// The agent's loop, tray and actions with a fake tray module and a window
// that is only recorded; every event lands in fake.events in order.
class FullAgent : public ::testing::Test {
 protected:
  void SetUp() override { storage::mark_registered("u-1", Json::object()); }

  // Returns a set of hooks that a test may change before building AgentActions from it. The hooks
  // read window_open, window_module and during_window when called, so a test can alter these
  // later.
  AgentActions::Options window_options() {
    AgentActions::Options options;
    options.platform = Platform::Other;
    options.open_window = [this] {
      fake.events.push_back("open window");
      // Stands for the window's own nested loop: the tray action does not return until this does.
      if (during_window) during_window();
      return Json{{"completed", false}};
    };
    options.present_window = [this] {
      fake.events.push_back("present window");
      return window_open;
    };
    options.close_window = [this] {
      fake.events.push_back("close window");
      window_open = false;
    };
    options.window_module_loads = [this] { return window_module; };
    options.start_process = [this](const fs::path& program, const std::vector<std::string>& args) {
      fake.events.push_back("start " + program.string() + " " + args.at(0));
    };
    return options;
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : records.records()) out.push_back(r.message);
    return out;
  }

  // The order of these members matters. scoped is built first and destroyed last, so the loop is
  // gone before the earlier configuration returns; passes comes before loop, whose callback counts
  // in it from another thread.
  ScopedConfig scoped;
  logging::CapturedRecords records;
  FakeTray fake;
  std::atomic<int> passes{0};
  BackgroundLoop loop{BackgroundLoop::Timing{.first_delay = 0ms, .interval = 5ms, .stop_wait = 5s},
                      [this] { return static_cast<std::int64_t>(++passes); }};
  std::function<void()> during_window;
  bool window_open = false;
  bool window_module = true;
};

TEST_F(FullAgent, PauseFromTheTrayStopsPassesUntilResume) {
  AgentActions actions(loop, window_options());
  TrayController tray(actions.callbacks(), fake.backend());
  // The tray needs the callbacks and the actions need the tray, so the link back is made once both
  // exist.
  actions.attach(tray);
  fake.during_run = [&] {
    // The pause comes before loop.start(), so no pass can slip in and passes must be exactly 0.
    fake.click("Pause tracking");
    EXPECT_TRUE(tray.paused());
    EXPECT_EQ(fake.titles.back(), "Zolvane Panel, paused");
    loop.start();
    // Twenty wake-ups: a loop that missed the pause would have run.
    EXPECT_TRUE(eventually([&] { return loop.turns() >= 20; }));
    EXPECT_EQ(passes, 0);
    fake.click("Resume tracking");
    EXPECT_FALSE(tray.paused());
    EXPECT_TRUE(eventually([&] { return passes > 0; }));
    fake.click("Quit");
  };
  tray.run();
}

TEST_F(FullAgent, TheTrayShowsWhatEachPassUploadedWithoutAnyUseOfItsMenu) {
  std::atomic<int> uploading_passes{0};
  BackgroundLoop uploading(BackgroundLoop::Timing{.first_delay = 0ms, .interval = 20ms, .stop_wait = 5s}, [&] {
    // Only the first pass adds visits, so the total stays at 1,234 however many passes follow.
    if (uploading_passes++ == 0) storage::bump_stats(1234);
    return std::int64_t{0};
  });
  AgentActions actions(uploading, window_options());
  TrayController tray(actions.callbacks(), fake.backend());
  actions.attach(tray);
  bool followed = false;
  fake.during_run = [&] {
    EXPECT_THAT(fake.last_menu()[0], HasSubstr("0 visits uploaded \u00b7 last sync: never"));
    uploading.start();
    // The upload thread only hands the refreshes over; they run here, on
    // the tray's loop, as the module runs what is posted to it.
    followed = eventually([&] {
      fake.run_posted();
      // The compared prefix stops after 20, the start of the year, so the actual time of the sync
      // does not matter.
      return fake.last_menu()[0].rfind("1,234 visits uploaded \u00b7 last sync: 20", 0) == 0;
    });
    // Quits whether or not the line appeared, so that a failure is reported after run() returns
    // instead of hanging.
    fake.click("Quit");
  };
  tray.run();
  EXPECT_TRUE(followed) << "the stats line never showed the pass's uploads";
  EXPECT_GE(uploading_passes, 1);
  EXPECT_THAT(fake.events, Contains("title: Zolvane Panel")) << "the title was not refreshed";
}

TEST_F(FullAgent, QuitStopsTheLoopThenClosesAnOpenWindowThenStopsTheTray) {
  // The first pass is 60 s away, so the loop is still waiting for it when Quit comes.
  BackgroundLoop waiting(BackgroundLoop::Timing{.first_delay = 60s, .interval = 60s, .stop_wait = 5s},
                         [] { return std::int64_t{0}; });
  AgentActions actions(waiting, window_options());
  TrayController tray(actions.callbacks(), fake.backend());
  actions.attach(tray);
  waiting.start();
  // Waits for the loop's first log record, so that the quit meets a loop that has really started.
  ASSERT_TRUE(eventually([&] { return !messages().empty(); }));
  fake.during_run = [&] { fake.click("Quit"); };
  // The limit of 4 s lies below stop_wait, so a stop that used up its 5 s would fail the test.
  auto started = std::chrono::steady_clock::now();
  tray.run();
  // The loop was waiting between passes: stopping it did not wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_THAT(messages(), Contains("Background loop stopped"));
  // After the quit, the tray rebuilds its menu once more (a wrapped action).
  EXPECT_THAT(fake.events, ElementsAre("new", "menu", "run", "close window", "stop", "menu",
                                       "title: Zolvane Panel", "free"));
}

TEST_F(FullAgent, TheLoopHasStoppedBeforeTheWindowIsClosed) {
  BackgroundLoop waiting(BackgroundLoop::Timing{.first_delay = 60s, .interval = 60s, .stop_wait = 5s},
                         [] { return std::int64_t{0}; });
  AgentActions::Options options = window_options();
  std::vector<std::string> logged_at_close;
  // Copies the log at the moment of closing; a loop stopped later would leave its second message
  // out.
  options.close_window = [&] { logged_at_close = messages(); };
  AgentActions actions(waiting, options);
  waiting.start();
  ASSERT_TRUE(eventually([&] { return !messages().empty(); }));
  actions._quit();
  EXPECT_THAT(logged_at_close, ElementsAre(HasSubstr("Background loop started"), "Background loop stopped"));
}

// A signal while a window's loop runs nested in a tray action: the quit runs
// in that nested loop, must end it, and then the tray's loop.
TEST_F(FullAgent, ASignalDuringANestedWindowEndsTheWindowAndTheTray) {
  AgentActions actions(loop, window_options());
  TrayController tray(actions.callbacks(), fake.backend());
  actions.attach(tray);
  // The second function decides where the quit runs: here it goes to the tray's queue, which the
  // nested loop below empties.
  QuitSignals signals([&](int n) { actions._handle_signal(n); },
                      [&](std::function<void()> task) { fake.backend()->post(std::move(task)); });
  during_window = [&] {
    window_open = true;
    ::raise(SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + 120s;
    // The quit arrives as a posted task, whose close_window hook clears window_open and so ends
    // this loop.
    while (window_open && std::chrono::steady_clock::now() < deadline) {
      if (fake.run_posted() == 0) std::this_thread::sleep_for(1ms);
    }
    fake.events.push_back(window_open ? "window loop still running" : "window loop returned");
  };
  fake.during_run = [&] {
    loop.start();
    fake.click("Update my profile\u2026");
  };
  tray.run();
  EXPECT_THAT(messages(), Contains("Received signal 15, shutting down"));
  EXPECT_THAT(messages(), Contains("Background loop stopped"));
  EXPECT_THAT(fake.events, Contains("window loop returned"));
  EXPECT_THAT(fake.events, Contains("stop"));
  EXPECT_EQ(fake.events.back(), "free");
}

TEST_F(FullAgent, ReopeningRegistrationDependsOnThePlatformAndAnOpenWindow) {
  struct Case {
    const char* name;
    Platform platform;
    bool window_open;
    bool module_loads;
    std::vector<std::string> events;
  };
  const std::string exe = os::current_executable().string();
  // Outside Windows an open window is brought forward and nothing more happens. Otherwise the
  // window is opened if its module loads, and the program is started with --register if not. On
  // Windows the program is started without asking for a window.
  const Case cases[] = {
      {"elsewhere, no window yet", Platform::Other, false, true, {"present window", "open window"}},
      {"elsewhere, a window open", Platform::Other, true, true, {"present window"}},
      {"elsewhere, no window module: the page in the browser, served by another process",
       Platform::Other, false, false, {"present window", "start " + exe + " --register"}},
      {"elsewhere, no window module, the page already open", Platform::Other, true, false, {"present window"}},
      {"macOS, no window yet", Platform::MacOS, false, true, {"present window", "open window"}},
      {"Windows", Platform::Windows, false, true, {"start " + exe + " --register"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.events.clear();
    window_open = c.window_open;
    window_module = c.module_loads;
    AgentActions::Options options = window_options();
    options.platform = c.platform;
    AgentActions(loop, options)._open_reg_again();
    EXPECT_EQ(fake.events, c.events);
  }
}

TEST_F(FullAgent, ReopeningOnWindowsReallyStartsTheExecutableWithRegister) {
  TempDir tmp;
  fs::path noted = tmp.path() / "args.txt";
  const char* previous = std::getenv("NOTE_ARGS_FILE");
  // Copied into a string, because setenv may invalidate the pointer getenv returned.
  std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("NOTE_ARGS_FILE", noted.c_str(), 1);
  AgentActions::Options options = window_options();
  options.platform = Platform::Windows;
  options.executable = testing::helper_binary("note_args");
  options.start_process = nullptr;  // the real one
  AgentActions(loop, options)._open_reg_again();
  // The child has its own copy of the environment from its start, so the variable can be put back
  // while it runs.
  if (saved) {
    ::setenv("NOTE_ARGS_FILE", saved->c_str(), 1);
  } else {
    ::unsetenv("NOTE_ARGS_FILE");
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(noted); }));
  EXPECT_EQ(read_file(noted), "--register\n");
  EXPECT_TRUE(fake.events.empty());
}

TEST_F(FullAgent, AFailedReopeningIsLoggedWithItsExceptionAndTheTrayGoesOn) {
  struct Case {
    const char* name;
    Platform platform;
    std::string detail;
  };
  const Case cases[] = {
      {"the window fails", Platform::Other, "Registration UI not found at /nowhere/registration.html"},
      {"the process cannot start", Platform::Windows, "cannot start process"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that exactly one record is expected each time.
    logging::CapturedRecords captured;
    AgentActions::Options options = window_options();
    options.platform = c.platform;
    // With window_open false and window_module true, the first case gets as far as this hook.
    options.open_window = []() -> Json {
      throw registration_window::MissingFileError("Registration UI not found at /nowhere/registration.html");
    };
    options.executable = "/nowhere/zolvane_panel";
    // A null hook selects the real start, which fails because the executable does not exist.
    options.start_process = nullptr;
    EXPECT_NO_THROW(AgentActions(loop, options)._open_reg_again());
    auto logged = captured.records();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, logging::Level::Error);
    EXPECT_EQ(logged[0].message, "Re-opening registration failed");
    ASSERT_FALSE(logged[0].detail.empty());
    EXPECT_THAT(logged[0].detail[0], HasSubstr(c.detail));
  }
}

TEST_F(FullAgent, ASecondStartWhileAnAgentRunsExitsAtOnceAndChangesNothing) {
  // The fixture's own configuration already holds a registration, so a second one is needed to
  // show that no state file appears.
  ScopedConfig fresh;  // no state file yet
  ensure_dirs();
  // Holding this lock plays the running agent; the pointer has to live until _cmd_run() has
  // returned.
  auto running = os::InterProcessLock::try_acquire(fresh.config().USER_DATA_DIR / AGENT_LOCK_FILE);
  ASSERT_NE(running, nullptr);
  write_file(fresh.config().USER_DATA_DIR / AGENT_PID_FILE, "4242\n");
  logging::CapturedRecords captured;
  EXPECT_EQ(_cmd_run(), 0);
  auto logged = captured.records();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, logging::Level::Info);
  EXPECT_EQ(logged[0].message, "Another agent is already running (pid 4242), exiting");
  EXPECT_FALSE(fs::exists(fresh.config().STATE_FILE));
}

TEST(AgentPid, IsNotedOwnerOnlyInPlaceOfAnOldNoteAndNeverThroughALink) {
  TempDir dir;
  fs::path pid_file = dir.path() / AGENT_PID_FILE;
  const std::string noted = std::to_string(getpid()) + "\n";
  _note_pid(pid_file);
  EXPECT_EQ(read_file(pid_file), noted);
  EXPECT_EQ(fs::status(pid_file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // The old note has 18 digits, so some would be left behind if the file were overwritten without
  // being shortened.
  write_file(pid_file, "123456789012345678\n");  // a longer note of an earlier agent
  _note_pid(pid_file);
  EXPECT_EQ(read_file(pid_file), noted);

  fs::path victim = dir.path() / "victim";
  write_file(victim, "precious");
  fs::remove(pid_file);
  fs::create_symlink(victim, pid_file);
  logging::CapturedRecords captured;
  _note_pid(pid_file);
  EXPECT_EQ(read_file(victim), "precious");
  auto logged = captured.records();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, logging::Level::Warning);
  EXPECT_THAT(logged[0].message, HasSubstr("symbolic link"));
}

// ------------------------------------------------------------------ signals

class Posted {
 public:
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    // Notified after the lock is given up, so the woken thread need not wait for it.
    changed_.notify_all();
  }
  // Waits for the next task handed over, at most 10 s.
  std::function<void()> next() {
    std::unique_lock lock(mutex_);
    // The predicate covers a task posted before the wait began as well as a wake-up without one.
    // After 10 s the empty function makes the caller's ASSERT_TRUE fail.
    if (!changed_.wait_for(lock, 10s, [this] { return !tasks_.empty(); })) return nullptr;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
};

// A null new action makes sigaction only report the current one. Flags and mask are not compared.
bool same_handler(int signo, const struct sigaction& expected) {
  struct sigaction now {};
  sigaction(signo, nullptr, &now);
  return now.sa_handler == expected.sa_handler;
}

TEST(QuitSignals, EachSignalIsHandedOverAndRunsWhereThePostRunsIt) {
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    struct sigaction before {};
    sigaction(signo, nullptr, &before);
    Posted posted;
    std::vector<std::pair<int, std::thread::id>> seen;
    {
      QuitSignals signals([&](int n) { seen.emplace_back(n, std::this_thread::get_id()); },
                          [&](std::function<void()> task) { posted.post(std::move(task)); });
      ::raise(signo);
      auto task = posted.next();
      ASSERT_TRUE(task);
      EXPECT_TRUE(seen.empty());  // nothing runs in the handler or the watcher
      task();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].first, signo);
      EXPECT_EQ(seen[0].second, std::this_thread::get_id());
    }
    // The inner scope has ended, so the destructor must have put the earlier handler back.
    EXPECT_TRUE(same_handler(signo, before));
  }
}

TEST(QuitSignals, ASignalHandedOverButRunAfterTheEndDoesNothing) {
  Posted posted;
  int seen = 0;
  std::function<void()> late;
  {
    QuitSignals signals([&](int) { ++seen; }, [&](std::function<void()> task) { posted.post(std::move(task)); });
    ::raise(SIGTERM);
    // Taken out while signals exists but run after its end, as can happen to a task still queued
    // when the agent shuts down.
    late = posted.next();
  }
  ASSERT_TRUE(late);
  late();
  EXPECT_EQ(seen, 0);
}

}  // namespace
}  // namespace zolvane::agent
