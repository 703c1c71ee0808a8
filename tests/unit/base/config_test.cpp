/*
 * Checks the settings and locations the program derives from a platform and an environment, both
 * passed in as values, so nearly every table runs on one host without touching the real
 * environment. The first tests cover number parsing and load_config; the next ones go from
 * home_directory through paths_for to ensure_dirs, which creates the directories on disk. The
 * tests that do touch the disk work inside a ScopedConfig. The last two look up resources, first
 * relative to the running test program and then inside an application bundle given only as a path.
 */
#include "base/config.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zolvane {
namespace {

namespace fs = std::filesystem;

TEST(ParseWholeNumber, AcceptsBase10WithBlanksAndOneSign) {
  struct Case {
    const char* text;
    // nullopt means the text is refused as a whole: "12abc" does not yield 12, and a value one
    // past INT64_MAX is neither clamped nor wrapped. Leading zeros do not select octal, so "007"
    // is 7.
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"180", 180},
      {"  42 ", 42},
      {"\t+7\n", 7},
      {"-3", -3},
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"12abc", std::nullopt},
      {"1 2", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_whole_number(c.text), c.expected) << "text: '" << c.text << "'";
  }
}

TEST(LoadConfig, UsesDefaultsWhenNothingIsSet) {
  Config cfg = load_config(Platform::Other, Env::from_map({{"HOME", "/home/m"}}));
  EXPECT_EQ(cfg.POLL_INTERVAL_SECONDS, 180);
  EXPECT_EQ(cfg.UPLOAD_BATCH_SIZE, 500);
  // The default is compared with the function that supplies it; the matchers below pin only its
  // scheme and its ending.
  EXPECT_EQ(cfg.LAMBDA_URL, default_lambda_url());
  EXPECT_THAT(cfg.LAMBDA_URL, ::testing::StartsWith("https://"));
  EXPECT_THAT(cfg.LAMBDA_URL, ::testing::EndsWith("/prod/tracker"));
  EXPECT_THAT(about_url(), ::testing::EndsWith("/panel"));
}

TEST(LoadConfig, ReadsSettingsAndKeepsTheUrlUnchanged) {
  Config cfg = load_config(Platform::Other, Env::from_map({{"HOME", "/home/m"},
                                                            {"ZOLVANE_POLL_INTERVAL", " 5 "},
                                                            {"ZOLVANE_BATCH_SIZE", "-1"},
                                                            {"ZOLVANE_LAMBDA_URL", " http://127.0.0.1:9/x "}}));
  // Blanks around a number are dropped, but those around the URL are kept. The batch size of -1
  // passes because loading checks only that the text is a whole number, not its range.
  EXPECT_EQ(cfg.POLL_INTERVAL_SECONDS, 5);
  EXPECT_EQ(cfg.UPLOAD_BATCH_SIZE, -1);
  EXPECT_EQ(cfg.LAMBDA_URL, " http://127.0.0.1:9/x ");

  // A variable that is set but empty counts as set, so the URL becomes empty instead of falling
  // back to the default.
  Config empty_url = load_config(Platform::Other, Env::from_map({{"HOME", "/h"}, {"ZOLVANE_LAMBDA_URL", ""}}));
  EXPECT_EQ(empty_url.LAMBDA_URL, "");
}

TEST(LoadConfig, RejectsNumericSettingsThatAreNotWholeNumbers) {
  for (const char* name : {"ZOLVANE_POLL_INTERVAL", "ZOLVANE_BATCH_SIZE"}) {
    // The empty text is an error here, unlike for the URL: a numeric setting falls back to its
    // default only when the variable is absent.
    for (const char* value : {"", "ten", "1.0", " "}) {
      try {
        load_config(Platform::Other, Env::from_map({{"HOME", "/h"}, {name, value}}));
        ADD_FAILURE() << name << "='" << value << "' was accepted";
      } catch (const ConfigError& e) {
        // The message has to contain the variable's name, so that the user can tell which of the
        // two settings to correct.
        EXPECT_THAT(e.what(), ::testing::HasSubstr(name));
      }
    }
  }
}

