#include "app/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zolvane::cli {
namespace {

using Outcome = ParseResult::Outcome;

std::string describe(const std::vector<std::string>& args) {
  std::string out = "[";
  for (const auto& a : args) out += " '" + a + "'";
  return out + " ]";
}

TEST(ParseArgs, ChoosesTheModeOrGivesHelpOrAUsageError) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    Mode mode;  // checked for Outcome::Run only
  } cases[] = {
      {{}, Outcome::Run, Mode::Run},
      {{"--register"}, Outcome::Run, Mode::Register},
      {{"--once"}, Outcome::Run, Mode::Once},
      {{"--status"}, Outcome::Run, Mode::Status},
      {{"--reset"}, Outcome::Run, Mode::Reset},
      // unambiguous prefixes
      {{"--reg"}, Outcome::Run, Mode::Register},
      {{"--o"}, Outcome::Run, Mode::Once},
      {{"--st"}, Outcome::Run, Mode::Status},
      {{"--res"}, Outcome::Run, Mode::Reset},
      {{"--rese"}, Outcome::Run, Mode::Reset},
      // repeating one option, also through different prefixes
      {{"--once", "--once"}, Outcome::Run, Mode::Once},
      {{"--st", "--status", "--stat"}, Outcome::Run, Mode::Status},
      // help wherever it is reached first
      {{"-h"}, Outcome::Help, Mode::Run},
      {{"--help"}, Outcome::Help, Mode::Run},
      {{"--h"}, Outcome::Help, Mode::Run},
      {{"--he"}, Outcome::Help, Mode::Run},
      {{"-hh"}, Outcome::Help, Mode::Run},
      {{"--once", "-h"}, Outcome::Help, Mode::Run},
      {{"-h", "--once", "--status"}, Outcome::Help, Mode::Run},
      {{"-x", "-h"}, Outcome::Help, Mode::Run},  // unknown options are only reported at the end
      {{"stray", "--help"}, Outcome::Help, Mode::Run},
      // errors
      {{"--once", "--status"}, Outcome::UsageError, Mode::Run},
      {{"--once", "--status", "-h"}, Outcome::UsageError, Mode::Run},
      {{"--reg", "--res"}, Outcome::UsageError, Mode::Run},
      {{"--r"}, Outcome::UsageError, Mode::Run},
      {{"--re"}, Outcome::UsageError, Mode::Run},
      {{"-h", "--re"}, Outcome::UsageError, Mode::Run},  // ambiguity is found before anything runs
      {{"--once=x"}, Outcome::UsageError, Mode::Run},
      {{"--once="}, Outcome::UsageError, Mode::Run},
      {{"--o=1"}, Outcome::UsageError, Mode::Run},
      {{"--help=x"}, Outcome::UsageError, Mode::Run},
      {{"-hx"}, Outcome::UsageError, Mode::Run},
      {{"--bogus"}, Outcome::UsageError, Mode::Run},
      {{"--ONCE"}, Outcome::UsageError, Mode::Run},
      {{"-once"}, Outcome::UsageError, Mode::Run},
      {{"-"}, Outcome::UsageError, Mode::Run},
      {{"-5"}, Outcome::UsageError, Mode::Run},
      {{""}, Outcome::UsageError, Mode::Run},
      {{"once"}, Outcome::UsageError, Mode::Run},
      {{"--once", "extra"}, Outcome::UsageError, Mode::Run},
      {{"--"}, Outcome::UsageError, Mode::Run},
      {{"--", "--once"}, Outcome::UsageError, Mode::Run},
      {{"--once", "--", "-h"}, Outcome::UsageError, Mode::Run},
  };
  for (const auto& c : cases) {
    ParseResult r = parse_args(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << describe(c.args) << " gave text:\n" << r.text;
    if (c.outcome == Outcome::Run) {
      EXPECT_EQ(r.mode, c.mode) << describe(c.args);
      EXPECT_EQ(r.text, "") << describe(c.args);
    } else if (c.outcome == Outcome::Help) {
      EXPECT_EQ(r.text, help_text()) << describe(c.args);
    } else {
      EXPECT_THAT(r.text, ::testing::StartsWith(std::string(USAGE) + "\nzolvane_panel: error: "))
          << describe(c.args);
      EXPECT_THAT(r.text, ::testing::EndsWith("\n")) << describe(c.args);
    }
  }
}

TEST(ParseArgs, UsageErrorsGiveTheUsageLineAndTheReason) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {{"--once", "--status"}, "argument --status: not allowed with argument --once"},
      {{"--status", "-x", "--once"}, "argument --once: not allowed with argument --status"},
      {{"--re"}, "ambiguous option: --re could match --register, --reset"},
      {{"--r=x"}, "ambiguous option: --r=x could match --register, --reset"},
      {{"--=x"}, "ambiguous option: --=x could match --help, --register, --once, --status, --reset"},
      {{"stray", "--re"}, "ambiguous option: --re could match --register, --reset"},
      {{"--once=x"}, "argument --once: ignored explicit argument 'x'"},
      {{"--o="}, "argument --once: ignored explicit argument ''"},
      {{"--once=it's"}, "argument --once: ignored explicit argument \"it's\""},
      {{"--once=a\"b'c"}, "argument --once: ignored explicit argument 'a\"b\\'c'"},
      {{"--once=\\\t\n\x01\xc3\xa9"}, "argument --once: ignored explicit argument '\\\\\\t\\n\\x01\xc3\xa9'"},
      // Invisible characters are shown by their number, bytes that are not
      // UTF-8 as U+FFFD.
      {{"--once=a\xe2\x80\x8b\xc2\xa0\xff"}, "argument --once: ignored explicit argument 'a\\u200b\\xa0\xef\xbf\xbd'"},
      {{"--help=x"}, "argument -h/--help: ignored explicit argument 'x'"},
      {{"-hhx"}, "argument -h/--help: ignored explicit argument 'x'"},
      {{"-h x"}, "argument -h/--help: ignored explicit argument ' x'"},
      {{"x", "--once", "y", "-z"}, "unrecognized arguments: x y -z"},
      {{"--on ce"}, "unrecognized arguments: --on ce"},
      {{"--bogus=1"}, "unrecognized arguments: --bogus=1"},
      {{"--", "--once"}, "unrecognized arguments: -- --once"},
      {{""}, "unrecognized arguments: "},
  };
  for (const auto& c : cases) {
    ParseResult r = parse_args(c.args);
    EXPECT_EQ(r.outcome, Outcome::UsageError) << describe(c.args);
    EXPECT_EQ(r.text, std::string(USAGE) + "\nzolvane_panel: error: " + c.reason + "\n") << describe(c.args);
  }
}

TEST(ParseArgs, HelpListsEveryOptionAlignedUnderTheDescription) {
  const std::string expected =
      "usage: zolvane_panel [-h] [--register | --once | --status | --reset]\n"
      "\n"
      "Zolvane Panel\n"
      "\n"
      "options:\n"
      "  -h, --help  show this help message and exit\n"
      "  --register  Open registration window\n"
      "  --once      Run one upload pass and exit\n"
      "  --status    Print status JSON and exit\n"
      "  --reset     Wipe local state\n";
  ParseResult r = parse_args({"--help"});
  ASSERT_EQ(r.outcome, Outcome::Help);
  EXPECT_EQ(r.text, expected);
}

}  // namespace
}  // namespace zolvane::cli
