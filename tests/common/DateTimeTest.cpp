/*
 * Pins the conversions between calendar dates, text, time points and TDateTime, a double whose
 * whole part counts days from 1899-12-30 and whose fraction is the time of day. Most tests build a
 * value with EncodeDate, adding EncodeTime where a time is needed, and compare what the decoders,
 * formatters and parsers make of it. The clock test replaces the source behind NowUTC and
 * NowLocal, state that outlasts the calls in between, so it has to put the system clock back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Clock.h"
#include "DateTime.h"

namespace ovix {

namespace {

TEST(DateTime, DayCountsOfKnownDates) {
  struct Case {
    int y, m, d;
    double days;
  };
  const Case cases[] = {
      {1899, 12, 30, 0},    {1899, 12, 31, 1},    {1900, 1, 1, 2},    {1970, 1, 1, 25569},
      {2000, 2, 29, 36585}, {2021, 3, 15, 44270}, {1899, 12, 29, -1}, {9999, 12, 31, 2958465},
  };
  for (const Case& c : cases) {
    // No case expects -999, so an encoder that reports success without storing a result fails the
    // comparison.
    TDateTime dt = -999;
    ASSERT_TRUE(TryEncodeDate(c.y, c.m, c.d, dt)) << c.y << "-" << c.m << "-" << c.d;
    EXPECT_EQ(dt, c.days);
    const TDateTimeParts p = DecodeDateTime(dt);
    EXPECT_EQ(p.Year, c.y);
    EXPECT_EQ(p.Month, c.m);
    EXPECT_EQ(p.Day, c.d);
  }
}

TEST(DateTime, InvalidCivilDatesAreRefused) {
  TDateTime dt = 0;
  // 2021 is no leap year, and 1900 is none either, being divisible by 100 but not by 400. The
  // years 0 and 10000 lie just outside the accepted range.
  for (auto [y, m, d] : {std::tuple{2021, 2, 29},
                         {1900, 2, 29},
                         {2021, 13, 1},
                         {2021, 0, 1},
                         {2021, 4, 31},
                         {2021, 1, 0},
                         {0, 1, 1},
                         {10000, 1, 1}})
    EXPECT_FALSE(TryEncodeDate(y, m, d, dt)) << y << "-" << m << "-" << d;
  // EncodeDate has no success flag and reports a bad date as NaN. NaN equals nothing, itself
  // included, so isnan is needed here.
  EXPECT_TRUE(std::isnan(EncodeDate(2021, 2, 30)));
}

TEST(DateTime, TimeOfDayDecodesToTheMillisecond) {
  // The fraction for 14:05:09.123 has no exact binary form, so decoding has to round to the
  // nearest millisecond; cutting off could give 122.
  const TDateTime t = EncodeDate(2021, 3, 15) + EncodeTime(14, 5, 9, 123);
  const TDateTimeParts p = DecodeDateTime(t);
  EXPECT_EQ(p.Hour, 14);
  EXPECT_EQ(p.Minute, 5);
  EXPECT_EQ(p.Second, 9);
  EXPECT_EQ(p.MilliSecond, 123);
  // The fraction of a negative day count is still the time of day.
  const TDateTimeParts before = DecodeDateTime(-1.25);
  // -1.25 is day -1, 1899-12-29, plus a quarter day, 06:00. Rounding down to -2 would wrongly give
  // the 28th at 18:00.
  EXPECT_EQ(before.Day, 29);
  EXPECT_EQ(before.Hour, 6);
  EXPECT_EQ(DateOf(t), EncodeDate(2021, 3, 15));
}

TEST(DateTime, TextForms) {
  const TDateTime t = EncodeDate(2021, 3, 5) + EncodeTime(4, 5, 9, 123);
  EXPECT_EQ(FormatDateDots(t), "2021.03.05");
  EXPECT_EQ(FormatDateTimeDots(t), "2021.03.05 04:05:09");
  EXPECT_EQ(FormatLogTimestamp(t), "2021/03/05 04:05:09.123");
  EXPECT_EQ(FormatDateISO(t), "2021-03-05");
  // Midnight exactly leaves the time out of a log stamp, one millisecond later does not.
  EXPECT_EQ(FormatLogTimestamp(EncodeDate(2021, 3, 15)), "2021/03/15");
  EXPECT_EQ(FormatLogTimestamp(EncodeDate(2021, 3, 15) + EncodeTime(0, 0, 0, 1)),
            "2021/03/15 00:00:00.001");
  // Seconds are not rounded up by the milliseconds; a value that rounds to the next
  // millisecond past the day's end is the next day.
  EXPECT_EQ(FormatDateTimeDots(EncodeDate(2021, 3, 15) + EncodeTime(23, 59, 59, 999)),
            "2021.03.15 23:59:59");
  // 0.0000000001 of a day is 8.64 microseconds, far less than half a millisecond, so the value
  // rounds up to midnight and the date moves on with it.
  EXPECT_EQ(FormatDateTimeDots(EncodeDate(2021, 3, 16) - 0.0000000001), "2021.03.16 00:00:00");
  // NaN is formatted as day 0 instead of failing.
  EXPECT_EQ(FormatDateDots(std::numeric_limits<double>::quiet_NaN()), "1899.12.30");
}

TEST(DateTime, InputDateRule) {
  struct Case {
    const char* text;
    bool ok;
    int y, m, d;
  };
  const Case cases[] = {
      {"2017.01.09", true, 2017, 1, 9},
      {"2017.1.9", true, 2017, 1, 9},
      {"2017.12.31", true, 2017, 12, 31},
      {"1899.12.31", true, 1899, 12, 31},
      {"1899.12.30", false, 0, 0, 0},  // day 0 is no date
      {"1899.12.29", false, 0, 0, 0},
      {"09.01.2017", false, 0, 0, 0},  // day first
      {"2017.02.30", false, 0, 0, 0},
      {"2017.13.01", false, 0, 0, 0},
      {"2017-01-09", false, 0, 0, 0},
      {"2017.01.09 10:00", false, 0, 0, 0},
      {" 2017.01.09", false, 0, 0, 0},
      {"2017.001.09", false, 0, 0, 0},
      {"2017.01.", false, 0, 0, 0},
      {"2017.01.09.", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // No case encodes to -5, so the value shows whether a refused text left the output alone.
    TDateTime dt = -5;
    EXPECT_EQ(TryParseInputDate(c.text, dt), c.ok) << c.text;
    if (c.ok)
      EXPECT_EQ(dt, EncodeDate(c.y, c.m, c.d)) << c.text;
    else
      EXPECT_EQ(dt, -5) << c.text;  // untouched on refusal
  }
}

TEST(DateTime, AuditDayNamesReadBack) {
  TDateTime dt = 0;
  ASSERT_TRUE(TryParseDateISO("2021-03-15", dt));
  EXPECT_EQ(dt, EncodeDate(2021, 3, 15));
  EXPECT_EQ(FormatDateISO(dt), "2021-03-15");
  // Unlike the input rule, this form needs two-digit months and days, dashes, and nothing after
  // the day.
  for (const char* bad : {"2021-3-15", "2021-03-15x", "2021.03.15", "2021-02-30", "notes", ""})
    EXPECT_FALSE(TryParseDateISO(bad, dt)) << bad;
}

TEST(DateTime, LocalAndUTCConvertBothWays) {
  const TDateTime utc = EncodeDate(2021, 7, 1) + EncodeTime(12, 0, 0, 0);
  // The tolerance of 1e-9 days is about 86 microseconds, room for rounding but not for a wrong
  // offset.
  EXPECT_NEAR(LocalToUTC(UTCToLocal(utc)), utc, 1e-9);
  const auto tp = DateTimeToTimePoint(utc);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count(),
            1625140800);
  // Noon is a fraction of exactly 0.5, so an exact comparison holds here.
  EXPECT_EQ(TimePointToDateTime(tp), utc);
}

TEST(Clock, InjectedSourceDrivesNowAndCanBeRemoved) {
  const TDateTime utc = EncodeDate(2030, 1, 2) + EncodeTime(3, 4, 5, 0);
  SetClockSource([utc] { return DateTimeToTimePoint(utc); });
  EXPECT_EQ(NowUTC(), utc);
  EXPECT_NEAR(NowLocal(), UTCToLocal(utc), 1e-9);
  // An empty function brings the system clock back; without this, later tests in the same process
  // would still read 2030.
  SetClockSource({});
  // The two clock readings are taken at different moments; 0.01 days allows 14.4 minutes between
  // them.
  EXPECT_LT(std::fabs(NowUTC() - TimePointToDateTime(std::chrono::system_clock::now())), 0.01);
}

// A date counts as present only when strictly above 0.1, so day 0 with a time up to 02:24 still
// means no date, and so does NaN.
TEST(IsValidDate, PresenceThreshold) {
  EXPECT_FALSE(IsValidDate(0));
  EXPECT_FALSE(IsValidDate(0.1));
  EXPECT_FALSE(IsValidDate(-5));
  EXPECT_FALSE(IsValidDate(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(IsValidDate(0.1000001));
  EXPECT_TRUE(IsValidDate(44270.5));
}

}  // namespace

}  // namespace ovix
