/*
 * Turns the argument list into a ParseResult in two passes: every argument is first classified
 * against one static option table, then the classified items are acted on from left to right. An
 * ambiguous prefix therefore fails even when a help option stands before it. Problems found on the
 * way are thrown as UsageError and caught in parse_args, which turns them into the text for
 * stderr. The same table feeds the matching, the error messages and the help text, and its indexes
 * tie these together.
 */
#include "app/cli.h"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>

#include "base/text.h"

namespace zolvane::cli {

namespace {

constexpr std::string_view DESCRIPTION = "Zolvane Panel";

// The views point at string literals, so the table owns no text. An empty `mode` also keeps the
// help option out of the mutual-exclusion check in parse_args.
struct Option {
  std::vector<std::string_view> strings;  // as shown, short form first
  std::optional<Mode> mode;               // empty for the help option
  std::string_view help;
};

// In the order the options are declared; prefix matches and "could match"
// lists follow this order.
const std::array<Option, 5>& options() {
  // The size 5 is repeated by `seen` in parse_args, which is indexed by position in this table, so
  // a new option means changing both.
  static const std::array<Option, 5> table = {{
      {{"-h", "--help"}, std::nullopt, "show this help message and exit"},
      {{"--register"}, Mode::Register, "Open registration window"},
      {{"--once"}, Mode::Once, "Run one upload pass and exit"},
      {{"--status"}, Mode::Status, "Print status JSON and exit"},
      {{"--reset"}, Mode::Reset, "Wipe local state"},
  }};
  return table;
}

struct OptionString {
  std::string_view text;
  size_t option;  // index into options()
};

// Flattens the table to one entry per spelling: "-h" and "--help" both carry index 0, "--register"
// carries 1.
const std::vector<OptionString>& option_strings() {
  static const std::vector<OptionString> all = [] {
    std::vector<OptionString> v;
    for (size_t i = 0; i < options().size(); ++i) {
      for (auto s : options()[i].strings) v.push_back({s, i});
    }
    return v;
  }();
  return all;
}

std::optional<size_t> exact_option(std::string_view text) {
  for (const auto& s : option_strings()) {
    if (s.text == text) return s.option;
  }
  return std::nullopt;
}

// Joins all spellings for error messages, so option 0 reads "-h/--help" whichever form was typed.
std::string option_name(size_t option) {
  std::string name;
  for (auto s : options()[option].strings) {
    if (!name.empty()) name += '/';
    name += s;
  }
  return name;
}

// Carries only the reason; usage_error puts the usage line and the program name around it.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An unset `explicit_arg` differs from an empty one: "--once" leaves it unset, while "--once="
// holds an empty string and is still rejected as a value.
struct Match {
  size_t option;
  std::string option_string;
  std::optional<std::string> explicit_arg;
};

// What an argument is taken for before any is acted on.
struct Classified {
  std::string text;
  bool is_option = false;
  std::optional<Match> match;  // empty for an unknown option
};

// Returns each option string that `arg` may stand for. "--re" fits "--register" and "--reset",
// "--reg" only the first. Text after '=' is cut off before comparing and copied into each match.
std::vector<Match> prefix_matches(std::string_view arg) {
  std::vector<Match> found;
  if (arg.size() < 2 || arg[0] != '-') return found;
  if (arg[1] == '-') {
    std::string_view prefix = arg;
    std::optional<std::string> explicit_arg;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      prefix = arg.substr(0, eq);
      explicit_arg = std::string(arg.substr(eq + 1));
    }
    for (const auto& s : option_strings()) {
      if (s.text.starts_with(prefix)) found.push_back({s.option, std::string(s.text), explicit_arg});
    }
  } else {
    // A single dash: "-hX" is "-h" followed by the attached text "X".
    std::string_view short_prefix = arg.substr(0, 2);
    for (const auto& s : option_strings()) {
      if (s.text == short_prefix) {
        found.push_back({s.option, std::string(s.text), std::string(arg.substr(2))});
      } else if (s.text.starts_with(arg)) {
        found.push_back({s.option, std::string(s.text), std::nullopt});
      }
    }
  }
  return found;
}

// Accepts "-5", "-.5" and "-1.5", but not "-5." or "-1e3". The size check is needed because
// `digits` is true for an empty view, which would let a lone "-" through.
bool looks_like_negative_number(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  std::string_view rest = arg.substr(1);
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (digits(rest)) return true;  // -5
  auto dot = rest.find('.');
  return dot != std::string_view::npos && dot + 1 < rest.size() && digits(rest.substr(0, dot)) &&
         digits(rest.substr(dot + 1));  // -.5, -1.5
}

// Exact spellings are tried before prefixes, so an option whose name begins another option's name
// could still be chosen. Throws UsageError when a prefix fits several.
Classified classify(const std::string& arg) {
  Classified c{arg, false, std::nullopt};
  if (arg.empty() || arg[0] != '-') return c;
  if (auto exact = exact_option(arg)) {
    c.is_option = true;
    c.match = Match{*exact, arg, std::nullopt};
    return c;
  }
  if (arg.size() == 1) return c;
  if (auto eq = arg.find('='); eq != std::string::npos) {
    if (auto exact = exact_option(std::string_view(arg).substr(0, eq))) {
      c.is_option = true;
      // "-h=h" is also settled here, so its attached text is "h" without the equals sign.
      c.match = Match{*exact, arg.substr(0, eq), arg.substr(eq + 1)};
      return c;
    }
  }
  std::vector<Match> found = prefix_matches(arg);
  if (found.size() > 1) {
    std::string names;
    for (const auto& m : found) {
      if (!names.empty()) names += ", ";
      names += m.option_string;
    }
    throw UsageError("ambiguous option: " + arg + " could match " + names);
  }
  if (found.size() == 1) {
    c.is_option = true;
    c.match = std::move(found.front());
    return c;
  }
  // Numbers and text with a space count as positional, not as unknown options. Both kinds end up
  // in `extras` in parse_args, so the report is the same.
  if (looks_like_negative_number(arg) || arg.find(' ') != std::string::npos) return c;
  c.is_option = true;  // an option nobody defined
  return c;
}

std::string usage_error(std::string_view reason) {
  std::string text(USAGE);
  text += '\n';
  text += PROG;
  text += ": error: ";
  text += reason;
  text += '\n';
  return text;
}

// Greedy word wrap that expects the output to stand at column `indent` already. Runs of spaces
// collapse to one, a word longer than `width` is left whole, and the final newline is up to the
// caller.
void append_wrapped(std::string& out, std::string_view text, size_t indent, size_t width) {
  size_t column = indent;
  bool first = true;
  while (!text.empty()) {
    size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    size_t end = std::min(text.find(' '), text.size());
    std::string_view word = text.substr(0, end);
    text.remove_prefix(end);
    if (!first && column + 1 + word.size() > indent + width) {
      out += '\n';
      out.append(indent, ' ');
      column = indent;
      first = true;
    }
    if (!first) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    first = false;
  }
}

}  // namespace

