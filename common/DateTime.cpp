/*
 * Converts between the day count, civil dates, clock time points and text. Civil dates pass
 * through two integer routines that count days from 1970-01-01, and UnixDateDelta shifts that
 * count to day 0 of the stored data. The formatters and DateOf decode first, so they share the
 * clamping and rounding of DecodeDateTime. The parsers check the shape and digits of a text, then
 * leave the calendar check to TryEncodeDate.
 */
#include "DateTime.h"

#include <array>
#include <charconv>
#include <cmath>
#include <ctime>

#include "Platform.h"

namespace ovix {

namespace {

// Day counts of 0001-01-01 and 9999-12-31: the range the stored data can hold. Values outside
// are clamped so that no arithmetic below can overflow.
constexpr double kMinDay = -693593.0;
constexpr double kMaxDay = 2958465.0;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  // Years are counted from March, which puts February 29 at the end of a year; January and
  // February belong to the year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306
  // and doe 135080, and the result is 0.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The inverse of DaysFromCivil: adding 719468 moves the origin to 0000-03-01, the start of a
// 400-year cycle of 146097 days.
void CivilFromDays(long long z, int& y, int& m, int& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take the leap days out before the division by 365. The last one matters on the
  // final day of a cycle: doe 146096 gives 145999 / 365 = 399, where without it 146000 / 365 would
  // give year 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index with March as 0: doy 306 gives mp 10, which becomes January, day 1, and the year
  // below goes up by one.
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<long long>(yoe) + era * 400 + (m <= 2));
}

// Writes AValue with at least AWidth digits, zero-padded.
void AppendPadded(std::string& out, int AValue, int AWidth) {
  std::array<char, 16> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), AValue < 0 ? -AValue : AValue);
  const int len = static_cast<int>(r.ptr - buf.data());
  if (AValue < 0) out += '-';
  for (int i = len; i < AWidth; ++i) out += '0';
  out.append(buf.data(), r.ptr);
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Callers pass at most four characters already checked by AllDigits, so v cannot overflow.
int ReadDigits(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::string FormatDate(TDateTime AValue, char ASeparator) {
  const TDateTimeParts p = DecodeDateTime(AValue);
  std::string out;
  AppendPadded(out, p.Year, 4);
  out += ASeparator;
  AppendPadded(out, p.Month, 2);
  out += ASeparator;
  AppendPadded(out, p.Day, 2);
  return out;
}

void AppendTime(std::string& out, const TDateTimeParts& p) {
  AppendPadded(out, p.Hour, 2);
  out += ':';
  AppendPadded(out, p.Minute, 2);
  out += ':';
  AppendPadded(out, p.Second, 2);
}

}  // namespace

bool IsValidCivilDate(int AYear, int AMonth, int ADay) {
  if (AYear < 1 || AYear > 9999 || AMonth < 1 || AMonth > 12 || ADay < 1) return false;
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (AYear % 4 == 0 && AYear % 100 != 0) || AYear % 400 == 0;
  return ADay <= kDays[AMonth - 1] + (AMonth == 2 && leap ? 1 : 0);
}

bool TryEncodeDate(int AYear, int AMonth, int ADay, TDateTime& ADate) {
  // ADate stays untouched when the date is refused.
  if (!IsValidCivilDate(AYear, AMonth, ADay)) return false;
  ADate = static_cast<double>(
      DaysFromCivil(AYear, static_cast<unsigned>(AMonth), static_cast<unsigned>(ADay)) +
      UnixDateDelta);
  return true;
}

TDateTime EncodeDate(int AYear, int AMonth, int ADay) {
  TDateTime d = 0;
  return TryEncodeDate(AYear, AMonth, ADay, d) ? d : std::nan("");
}

TDateTime EncodeTime(int AHour, int AMinute, int ASecond, int AMilliSecond) {
  return ((AHour * 3600.0 + AMinute * 60.0 + ASecond) * 1000.0 + AMilliSecond) / MSecsPerDay;
}

TDateTimeParts DecodeDateTime(TDateTime AValue) {
  // NaN would fail both comparisons below and reach the integer conversions, whose result is then
  // undefined.
  if (!std::isfinite(AValue)) AValue = 0;
  if (AValue < kMinDay) AValue = kMinDay;
  // The bound lies 0.864 ms before the end of 9999-12-31, so a value that passes rounds to
  // 23:59:59.999 at the latest and cannot carry into year 10000. Later values become that day at
  // 00:00.
  if (AValue > kMaxDay + 0.99999999) AValue = kMaxDay;
  // Truncation, not floor, keeps the convention before day 0: -1.25 splits into day -1 and 0.25,
  // 06:00, while floor would give day -2 and 18:00.
  double whole = std::trunc(AValue);
  long long ms = std::llround(std::fabs(AValue - whole) * MSecsPerDay);
  auto days = static_cast<long long>(whole);
  // Rounding can fill the whole day. The carry goes forward before day 0 too, because the time of
  // day runs forward there as well.
  if (ms >= static_cast<long long>(MSecsPerDay)) {
    ms -= static_cast<long long>(MSecsPerDay);
    ++days;
  }
  TDateTimeParts p;
  CivilFromDays(days - UnixDateDelta, p.Year, p.Month, p.Day);
  p.MilliSecond = static_cast<int>(ms % 1000);
  p.Second = static_cast<int>(ms / 1000 % 60);
  p.Minute = static_cast<int>(ms / 60000 % 60);
  p.Hour = static_cast<int>(ms / 3600000);
  return p;
}

