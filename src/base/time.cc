/*
 * Converts between Time values and RFC 3339 text, using a conversion between civil dates and days
 * since 1970-01-01 in both directions. FormatRFC3339 moves the instant by the offset the text can
 * hold and splits it into days and seconds of the day. It then prints the date, the time, an
 * optional fraction and the offset. ParseRFC3339 reads the fixed-width fields, checks them against
 * the calendar and subtracts the offset to get back the instant. A time written with whole-minute
 * seconds and an offset the text can hold reads back with the same seconds and offset.
 */
#include "base/time.h"

#include <cstdio>

#include "base/format.h"

namespace rv {

// Counts days in 400-year eras of 146097 days, with years starting on 1 March so the leap day
// falls last. For 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, giving
// 584388+135080-719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months 11 and 12 of the year before.
  y -= m <= 2;
  // Floors toward minus infinity, so negative years fall in the era before 0 rather than era 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from 1 March; 153/5 spreads the 30- and 31-day months from March on.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01, which moves the origin to the Unix
  // epoch.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil: splits the day count into a 400-year era and a day within it, then
// into a year of the era, a day of a March-based year and a month.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index from March (0) to February (11); the lines below map it back to 1..12 and add one
  // to the year for January and February.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

namespace {

// Whether the text's offset, "±HH:MM", can hold the time's offset: whole
// minutes, less than a day. Any other offset is written as UTC, the same
// instant, where printing it to the minute would move the time.
bool OffsetFitsText(int32_t offset_seconds) {
  return offset_seconds % 60 == 0 && offset_seconds > -86400 && offset_seconds < 86400;
}

}  // namespace

Result<std::string> FormatRFC3339(const Time& t, Fraction fraction) {
  if (t.nanos < 0 || t.nanos > 999999999) return Fail(Errorf("invalid nanos %d", t.nanos));
  // An offset the text cannot hold becomes 0, so the instant is printed unchanged in UTC with a Z.
  const int32_t offset_seconds = OffsetFitsText(t.offset_seconds) ? t.offset_seconds : 0;
  const int64_t local = t.seconds + offset_seconds;
  // Floor division into days and seconds of the day: local -1 gives days -1 and rem 86399, which
  // is 1969-12-31T23:59:59.
  int64_t days = local / 86400, rem = local % 86400;
  if (rem < 0) rem += 86400, --days;
  int64_t y;
  unsigned mo, d;
  CivilFromDays(days, &y, &mo, &d);
  // Checks the year of the local date as written, so an offset can push an instant at the range's
  // edge inside or outside it.
  if (y < 1 || y > 9999) return Fail(Errorf("year %d outside 0001..9999", y));
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(y), mo,
                        d, static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                        static_cast<int>(rem % 60));
  std::string out(buf, n);
  if (fraction != Fraction::kNone && t.nanos != 0) {
    // Nine zero-padded digits: 120000 ns prints "000120000".
    n = std::snprintf(buf, sizeof buf, "%09d", t.nanos);
    std::string_view digits(buf, 9);
    if (fraction == Fraction::kGroups) {
      // kGroups keeps 3 digits for whole milliseconds and 6 for whole microseconds. Otherwise it
      // keeps all 9, so 120000 gives "000120".
      if (t.nanos % 1000000 == 0) {
        digits = digits.substr(0, 3);
      } else if (t.nanos % 1000 == 0) {
        digits = digits.substr(0, 6);
      }
    } else {
      while (digits.back() == '0') digits.remove_suffix(1);
    }
    out += '.';
    out += digits;
  }
  if (offset_seconds == 0) {
    out += 'Z';
  } else {
    // The offset is below a day, so the hours printed stay within 00..23.
    const int off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_seconds < 0 ? '-' : '+', off / 3600,
                      off / 60 % 60);
    out.append(buf, n);
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  // Every failure reports the same message, with an excerpt of the whole input.
  auto bad = [&] { return Fail(Errorf("cannot parse %s as RFC 3339 time", QuotedExcerpt(s))); };
  // Reads exactly len digits at pos. It fails without touching *out if the field runs past the end
  // or holds a non-digit.
  auto num = [&](size_t pos, size_t len, int* out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (size_t k = pos; k < pos + len; ++k) {
      if (s[k] < '0' || s[k] > '9') return false;
      v = v * 10 + (s[k] - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, se;
  // The size check comes before the first direct index s[4]; 20 bytes is the shortest valid form,
  // "YYYY-MM-DDTHH:MM:SSZ".
  if (!num(0, 4, &y) || s.size() < 20 || s[4] != '-' || !num(5, 2, &mo) || s[7] != '-' ||
      !num(8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, &h) || s[13] != ':' ||
      !num(14, 2, &mi) || s[16] != ':' || !num(17, 2, &se))
    return bad();
  // February is given 29 days here; the leap test below refuses 29 February outside leap years.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // A seconds field of 60 is refused, so a leap second does not parse.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 ||
      mi > 59 || se > 59)
    return bad();
  size_t pos = 19;
  Time t;
  t.nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    int64_t ns = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are still consumed but dropped, so the fraction is cut off rather
      // than rounded.
      if (digits < 9) ns = ns * 10 + (s[pos] - '0');
      ++digits, ++pos;
    }
    if (digits == 0) return bad();
    // Scales a short fraction to nanoseconds: ".25" reads 25 with 2 digits and becomes 250000000.
    for (size_t k = digits; k < 9; ++k) ns *= 10;
    t.nanos = static_cast<int32_t>(ns);
  }
  // A zone designator is required; the text cannot end after the seconds or the fraction.
  if (pos >= s.size()) return bad();
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // The bound check before s[pos + 3] keeps the index inside the text; num checks its own
    // fields.
    if (!num(pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !num(pos + 4, 2, &om) || oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  t.offset_seconds = offset;
  // Local civil seconds minus the offset: 2024-05-06T15:53:20+03:00 gives 1715010800 - 10800 =
  // 1715000000.
  t.seconds = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
  return t;
}

}  // namespace rv
