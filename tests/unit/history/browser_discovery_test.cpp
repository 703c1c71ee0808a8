/*
 * Tests which installed browsers and profile directories are discovered on disk, using a temporary
 * directory as home and a Machine value that carries the platform, the environment and an optional
 * hook on examined paths. Because the platform is data, the macOS, Windows and other layouts can
 * all be built and searched on one host. Helpers create the directory trees and drain a
 * ProfileRange into a vector; expected tables are written out by hand and compared with the
 * results in order. ExaminedPaths records what discovery looks at, which lets the laziness tests
 * check paths that must stay untouched. The last tests separate absence, which gives empty
 * results, from a failed listing, which throws.
 */
#include "history/browser_discovery.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "history/browser_history_internal.h"
#include "support/test_support.h"

namespace zolvane::browser_history {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using zolvane::testing::TempDir;
using zolvane::testing::write_file;

// Fails at compile time if ProfileRange can no longer be walked with begin() and end() as a
// standard range. Single-pass iteration is all this asks for.
static_assert(std::ranges::input_range<ProfileRange>);

// Tests that must hold on all platforms loop over this array, so a new Platform value gets no
// coverage from them until it is added here.
constexpr Platform kAllPlatforms[] = {Platform::MacOS, Platform::Windows, Platform::Other};

// Labels the SCOPED_TRACE of the platform loops, so that a failure tells which platform it came
// from.
const char* platform_name(Platform p) {
  switch (p) {
    case Platform::MacOS:
      return "macOS";
    case Platform::Windows:
      return "Windows";
    case Platform::Other:
      return "other";
  }
  // Reached only by a value outside the enumerators, since the cases above all return.
  return "?";
}

// A machine of `platform` whose home is `home`; `env` adds to or overrides
// the home variables.
Machine machine_for(Platform platform, const fs::path& home, std::map<std::string, std::string> env = {}) {
  // try_emplace leaves an existing key alone, which is how a caller's own value in `env` wins over
  // the default home.
  env.try_emplace("HOME", home.string());
  if (platform == Platform::Windows) env.try_emplace("USERPROFILE", home.string());
  return Machine{platform, Env::from_map(std::move(env))};
}

// Creates missing parents first, so a test can name a deeply nested file in one call. The file is
// empty because these tests depend on its presence and not on its content.
void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  write_file(file, "");
}

// A Chromium-family profile directory: a directory holding "History".
void make_profile(const fs::path& dir) { touch(dir / "History"); }