TEST(PathsFor, FollowsEachPlatformsTable) {
  const fs::path home = "/u/m";
  struct Case {
    Platform platform;
    // On Windows an empty LOCALAPPDATA is treated like a missing one: both rows expect
    // AppData/Local below the home directory.
    std::map<std::string, std::string> env;
    fs::path data, log;
  } cases[] = {
      {Platform::MacOS, {}, home / "Library/Application Support/Zolvane Panel", home / "Library/Logs/Zolvane Panel"},
      {Platform::Other, {}, home / ".local/share/ZolvanePanel", home / ".local/share/ZolvanePanel/logs"},
      {Platform::Windows, {{"LOCALAPPDATA", "/L"}}, fs::path("/L") / "ZolvanePanel",
       fs::path("/L") / "ZolvanePanel" / "logs"},
      {Platform::Windows, {{"LOCALAPPDATA", ""}}, home / "AppData" / "Local" / "ZolvanePanel",
       home / "AppData" / "Local" / "ZolvanePanel" / "logs"},
      {Platform::Windows, {}, home / "AppData" / "Local" / "ZolvanePanel",
       home / "AppData" / "Local" / "ZolvanePanel" / "logs"},
      // LOCALAPPDATA means nothing outside Windows.
      {Platform::Other, {{"LOCALAPPDATA", "/L"}}, home / ".local/share/ZolvanePanel",
       home / ".local/share/ZolvanePanel/logs"},
  };
  for (const auto& c : cases) {
    Paths p = paths_for(c.platform, home, Env::from_map(c.env));
    EXPECT_EQ(p.USER_DATA_DIR, c.data);
    EXPECT_EQ(p.LOG_DIR, c.log);
    // The two files have the same names on every platform; only their directories differ.
    EXPECT_EQ(p.STATE_FILE, c.data / "state.json");
    EXPECT_EQ(p.LOG_FILE, c.log / "agent.log");
  }
}

TEST(HomeDirectory, FollowsEachPlatformsLookup) {
  EXPECT_EQ(home_directory(Platform::Other, Env::from_map({{"HOME", "/h"}})), "/h");
  EXPECT_EQ(home_directory(Platform::MacOS, Env::from_map({{"HOME", "/Users/m"}})), "/Users/m");
  // USERPROFILE wins over HOME on Windows, where HOME may have been set by some other tool.
  EXPECT_EQ(home_directory(Platform::Windows, Env::from_map({{"HOME", "/h"}, {"USERPROFILE", "C:\\Users\\m"}})),
            "C:\\Users\\m");
  // The two parts are joined as plain text, "D:" and "\m" giving "D:\m", with no separator added.
  EXPECT_EQ(home_directory(Platform::Windows, Env::from_map({{"HOMEDRIVE", "D:"}, {"HOMEPATH", "\\m"}})), "D:\\m");
  // Without HOME the account database answers; it always knows root's home.
  EXPECT_FALSE(home_directory(Platform::Other, Env::from_map({})).empty());
}

// Environment values are UTF-8 text; on Windows a path made from them
// through the ANSI code page would lose every character outside it.
TEST(HomeDirectory, KeepsEveryCharacterOfANonAsciiHome) {
  const std::string cases[][2] = {
      {"Other", "/home/zo\u00eb/\u65e5\u672c"},
      {"Windows", "C:\\Users\\Zo\u00eb \u0141\u00f3d\u017a"},
  };
  for (const auto& [platform, home] : cases) {
    const Platform p = std::string(platform) == "Windows" ? Platform::Windows : Platform::Other;
    const char* variable = p == Platform::Windows ? "USERPROFILE" : "HOME";
    const auto path = home_directory(p, Env::from_map({{variable, home}}));
    EXPECT_EQ(path_text(path), home) << platform;
    // Converting a path to text and back must lose nothing. Both sides go through path_text, so
    // the separator the host puts before "x" does not matter.
    EXPECT_EQ(path_text(path_from_text(path_text(path / "x"))), path_text(path / "x")) << platform;
  }
}

