/*
 * Checks how JSON text becomes a Json document and how two writers turn it back into text:
 * to_state_text sorts members and takes a line end, to_report_text keeps document order. Tables
 * pair literal input with the expected outcome, so a failure names its row. The parser tests fix
 * which texts, depths and number ranges are accepted; the writer tests feed written text back into
 * parse_json, so the two directions check each other. Numbers that fit neither 64 bits nor a
 * double travel through both as their original text.
 */
#include "state/json_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace zolvane {
namespace {

// Renders bytes for failure messages: printable ASCII stays, other bytes become \xNN, so the two
// bytes of an e-acute print as \xc3\xa9. A backslash is not doubled, so the result is for reading,
// not for parsing back.
std::string show(std::string_view bytes) {
  std::string out;
  // The bytes are taken as unsigned: where char is signed, 0xc3 would be negative and print as
  // ffffffc3, cut off by the small buffer.
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

TEST(ParseJson, AcceptsExactlyOneStrictJsonValue) {
  struct Case {
    // A std::string and not a char pointer, because two rows hold a NUL byte: read as a C string,
    // the last row would end at the NUL and become the valid text {}.
    std::string text;
    bool valid;
  } cases[] = {
      {"{}", true},
      {"[]", true},
      {" \t\r\n{\"a\": [1, -2, 3.5e-1, true, false, null]} \n", true},
      {"0", true},
      {"-0", true},
      {"\"text\"", true},
      {"\"\x7f\"", true},
      {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", true},
      {"\"\\u00e9\\uD83D\\uDE00\\/\"", true},
      {"1E+2", true},
      {"", false},
      {"   ", false},
      {"\xef\xbb\xbf{}", false},
      {"\xef\xbb\xbf\"x\"", false},
      {"{} x", false},
      {"{}{}", false},
      {"[1,]", false},
      {"{\"a\": 1,}", false},
      {"{a: 1}", false},
      {"{\"a\" 1}", false},
      {"['a']", false},
      {"[1 2]", false},
      {"[", false},
      {"{\"a\": 1", false},
      {"\"unterminated", false},
      {"tru", false},
      {"nul", false},
      {"True", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"-", false},
      {"1e", false},
      {"1e+", false},
      {"0x10", false},
      {"NaN", false},
      {"-Infinity", false},
      {"// note\n{}", false},
      {"\"a\nb\"", false},
      {"\"tab\there\"", false},
      {"\"\\x41\"", false},
      {"\"\\u12\"", false},
      {"\"\\ud800\"", false},
      {"\"\\udc00\"", false},
      {"\"\\ud800\\u0041\"", false},
      {"\"\\ud800x\"", false},
      {"\"\xc3\"", false},
      {"\"\xc0\xaf\"", false},
      {"\"\xe0\x80\xaf\"", false},
      {"\"\xed\xa0\x80\"", false},
      {"\"\xf4\x90\x80\x80\"", false},
      {"\"\xf8\x88\x80\x80\x80\"", false},
      {"\"\xff\"", false},
      {"\"\x80\"", false},
      {"\xc3\xa9", false},
      {std::string("\"a\0b\"", 5), false},
      {std::string("{}\0", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_json(c.text).has_value(), c.valid) << show(c.text);
  }
}

TEST(ParseJson, DecodesEscapesAndKeepsMemberOrder) {
  auto doc = parse_json(
      R"({"z": "\u00e9\uD83D\uDE00\/\"\\\b\f\n\r\t\u0000", "a": [true, null], "m": {"y": 1, "b": 2}})");
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["z"].get<std::string>(), std::string("\xc3\xa9\xf0\x9f\x98\x80/\"\\\b\f\n\r\t\0", 15));
  std::string keys;
  for (const auto& [key, value] : doc->items()) keys += key;
  EXPECT_EQ(keys, "zam");
  keys.clear();
  for (const auto& [key, value] : (*doc)["m"].items()) keys += key;
  EXPECT_EQ(keys, "yb");
}

TEST(ParseJson, RepeatedKeyKeepsFirstPositionAndLastValue) {
  auto doc = parse_json(R"({"a": 1, "b": 2, "a": 3})");
  ASSERT_TRUE(doc);
  // Compared as report text because that writer keeps document order; the state writer sorts, so
  // it would print a before b wherever the parser had put it.
  EXPECT_EQ(to_report_text(*doc), "{\n  \"a\": 3,\n  \"b\": 2\n}");
}

// Wraps a 0 in `depth` containers: depth 2 gives [[0]] or {"k":{"k":0}}. The scalar adds no level,
// so `depth` is exactly the number the parser's limit is compared with.
std::string nested(int depth, char open, char close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open == '{' ? "{\"k\":" : "[";
  s += "0";
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(ParseJson, CapsNestingDepth) {
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth, '[', ']')));
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth, '{', '}')));
  EXPECT_FALSE(parse_json(nested(kMaxJsonDepth + 1, '[', ']')));
  EXPECT_FALSE(parse_json(nested(kMaxJsonDepth + 1, '{', '}')));
  // Deep enough to overflow the stack of a parser without a limit.
  EXPECT_FALSE(parse_json(std::string(1'000'000, '[')));
}

