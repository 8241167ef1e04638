#pragma once

// The day-count date-time of the installation's databases and of the whole server: whole days
// since 1899-12-30 (day 0), the fraction being the time of day. Values before day 0 follow the
// same convention as the stored data: the whole part counts days back, the fraction is still
// the time of day (-1.25 is 1899-12-29 06:00).
//
// Every function here is pure and thread-safe. Whether a value is local or UTC is the caller's
// knowledge; LocalToUTC / UTCToLocal convert with the system's time zone rules.

#include <chrono>
#include <string>
#include <string_view>

namespace ovix {

using TDateTime = double;

inline constexpr double MSecsPerDay = 86400000.0;
// Day count of 1970-01-01, the Unix epoch.
inline constexpr int UnixDateDelta = 25569;

// A proleptic Gregorian civil date. Throw-free: invalid dates make TryEncodeDate return false.
bool IsValidCivilDate(int AYear, int AMonth, int ADay);
bool TryEncodeDate(int AYear, int AMonth, int ADay, TDateTime& ADate);
// For dates known to be valid (constants, decoded values); an invalid date gives NaN.
TDateTime EncodeDate(int AYear, int AMonth, int ADay);
// The fraction of a day for a time of day; no range check beyond what the arithmetic gives.
TDateTime EncodeTime(int AHour, int AMinute, int ASecond, int AMilliSecond);

struct TDateTimeParts {
  int Year = 1899, Month = 12, Day = 30;
  int Hour = 0, Minute = 0, Second = 0, MilliSecond = 0;
};
// Rounded to the nearest millisecond first, so 23:59:59.9996 reads as the next day 00:00:00.000.
// NaN and infinities decode as day 0.
TDateTimeParts DecodeDateTime(TDateTime AValue);
// The date part (time of day dropped), as a day count.
TDateTime DateOf(TDateTime AValue);

// Conversions to and from the system clock (both sides UTC).
TDateTime TimePointToDateTime(std::chrono::system_clock::time_point ATime);
std::chrono::system_clock::time_point DateTimeToTimePoint(TDateTime AUTC);
// Local wall-clock time of the system's time zone, to and from UTC.
TDateTime UTCToLocal(TDateTime AUTC);
TDateTime LocalToUTC(TDateTime ALocal);

// "yyyy.mm.dd", e.g. 2021.03.15 (answer dates such as DateOfBirth, EvaluationDate, TransferList).
std::string FormatDateDots(TDateTime AValue);
// "yyyy.MM.dd HH:nn:ss", e.g. 2021.03.15 14:05:09 (fertilization time, time stamps in answers).
std::string FormatDateTimeDots(TDateTime AValue);
// "yyyy/mm/dd hh:nn:ss.zzz", the time stamp of log lines; a time of exactly 00:00:00.000 is left
// out together with its blank ("2021/03/15").
std::string FormatLogTimestamp(TDateTime AValue);
// "yyyy-mm-dd", the day in audit file names; sorts by date.
std::string FormatDateISO(TDateTime AValue);
// Reads "yyyy-mm-dd" exactly as FormatDateISO writes it; nothing else.
bool TryParseDateISO(std::string_view AText, TDateTime& ADate);

// The input date rule of request parameters and bodies: year, month and day as numbers
// separated by ".", in that order ("2017.01.09" or "2017.1.9"; the year has four digits), a real
// calendar date, and later than 1899-12-30 (day count above 0.1). Anything else is refused.
bool TryParseInputDate(std::string_view AText, TDateTime& ADate);

}  // namespace ovix
