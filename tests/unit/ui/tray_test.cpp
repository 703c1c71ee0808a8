/*
 * Exercises the tray controller, its icon loader and its openers without a desktop, by handing the
 * controller a fake backend that records what it is told. Controller and tests share the stored
 * state: a test writes registration or upload counts there, then checks the title, stats line and
 * menu built from them. Checks that need a live icon go into fake.during_run, which runs inside
 * tray.run(), and those steps stop the tray when done. The PNG helpers further down write and read
 * images on their own, so that the icon files can be compared byte by byte.
 */
#include "ui/tray.h"

#include <sys/stat.h>
#include <zlib.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/build_settings.h"
#include "base/config.h"
#include "base/logging.h"
#include "state/storage.h"
#include "support/test_support.h"
#include "unit/ui/fake_tray.h"

namespace zolvane::tray {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::read_file;
using testing::ScopedConfig;
using testing::TempDir;
using testing::write_file;

// A controller with a fresh home, a fake tray and callbacks that count.
class Tray : public ::testing::Test {
 protected:
  // The controller reads registration from storage when it builds a title or menu, so this works
  // before or after make().
  void register_member() { storage::mark_registered("uid-1", Json::object()); }

  // Fills only the callbacks a test left empty, so one can be replaced while the others still
  // count. The default lambdas capture the fixture and the backend comes from its fake, so the
  // controller must not outlive the fixture. The result is built directly in the caller's
  // variable, which is why tests may keep its address.
  TrayController make(TrayController::Callbacks callbacks = {}) {
    if (!callbacks.on_open_registration) callbacks.on_open_registration = [this] { ++registrations; };
    if (!callbacks.on_pause_toggle) callbacks.on_pause_toggle = [this] { ++toggles; };
    if (!callbacks.on_quit) callbacks.on_quit = [this] { ++quits; };
    return TrayController(std::move(callbacks), fake.backend());
  }

