#include "base/text.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace zolvane::text {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// ------------------------------------------------------------ decoding

TEST(Utf8, ReplacesEachMaximalInvalidSubpartByOneReplacementCharacter) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {std::string("\0\x01\x1f\x7f", 4), std::string("\0\x01\x1f\x7f", 4)},  // controls are characters
      {"\xE2\x82\xAC caf\xC3\xA9 \xF0\x9F\x98\x80", "\xE2\x82\xAC caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xC2\x80\xDF\xBF\xE0\xA0\x80", "\xC2\x80\xDF\xBF\xE0\xA0\x80"},  // the lowest of each length
      {"\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80"},          // around the surrogates
      {"\xEF\xBF\xBF\xF0\x90\x80\x80", "\xEF\xBF\xBF\xF0\x90\x80\x80"},  // around U+10000
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                          // U+10FFFF
      {"\xFF", R},
      {"a\x80z", "a" + R + "z"},  // a stray continuation byte
      {"\xBF\xBF", R + R},
      {"\xE2\x82", R},  // cut short at the end
      {"\xE2\x82z", R + "z"},
      {"\xF0\x9F\x98", R},
      {"\xF0\x9F\x98Z", R + "Z"},  // cut short before ASCII
      {"\xF0\x9F", R},
      {"\xC3", R},
      {"\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC"},  // cut short before a lead byte
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", R + R},  // overlong: C0 and C1 never lead
      {"\xC1\xBF", R + R},
      {"\xE0\x80\xAF", R + R + R},  // overlong: E0 needs A0..BF next
      {"\xE0\x80\x80", R + R + R},
      {"\xF0\x80\x80\x80", R + R + R + R},  // overlong: F0 needs 90..BF next
      {"\xED\xA0\x80", R + R + R},          // a surrogate
      {"\xED\xBF\xBF", R + R + R},
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF5\xBF", R + R},
      {"\xF5\xFF", R + R},
      {"\xF8\x88\x80\x80\x80", R + R + R + R + R},  // five-byte forms do not exist
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.in), c.out) << ::testing::PrintToString(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << ::testing::PrintToString(c.in);
  }
}

TEST(Utf8, FindsAnInvalidByteAfterLongAsciiRuns) {
  // The validity test skips ASCII eight bytes at a time.
  for (std::size_t at = 0; at < 20; ++at) {
    std::string bytes(20, 'a');
    EXPECT_TRUE(is_valid_utf8(bytes));
    bytes[at] = '\x80';
    EXPECT_FALSE(is_valid_utf8(bytes)) << at;
    EXPECT_EQ(to_valid_utf8(bytes), std::string(at, 'a') + R + std::string(19 - at, 'a')) << at;
  }
}

TEST(Utf8, NextCodePointGivesTheValueAndMovesPastTheSequence) {
  struct Case {
    std::string bytes;
    std::int32_t cp;
    std::size_t length;
  } cases[] = {
      {"A", 'A', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF0\x9F\x98", kInvalid, 3},
      {"\xE0\x80\x80", kInvalid, 1},
      {"\xFF\xFF", kInvalid, 1},
  };
  for (const auto& c : cases) {
    std::size_t pos = 0;
    EXPECT_EQ(next_code_point(c.bytes, pos), c.cp) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(pos, c.length) << ::testing::PrintToString(c.bytes);
  }
  std::string out;
  for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) append_utf8(out, cp);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
}

// ------------------------------------------------------------ JSON strings