std::string help_text() {
  // Laid out for an 80-column terminal: options indented by 2,
  // help texts starting at the column after the longest option (at most 24).
  constexpr size_t width = 78;
  constexpr size_t indent = 2;
  constexpr size_t max_help_position = 24;

  std::vector<std::string> invocations;
  size_t longest = 0;
  for (const auto& o : options()) {
    std::string inv;
    for (auto s : o.strings) {
      if (!inv.empty()) inv += ", ";
      inv += s;
    }
    longest = std::max(longest, inv.size() + indent);
    invocations.push_back(std::move(inv));
  }
  // The longest entries, "-h, --help" and "--register", have 10 characters; with the indent of 2
  // that makes 12, so help starts at column 14 and has 64 columns.
  const size_t help_position = std::min(longest + 2, max_help_position);
  const size_t help_width = std::max<size_t>(width - help_position, 11);

  std::string text(USAGE);
  text += "\n\n";
  text += DESCRIPTION;
  text += "\n\noptions:\n";
  for (size_t i = 0; i < options().size(); ++i) {
    text.append(indent, ' ');
    text += invocations[i];
    // At least two spaces must separate an option from its help; a longer option gets its help on
    // the next line.
    if (indent + invocations[i].size() + 2 <= help_position) {
      text.append(help_position - indent - invocations[i].size(), ' ');
    } else {
      text += '\n';
      text.append(help_position, ' ');
    }
    append_wrapped(text, options()[i].help, help_position, help_width);
    text += '\n';
  }
  return text;
}

