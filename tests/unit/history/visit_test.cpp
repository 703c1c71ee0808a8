#include "history/visit.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "history/browser_history_internal.h"

namespace zolvane::browser_history {
namespace {

std::string ts(const std::optional<Instant>& t) { return t ? _format_visit_ts(*t) : std::string("no time"); }

TEST(StoredTimes, ConvertFromEachScale) {
  struct Case {
    const char* scale;
    std::optional<Instant> got;
    const char* expected;
  } cases[] = {
      {"chromium", _from_chromium_time(std::int64_t{13354096089123999}), "2024-03-05T07:08:09.123Z"},
      {"firefox", _from_firefox_time(std::int64_t{1709622489123999}), "2024-03-05T07:08:09.123Z"},
      {"safari", _from_safari_time(731315289.123999), "2024-03-05T07:08:09.123Z"},
      {"safari int", _from_safari_time(std::int64_t{731315289}), "2024-03-05T07:08:09.000Z"},
      {"chromium zero", _from_chromium_time(std::int64_t{0}), "no time"},
      {"chromium zero double", _from_chromium_time(0.0), "no time"},
      {"chromium absent", _from_chromium_time(std::nullopt), "no time"},
      {"firefox zero", _from_firefox_time(std::int64_t{0}), "no time"},
      {"firefox absent", _from_firefox_time(std::nullopt), "no time"},
      {"safari zero", _from_safari_time(0.0), "2001-01-01T00:00:00.000Z"},
      {"safari absent", _from_safari_time(std::nullopt), "no time"},
      {"safari rounds up", _from_safari_time(1.9999996), "2001-01-01T00:00:02.000Z"},
      // 999.45 us past the second: scaling the whole value first makes it the
      // tie 999.5 us, rounded to even into the next millisecond.
      {"safari rounds the stored value, not its scaled product", _from_safari_time(731315289.00099945068359375),
       "2024-03-05T07:08:09.000Z"},
      {"safari negative", _from_safari_time(-0.5), "2000-12-31T23:59:59.500Z"},
      {"firefox fraction cut", _from_firefox_time(1.9), "1970-01-01T00:00:00.000Z"},
      {"firefox negative", _from_firefox_time(std::int64_t{-1}), "1969-12-31T23:59:59.999Z"},
      {"chromium beyond 9999", _from_chromium_time(INT64_MAX), "no time"},
      {"chromium before year 1", _from_chromium_time(std::int64_t{-60'000'000'000'000'000}), "no time"},
      {"firefox beyond 9999", _from_firefox_time(std::int64_t{253'402'300'800'000'000}), "no time"},
      {"firefox last instant", _from_firefox_time(std::int64_t{253'402'300'799'999'999}), "9999-12-31T23:59:59.999Z"},
      {"firefox first instant", _from_firefox_time(std::int64_t{-62'135'596'800'000'000}), "0001-01-01T00:00:00.000Z"},
      {"safari nan", _from_safari_time(std::nan("")), "no time"},
      {"safari inf", _from_safari_time(HUGE_VAL), "no time"},
      {"safari huge", _from_safari_time(1e300), "no time"},
      {"chromium huge double", _from_chromium_time(-1e300), "no time"},
  };
  for (const auto& c : cases) EXPECT_EQ(ts(c.got), c.expected) << c.scale;
}

TEST(StoredTimes, ConvertBackToEachScale) {
  Instant t = *_parse_iso("2024-01-01T00:00:00.000Z");
  EXPECT_EQ(_to_chromium_time(t), 13348540800000000);
  EXPECT_EQ(_to_firefox_time(t), 1704067200000000);
  EXPECT_EQ(_to_safari_time(t), 725760000.0);
  Instant offset = *_parse_iso("2024-01-01T02:00:00.5+02:00");
  EXPECT_EQ(_to_firefox_time(offset), 1704067200500000);
}

TEST(VisitTimestamp, TruncatesToMillisecondsOnItsOwnDay) {
  EXPECT_EQ(_format_visit_ts(Instant::utc(1709596799999999)), "2024-03-04T23:59:59.999Z");
  EXPECT_EQ(_format_visit_ts(*_parse_iso("2024-03-05T09:08:09.123999+02:00")), "2024-03-05T07:08:09.123Z");
}

TEST(VisitTimestamp, WritesEveryFieldZeroPaddedToItsWidth) {
  struct Case {
    std::int64_t unix_us;
    const char* text;
  } cases[] = {
      {-62'135'596'800'000'000, "0001-01-01T00:00:00.000Z"},
      {-62'135'596'800'000'000 + 9'000'999, "0001-01-01T00:00:09.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-999, "1969-12-31T23:59:59.999Z"},
      {-1000, "1969-12-31T23:59:59.999Z"},
      {-1001, "1969-12-31T23:59:59.998Z"},
      {0, "1970-01-01T00:00:00.000Z"},
      {999, "1970-01-01T00:00:00.000Z"},
      {1000, "1970-01-01T00:00:00.001Z"},
      {951'782'400'010'000, "2000-02-29T00:00:00.010Z"},
      {1'709'622'489'100'000, "2024-03-05T07:08:09.100Z"},
      {1'735'689'599'999'999, "2024-12-31T23:59:59.999Z"},
      {253'402'300'799'999'999, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(_format_visit_ts(Instant::utc(c.unix_us)), c.text) << c.unix_us;
}

TEST(VisitTimestamp, RefusesInstantsOutsideTheYearsOneTo9999) {
  EXPECT_THROW(_format_visit_ts(Instant::utc(-62'135'596'800'000'001)), std::out_of_range);
  EXPECT_THROW(_format_visit_ts(Instant::utc(253'402'300'800'000'000)), std::out_of_range);
}

TEST(ParseIso, ReadsIsoDateTimesAndNothingElse) {
  struct Case {
    std::optional<std::string_view> text;
    const char* expected;
  } cases[] = {
      {"2024-03-05T07:08:09.123Z", "2024-03-05T07:08:09.123Z"},
      {"2024-03-05 07:08:09.1+00:00", "2024-03-05T07:08:09.100Z"},
      {"2024-03-05T07:08:09.123456-01:30", "2024-03-05T08:38:09.123Z"},
      {"2024-03-05T07:08:09+0100", "2024-03-05T06:08:09.000Z"},
      {"2024-03-05T07:08+05", "2024-03-05T02:08:00.000Z"},
      {"2026-05-14T09:30:05.000250+00:00", "2026-05-14T09:30:05.000Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00.000Z"},
      {std::nullopt, "no time"},
      {"", "no time"},
      {"yesterday", "no time"},
      {"2023-02-29T00:00:00Z", "no time"},
      {"2024-13-01T00:00:00Z", "no time"},
      {"2024-03-05T24:00:00Z", "no time"},
      {"2024-03-05T07:60:00Z", "no time"},
      {"2024-03-05T07:08:09.1234567Z", "no time"},
      {"2024-03-05T07:08:09.Z", "no time"},
      {"2024-03-05T07:08:09+24:00", "no time"},
      {"2024-03-05T07:08:09ZZ", "no time"},
      {"2024-03-05X07:08:09Z", "no time"},
      {"0000-01-01T00:00:00Z", "no time"},
      {"2024-3-5T07:08:09Z", "no time"},
  };
  for (const auto& c : cases) EXPECT_EQ(ts(_parse_iso(c.text)), c.expected) << c.text.value_or("(absent)");
}

TEST(ParseIso, TextWithoutOffsetIsLocalTime) {
  setenv("TZ", "America/New_York", 1);
  tzset();
  EXPECT_EQ(ts(_parse_iso("2024-07-01T12:00:00")), "2024-07-01T16:00:00.000Z");
  EXPECT_EQ(ts(_parse_iso("2024-01-01 12:00:00.250")), "2024-01-01T17:00:00.250Z");
  unsetenv("TZ");
  tzset();
}

TEST(ClickstreamEntry, HasNineMembersInOrderWithDeliveredTheNextUtcDay) {
  struct Case {
    const char* visit_ts;
    const char* delivered;
  } cases[] = {{"2024-12-31T23:59:59.999Z", "2025-01-01"},
               {"2024-02-28T10:00:00.000Z", "2024-02-29"},
               {"2023-02-28T23:00:00.000Z", "2023-03-01"}};
  for (const auto& c : cases) {
    Visit v("Chrome", "desktop", "Profile 1", "https://a.example/", "a.example", c.visit_ts);
    Json e = to_clickstream_entry(v, "u-1");
    EXPECT_EQ(e.dump(),
              std::string(R"({"uid":"u-1","browser":"Chrome","platform":"desktop","url":"https://a.example/",)") +
                  R"("visit_ts":")" + c.visit_ts + R"(","delivered":")" + c.delivered +
                  R"(","common_name":"","ticker":"","domain":"a.example"})");
  }
}

// Bodies work the delivered date out once for each day of a run of visits.
// Whatever came before, each text must get the answer it gets on its own,
// given here by a thread that has been asked nothing else: texts of one
// day, texts that share a day's first ten characters but are no timestamp
// (or not of the exact form), a date that does not exist, asked twice.
TEST(ClickstreamEntry, DeliveredDateOfEachVisitOfARunIsThatOfTheVisitAlone) {
  const std::string run[] = {
      "2024-03-05T07:08:09.123Z", "2024-03-05T23:59:59.999Z",  "2024-03-05T24:00:00.000Z", "2024-03-05T07:60:00.000Z",
      "2024-03-05T07:08:60.000Z", "2024-03-05T07:08:09.123z",  "2024-03-05 07:08:09",      "2024-03-05T07:08:09.123Z ",
      "2024-03-05T07:08:09+0100", "2024-03-05T07:08:09.12Z",   "2024-03-06T00:00:00.000Z", "2023-02-29T00:00:00.000Z",
      "2023-02-29T00:00:00.000Z", "2023-02-28T12:00:00.000Z",  "9999-12-31T23:59:59.999Z", "9999-12-31T00:00:00.000Z",
      "2024-03-05T00:00:00.000Z", "2024-03-05T07:08:09.123Z",
  };
  const auto asked = [](const std::string& text) -> std::optional<std::string> {
    try {
      return delivered_date(text);
    } catch (const std::invalid_argument&) {
      return std::nullopt;
    }
  };
  const auto alone = [&](const std::string& text) {
    std::optional<std::string> answer;
    std::thread([&] { answer = asked(text); }).join();
    return answer;
  };
  for (int round = 0; round < 2; ++round) {
    for (const std::string& text : run) EXPECT_EQ(asked(text), alone(text)) << text;
  }
  EXPECT_EQ(asked("2024-03-05T00:00:00.000Z"), "2024-03-06");
  EXPECT_EQ(asked("2024-03-05T23:59:59.999Z"), "2024-03-06");
  EXPECT_EQ(asked("9999-12-31T00:00:00.000Z"), "10000-01-01");
  EXPECT_EQ(asked("2023-02-29T00:00:00.000Z"), std::nullopt);
}

TEST(VisitTimestamp, RoundTripsThroughParsing) {
  for (std::int64_t us : {0LL, 1709622489123000LL, -1LL * 1000, 253'402'300'799'999'000LL}) {
    std::string text = _format_visit_ts(Instant::utc(us));
    EXPECT_EQ(_format_visit_ts(*_parse_iso(text)), text);
  }
}

}  // namespace
}  // namespace zolvane::browser_history