// Decodes instead of truncating, so a value that rounds up to midnight gets the same date here as
// in the formatted texts.
TDateTime DateOf(TDateTime AValue) {
  const TDateTimeParts p = DecodeDateTime(AValue);
  return EncodeDate(p.Year, p.Month, p.Day);
}

TDateTime TimePointToDateTime(std::chrono::system_clock::time_point ATime) {
  // Floor rounds times before 1970 down as well: -0.5 ms becomes -1, not 0.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(ATime.time_since_epoch()).count();
  return static_cast<double>(ms) / MSecsPerDay + UnixDateDelta;
}

std::chrono::system_clock::time_point DateTimeToTimePoint(TDateTime AUTC) {
  const long long ms = std::llround((AUTC - UnixDateDelta) * MSecsPerDay);
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

TDateTime UTCToLocal(TDateTime AUTC) {
  const auto tp = DateTimeToTimePoint(AUTC);
  // to_time_t may round or truncate; flooring first settles the second whose offset is looked up.
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(tp));
  return AUTC + static_cast<double>(UTCOffsetSeconds(t)) / 86400.0;
}

TDateTime LocalToUTC(TDateTime ALocal) {
  const TDateTimeParts p = DecodeDateTime(ALocal);
  std::tm local{};
  local.tm_year = p.Year - 1900;
  local.tm_mon = p.Month - 1;
  local.tm_mday = p.Day;
  local.tm_hour = p.Hour;
  local.tm_min = p.Minute;
  local.tm_sec = p.Second;
  // A negative value lets mktime decide whether daylight saving time applies on that date.
  local.tm_isdst = -1;
  const std::time_t t = mktime(&local);
  if (t == static_cast<std::time_t>(-1)) return ALocal;
  // std::tm holds no milliseconds, so they are added back here.
  return static_cast<double>(t) / 86400.0 + UnixDateDelta + p.MilliSecond / MSecsPerDay;
}

std::string FormatDateDots(TDateTime AValue) { return FormatDate(AValue, '.'); }

std::string FormatDateISO(TDateTime AValue) { return FormatDate(AValue, '-'); }

std::string FormatDateTimeDots(TDateTime AValue) {
  std::string out = FormatDate(AValue, '.');
  out += ' ';
  AppendTime(out, DecodeDateTime(AValue));
  return out;
}

std::string FormatLogTimestamp(TDateTime AValue) {
  std::string out = FormatDate(AValue, '/');
  const TDateTimeParts p = DecodeDateTime(AValue);
  if (p.Hour == 0 && p.Minute == 0 && p.Second == 0 && p.MilliSecond == 0) return out;
  out += ' ';
  AppendTime(out, p);
  out += '.';
  AppendPadded(out, p.MilliSecond, 3);
  return out;
}

bool TryParseDateISO(std::string_view AText, TDateTime& ADate) {
  // The length test comes first so that positions 4 and 7 exist.
  if (AText.size() != 10 || AText[4] != '-' || AText[7] != '-') return false;
  const std::string_view y = AText.substr(0, 4), m = AText.substr(5, 2), d = AText.substr(8, 2);
  if (!AllDigits(y) || !AllDigits(m) || !AllDigits(d)) return false;
  return TryEncodeDate(ReadDigits(y), ReadDigits(m), ReadDigits(d), ADate);
}

bool TryParseInputDate(std::string_view AText, TDateTime& ADate) {
  const std::size_t dot1 = AText.find('.');
  if (dot1 == std::string_view::npos) return false;
  const std::size_t dot2 = AText.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return false;
  const std::string_view y = AText.substr(0, dot1);
  const std::string_view m = AText.substr(dot1 + 1, dot2 - dot1 - 1);
  // Takes everything after the second dot, so a third one is refused below: "2017.1.9." leaves
  // "9.", which fails AllDigits.
  const std::string_view d = AText.substr(dot2 + 1);
  if (y.size() != 4 || m.size() > 2 || d.size() > 2) return false;
  if (!AllDigits(y) || !AllDigits(m) || !AllDigits(d)) return false;
  TDateTime value = 0;
  // Parsing into a local keeps ADate unchanged on refusal. 1899-12-30 encodes as 0 and is refused;
  // 1899-12-31 gives 1 and passes.
  if (!TryEncodeDate(ReadDigits(y), ReadDigits(m), ReadDigits(d), value) || !(value > 0.1))
    return false;
  ADate = value;
  return true;
}

}  // namespace ovix