TEST(EnsureDirs, CreatesBothDirectoriesOwnerOnly) {
  // On macOS the data and log directories lie in separate trees, so creating one does not create
  // the other and both have to be made.
  testing::ScopedConfig scoped(Platform::MacOS);
  ensure_dirs();
  ensure_dirs();  // existing directories are no error
  for (const fs::path& dir : {scoped.config().USER_DATA_DIR, scoped.config().LOG_DIR}) {
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask removes the file type bits and leaves the permissions, which must be 0700 whatever
    // the umask is.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}

TEST(EnsureDirs, TightensOurExistingDirectoriesButNotTheirParents) {
  testing::ScopedConfig scoped;
  const fs::path& data = scoped.config().USER_DATA_DIR;
  const fs::path& logs = scoped.config().LOG_DIR;
  // The log directory lies inside the data directory here, so this one call creates both, along
  // with their parents.
  fs::create_directories(logs);
  // The modes are set explicitly because those of newly created directories depend on the umask.
  // The parent is shared with other programs, so its 0755 has to survive.
  for (const fs::path& dir : {data.parent_path(), data, logs}) fs::permissions(dir, fs::perms(0755));
  ensure_dirs();
  EXPECT_EQ(fs::status(data).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(logs).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(data.parent_path()).permissions(), fs::perms(0755));
}

TEST(EnsureDirs, ReportsADirectoryThatCannotBeCreated) {
  testing::ScopedConfig scoped;
  // A plain file where the data directory's parent should be.
  fs::create_directories(scoped.home() / ".local");
  // No directory can be created below a plain file, and the error must reach the caller instead of
  // being swallowed.
  testing::write_file(scoped.home() / ".local" / "share", "not a directory");
  EXPECT_THROW(ensure_dirs(), fs::filesystem_error);
}

// This program lies one directory below the top of the build tree, as the
// executable lies in bin/ below the prefix: it finds the resources where the
// installed agent finds them, and there the build tree holds the
// repository's ui/.
TEST(ResourceDir, FromTheBuildTreeIsTheInstalledPlaceAndHoldsTheRepositoryUi) {
  // The link names the running program itself, so the result does not depend on the working
  // directory.
  fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(resource_dir(), (exe_dir / ".." / ZOLVANE_INSTALL_UI_DIR).lexically_normal());
  // This compares the file system entries, not the spelling, so the build tree may hold ui as a
  // symbolic link to the repository's directory.
  EXPECT_TRUE(fs::equivalent(resource_dir(), fs::path(ZOLVANE_SOURCE_DIR) / "ui"));
}

TEST(AppBundle, AnExecutableInContentsMacOSTakesResourcesAndModulesFromItsBundle) {
  struct Case {
    fs::path exe_dir;
    bool bundled;
  };
  // Both names have to match in order: "/opt/Contents/bin" has the wrong last directory,
  // "/opt/MacOS" the wrong parent, and "MacOS" no parent at all. A trailing slash makes no
  // difference.
  const Case cases[] = {
      {"/Applications/Zolvane Panel.app/Contents/MacOS", true},
      {"/Applications/Zolvane Panel.app/Contents/MacOS/", true},
      {"/Users/m/Apps/Z.app/Contents/MacOS", true},
      {"/usr/bin", false},
      {"/opt/Contents/bin", false},
      {"/opt/MacOS", false},
      {"MacOS", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe_dir.string());
    std::optional<fs::path> resources = app_bundle_resource_dir(c.exe_dir);
    std::vector<fs::path> modules = app_bundle_module_dirs(c.exe_dir);
    if (!c.bundled) {
      EXPECT_EQ(resources, std::nullopt);
      EXPECT_TRUE(modules.empty());
      continue;
    }
    fs::path contents = (c.exe_dir / "..").lexically_normal();
    // Normalizing "Z.app/Contents/MacOS/.." leaves "Z.app/Contents/" with a trailing slash, which
    // counts as an empty file name; parent_path() strips it.
    if (!contents.has_filename()) contents = contents.parent_path();
    EXPECT_EQ(resources, contents / "Resources" / "ui");
    // Comparing vectors also fixes the search order, Frameworks before PlugIns.
    EXPECT_EQ(modules, (std::vector<fs::path>{contents / "Frameworks", contents / "PlugIns"}));
  }
}

}  // namespace
}  // namespace zolvane