// Going through std::u8string makes the path constructor read the bytes as UTF-8; a plain char
// string would be read in the native narrow encoding instead.
fs::path u8path(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

// The inverse of u8path for the last component. In C++20 u8string() yields char8_t text, so the
// bytes are copied into a std::string that compares with ordinary literals.
std::string u8name(const fs::path& p) {
  auto name = p.filename().u8string();
  return std::string(name.begin(), name.end());
}

// Walks the range to its end, which is what triggers the listing: an exception from begin() or
// from an increment passes through to the caller.
std::vector<fs::path> collect(ProfileRange range) {
  std::vector<fs::path> out;
  for (const auto& p : range) out.push_back(p);
  return out;
}

// Like collect, but keeps the final component alone, so expectations need not repeat the temporary
// directory.
std::vector<std::string> names_of(ProfileRange range) {
  std::vector<std::string> out;
  for (const auto& p : range) out.push_back(u8name(p));
  return out;
}

// Every path a machine's discovery examines, in order.
struct ExaminedPaths {
  // Grows for as long as the watched machine is used and is never cleared here, so an assertion
  // covers everything examined up to that point.
  std::vector<fs::path> paths;
  Machine watch(Machine m) {
    // The hook captures `this`, so the ExaminedPaths object must stay in place and outlive each
    // copy of the machine, including one held by a lazy range. It also replaces any hook already
    // set on `m`.
    m.on_examine = [this](const fs::path& p) { paths.push_back(p); };
    return m;
  }
  // True if some examined path is `dir` itself or lies below it.
  bool any_under(const fs::path& dir) const {
    return std::any_of(paths.begin(), paths.end(), [&](const fs::path& p) {
      // Compares whole components rather than characters: "User Data/Profile 10" is not under
      // "User Data/Profile 1", though its text starts that way. The four-iterator form also stops
      // at the end of a `p` shorter than `dir`.
      auto [d, q] = std::mismatch(dir.begin(), dir.end(), p.begin(), p.end());
      // `dir` is a prefix exactly when all of its components were matched.
      return d == dir.end();
    });
  }
  // A case-sensitive search of the whole path text, so the word may also be just part of a
  // component.
  bool any_containing(std::string_view text) const {
    return std::any_of(paths.begin(), paths.end(),
                       [&](const fs::path& p) { return p.string().find(text) != std::string::npos; });
  }
};

// ---------------------------------------------------------------------------
// Profile listings

TEST(ChromiumProfileDirs, KeepsDefaultAndProfileDirectoriesHoldingHistoryInSortedOrder) {
  for (Platform platform : kAllPlatforms) {
    SCOPED_TRACE(platform_name(platform));
    TempDir tmp;
    const fs::path dir = tmp.path() / "User Data";
    // Four of these names qualify: "Default" and the ones starting with "Profile " including the
    // space. What follows the space is free, so "Profile 4x" counts, while "ProfileX", the bare
    // "Profile" and the lower-case "profile 3" do not, on Windows either.
    for (const char* name : {"Default", "Profile 2", "Profile 10", "Guest Profile", "System Profile", "Profile",
                             "profile 3", "Profile 4x", "ProfileX"}) {
      make_profile(dir / name);
    }
    fs::create_directories(dir / "Profile 5");  // no History
    write_file(dir / "Profile 4", "");         // a plain file
    fs::create_directories(dir / "Profile 6" / "History");  // History of any kind will do

    Machine m = machine_for(platform, tmp.path());
    // "Profile 10" comes before "Profile 2" because names compare as text and '1' is below '2'.
    // "Profile 5" and the plain file "Profile 4" have matching names but hold no History.
    EXPECT_THAT(names_of(_chromium_profile_dirs(dir, m)),
                ElementsAre("Default", "Profile 10", "Profile 2", "Profile 4x", "Profile 6"));
    // The range yields full paths, each the given directory joined with the entry name.
    EXPECT_THAT(collect(_chromium_profile_dirs(dir, m)),
                ElementsAre(dir / "Default", dir / "Profile 10", dir / "Profile 2", dir / "Profile 4x",
                            dir / "Profile 6"));
  }
}

// The underscore rows show the two orders apart. By code point 'A' (0x41) < '_' (0x5F) < 'b'
// (0x62), giving A, _, b. On Windows 'A' is compared as 'a' (0x61), which is above '_', giving _,
// A, b. Names whose lower-case forms are equal fall back to the original spelling, so "Profile A"
// precedes "Profile a" and the result does not depend on creation order.
TEST(ChromiumProfileDirs, SortsByCodePointCaseSensitivelyExceptOnWindowsWhereFullLowerCaseDecides) {
  struct Case {
    const char* what;
    Platform platform;
    std::vector<std::string> names;     // created in this order
    std::vector<std::string> expected;  // listing order
  } cases[] = {
      {"numbers compare as text, a prefix first", Platform::Other,
       {"Profile 2", "Profile 10", "Profile 1", "Default"}, {"Default", "Profile 1", "Profile 10", "Profile 2"}},
      {"numbers compare as text on Windows too", Platform::Windows,
       {"Profile 2", "Profile 10", "Profile 1"}, {"Profile 1", "Profile 10", "Profile 2"}},
      {"upper-case ASCII before every lower-case letter", Platform::Other,
       {"Profile b", "Profile A", "Profile _"}, {"Profile A", "Profile _", "Profile b"}},
      {"macOS is case-sensitive as well", Platform::MacOS,
       {"Profile b", "Profile A", "Profile _"}, {"Profile A", "Profile _", "Profile b"}},
      {"Windows compares lower-cased names", Platform::Windows,
       {"Profile b", "Profile A", "Profile _"}, {"Profile _", "Profile A", "Profile b"}},
      {"Windows: equal lower-case forms are ordered by the names", Platform::Windows,
       {"Profile a", "Profile A", "Profile B", "Profile b"}, {"Profile A", "Profile a", "Profile B", "Profile b"}},
      {"case-sensitive order of the same names", Platform::Other,
       {"Profile a", "Profile A", "Profile B", "Profile b"}, {"Profile A", "Profile B", "Profile a", "Profile b"}},
      // U+0130 lower-cases to "i" + U+0307 under the full mapping, so it
      // sorts after "ib"; the one-character mapping to "i" would put it first.
      {"Windows uses the full lower-case mapping", Platform::Windows,
       {"Profile \xC4\xB0" "a", "Profile ib"}, {"Profile ib", "Profile \xC4\xB0" "a"}},
      // U+FF21 (lower-cased to U+FF41) is below U+1F600 by code point, above
      // it by UTF-16 code unit.
      {"Windows orders by code point, not UTF-16 unit", Platform::Windows,
       {"Profile \xF0\x9F\x98\x80", "Profile \xEF\xBC\xA1"}, {"Profile \xEF\xBC\xA1", "Profile \xF0\x9F\x98\x80"}},
      {"non-ASCII after ASCII by code point", Platform::MacOS,
       {"Profile \xC3\xA9", "Profile z", "Profile E"}, {"Profile E", "Profile z", "Profile \xC3\xA9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    // The rows with both "Profile a" and "Profile A" need a case-sensitive file system below the
    // temporary directory; elsewhere the two names would be a single directory. The profiles sit
    // directly in the temporary directory, which serves as the user-data directory here.
    for (const auto& name : c.names) make_profile(tmp.path() / u8path(name));
    EXPECT_THAT(names_of(_chromium_profile_dirs(tmp.path(), machine_for(c.platform, tmp.path()))),
                ElementsAreArray(c.expected));
  }
}

// Unlike the Chromium listing, the directory name plays no part: a directory qualifies by holding
// "places.sqlite", and the range yields that file instead of the directory. A plain file called
// "places.sqlite" beside the profiles adds nothing. In the non-ASCII row, U+00C4 lower-cases to
// U+00E4, above 'z', so that name comes last, while the folded U+0130 starts with 'i' and falls
// between "apple" and "zeta".
TEST(FirefoxProfileDbs, YieldsThePlacesDatabaseOfEachDirectoryHoldingOneInSortedOrder) {
  struct Case {
    const char* what;
    Platform platform;
    std::vector<std::string> with_places;   // directories holding "places.sqlite"
    std::vector<std::string> other_dirs;    // directories without it
    std::vector<std::string> plain_files;
    std::vector<std::string> expected;      // directories whose database is produced
  } cases[] = {
      {"only the real profile among crash and ping folders", Platform::Other,
       {"x1y2.default-release"}, {"Crash Reports", "Pending Pings"}, {"profiles.ini", "installs.ini"},
       {"x1y2.default-release"}},
      {"any directory name qualifies, sorted", Platform::MacOS,
       {"x1y2.default-release", "Abc.dev-edition", "zz"}, {"Crash Reports"}, {"places.sqlite"},
       {"Abc.dev-edition", "x1y2.default-release", "zz"}},
      {"Windows sorts the directories lower-cased", Platform::Windows,
       {"x1y2.default-release", "Abc.dev-edition", "_old"}, {}, {}, {"_old", "Abc.dev-edition", "x1y2.default-release"}},
      // Full lower-casing: "\u0130" becomes two code points, "i" and a
      // combining dot, so the folded name is longer than the name.
      {"Windows lower-cases beyond ASCII", Platform::Windows,
       {"\u00c4rger", "zeta", "\u0130nci", "apple"}, {}, {}, {"apple", "\u0130nci", "zeta", "\u00c4rger"}},
      {"nothing when no directory holds a database", Platform::Other,
       {}, {"Crash Reports", "Pending Pings"}, {"profiles.ini"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path dir = tmp.path() / "Profiles";
    fs::create_directories(dir);
    for (const auto& name : c.with_places) touch(dir / name / "places.sqlite");
    // These directories are given some other file, so they are skipped for lacking the database
    // and not for being empty.
    for (const auto& name : c.other_dirs) touch(dir / name / "something.db");
    for (const auto& name : c.plain_files) write_file(dir / name, "");
    std::vector<fs::path> expected;
    for (const auto& name : c.expected) expected.push_back(dir / name / "places.sqlite");
    EXPECT_THAT(collect(_firefox_profile_dbs(dir, machine_for(c.platform, tmp.path()))), ElementsAreArray(expected));
  }
}

// An absent directory is an ordinary result and gives an empty range. A directory that is present
// but cannot be listed throws instead, as the later ProfileListings tests check.
TEST(ProfileListings, AreEmptyForAnAbsentDirectory) {
  TempDir tmp;
  for (Platform platform : kAllPlatforms) {
    SCOPED_TRACE(platform_name(platform));
    Machine m = machine_for(platform, tmp.path());
    EXPECT_THAT(collect(_chromium_profile_dirs(tmp.path() / "missing", m)), IsEmpty());
    EXPECT_THAT(collect(_firefox_profile_dbs(tmp.path() / "missing", m)), IsEmpty());
  }
}

// ---------------------------------------------------------------------------
// Laziness

TEST(ProfileListings, ListOnFirstRequestAndExamineEntriesOnlyAsIterationReachesThem) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "User Data";
  for (const char* name : {"Default", "Profile 1", "Profile 2"}) make_profile(dir / name);
  ExaminedPaths seen;
  ProfileRange profiles = _chromium_profile_dirs(dir, seen.watch(machine_for(Platform::Other, tmp.path())));
  // Constructing the range touches nothing on disk, not even the directory itself.
  EXPECT_THAT(seen.paths, IsEmpty());

  // Added after the range was built but before begin(), so its appearance in the results proves
  // that the listing is taken by begin().
  make_profile(dir / "Profile 0");  // before the listing: included
  auto it = profiles.begin();
  ASSERT_FALSE(it == profiles.end());
  EXPECT_EQ(*it, dir / "Default");
  // Reaching the first element costs three examinations: the directory, its first entry in sorted
  // order and that entry's History. The other entries are still unexamined at this point.
  EXPECT_THAT(seen.paths, ElementsAre(dir, dir / "Default", dir / "Default" / "History"));

  // By now the names have been read and sorted, so the running iteration works from a snapshot.
  // "Profile 3" would otherwise come up as the last element.
  make_profile(dir / "Profile 3");  // after the listing: not included
  std::vector<std::string> rest;
  for (++it; it != profiles.end(); ++it) rest.push_back(u8name(*it));
  EXPECT_THAT(rest, ElementsAre("Profile 0", "Profile 1", "Profile 2"));
  // Stronger than its absence from `rest`: the new directory was not even looked at.
  EXPECT_FALSE(seen.any_under(dir / "Profile 3"));

  // A second begin() on the same range starts again at "Default" but reuses the first listing, as
  // "Profile 3" is still missing although it exists on disk by now. A new range is needed to see
  // later changes.
  std::vector<std::string> again;
  for (const auto& p : profiles) again.push_back(u8name(p));
  EXPECT_THAT(again, ElementsAre("Default", "Profile 0", "Profile 1", "Profile 2"));
}

// The Firefox listing has the same laziness: taking one database examines the directory, the first
// entry and its file, and leaves "b.other" and "c.third" alone.
TEST(ProfileListings, FirefoxExaminesNothingBeyondTheFirstDatabaseTaken) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "Profiles";
  for (const char* name : {"a.default", "b.other", "c.third"}) touch(dir / name / "places.sqlite");
  ExaminedPaths seen;
  ProfileRange dbs = _firefox_profile_dbs(dir, seen.watch(machine_for(Platform::Other, tmp.path())));
  auto it = dbs.begin();
  ASSERT_FALSE(it == dbs.end());
  EXPECT_EQ(*it, dir / "a.default" / "places.sqlite");
  EXPECT_THAT(seen.paths, ElementsAre(dir, dir / "a.default", dir / "a.default" / "places.sqlite"));
}

// A browser is named as soon as one profile is found, so only the first in sorted order is
// examined. This relies on the ranges being lazy: draining them would touch the remaining profiles
// and fail the EXPECT_FALSE lines.
TEST(DiscoverInstalledBrowsers, StopsAtTheFirstProfileOfEachBrowser) {
  TempDir tmp;
  const fs::path chrome = tmp.path() / ".config" / "google-chrome";
  const fs::path firefox = tmp.path() / ".mozilla" / "firefox";
  for (const char* name : {"Default", "Profile 1", "Profile 2"}) make_profile(chrome / name);
  for (const char* name : {"a.default", "b.other"}) touch(firefox / name / "places.sqlite");
  ExaminedPaths seen;
  EXPECT_THAT(discover_installed_browsers(seen.watch(machine_for(Platform::Other, tmp.path()))),
              ElementsAre("Chrome", "Firefox"));
  EXPECT_TRUE(seen.any_under(chrome / "Default"));
  EXPECT_FALSE(seen.any_under(chrome / "Profile 1"));
  EXPECT_FALSE(seen.any_under(chrome / "Profile 2"));
  EXPECT_TRUE(seen.any_under(firefox / "a.default"));
  EXPECT_FALSE(seen.any_under(firefox / "b.other"));
}

// ---------------------------------------------------------------------------
// Candidate tables and locations

struct Row {
  std::string browser;
  fs::path dir;
};

// Each platform's table, spelled out here independently of the code.
std::vector<Row> expected_rows(Platform platform, const fs::path& home, const fs::path& local,
                               const fs::path& roaming) {
  // `local` and `roaming` matter for the Windows table alone and `home` for the others, so callers
  // may pass all three whatever the platform.
  const fs::path a = home / "Library" / "Application Support";
  const fs::path c = home / ".config";
  switch (platform) {
    // The order of the rows is part of the expectation, since results are compared element by
    // element.
    case Platform::MacOS:
      return {{"Chrome", a / "Google" / "Chrome"},
              {"Chrome Beta", a / "Google" / "Chrome Beta"},
              {"Chrome Canary", a / "Google" / "Chrome Canary"},
              {"Edge", a / "Microsoft Edge"},
              {"Brave", a / "BraveSoftware" / "Brave-Browser"},
              {"Arc", a / "Arc" / "User Data"},
              {"Vivaldi", a / "Vivaldi"},
              {"Opera", a / "com.operasoftware.Opera"},
              {"Chromium", a / "Chromium"}};
    case Platform::Windows:
      // Opera is the one row under `roaming`; the rest lie under `local`. That split is what lets
      // the environment test tell the two variables apart. The Arc row spells out one full package
      // name, though the search itself goes by the start of the name.
      return {{"Chrome", local / "Google" / "Chrome" / "User Data"},
              {"Chrome Beta", local / "Google" / "Chrome Beta" / "User Data"},
              {"Edge", local / "Microsoft" / "Edge" / "User Data"},
              {"Brave", local / "BraveSoftware" / "Brave-Browser" / "User Data"},
              {"Arc", local / "Packages" / "TheBrowserCompany.Arc_ttt5vbm6x" / "LocalCache" / "Local" / "Arc" /
                          "User Data"},
              {"Vivaldi", local / "Vivaldi" / "User Data"},
              {"Opera", roaming / "Opera Software" / "Opera Stable"},
              {"Chromium", local / "Chromium" / "User Data"}};
    case Platform::Other:
      break;
  }
  // The shortest table: it has no Chrome Beta, Chrome Canary or Arc, which the test on other
  // systems relies on.
  return {{"Chrome", c / "google-chrome"},    {"Edge", c / "microsoft-edge"},
          {"Brave", c / "BraveSoftware" / "Brave-Browser"}, {"Vivaldi", c / "vivaldi"},
          {"Opera", c / "opera"},             {"Chromium", c / "chromium"}};
}

// On Windows this follows the roaming directory and not the local one. On other systems the
// profiles lie directly in "firefox", without a "Profiles" level.
fs::path expected_firefox_dir(Platform platform, const fs::path& home, const fs::path& roaming) {
  switch (platform) {
    case Platform::MacOS:
      return home / "Library" / "Application Support" / "Firefox" / "Profiles";
    case Platform::Windows:
      return roaming / "Mozilla" / "Firefox" / "Profiles";
    case Platform::Other:
      break;
  }
  return home / ".mozilla" / "firefox";
}

// Turns the rows into the pair type that _chromium_base_dirs is compared with, keeping their
// order.
std::vector<std::pair<std::string, fs::path>> as_pairs(const std::vector<Row>& rows) {
  std::vector<std::pair<std::string, fs::path>> out;
  for (const auto& r : rows) out.emplace_back(r.browser, r.dir);
  return out;
}

std::vector<std::string> browsers_of(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.browser);
  return out;
}

TEST(ChromiumBaseDirs, FindsThePresentRowsOfThePlatformsTableInTableOrder) {
  for (Platform platform : kAllPlatforms) {
    SCOPED_TRACE(platform_name(platform));
    TempDir tmp;
    const fs::path home = tmp.path();
    auto rows = expected_rows(platform, home, home / "AppData" / "Local", home / "AppData" / "Roaming");
    // Created in reverse so that creation order cannot stand in for table order.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) make_profile(it->dir / "Default");
    touch(expected_firefox_dir(platform, home, home / "AppData" / "Roaming") / "p.default" / "places.sqlite");
    // Created on all platforms, though the result may name Safari on macOS alone.
    touch(home / "Library" / "Safari" / "History.db");
    Machine m = machine_for(platform, home);

    EXPECT_THAT(_chromium_base_dirs(m), ElementsAreArray(as_pairs(rows)));
    auto expected = browsers_of(rows);
    // Firefox, then Safari, follow the whole Chromium family whatever their place on disk.
    expected.push_back("Firefox");
    if (platform == Platform::MacOS) expected.push_back("Safari");
    EXPECT_THAT(discover_installed_browsers(m), ElementsAreArray(expected));

    // Removing every other row leaves the rest, still in table order.
    std::vector<Row> kept;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Drops the odd indexes: of the six rows on other systems, Chrome, Brave and Opera stay.
      if (i % 2 == 1) {
        fs::remove_all(rows[i].dir);
      } else {
        kept.push_back(rows[i]);
      }
    }
    // The same Machine is asked again after the removals, so the answer must come from the disk at
    // the time of the call and not from an earlier result.
    EXPECT_THAT(_chromium_base_dirs(m), ElementsAreArray(as_pairs(kept)));
  }
}

TEST(ChromiumBaseDirs, OnWindowsTakeLocalAndRoamingFromTheEnvironmentUnlessUnsetOrEmpty) {
  struct Case {
    const char* what;
    std::optional<std::string> local;    // LOCALAPPDATA: "@" stands for the custom directory
    std::optional<std::string> roaming;  // APPDATA, likewise
    bool custom_local;
    bool custom_roaming;
  } cases[] = {
      {"both unset", std::nullopt, std::nullopt, false, false},
      {"both empty", "", "", false, false},
      {"local empty, roaming set", "", "@", false, true},
      {"local set, roaming unset", "@", std::nullopt, true, false},
      {"both set", "@", "@", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path home = tmp.path() / "home";
    const fs::path default_local = home / "AppData" / "Local";
    const fs::path default_roaming = home / "AppData" / "Roaming";
    const fs::path custom_local = tmp.path() / "L";
    const fs::path custom_roaming = tmp.path() / "R";
    // Every row exists under both the default and the custom locations.
    for (const auto& [local, roaming] : {std::pair{default_local, default_roaming}, {custom_local, custom_roaming}}) {
      // With both locations fully populated, picking the wrong one would still find every browser.
      // The returned paths are therefore what tells a right choice from a wrong one.
      for (const auto& row : expected_rows(Platform::Windows, home, local, roaming)) make_profile(row.dir / "Default");
      touch(expected_firefox_dir(Platform::Windows, home, roaming) / "p.default" / "places.sqlite");
    }
    std::map<std::string, std::string> env;
    // "@" is replaced here because the temporary path is known only at run time. nullopt leaves
    // the variable out of the map, while "" puts it in with an empty value; both must lead to the
    // default below home.
    if (c.local) env["LOCALAPPDATA"] = *c.local == "@" ? custom_local.string() : *c.local;
    if (c.roaming) env["APPDATA"] = *c.roaming == "@" ? custom_roaming.string() : *c.roaming;
    Machine m = machine_for(Platform::Windows, home, env);

    const fs::path local = c.custom_local ? custom_local : default_local;
    const fs::path roaming = c.custom_roaming ? custom_roaming : default_roaming;
    EXPECT_THAT(_chromium_base_dirs(m), ElementsAreArray(as_pairs(expected_rows(Platform::Windows, home, local, roaming))));
    // Firefox depends on APPDATA alone, so the rows that set just one variable also check that the
    // two are not mixed up.
    EXPECT_EQ(_firefox_profiles_dir(m), expected_firefox_dir(Platform::Windows, home, roaming));
  }
}

// A package matches if its name starts with "TheBrowserCompany.Arc_" regardless of case. The
// underscore matters: "TheBrowserCompany.Arcade_1" and the bare "TheBrowserCompany.Arc" are passed
// over. Among matches the lower-cased order decides, and the first one that holds the whole path
// down to "User Data" wins.
TEST(ChromiumBaseDirs, OnWindowsFindArcInTheFirstMatchingPackageInWindowsOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> complete;    // packages holding the whole Arc path
    std::vector<std::string> incomplete;  // packages without "User Data"
    std::optional<std::string> expected;  // the package Arc is found in
  } cases[] = {
      // Lower-cased, "...arc_a" precedes "...arc_b"; byte order would not.
      {"two matching packages", {"TheBrowserCompany.Arc_b", "thebrowsercompany.arc_A"}, {}, "thebrowsercompany.arc_A"},
      {"an earlier package without the path is passed over",
       {"TheBrowserCompany.Arc_b", "thebrowsercompany.arc_A"}, {"TheBrowserCompany.Arc_0"}, "thebrowsercompany.arc_A"},
      {"names that only look alike do not match",
       {"TheBrowserCompany.Arcade_1", "Other.Arc_x", "TheBrowserCompany.Arc"}, {}, std::nullopt},
      {"no complete package", {}, {"TheBrowserCompany.Arc_ttt5vbm6x"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path packages = tmp.path() / "AppData" / "Local" / "Packages";
    auto arc_dir = [&](const std::string& package) {
      return packages / package / "LocalCache" / "Local" / "Arc" / "User Data";
    };
    for (const auto& p : c.complete) make_profile(arc_dir(p) / "Default");
    // Stops one level short of "User Data". "Arc_0" sorts before "arc_a", so the search meets this
    // package first and has to go on past it.
    for (const auto& p : c.incomplete) fs::create_directories(packages / p / "LocalCache" / "Local" / "Arc");
    // Present in all cases: a plain file whose name matches must be passed over without an error.
    write_file(packages / "TheBrowserCompany.Arc_plainfile", "");
    Machine m = machine_for(Platform::Windows, tmp.path());

    std::vector<std::pair<std::string, fs::path>> expected;
    // At most one Arc row is expected, even where two packages are complete.
    if (c.expected) expected.emplace_back("Arc", arc_dir(*c.expected));
    EXPECT_THAT(_chromium_base_dirs(m), ElementsAreArray(expected));
    // Both arms build the matcher from a std::vector<std::string>, because the conditional
    // operator needs them to have a common type.
    EXPECT_THAT(discover_installed_browsers(m),
                c.expected ? ElementsAreArray(std::vector<std::string>{"Arc"}) : ElementsAreArray(std::vector<std::string>{}));
  }
}

TEST(Discovery, OnOtherSystemsNeverLooksForChromeBetaCanaryArcOrSafari) {
  TempDir tmp;
  const fs::path home = tmp.path();
  // The macOS and Windows layouts, and look-alikes below .config.
  for (Platform platform : {Platform::MacOS, Platform::Windows}) {
    // Both foreign layouts are complete with profiles, so a lookup in the wrong table would find a
    // browser and change the result.
    for (const auto& row : expected_rows(platform, home, home / "AppData" / "Local", home / "AppData" / "Roaming")) {
      make_profile(row.dir / "Default");
    }
  }
  for (const char* name : {"google-chrome-beta", "google-chrome-unstable", "Arc", "arc", "Chrome Canary"}) {
    make_profile(home / ".config" / name / "Default");
  }
  touch(home / "Library" / "Safari" / "History.db");
  // The one browser that should be found, which shows that discovery ran and did not merely come
  // back empty.
  make_profile(home / ".config" / "chromium" / "Default");

  ExaminedPaths seen;
  Machine m = seen.watch(machine_for(Platform::Other, home));
  EXPECT_THAT(discover_installed_browsers(m), ElementsAre("Chromium"));
  // Called on the watched machine too, so the path checks below cover the Safari lookup as well.
  EXPECT_EQ(_safari_history_db(m), std::nullopt);
  // The result alone would not show a wasted lookup; this checks that no such path was even
  // examined. Both spellings are listed where case varies, because the search is case-sensitive.
  for (const char* word : {"Beta", "beta", "Canary", "Arc", "arc", "Safari", "Library", "AppData"}) {
    EXPECT_FALSE(seen.any_containing(word)) << word;
  }
}

TEST(SafariHistoryDb, IsFoundOnMacOSOnlyWhateverLiesOnDisk) {
  TempDir tmp;
  const fs::path db = tmp.path() / "Library" / "Safari" / "History.db";
  // Even on macOS the path is returned only once the file exists.
  EXPECT_EQ(_safari_history_db(machine_for(Platform::MacOS, tmp.path())), std::nullopt);
  touch(db);
  EXPECT_EQ(_safari_history_db(machine_for(Platform::MacOS, tmp.path())), db);
  // The file is still there for these two calls, so the platform alone accounts for the empty
  // result.
  EXPECT_EQ(_safari_history_db(machine_for(Platform::Windows, tmp.path())), std::nullopt);
  EXPECT_EQ(_safari_history_db(machine_for(Platform::Other, tmp.path())), std::nullopt);
}

TEST(DiscoverInstalledBrowsers, OnMacOSNamesChromiumFamilyInTableOrderThenFirefoxThenSafari) {
  TempDir tmp;
  const fs::path a = tmp.path() / "Library" / "Application Support";
  touch(tmp.path() / "Library" / "Safari" / "History.db");
  touch(a / "Firefox" / "Profiles" / "x1y2.default-release" / "places.sqlite");
  make_profile(a / "BraveSoftware" / "Brave-Browser" / "Default");
  make_profile(a / "Google" / "Chrome" / "Default");
  make_profile(a / "Google" / "Chrome" / "Profile 1");
  // A user-data directory is enough for _chromium_base_dirs, but discover_installed_browsers also
  // wants a profile holding History. Chrome Beta therefore appears in the second expectation below
  // and not in the first.
  fs::create_directories(a / "Google" / "Chrome Beta" / "Profile 5");  // installed, no profile yet
  Machine m = machine_for(Platform::MacOS, tmp.path());

  // Chrome has two profiles but is named once, and it precedes Brave although Brave was created
  // first.
  EXPECT_THAT(discover_installed_browsers(m), ElementsAre("Chrome", "Brave", "Firefox", "Safari"));
  EXPECT_THAT(_chromium_base_dirs(m),
              ElementsAre(std::pair<std::string, fs::path>{"Chrome", a / "Google" / "Chrome"},
                          std::pair<std::string, fs::path>{"Chrome Beta", a / "Google" / "Chrome Beta"},
                          std::pair<std::string, fs::path>{"Brave", a / "BraveSoftware" / "Brave-Browser"}));
}

TEST(DiscoverInstalledBrowsers, FindsNothingOnAMachineWithoutBrowsers) {
  for (Platform platform : kAllPlatforms) {
    SCOPED_TRACE(platform_name(platform));
    TempDir tmp;
    Machine m = machine_for(platform, tmp.path());
    EXPECT_THAT(discover_installed_browsers(m), IsEmpty());
    EXPECT_THAT(_chromium_base_dirs(m), IsEmpty());
    // The locations are reported as nullopt when absent, rather than as the path where they would
    // be.
    EXPECT_EQ(_firefox_profiles_dir(m), std::nullopt);
    EXPECT_EQ(_safari_history_db(m), std::nullopt);
  }
}

TEST(DiscoverInstalledBrowsers, LeavesOutFirefoxWhenNoProfileHoldsADatabase) {
  TempDir tmp;
  fs::create_directories(tmp.path() / ".mozilla" / "firefox" / "Crash Reports");
  Machine m = machine_for(Platform::Other, tmp.path());
  // The profiles directory is reported by its presence alone; naming Firefox as installed takes a
  // database in one of its subdirectories.
  EXPECT_EQ(_firefox_profiles_dir(m), tmp.path() / ".mozilla" / "firefox");
  EXPECT_THAT(discover_installed_browsers(m), IsEmpty());
}

// None of these directories needs to exist, as the home is taken from the environment without a
// presence test. On Windows USERPROFILE is preferred even when HOME is set.
TEST(Home, IsTheHomeOfThePlatformsUsualLookup) {
  EXPECT_EQ(_home(Machine{Platform::Other, Env::from_map({{"HOME", "/home/m"}})}), fs::path("/home/m"));
  EXPECT_EQ(_home(Machine{Platform::MacOS, Env::from_map({{"HOME", "/Users/m"}})}), fs::path("/Users/m"));
  EXPECT_EQ(_home(Machine{Platform::Windows, Env::from_map({{"HOME", "/x"}, {"USERPROFILE", "C:/Users/m"}})}),
            fs::path("C:/Users/m"));
}

// ---------------------------------------------------------------------------
// Presence, links and paths that cannot be examined

TEST(Presence, FollowsSymbolicLinksAndCountsWhatCannotBeExaminedAsAbsent) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "User Data";
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(dir);
  make_profile(elsewhere / "real profile");
  touch(elsewhere / "history file");
  struct Case {
    const char* name;
    // Whether the entry made by `make` should be listed as a profile.
    bool counts;
    // Receives the full path of the entry to create. The lambdas capture locals by reference, so
    // they may run only inside this test.
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"Default", true, [&](const fs::path& p) { fs::create_directory_symlink(elsewhere / "real profile", p); }},
      {"Profile 1", false, [&](const fs::path& p) { fs::create_directory_symlink(elsewhere / "gone", p); }},
      {"Profile 2", false, [&](const fs::path& p) { fs::create_symlink(elsewhere / "history file", p); }},
      {"Profile 3", false,
       [&](const fs::path& p) {
         fs::create_directory(p);
         // The link exists but its target does not, so the History inside counts as absent.
         fs::create_symlink(elsewhere / "gone", p / "History");
       }},
      {"Profile 4", true,
       [&](const fs::path& p) {
         fs::create_directory(p);
         fs::create_symlink(elsewhere / "history file", p / "History");
       }},
      {"Profile 5", false,
       [&](const fs::path& p) {
         fs::create_symlink(p.parent_path() / "loop b", p);
         // Closes a loop of two links, each pointing to the other, so resolving either one fails.
         // The failure must count as absence and not throw. "loop b" is no profile name, so it
         // cannot turn up in the listing itself.
         fs::create_symlink(p, p.parent_path() / "loop b");
       }},
      {"Profile 6", false,
       [&](const fs::path& p) {
         fs::create_directory(p);
         // A link to itself: the profile directory is sound, but its History can never be
         // resolved.
         fs::create_symlink(p / "History", p / "History");
       }},
      {"Profile 7", true,
       [&](const fs::path& p) {
         fs::create_directory(p);
         // A relative target is resolved from the directory that holds the link. The link can be
         // made first because creating one does not require its target to exist.
         fs::create_symlink("History.real", p / "History");
         touch(p / "History.real");
       }},
  };
  std::vector<std::string> expected;
  // The table is written in sorted order, which makes `expected` sorted too; a new row has to keep
  // to that.
  for (const auto& c : cases) {
    c.make(dir / c.name);
    if (c.counts) expected.push_back(c.name);
  }
  for (Platform platform : kAllPlatforms) {
    SCOPED_TRACE(platform_name(platform));
    EXPECT_THAT(names_of(_chromium_profile_dirs(dir, machine_for(platform, tmp.path()))), ElementsAreArray(expected));
  }
}

TEST(Presence, FollowsLinksInPlaceOfUserDataAndProfilesDirectories) {
  TempDir tmp;
  const fs::path home = tmp.path() / "home";
  make_profile(tmp.path() / "real chromium" / "Default");
  touch(tmp.path() / "real firefox" / "p" / "places.sqlite");
  // Creating a link does not create its parent directories, so these must exist first.
  fs::create_directories(home / ".config");
  fs::create_directories(home / ".mozilla");
  fs::create_directory_symlink(tmp.path() / "real chromium", home / ".config" / "chromium");
  fs::create_directory_symlink(tmp.path() / "real firefox", home / ".mozilla" / "firefox");
  // A dangling link in the place of a user-data directory, which must not make Vivaldi appear.
  fs::create_directory_symlink(tmp.path() / "not there", home / ".config" / "vivaldi");
  Machine m = machine_for(Platform::Other, home);

  // The path returned is that of the link, not of the directory it leads to.
  EXPECT_THAT(_chromium_base_dirs(m),
              ElementsAre(std::pair<std::string, fs::path>{"Chromium", home / ".config" / "chromium"}));
  EXPECT_THAT(discover_installed_browsers(m), ElementsAre("Chromium", "Firefox"));
}

// Examining such paths can fail for other reasons than a missing file. The 300-character name
// exceeds the 255 that common file systems allow for one component, and the other path goes on
// below a plain file. Neither failure may escape as an exception.
TEST(Presence, PathsTheFileSystemRejectsCountAsAbsent) {
  TempDir tmp;
  const fs::path file = tmp.path() / "a file";
  write_file(file, "");
  struct Case {
    const char* what;
    fs::path home;
  } cases[] = {
      {"a name longer than the file system allows", tmp.path() / std::string(300, 'n')},
      {"a path through a plain file", file / "home"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (Platform platform : kAllPlatforms) {
      SCOPED_TRACE(platform_name(platform));
      // The home itself is never created, so all paths derived from it run into the same failure.
      Machine m = machine_for(platform, c.home);
      EXPECT_THAT(discover_installed_browsers(m), IsEmpty());
      EXPECT_EQ(_firefox_profiles_dir(m), std::nullopt);
      EXPECT_EQ(_safari_history_db(m), std::nullopt);
      EXPECT_THAT(collect(_chromium_profile_dirs(c.home / "User Data", m)), IsEmpty());
      EXPECT_THAT(collect(_firefox_profile_dbs(c.home / "Profiles", m)), IsEmpty());
    }
  }
}

// ---------------------------------------------------------------------------
// Directories that are present but cannot be listed

TEST(ProfileListings, ThrowWhenIterationStartsOnAPresentDirectoryThatCannotBeListed) {
  TempDir tmp;
  const fs::path home = tmp.path();
  const fs::path chrome = home / ".config" / "google-chrome";
  const fs::path firefox = home / ".mozilla" / "firefox";
  touch(chrome);   // a plain file in place of the user-data directory
  touch(firefox);  // and of the profiles directory
  Machine m = machine_for(Platform::Other, home);

  // The presence test does not ask for a directory, so the plain file passes it. The error comes
  // up later, when something tries to list the file.
  EXPECT_THAT(_chromium_base_dirs(m), ElementsAre(std::pair<std::string, fs::path>{"Chrome", chrome}));
  EXPECT_EQ(_firefox_profiles_dir(m), firefox);
  ProfileRange profiles = _chromium_profile_dirs(chrome, m);
  // The exception comes from begin() and not from the construction above, in line with the listing
  // being taken on first request.
  EXPECT_THROW(profiles.begin(), fs::filesystem_error);
  ProfileRange dbs = _firefox_profile_dbs(firefox, m);
  EXPECT_THROW(dbs.begin(), fs::filesystem_error);
  // The error is passed on to the caller: a browser whose directory cannot be listed is not
  // silently reported as missing.
  EXPECT_THROW(discover_installed_browsers(m), fs::filesystem_error);
}

TEST(ProfileListings, ThrowWhenTheDirectoryIsRemovedBetweenThePresenceTestAndTheListing) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "User Data";
  make_profile(dir / "Default");
  Machine m = machine_for(Platform::Other, tmp.path());
  // Simulates a directory that vanishes between the two steps. The removal has to take effect
  // after the presence test has seen the directory, since one already absent would give an empty
  // range and no exception. The lambda refers to the local `dir`, so the machine and its copies
  // must not be used after this test.
  m.on_examine = [&](const fs::path& p) {
    // Other paths are reported through the same hook, so the removal is limited to the directory
    // about to be listed.
    if (p == dir) fs::remove_all(dir);
  };
  ProfileRange profiles = _chromium_profile_dirs(dir, m);
  // A plain try block instead of EXPECT_THROW, because the error code and path of the exception
  // are checked as well.
  try {
    profiles.begin();
    ADD_FAILURE() << "listing a removed directory did not throw";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    // The exception has to name the directory that could not be listed, which is what a caller can
    // report.
    EXPECT_EQ(e.path1(), dir);
  }
}

TEST(ProfileListings, ThrowWhenAccessToTheDirectoryIsRefusedButSkipProfilesThatCannotBeExamined) {
  // Root passes the permission checks, so the mode changes below would hide nothing and the
  // expected failures would not occur.
  if (geteuid() == 0) GTEST_SKIP() << "access checks do not apply to root";
  TempDir tmp;
  const fs::path dir = tmp.path() / "User Data";
  make_profile(dir / "Default");
  make_profile(dir / "Profile 1");
  Machine m = machine_for(Platform::Other, tmp.path());

  // Without search permission on "Default", the History inside cannot be examined. That counts as
  // absent: the profile is left out and the iteration goes on to "Profile 1".
  fs::permissions(dir / "Default", fs::perms::none);
  EXPECT_THAT(names_of(_chromium_profile_dirs(dir, m)), ElementsAre("Profile 1"));

  // The directory can still be examined through its parent and so passes the presence test, but
  // opening it for listing is refused. The same lack of access thus skips a single profile yet
  // makes the whole listing throw.
  fs::permissions(dir, fs::perms::none);
  ProfileRange profiles = _chromium_profile_dirs(dir, m);
  EXPECT_THROW(profiles.begin(), fs::filesystem_error);
}

}  // namespace
}  // namespace zolvane::browser_history
