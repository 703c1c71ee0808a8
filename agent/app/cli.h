// The command line of the agent: one group of four mutually exclusive flags
// and a help option, with the conventional GNU-style long-option rules
// (unambiguous prefixes, "--" ending the options).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zolvane::cli {

enum class Mode { Run, Register, Once, Status, Reset };

struct ParseResult {
  enum class Outcome { Run, Help, UsageError } outcome = Outcome::Run;
  Mode mode = Mode::Run;  // for Outcome::Run: the mode to run
  std::string text;       // Help: the whole help text for stdout; UsageError: the whole text for stderr
};

inline constexpr std::string_view PROG = "zolvane_panel";
inline constexpr std::string_view USAGE = "usage: zolvane_panel [-h] [--register | --once | --status | --reset]";

// Parses `args` (the arguments after the program name), left to right:
// - a long option may be shortened to any prefix that fits only one option
//   ("--reg", "--he"); a prefix fitting several is an error, reported as soon
//   as that argument is seen, before anything else is acted on;
// - "-h" / "--help" gives Outcome::Help at the point it is reached, unless an
//   earlier argument already failed;
// - the same flag may be repeated; a second, different flag of the group is
//   an error; "--flag=value" is an error (the flags take no value);
// - "--" ends the options: it and everything after it count as positional
//   arguments, which this program takes none of;
// - unknown options and positional arguments are collected and reported
//   together once everything else was accepted.
// With no error, the mode is the first flag set in the order register, once,
// status, reset, or Mode::Run when none is.
//
// Usage-error text: USAGE, "\n", "zolvane_panel: error: <reason>\n".
// Help text: USAGE, a blank line, the description, a blank line, "options:"
// and one aligned line per option, laid out for an 80-column terminal.
ParseResult parse_args(const std::vector<std::string>& args);

// The help text that Outcome::Help carries.
std::string help_text();

}  // namespace zolvane::cli
