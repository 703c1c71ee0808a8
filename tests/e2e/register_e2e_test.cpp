// --register where no window can open: the program is copied into a bin/
// with no installed tree around it, so that its resources are looked for
// beside the copy (ui/) and no user-interface module is found; with no
// desktop opener on PATH the page cannot go to a browser either.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "state/json_text.h"
#include "support/test_support.h"

namespace zolvane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class RegisterProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    fs::copy_file(agent_binary(), program_);
    fs::permissions(program_, fs::perms::owner_all);
  }

  ProcessResult run_register() {
    ProcessOptions options;
    options.env_overrides = {{"HOME", home_.path().string()},
                             {"ZOLVANE_LAMBDA_URL", std::nullopt},
                             {"ZOLVANE_POLL_INTERVAL", std::nullopt},
                             {"ZOLVANE_BATCH_SIZE", std::nullopt},
                             // No desktop opener either: the page cannot go to a browser.
                             {"PATH", (install_.path() / "no-opener").string()}};
    return run_process({program_.string(), "--register"}, options);
  }

  Json state() const {
    auto doc = parse_json(read_file(home_.path() / ".local/share/ZolvanePanel/state.json"));
    return doc ? *doc : Json();
  }

  TempDir home_;
  TempDir install_;
  fs::path bin_ = install_.path() / "bin";
  fs::path program_ = bin_ / "zolvane_panel";
};

TEST_F(RegisterProcess, WithoutThePageEndsWithStatus1AndSaysWhereThePageWasLookedFor) {
  ProcessResult r = run_register();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Registration UI not found at " + (bin_ / "ui" / "registration.html").string() + "\n"));
  EXPECT_EQ(r.out, "");
  Json s = state();
  ASSERT_TRUE(s.is_object());
  EXPECT_TRUE(s["installed_at"].is_string());
  EXPECT_EQ(s["registered"], false);
}

TEST_F(RegisterProcess, WithNeitherWindowModuleNorOpenerEndsWithStatus1NamingBothInTheLogToo) {
  fs::create_directories(bin_ / "ui");
  write_file(bin_ / "ui" / "registration.html", "<!doctype html><title>page</title>");
  ProcessResult r = run_register();
  EXPECT_EQ(r.exit_code, 1);
  for (const char* reason : {"zolvane_ui_webview_gtk.so", "xdg-open is not on PATH"}) {
    EXPECT_THAT(r.err, HasSubstr(reason));
  }
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Registration UI not found")));
  std::string log = read_file(home_.path() / ".local/share/ZolvanePanel/logs/agent.log");
  EXPECT_THAT(log, HasSubstr("opening the registration page in the default browser"));
  EXPECT_THAT(log, HasSubstr("ERROR zolvane_panel: Registration could not be opened"));
  EXPECT_THAT(log, HasSubstr("xdg-open is not on PATH"));
  Json s = state();
  ASSERT_TRUE(s.is_object());
  EXPECT_TRUE(s["installed_at"].is_string());
  EXPECT_EQ(s["registered"], false);
}

}  // namespace
}  // namespace zolvane::testing