TEST(ParseJson, HoldsNumbersByRange) {
  auto doc = parse_json(
      "[12, -12, 18446744073709551615, -9223372036854775808, 1.5, 5e-324,"
      " 18446744073709551616, -9223372036854775809, 1e400, -1e400, 1e-400]");
  ASSERT_TRUE(doc);
  const Json& a = *doc;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[0].get<std::uint64_t>(), 12u);
  // Both predicates are needed, since is_number_integer() is also true for a value held as
  // unsigned.
  EXPECT_TRUE(a[1].is_number_integer() && !a[1].is_number_unsigned());
  EXPECT_EQ(a[1].get<std::int64_t>(), -12);
  EXPECT_EQ(a[2].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(a[3].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_EQ(a[4].get<double>(), 1.5);
  EXPECT_EQ(a[5].get<double>(), std::numeric_limits<double>::denorm_min());
  // From here on the values lie just outside what 64 bits or a double can hold,
  // 18446744073709551616 being one above the unsigned maximum. They keep their spelling; 1e-400
  // would otherwise have become 0 and 1e400 infinity.
  EXPECT_EQ(raw_number_text(a[6]), "18446744073709551616");
  EXPECT_EQ(raw_number_text(a[7]), "-9223372036854775809");
  EXPECT_EQ(raw_number_text(a[8]), "1e400");
  EXPECT_EQ(raw_number_text(a[9]), "-1e400");
  EXPECT_EQ(raw_number_text(a[10]), "1e-400");
  EXPECT_FALSE(raw_number_text(a[0]));
  EXPECT_FALSE(raw_number_text(Json::binary({1, 2, 3}, 7)));
}

// The parse of JSON numbers into double stands in for std::from_chars, which
// the macOS C++ library lacks: on every token it must give the same value,
// and refuse the same ones (out of range), as from_chars does here.
TEST(JsonNumberToDouble, AgreesWithFromCharsOnValuesAndOnWhatIsOutOfRange) {
#if defined(_LIBCPP_VERSION)
  GTEST_SKIP() << "this C++ library has no floating-point from_chars to compare against; the parse is the same code as on Linux";
#else
  // Pairs of tokens straddle the rounding limits: 2.4703282292062328e-324 is just over half the
  // smallest subnormal and rounds up to it, while the one ending in 27 falls to zero and is out of
  // range. 9007199254740993.0 is 2^53 + 1, a tie that goes to the even neighbour 9007199254740992.
  const std::vector<std::string> tokens = {
      "0.0", "-0.0", "0e0", "0E-999999", "0.000e400", "1.5", "-2.25e-3", "3.141592653589793238462643383279",
      "1e308", "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308", "1e309", "-1e400",
      "2.2250738585072014e-308", "4.9406564584124654e-324", "2.4703282292062328e-324", "2.4703282292062327e-324",
      "1e-400", "-1e-400", "0.1e-323", "9007199254740993.0", "123456789012345678901234567890e-10",
      "1" + std::string(400, '0') + ".0", "0." + std::string(400, '0') + "1", "1e-2147483648",
      "1e2147483648", "0.5e-323", "7e-324", "5e-324"};
  for (const std::string& token : tokens) {
    SCOPED_TRACE(token);
    double expected = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), expected);
    std::optional<double> got = json_number_to_double(token);
    ASSERT_EQ(got.has_value(), ec == std::errc()) << "from_chars: " << static_cast<int>(ec);
    if (got) {
      EXPECT_EQ(end, token.data() + token.size());
      // Signs are compared separately because -0.0 == 0.0 holds.
      EXPECT_EQ(std::signbit(*got), std::signbit(expected));
      EXPECT_EQ(*got, expected);
    }
  }
#endif
}