  ScopedConfig scoped;
  FakeTray fake;
  // Raised only by the default callbacks; a test that passes its own leaves the matching counter
  // at 0.
  int registrations = 0, toggles = 0, quits = 0;
};

// ------------------------------------------------------------------ title and menu

const std::string kFreshStats = "0 visits uploaded \u00b7 last sync: never [disabled] [no action]";

TEST_F(Tray, TitleAndMenuFollowRegistrationAndPause) {
  struct Case {
    const char* name;
    bool registered;
    // Number of toggle_pause calls before the checks: an odd number leaves the tray paused, an
    // even one running.
    int toggles;
    std::string title;
    std::vector<std::string> menu;
  };
  // The entries below the state-dependent part are the same in each case, so only the head varies
  // per row.
  const std::vector<std::string> tail = {"---", "Show logs", "About Zolvane Panel", "---", "Quit"};
  auto with_tail = [&](std::vector<std::string> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const Case cases[] = {
      {"unregistered", false, 0, "Zolvane Panel, registration required",
       with_tail({kFreshStats, "---", "Complete registration\u2026 [default]"})},
      {"registered", true, 0, "Zolvane Panel",
       with_tail({kFreshStats, "---", "Pause tracking", "Update my profile\u2026"})},
      {"paused", true, 1, "Zolvane Panel, paused",
       with_tail({kFreshStats, "---", "Resume tracking", "Update my profile\u2026"})},
      {"resumed", true, 2, "Zolvane Panel",
       with_tail({kFreshStats, "---", "Pause tracking", "Update my profile\u2026"})},
      // Pausing does not hide that registration is still needed.
      {"unregistered and paused", false, 1, "Zolvane Panel, registration required",
       with_tail({kFreshStats, "---", "Complete registration\u2026 [default]"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home per case. Without it the last case, which expects no registration, would find the
    // one stored by the cases before it.
    ScopedConfig home;
    if (c.registered) register_member();
    TrayController tray = make();
    bool expected_paused = false;
    for (int i = 0; i < c.toggles; ++i) {
      expected_paused = !expected_paused;
      // toggle_pause returns the new state, not the old one: two calls give true, then false.
      EXPECT_EQ(tray.toggle_pause(), expected_paused);
    }
    EXPECT_EQ(tray.paused(), expected_paused);
    EXPECT_EQ(tray._status_title(), c.title);
    EXPECT_THAT(describe(tray._build_menu()), ElementsAreArray(c.menu));
  }
}

// The tray asks what the upload asks: a value the upload does not take as
// registered must not hide "Complete registration…".
TEST_F(Tray, ARegisteredValueCountsOnlyWhenTrue) {
  // Only the JSON value true counts, not 1 or "yes". Those two come after the true row and one
  // controller serves the whole table, so a title remembered from an earlier row would fail here.
  const std::pair<Json, std::string> cases[] = {
      {nullptr, "Zolvane Panel, registration required"},
      {false, "Zolvane Panel, registration required"},
      {0, "Zolvane Panel, registration required"},
      {"", "Zolvane Panel, registration required"},
      {true, "Zolvane Panel"},
      {"yes", "Zolvane Panel, registration required"},
      {1, "Zolvane Panel, registration required"},
  };
  TrayController tray = make();
  for (const auto& [value, title] : cases) {
    SCOPED_TRACE(value.dump());
    storage::update(Json{{"registered", value}});
    EXPECT_EQ(tray._status_title(), title);
  }
}

TEST_F(Tray, MenuActionsRunTheRightCallbacks) {
  register_member();
  TrayController tray = make();
  Menu menu = tray._build_menu();
  // Looks in whatever `menu` holds at the time of the call, so it also serves the rebuilt menu
  // below. The returned reference dies when `menu` is reassigned. A missing label throws, which
  // fails the test instead of running some other item.
  auto find = [&](const std::string& label) -> MenuItem& {
    for (MenuItem& item : menu) {
      if (item.label == label) return item;
    }
    throw std::logic_error("no item " + label);
  };
  // No icon exists here, so the actions must also work when there is nothing to refresh.
  find("Pause tracking").action();
  find("Update my profile\u2026").action();
  find("Quit").action();
  EXPECT_EQ(toggles, 1);
  EXPECT_EQ(registrations, 1);
  EXPECT_EQ(quits, 1);
  // The pause item hands the decision to the creator: the flag flips only
  // when its callback calls toggle_pause.
  EXPECT_FALSE(tray.paused());

  // Losing the registration brings the other label back. Both labels lead to on_open_registration,
  // so the counter goes from 1 to 2.
  storage::update(Json{{"registered", false}});
  menu = tray._build_menu();
  find("Complete registration\u2026").action();
  EXPECT_EQ(registrations, 2);
}

// ------------------------------------------------------------------ stats line

TEST_F(Tray, StatsLineShowsTheCountWithSeparatorsAndTheLastSyncWithoutZone) {
  struct Case {
    Json stats;
    std::string line;
  };
  // Commas group digits in threes from the right: 999 has none, 1234567 becomes 1,234,567.
  // Fractions are cut, not rounded, so 12.9 shows 12, and text counts as 0. The first 19
  // characters of a timestamp end at the seconds, which drops fraction and zone. The row of
  // accented letters proves that characters are counted: each takes two bytes in UTF-8, so a cut
  // at 19 bytes would split the tenth.
  const Case cases[] = {
      {Json{{"urls_uploaded", 1234}, {"last_upload_at", "2026-05-15T09:30:12.345678+00:00"}},
       "1,234 visits uploaded \u00b7 last sync: 2026-05-15 09:30:12"},
      {Json{{"urls_uploaded", 1234567}, {"last_upload_at", "2026-05-15T09:30:12+00:00"}},
       "1,234,567 visits uploaded \u00b7 last sync: 2026-05-15 09:30:12"},
      {Json{{"urls_uploaded", 999}}, "999 visits uploaded \u00b7 last sync: never"},
      {Json{{"urls_uploaded", 1000}}, "1,000 visits uploaded \u00b7 last sync: never"},
      {Json{{"urls_uploaded", 123456}}, "123,456 visits uploaded \u00b7 last sync: never"},
      {Json{{"urls_uploaded", 9223372036854775807LL}},
       "9,223,372,036,854,775,807 visits uploaded \u00b7 last sync: never"},
      {Json{{"urls_uploaded", 12.9}}, "12 visits uploaded \u00b7 last sync: never"},
      {Json{{"urls_uploaded", "not a number"}}, "0 visits uploaded \u00b7 last sync: never"},
      // Every "T" of the first 19 characters becomes a space; what follows is cut.
      {Json{{"last_upload_at", "SomeTime"}}, "0 visits uploaded \u00b7 last sync: Some ime"},
      {Json{{"last_upload_at", "2026"}}, "0 visits uploaded \u00b7 last sync: 2026"},
      {Json{{"last_upload_at", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                                "\u00e9\u00e9\u00e9\u00e9\u00e9"}},
       "0 visits uploaded \u00b7 last sync: \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
      {Json{{"last_upload_at", ""}}, "0 visits uploaded \u00b7 last sync: never"},
      {Json::object(), "0 visits uploaded \u00b7 last sync: never"},
      {Json("not stats"), "0 visits uploaded \u00b7 last sync: never"},
  };
  TrayController tray = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stats.dump());
    // The rows rely on this replacing the whole stats value: the 999 row expects "never" although
    // the row before it stored an upload time.
    storage::update(Json{{"stats", c.stats}});
    EXPECT_EQ(tray._stats_text(), c.line);
  }
}

// The count shown is the one the next upload adds to, whatever odd value a
// hand-edited or foreign file holds: shown, then bumped by 5, the stored
// count is the shown one plus 5.
TEST_F(Tray, TheCountShownIsTheCountTheNextUploadAddsTo) {
  // Raw JSON text, spliced into the state file as it stands. A value such as 1e400 overflows a
  // double, so it can be given only as text.
  const char* const stored[] = {"7",  "-3",   "7.9",  "-2.5", "\"12\"", "true", "null", "[3]", "1e400",
                                "-1e400", "18446744073709551615", "123456789012345678901234567890"};
  TrayController tray = make();
  for (const char* value : stored) {
    SCOPED_TRACE(value);
    fs::create_directories(config().USER_DATA_DIR);
    write_file(config().STATE_FILE, std::string(R"({"stats": {"urls_uploaded": )") + value + "}}");
    // Has to be read before bump_stats below changes the stored count.
    const std::string line = tray._stats_text();
    // The count ends at the first space: "1,234 visits" gives "1,234", and without commas "1234".
    // A minus sign is kept, so a negative count can still be parsed.
    const std::string shown = line.substr(0, line.find(' '));
    std::string digits;
    for (char c : shown) {
      if (c != ',') digits += c;
    }
    storage::bump_stats(5);
    const Json count = storage::load()["stats"]["urls_uploaded"];
    // Whatever type was stored before, the upload must leave an integer, and get() below depends
    // on that.
    ASSERT_TRUE(count.is_number_integer());
    const std::int64_t shown_count = std::stoll(digits);
    // The sum stops at the largest 64-bit value instead of wrapping. Comparing with max - 5 first
    // avoids the signed overflow that computing shown_count + 5 would cause: a shown
    // 9223372036854775807 stays as it is, while 7 becomes 12.
    const std::int64_t expected =
        shown_count > std::numeric_limits<std::int64_t>::max() - 5 ? std::numeric_limits<std::int64_t>::max()
                                                                    : shown_count + 5;
    EXPECT_EQ(count.get<std::int64_t>(), expected) << line;
  }
}

TEST_F(Tray, AFreshStateShowsNoUploads) {
  TrayController tray = make();
  EXPECT_EQ(tray._stats_text(), "0 visits uploaded \u00b7 last sync: never");
  // The line must read the same before and after the state is initialised, so showing the tray
  // does not depend on this call having run.
  storage::initialize_if_needed();
  EXPECT_EQ(tray._stats_text(), "0 visits uploaded \u00b7 last sync: never");
}

// ------------------------------------------------------------------ running icon

TEST_F(Tray, RunShowsTheIconWithItsTitleAndMenuUntilStopped) {
  TrayController tray = make();
  fake.during_run = [&] {
    EXPECT_TRUE(fake.image_existed);
    tray.stop();
  };
  tray.run();
  EXPECT_EQ(fake.icon_id, "zolvanepanel");
  EXPECT_EQ(fake.image_path, (resource_dir() / "assets" / "zolvane-tray-44.png").string());
  // The menu is attached before the loop starts, and the icon is freed only after the loop has
  // been stopped. The title is handed over on creation, so it appears in `titles` without a title
  // event of its own.
  EXPECT_THAT(fake.events, ElementsAre("new", "menu", "run", "stop", "free"));
  EXPECT_THAT(fake.titles, ElementsAre("Zolvane Panel, registration required"));
  EXPECT_THAT(fake.last_menu(), ElementsAre(kFreshStats, "---", "Complete registration\u2026 [default]", "---",
                                            "Show logs", "About Zolvane Panel", "---", "Quit"));
}

TEST_F(Tray, RefreshAndStopDoNothingWithoutAnIconAndAnEarlyStopEndsTheNextRunAtOnce) {
  TrayController tray = make();
  tray.refresh();
  // The pause flag flips even with no icon to update.
  EXPECT_TRUE(tray.toggle_pause());
  tray.stop();
  EXPECT_TRUE(fake.events.empty());
  // The remembered stop makes this run return before it creates an icon, hence no events at all.
  tray.run();
  EXPECT_TRUE(fake.events.empty());

  // The early stop is used up: the run after it shows the icon again.
  fake.during_run = [&] { tray.stop(); };
  tray.run();
  EXPECT_THAT(fake.events, ElementsAre("new", "menu", "run", "stop", "free"));
  // After the run the icon is gone again.
  tray.refresh();
  EXPECT_EQ(fake.events.size(), 5u);
}

TEST_F(Tray, QuitRunsTheCallbackThenRebuildsMenuAndTitleOnceMore) {
  register_member();
  // The callback needs the controller, which does not exist until make() returns. The pointer is
  // set right after that and used only once run() is under way.
  TrayController* self = nullptr;
  TrayController tray = make({.on_quit = [&] {
    fake.events.push_back("quit callback");
    self->stop();
  }});
  self = &tray;
  fake.during_run = [&] { fake.click("Quit"); };
  tray.run();
  // The rebuild comes after the callback even though that has already stopped the loop, so the
  // icon must stay valid until it is done; "free" comes last. A menu action sets the title again
  // even when it has not changed.
  EXPECT_THAT(fake.events,
              ElementsAre("new", "menu", "run", "quit callback", "stop", "menu", "title: Zolvane Panel", "free"));
}

TEST_F(Tray, PauseItemTogglesThroughTheCreatorsCallback) {
  register_member();
  TrayController* self = nullptr;
  std::vector<bool> given;
  // Unlike the counting default, this callback really flips the flag, and it keeps what
  // toggle_pause returned.
  TrayController tray = make({.on_pause_toggle = [&] { given.push_back(self->toggle_pause()); }});
  self = &tray;
  fake.during_run = [&] {
    fake.click("Pause tracking");
    EXPECT_EQ(fake.titles.back(), "Zolvane Panel, paused");
    // Index 2 is the pause item, after the stats line and the separator.
    EXPECT_EQ(fake.last_menu()[2], "Resume tracking");
    fake.click("Resume tracking");
    EXPECT_EQ(fake.titles.back(), "Zolvane Panel");
    EXPECT_EQ(fake.last_menu()[2], "Pause tracking");
    tray.stop();
  };
  tray.run();
  EXPECT_THAT(given, ElementsAre(true, false));
  EXPECT_FALSE(tray.paused());
}

TEST_F(Tray, AFailingCallbackStillRefreshesAndPassesItsFailureOn) {
  register_member();
  TrayController tray = make({.on_open_registration = [&] {
    // Changes the stats before throwing, so a rebuild after the failure can be told from a menu
    // left as it was.
    storage::bump_stats(7);
    throw std::runtime_error("window failed");
  }});
  fake.during_run = [&] {
    Menu menu = tray._build_menu();
    std::size_t menus_before = fake.menus.size();
    // Index 3 is the profile item, after stats, separator and pause. Called directly, the action
    // rebuilds the menu and title and then lets the exception through to its caller.
    EXPECT_THROW(menu[3].action(), std::runtime_error);
    ASSERT_EQ(fake.menus.size(), menus_before + 1);
    EXPECT_THAT(fake.last_menu()[0], HasSubstr("7 visits uploaded"));
    EXPECT_EQ(fake.events.back(), "title: Zolvane Panel");

    // Chosen from the tray, the failure ends in the log and the icon runs on.
    logging::CapturedRecords records;
    // The callback adds another 7 visits, which is why the rebuilt line says 14.
    fake.click("Update my profile\u2026");
    EXPECT_EQ(fake.menus.size(), menus_before + 2);
    EXPECT_THAT(fake.last_menu()[0], HasSubstr("14 visits uploaded"));
    auto logged = records.records();
    ASSERT_EQ(logged.size(), 1u);
    const auto& record = logged[0];
    EXPECT_EQ(record.level, logging::Level::Error);
    EXPECT_EQ(record.logger, "zolvane_panel.tray");
    EXPECT_EQ(record.message, "Tray menu action failed");
    EXPECT_THAT(record.detail.at(0), HasSubstr("window failed"));
    tray.stop();
  };
  tray.run();
  EXPECT_EQ(fake.events.back(), "free");
}

TEST_F(Tray, UploadsShowOnlyAtTheNextRebuild) {
  register_member();
  TrayController tray = make();
  fake.during_run = [&] {
    storage::bump_stats(1500);
    // Writing to storage does not reach the icon by itself: the menu still shows the old count.
    EXPECT_EQ(fake.menus.size(), 1u);
    EXPECT_EQ(fake.last_menu()[0], kFreshStats);
    fake.click("Pause tracking");  // wrapped: rebuilds although the flag stays
    EXPECT_EQ(fake.menus.size(), 2u);
    // The sync time is the moment of the bump and cannot be fixed in advance, so only the first
    // two digits of the year are matched.
    EXPECT_THAT(fake.last_menu()[0], HasSubstr("1,500 visits uploaded \u00b7 last sync: 20"));
    tray.stop();
  };
  tray.run();
}

TEST_F(Tray, ItsRefresherHandsARefreshToTheLoopOnlyWhileTheIconExistsAndOutlivesTheController) {
  register_member();
  std::function<void()> refresher;
  bool ran = false;
  {
    TrayController tray = make();
    // Kept outside the block, so that it can still be called once the controller has been
    // destroyed.
    refresher = tray.refresher();
    refresher();  // no icon yet: run builds everything afresh anyway
    EXPECT_EQ(fake.run_posted(), 0u);
    fake.during_run = [&] {
      storage::bump_stats(1500);
      // From another thread, as the upload thread calls it.
      std::thread([&] { refresher(); }).join();
      EXPECT_EQ(fake.menus.size(), 1u) << "rebuilt off the loop's thread";
      EXPECT_EQ(fake.run_posted(), 1u);
      EXPECT_EQ(fake.menus.size(), 2u);
      EXPECT_THAT(fake.last_menu()[0], HasSubstr("1,500 visits uploaded \u00b7 last sync: 20"));
      EXPECT_EQ(fake.events.back(), "menu") << "the title, unchanged, is not set again";
      // A pass that changed nothing leaves the menu, and so its item ids, as
      // they are: a click meeting a needless rebuild would be lost.
      std::thread([&] { refresher(); }).join();
      // The job still runs, and it is there that the menu is found unchanged and left alone.
      EXPECT_EQ(fake.run_posted(), 1u);
      EXPECT_EQ(fake.menus.size(), 2u);
      refresher();  // left queued until the controller has gone
      ran = true;
      tray.stop();
    };
    tray.run();
    refresher();  // the icon has gone
  }
  // Proves that the steps inside the loop ran to their end; otherwise their checks could have been
  // skipped unnoticed.
  ASSERT_TRUE(ran);
  std::vector<std::string> events = fake.events;
  // Exactly one job is left, the one queued just before stop(). The call made after run() had
  // returned added none.
  EXPECT_EQ(fake.run_posted(), 1u);  // the queued one, after the controller: it does nothing
  refresher();
  EXPECT_EQ(fake.run_posted(), 0u);
  EXPECT_EQ(fake.events, events);
}

TEST_F(Tray, LogAndAboutItemsOpenTheirTargetsWithoutRebuilding) {
  TrayController tray = make();
  fake.during_run = [&] {
    fake.click("Show logs");
    fake.click("About Zolvane Panel");
    // A failing opener is the tray's business: the icon runs on.
    fake.fail_opening = "no browser";
    fake.click("About Zolvane Panel");
    tray.stop();
  };
  tray.run();
  // Plain joining is enough only while the path has no characters that file_uri would encode.
  const std::string log_uri = "uri: file://" + scoped.config().LOG_FILE.string();
  const std::string about = std::string("uri: https://") + ZOLVANE_ABOUT_HOST + "/panel";
  // The failed attempt is listed too, so the second "about" entry shows that the click did reach
  // the opener.
  EXPECT_THAT(fake.opened, ElementsAre(log_uri, about, about));
  // These items change nothing the menu shows, so unlike the pause and profile items they cause no
  // rebuild.
  EXPECT_EQ(fake.menus.size(), 1u);
  EXPECT_EQ(fake.titles.size(), 1u);
}

TEST_F(Tray, AChoiceFromAReplacedMenuIsIgnored) {
  register_member();
  TrayController tray = make();
  fake.during_run = [&] {
    std::vector<FakeTray::Shown> old_menu = fake.menus.back();
    // Rebuilding gives the items new ids. A click that carries an id from the menu before it must
    // be dropped, or it could run whatever item took its place.
    tray.refresh();
    fake.menus.push_back(old_menu);  // the member clicks on what they still see
    fake.click("Pause tracking");
    EXPECT_EQ(toggles, 0);
    tray.stop();
  };
  tray.run();
}

TEST_F(Tray, RunFailsWhenTheIconCannotBeCreatedAndLeavesNoFallbackFileBehind) {
  TrayController tray = make();
  fake.fail_creation = "no display";
  try {
    tray.run();
    FAIL() << "run returned";
  } catch (const BackendError& e) {
    EXPECT_THAT(e.what(), HasSubstr("no display"));
  }
  // After a failed creation no icon may be held: neither call reaches the backend, so "new" stays
  // the only event, with nothing to free.
  tray.refresh();
  tray.stop();
  EXPECT_THAT(fake.events, ElementsAre("new"));
}

TEST(TrayBackend, RefusesAModuleOfAnotherInterfaceVersion) {
  zolvane_tray_backend table{};
  // Only the version is filled in and the rest of the table is zero, so the constructor has to
  // refuse it before using anything else. A null table gives the same exception type, which lets
  // callers handle both alike.
  table.abi_version = ZOLVANE_TRAY_BACKEND_ABI + 1;
  EXPECT_THROW(Backend{&table}, BackendError);
  EXPECT_THROW(Backend{nullptr}, BackendError);
}

// The build tree puts the modules where the install does, so the same two
// places serve both.
TEST(TrayBackend, LooksForTheModuleBesideTheProgramThenInTheInstalledModuleDirectory) {
  std::vector<fs::path> candidates = Backend::module_candidates();
  // On Linux this link names the running program. With a program in /opt/p/bin and a relative
  // module directory lib/m, the places tried are /opt/p/bin and then /opt/p/lib/m.
  fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0], exe_dir / "zolvane_ui_tray_gtk.so");
  EXPECT_EQ(candidates[1], exe_dir.parent_path() / ZOLVANE_INSTALL_MODULE_DIR / "zolvane_ui_tray_gtk.so");
}

// ------------------------------------------------------------------ icon image

struct DecodedPng {
  std::uint32_t width = 0, height = 0;
  int bit_depth = 0, colour_type = 0;
  std::string pixels;  // inflated image data, filter bytes included
  // Chunk types in file order.
  std::vector<std::string> chunks;
};

// Reads four bytes, highest first, as PNG stores its numbers: 00 00 00 2c gives 44. The caller
// must make sure that four bytes exist at `at`. Each goes through uint8_t because char may be
// signed, and a byte such as 0xff would otherwise widen to 0xffffffff and swamp the other three.
std::uint32_t be32(std::string_view s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

// Reads a PNG, checking its signature and the CRC of every chunk.
DecodedPng decode_png(std::string_view png) {
  DecodedPng out;
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  std::string idat;
  // Chunks start after the 8-byte signature. Each has 4 bytes of length, 4 of type, the data and 4
  // of CRC, so 12 bytes besides the data: a 13-byte IHDR at 8 puts the next chunk at 33.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    std::uint32_t length = be32(png, at);
    // The CRC covers type and data but not the length, so both are taken as one piece.
    std::string_view type_and_data = png.substr(at + 4, 4 + length);
    std::uint32_t crc = be32(png, at + 8 + length);
    EXPECT_EQ(crc, crc32(0, reinterpret_cast<const Bytef*>(type_and_data.data()), type_and_data.size()));
    std::string type(type_and_data.substr(0, 4));
    std::string_view data = type_and_data.substr(4);
    out.chunks.push_back(type);
    if (type == "IHDR") {
      out.width = be32(data, 0);
      out.height = be32(data, 4);
      out.bit_depth = data[8];
      out.colour_type = data[9];
    } else if (type == "IDAT") {
      // Image data may be split over several chunks that form one zlib stream, so it is joined
      // before inflating.
      idat += data;
    }
    at += 12 + length;
  }
  EXPECT_EQ(out.chunks.front(), "IHDR");
  EXPECT_EQ(out.chunks.back(), "IEND");
  // One filter byte per row and four bytes per pixel, which fits 8-bit RGBA only. A 32 x 32 image
  // needs 32 * (1 + 128) = 4128 bytes.
  out.pixels.resize(out.height * (1 + 4 * out.width));
  // Holds the room available going in and the bytes written coming out, so the comparison below
  // also catches an image with too little data.
  uLongf size = out.pixels.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.pixels.data()), &size,
                       reinterpret_cast<const Bytef*>(idat.data()), idat.size()),
            Z_OK);
  EXPECT_EQ(size, out.pixels.size());
  return out;
}