TEST(JsonString, OneFormWithAPolicyForBytesThatAreNotUtf8) {
  struct Case {
    std::string in;
    std::string replaced;  // with InvalidUtf8::kReplace
    bool valid;            // InvalidUtf8::kRefuse writes the same, else throws
  } cases[] = {
      {"", R"("")", true},
      {"plain / text ~", R"("plain / text ~")", true},
      {"quote \" backslash \\", R"("quote \" backslash \\")", true},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", true},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")", true},
      {"\x7f", R"("\u007f")", true},
      {"caf\xc3\xa9 \xc2\x80", R"("caf\u00e9 \u0080")", true},
      {"\xe2\x82\xac \xef\xbb\xbf \xef\xbf\xbf", R"("\u20ac \ufeff \uffff")", true},
      {"\xf0\x90\x80\x80 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", R"("\ud800\udc00 \ud83d\ude00 \udbff\udfff")", true},
      {"a\xffz", R"("a\ufffdz")", false},
      {"\xe2\x82", R"("\ufffd")", false},
      {"x\xe2\x82\"", R"("x\ufffd\"")", false},
      {"\xc0\xaf", R"("\ufffd\ufffd")", false},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", false},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", false},
      {"\xf0\x9f\x98\xf0\x9f\x98\x80", R"("\ufffd\ud83d\ude00")", false},
  };
  for (const auto& c : cases) {
    std::string out = "[";
    append_json_string(out, c.in, InvalidUtf8::kReplace);
    EXPECT_EQ(out, "[" + c.replaced) << ::testing::PrintToString(c.in);
    std::string strict;
    if (c.valid) {
      append_json_string(strict, c.in, InvalidUtf8::kRefuse);
      EXPECT_EQ(strict, c.replaced) << ::testing::PrintToString(c.in);
    } else {
      EXPECT_THROW(append_json_string(strict, c.in, InvalidUtf8::kRefuse), std::invalid_argument)
          << ::testing::PrintToString(c.in);
    }
  }
}

// Long plain runs are tested several bytes at a time: every byte value, at
// every place of such a group and across two of them, must still be told
// apart from the plain ones around it.
TEST(JsonString, EveryByteIsEscapedWhereverItStandsInALongRun) {
  const auto escaped = [](unsigned char c) -> std::string {
    switch (c) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '\n': return "\\n";
      case '\r': return "\\r";
      case '\t': return "\\t";
      case '\b': return "\\b";
      case '\f': return "\\f";
      default: break;
    }
    if (c >= 0x20 && c <= 0x7E) return std::string(1, static_cast<char>(c));
    // A lone byte from 0x80 on is no UTF-8.
    char unit[16];
    std::snprintf(unit, sizeof unit, "\\u%04x", c < 0x80 ? c : 0xFFFD);
    return unit;
  };
  for (int c = 0; c < 256; ++c) {
    for (std::size_t at = 0; at < 19; ++at) {
      std::string in(19, 'a');
      in[at] = static_cast<char>(c);
      std::string out;
      append_json_string(out, in, InvalidUtf8::kReplace);
      std::string expected = "\"";
      expected.append(at, 'a').append(escaped(static_cast<unsigned char>(c))).append(18 - at, 'a') += '"';
      EXPECT_EQ(out, expected) << "byte " << c << " at " << at;
    }
  }
}

// ------------------------------------------------------------ quoting

TEST(QuotedLiteral, ChoosesQuotesAndEscapesUnprintables) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"both\"", "'it\\'s \"both\"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"a\tb\nc\rd", "'a\\tb\\nc\\rd'"},
      {"\x7f", "'\\x7f'"},
      {"\x01", "'\\x01'"},
      {std::string("\0", 1), "'\\x00'"},
      {"\xc2\x85", "'\\x85'"},                       // U+0085, Cc
      {"\xc2\xa0", "'\\xa0'"},                       // U+00A0, Zs
      {"\xc2\xad", "'\\xad'"},                       // U+00AD soft hyphen, Cf
      {"\xe2\x80\x8b", "'\\u200b'"},                 // U+200B, Cf
      {"\xe2\x80\xa8", "'\\u2028'"},                 // U+2028, Zl
      {"\xe3\x80\x80", "'\\u3000'"},                 // U+3000 ideographic space, Zs
      {"\xf3\xb0\x80\x80", "'\\U000f0000'"},         // U+F0000, Co
      {"\xf0\xaf\xbf\xbf", "'\\U0002ffff'"},         // unassigned, Cn
      {"caf\xc3\xa9 \xce\xa9 \xf0\x9f\x98\x80", "'caf\xc3\xa9 \xce\xa9 \xf0\x9f\x98\x80'"},
      {"a b", "'a b'"},
      {"<html>\xef\xbf\xbd</html>", "'<html>\xef\xbf\xbd</html>'"},
      {"bad \xff\xe2\x82 bytes", "'bad " + R + R + " bytes'"},  // not UTF-8: read as U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted_literal(c.text), c.expected) << ::testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace zolvane::text