// What a number was read as decides how it is written. -0 is an integer and loses its sign, while
// -0.0 is a double and keeps it; 1E2 comes out as 100.0, so it reads back as a double; 1e400 keeps
// its own spelling.
TEST(JsonText, NumbersSurviveParseAndWrite) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"42", "42"},
      {"-42", "-42"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709551616"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-123456789012345678901234567890", "-123456789012345678901234567890"},
      {"1e400", "1e400"},
      {"-1E+400", "-1E+400"},
      {"1e-400", "1e-400"},
      {"-0.000e-99999", "-0.0"},
      {"0.1", "0.1"},
      {"1.5", "1.5"},
      {"-0.0", "-0.0"},
      {"1E2", "100.0"},
      {"2.5e-3", "0.0025"},
      {"1e300", "1e+300"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"0.3333333333333333", "0.3333333333333333"},
  };
  for (const auto& c : cases) {
    auto doc = parse_json(c.in);
    ASSERT_TRUE(doc) << c.in;
    std::string text = to_state_text(*doc, "\n");
    EXPECT_EQ(text, c.out) << c.in;
    auto again = parse_json(text);
    ASSERT_TRUE(again) << c.in;
    // Written text must be a fixed point: reading and writing it once more changes nothing, so
    // repeated rewrites of a file do not drift.
    EXPECT_EQ(to_state_text(*again, "\n"), text) << c.in;
    if (doc->is_number_float()) {
      EXPECT_EQ(again->get<double>(), doc->get<double>()) << c.in;
    }
  }
}

TEST(RawNumber, AcceptsOnlyJsonNumberText) {
  EXPECT_EQ(raw_number_text(raw_number("1e999")), "1e999");
  // -2.50 would fit a double, yet its trailing zero survives: a raw number is written as given.
  EXPECT_EQ(to_state_text(Json::array({raw_number("-2.50")}), "\n"), "[\n  -2.50\n]");
  for (const char* bad : {"", "abc", "1e", "01", " 1", "1 ", "+1", "NaN", "1.0.0"}) {
    EXPECT_THROW(raw_number(bad), std::invalid_argument) << bad;
  }
}

TEST(JsonText, EscapesEverythingOutsidePrintableAscii) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain ~text~ with / slash", R"("plain ~text~ with / slash")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b", R"("\u000b")"},
      {"\x7f", R"("\u007f")"},
      {"caf\xc3\xa9", R"("caf\u00e9")"},
      {"\xc2\x80", R"("\u0080")"},
      {"\xe2\x82\xac \xe2\x80\xa8 \xef\xbb\xbf \xef\xbf\xbf", R"("\u20ac \u2028 \ufeff \uffff")"},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {"\xf0\x90\x80\x80", R"("\ud800\udc00")"},
      {"\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_state_text(Json(c.in), "\n"), c.out) << show(c.in);
    EXPECT_EQ(to_report_text(Json(c.in)), c.out) << show(c.in);
    auto back = parse_json(c.out);
    ASSERT_TRUE(back) << c.out;
    EXPECT_EQ(back->get<std::string>(), c.in) << c.out;
  }
}

TEST(JsonText, EscapesKeysLikeValues) {
  Json doc = Json::object();
  doc["caf\xc3\xa9\n"] = "\xf0\x9f\x98\x80";
  EXPECT_EQ(to_state_text(doc, "\n"), "{\n  \"caf\\u00e9\\n\": \"\\ud83d\\ude00\"\n}");
}

// Keys chosen so that sorting by UTF-16 units, by escaped text or by signed
// bytes would each give a different order.
Json layout_document() {
  // In UTF-8 U+FF5E starts with ef and the emoji with f0, so unsigned byte order equals code point
  // order. UTF-16 would put d83d before ff5e, and escaped text would put the backslash between B
  // and a.
  auto doc = parse_json(R"({
    "\uff5e": 1,
    "\ud83d\ude00": 2,
    "b": {"y": [], "x": {}},
    "\u00e9": [1, "two", {"d": null, "c": false}, [], [[]]],
    "B": true,
    "a": "",
    "ab": 0.5
  })");
  return *doc;
}

TEST(JsonText, StateTextSortsMembersByCodePointAtEveryLevel) {
  const char* expected =
      "{\n"
      "  \"B\": true,\n"
      "  \"a\": \"\",\n"
      "  \"ab\": 0.5,\n"
      "  \"b\": {\n"
      "    \"x\": {},\n"
      "    \"y\": []\n"
      "  },\n"
      "  \"\\u00e9\": [\n"
      "    1,\n"
      "    \"two\",\n"
      "    {\n"
      "      \"c\": false,\n"
      "      \"d\": null\n"
      "    },\n"
      "    [],\n"
      "    [\n"
      "      []\n"
      "    ]\n"
      "  ],\n"
      "  \"\\uff5e\": 1,\n"
      "  \"\\ud83d\\ude00\": 2\n"
      "}";
  EXPECT_EQ(to_state_text(layout_document(), "\n"), expected);
}