ParseResult parse_args(const std::vector<std::string>& args) {
  try {
    std::vector<Classified> items;
    bool options_ended = false;
    for (const auto& arg : args) {
      // The "--" is itself kept as a positional item, so it is reported as unrecognized even when
      // nothing follows it.
      if (options_ended || arg == "--") {
        options_ended = true;
        items.push_back({arg, false, std::nullopt});
      } else {
        items.push_back(classify(arg));
      }
    }

    std::vector<std::string> extras;
    std::array<bool, 5> seen{};
    for (auto& item : items) {
      if (!item.is_option || !item.match) {
        extras.push_back(item.text);
        continue;
      }
      // A flag takes no value. Text attached to a short option ("-hh") is
      // read as further short options; anything else attached is an error
      // that stops the whole argument from being acted on.
      Match m = *item.match;
      std::vector<size_t> taken;
      // Walks through attached short options one letter at a time. "-hh" starts as "-h" with "h"
      // attached, then becomes "-h" with nothing attached, leaving two entries in `taken`. "-hx"
      // throws at "x" before help is shown.
      while (m.explicit_arg) {
        const std::string& attached = *m.explicit_arg;
        if (m.option_string[1] != '-' && !attached.empty()) {
          taken.push_back(m.option);
          std::string next = std::string("-") + attached[0];
          auto next_option = exact_option(next);
          if (!next_option) {
            throw UsageError("argument " + option_name(m.option) + ": ignored explicit argument " +
                             text::quoted_literal(attached));
          }
          // The new Match is complete before it is assigned, which matters because `attached`
          // refers to text inside `m`.
          m = Match{*next_option, next,
                    attached.size() > 1 ? std::optional<std::string>(attached.substr(1)) : std::nullopt};
        } else {
          throw UsageError("argument " + option_name(m.option) + ": ignored explicit argument " +
                           text::quoted_literal(attached));
        }
      }
      taken.push_back(m.option);

      for (size_t option : taken) {
        // Returning here drops extras collected so far and leaves later items unacted on: "bogus
        // --help" shows help, while "--once --status --help" has already failed.
        if (!options()[option].mode) return {ParseResult::Outcome::Help, Mode::Run, help_text()};
        for (size_t other = 0; other < options().size(); ++other) {
          if (other != option && options()[other].mode && seen[other]) {
            throw UsageError("argument " + option_name(option) + ": not allowed with argument " +
                             option_name(other));
          }
        }
        seen[option] = true;
      }
    }

    // Reported last, so "bogus --once --status" complains about the conflicting flags and not
    // about "bogus".
    if (!extras.empty()) {
      std::string joined;
      for (size_t i = 0; i < extras.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += extras[i];
      }
      throw UsageError("unrecognized arguments: " + joined);
    }

    // At most one mode flag can be set by now, since the loop above rejects a second one.
    for (size_t i = 0; i < options().size(); ++i) {
      if (seen[i] && options()[i].mode) return {ParseResult::Outcome::Run, *options()[i].mode, {}};
    }
    return {ParseResult::Outcome::Run, Mode::Run, {}};
  } catch (const UsageError& e) {
    return {ParseResult::Outcome::UsageError, Mode::Run, usage_error(e.what())};
  }
}

}  // namespace zolvane::cli