// Appends the highest byte first, the counterpart of be32. A colour 0x336699ff thus lands as 33 66
// 99 ff, in red, green, blue, alpha order.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>(v >> shift);
}

// A PNG of `width` x `height` pixels all of the colour `rgba`.
std::string solid_png(std::uint32_t width, std::uint32_t height, std::uint32_t rgba) {
  std::string raw;
  for (std::uint32_t y = 0; y < height; ++y) {
    // Filter type 0 in front of each row means that the pixel bytes follow unchanged.
    raw += '\0';
    for (std::uint32_t x = 0; x < width; ++x) put_u32(raw, rgba);
  }
  // The worst-case size, used as room for the output. compress() then stores the real size in it,
  // and the resize cuts off the unused end.
  uLongf packed_size = compressBound(raw.size());
  std::string packed(packed_size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                     raw.size()),
            Z_OK);
  packed.resize(packed_size);
  std::string header;
  put_u32(header, width);
  put_u32(header, height);
  // Bit depth 8 and colour type 6, then zeros for compression, filter and interlace. The explicit
  // length is needed because the string would otherwise end at the first zero byte.
  header += std::string("\x08\x06\0\0\0", 5);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  for (auto [type, data] : {std::pair<std::string, std::string>{"IHDR", header}, {"IDAT", packed}, {"IEND", ""}}) {
    // The length counts the data alone, so IEND gets 0, while the CRC further down covers type and
    // data together.
    put_u32(png, static_cast<std::uint32_t>(data.size()));
    std::string body = type + data;
    png += body;
    put_u32(png, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  }
  return png;
}