TEST(JsonText, ReportTextKeepsDocumentOrder) {
  const char* expected =
      "{\n"
      "  \"\\uff5e\": 1,\n"
      "  \"\\ud83d\\ude00\": 2,\n"
      "  \"b\": {\n"
      "    \"y\": [],\n"
      "    \"x\": {}\n"
      "  },\n"
      "  \"\\u00e9\": [\n"
      "    1,\n"
      "    \"two\",\n"
      "    {\n"
      "      \"d\": null,\n"
      "      \"c\": false\n"
      "    },\n"
      "    [],\n"
      "    [\n"
      "      []\n"
      "    ]\n"
      "  ],\n"
      "  \"B\": true,\n"
      "  \"a\": \"\",\n"
      "  \"ab\": 0.5\n"
      "}";
  EXPECT_EQ(to_report_text(layout_document()), expected);
}

TEST(JsonText, StateTextJoinsLinesWithTheGivenLineEnd) {
  Json doc = layout_document();
  // The line breaks inside this string are written as the escapes \n and \r, so only the breaks
  // between lines may differ between the two outputs.
  doc["text"] = "line\nbreak\r\n";
  std::string lf = to_state_text(doc, "\n");
  std::string crlf = to_state_text(doc, "\r\n");
  std::string expected;
  for (char c : lf) {
    if (c == '\n') expected += '\r';
    expected += c;
  }
  EXPECT_EQ(crlf, expected);
  EXPECT_NE(crlf.back(), '\n');
  EXPECT_EQ(to_state_text(Json::object(), "\r\n"), "{}");
  EXPECT_EQ(to_state_text(Json::array(), "\r\n"), "[]");
}

TEST(JsonText, WrittenDocumentsReadBackEqual) {
  Json doc = layout_document();
  doc["big"] = raw_number("1e400");
  // One level below the limit, because the enclosing object adds one; the written document then
  // sits exactly at the greatest depth that parse_json accepts.
  doc["nested"] = parse_json(nested(kMaxJsonDepth - 1, '[', ']')).value();
  auto back = parse_json(to_report_text(doc));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, doc);
}

// The last row holds the bytes of a valid number under the wrong subtype, so it is the subtype,
// not the content, that marks a raw number.
TEST(JsonText, RefusesValuesWithoutJsonText) {
  const Json cases[] = {
      Json("bad \xff byte"),
      Json("lone \xed\xa0\x80 surrogate"),
      Json::object({{"ok", Json::object({{"\xc3", 1}})}}),
      Json(std::numeric_limits<double>::quiet_NaN()),
      Json::array({std::numeric_limits<double>::infinity()}),
      Json::binary({1, 2}),
      Json::binary({'1'}, kRawNumberSubtype + 1),
  };
  for (const auto& value : cases) {
    // The message uses type_name(), since dump() would itself throw on the rows with invalid
    // UTF-8.
    EXPECT_THROW(to_state_text(value, "\n"), std::invalid_argument) << value.type_name();
    EXPECT_THROW(to_report_text(value), std::invalid_argument) << value.type_name();
  }
}

// Zero is judged by the digits and not by a conversion: 1e-400 is set although a double would make
// it 0, and 0e999 is not set despite its large exponent. Texts are unset only when empty, so "0"
// and a single space count as set.
TEST(ValueTest, AValueIsSetUnlessNullFalseZeroOrEmpty) {
  struct Case {
    const char* json;
    bool set;
  } cases[] = {
      {"null", false},     {"false", false},   {"true", true},      {"0", false},         {"-0", false},
      {"7", true},         {"-1", true},       {"18446744073709551615", true},          {"0.0", false},
      {"0.5", true},       {"\"\"", false},  {"\" \"", true},   {"\"0\"", true},    {"{}", false},
      {"{\"a\": null}", true},              {"[]", false},       {"[0]", true},        {"1e400", true},
      {"1e-400", true},    {"0e999", false},   {"-0.0e-999", false}, {"123456789012345678901234567890", true},
  };
  for (const auto& c : cases) {
    Json value = parse_json(c.json).value();
    EXPECT_EQ(is_set(value), c.set) << c.json;
    EXPECT_EQ(is_set(Json::object({{"k", value}}), "k"), c.set) << c.json;
  }
  EXPECT_FALSE(is_set(Json::object({{"k", 1}}), "other"));
  EXPECT_FALSE(is_set(Json::array({1}), "k"));
  EXPECT_FALSE(is_set(Json("k"), "k"));
}

}  // namespace
}  // namespace zolvane