TEST(TrayIcon, IconFilesAreTriedInOrderAndOnlyPngFilesCount) {
  const std::string png = solid_png(2, 2, 0x336699ffu);
  // Checks both helpers against bytes written out by hand: two rows of one filter byte and two
  // 4-byte pixels make 18.
  EXPECT_EQ(decode_png(png).pixels, std::string("\0\x33\x66\x99\xff\x33\x66\x99\xff\0\x33\x66\x99\xff\x33\x66\x99\xff", 18));
  struct Case {
    std::vector<std::string> present;
    std::vector<std::string> not_png;
    std::string chosen;
  };
  // Files are removed from the front one row at a time, so each name gets its turn as the best one
  // left. In the last row the preferred name holds no PNG and is passed over, and the order of the
  // names in `present` has no influence.
  const Case cases[] = {
      {{"zolvane-tray-44.png", "zolvane-tray-32.png", "zolvane-tray-22.png", "zolvane-icon-32.png"}, {}, "zolvane-tray-44.png"},
      {{"zolvane-tray-32.png", "zolvane-tray-22.png", "zolvane-icon-32.png"}, {}, "zolvane-tray-32.png"},
      {{"zolvane-tray-22.png", "zolvane-icon-32.png"}, {}, "zolvane-tray-22.png"},
      {{"zolvane-icon-32.png"}, {}, "zolvane-icon-32.png"},
      {{"zolvane-icon-32.png", "zolvane-tray-22.png"}, {"zolvane-tray-44.png"}, "zolvane-tray-22.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    TempDir assets;
    for (const auto& name : c.present) write_file(assets.path() / name, png);
    for (const auto& name : c.not_png) write_file(assets.path() / name, "<svg/>");
    IconImage image = _load_icon(assets.path());
    EXPECT_EQ(image.path(), assets.path() / c.chosen);
    EXPECT_FALSE(image.is_fallback());
  }
}

TEST(TrayIcon, WithoutIconFilesABlackSquareIsWrittenToAPrivateFileRemovedAfterUse) {
  TempDir assets;
  fs::create_directory(assets.path() / "zolvane-tray-44.png");  // a directory is no icon
  // Declared outside the block so that the path can still be checked after the image is gone.
  fs::path file;
  {
    IconImage image = _load_icon(assets.path());
    ASSERT_TRUE(image.is_fallback());
    file = image.path();
    EXPECT_EQ(file.extension(), ".png");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    DecodedPng png = decode_png(read_file(file));
    EXPECT_EQ(png.width, 32u);
    EXPECT_EQ(png.height, 32u);
    EXPECT_EQ(png.bit_depth, 8);
    EXPECT_EQ(png.colour_type, 6);  // RGBA
    EXPECT_THAT(png.chunks, ElementsAre("IHDR", "IDAT", "IEND"));
    // The filter byte, followed by 32 opaque black pixels: 129 bytes a row, 4128 in all.
    std::string row(1, '\0');
    for (int x = 0; x < 32; ++x) row += std::string("\0\0\0\xff", 4);
    std::string expected;
    for (int y = 0; y < 32; ++y) expected += row;
    EXPECT_EQ(png.pixels, expected);

    // Moving the image hands the file over; only the last owner removes it.
    IconImage moved = std::move(image);
    EXPECT_TRUE(moved.is_fallback());
    EXPECT_TRUE(fs::exists(file));
  }
  EXPECT_FALSE(fs::exists(file));
}

TEST(TrayIcon, TheRepositoryIconsAreValidPngsOfTheirNamedSize) {
  const std::pair<std::string, std::uint32_t> icons[] = {
      {"zolvane-tray-44.png", 44}, {"zolvane-tray-32.png", 32}, {"zolvane-tray-22.png", 22}, {"zolvane-icon-32.png", 32}};
  for (const auto& [name, size] : icons) {
    SCOPED_TRACE(name);
    // Read from the source tree, so the real assets are tested. decode_png sizes its buffer for
    // four bytes per pixel, so an icon without an alpha channel fails already there.
    DecodedPng png = decode_png(read_file(fs::path(ZOLVANE_SOURCE_DIR) / "ui" / "assets" / name));
    EXPECT_EQ(png.width, size);
    EXPECT_EQ(png.height, size);
    EXPECT_EQ(png.colour_type, 6);
  }
}

// ------------------------------------------------------------------ openers

TEST_F(Tray, ShowLogsCreatesAMissingLogDirectoryAndFileThenOpensIt) {
  const fs::path log_file = scoped.config().LOG_FILE;
  // Without this starting state, the checks after the call would not prove that anything was
  // created.
  ASSERT_FALSE(fs::exists(log_file.parent_path()));
  _open_logs(*fake.backend());
  EXPECT_TRUE(fs::is_regular_file(log_file));
  EXPECT_EQ(fs::file_size(log_file), 0u);
  EXPECT_THAT(fake.opened, ElementsAre("uri: file://" + log_file.string()));

  // An existing log is opened as it is.
  write_file(log_file, "a record\n");
  _open_logs(*fake.backend());
  EXPECT_EQ(read_file(log_file), "a record\n");
  EXPECT_EQ(fake.opened.size(), 2u);
}

TEST_F(Tray, AFailingOpenerPassesItsFailureOnAfterTheLogIsCreated) {
  fake.fail_opening = "no handler for text/plain";
  try {
    // Called directly, the opener throws; only a choice made through the menu ends in the log
    // instead.
    _open_logs(*fake.backend());
    FAIL() << "no failure";
  } catch (const BackendError& e) {
    EXPECT_THAT(e.what(), HasSubstr("no handler for text/plain"));
  }
  // The file is created before the opener is tried, so it exists despite the failure.
  EXPECT_TRUE(fs::exists(scoped.config().LOG_FILE));
  EXPECT_THROW(_open_about(*fake.backend()), BackendError);
}

TEST(TrayOpeners, FileAddressesEncodeOnlyWhatCannotStandInAUriPath) {
  EXPECT_EQ(file_uri("/home/ann/.local/share/ZolvanePanel/logs/agent.log"),
            "file:///home/ann/.local/share/ZolvanePanel/logs/agent.log");
  EXPECT_EQ(file_uri("/home/Ann Lee/l\u00f6g#1%?.log"), "file:///home/Ann%20Lee/l%C3%B6g%231%25%3F.log");
}

}  // namespace
}  // namespace zolvane::tray
