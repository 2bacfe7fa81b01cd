/*
 * Converts instants between their stored form and calendar text. A Time holds UTC seconds, a
 * nanosecond part from 0 to 999,999,999 and a zone offset that never shifts the instant itself.
 * The formatters go through ToCivil, which adds the offset and splits the result into days and
 * seconds of the day; ParseRFC3339 runs the other way and subtracts the offset. Divisions that may
 * meet negative values round down, so times before 1970 take the same path as later ones.
 */
#include "core/time.h"

#include <ctime>

#include <fmt/format.h>

namespace quillmar {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February count as months of the previous year, which puts the leap day at the end
  // of the year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of a year that starts on 1 March: 1 March gives 0 and 29 February gives 337 + 29 - 1 =
  // 365.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01, so the
  // latter gives 0.
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil, with the same March-based year and 400-year eras.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. On the era's last day, 146096, this gives
  // 145999 / 365 = 399, where a plain division would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts from March, so 10 and 11 are January and February, which belong to the next calendar
  // year.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

// The offset in force at that very instant, so daylight saving time is followed; 0 if the
// conversion fails.
int32_t LocalOffset(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Rounds towards minus infinity where C++ truncates: -1 / 86400 gives -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Time Time::Now() { return FromSystemClock(std::chrono::system_clock::now(), true); }

Time Time::FromSystemClock(std::chrono::system_clock::time_point tp, bool local) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  Time t = FromUnixNanos(ns);
  if (local) t.offset_ = LocalOffset(t.sec_);
  return t;
}

// Rounding down keeps nsec_ non-negative: -1 becomes second -1 with 999,999,999 nanoseconds.
Time Time::FromUnixNanos(int64_t unix_nanos, int32_t utc_offset_seconds) {
  Time t;
  t.sec_ = FloorDiv(unix_nanos, 1000'000'000);
  t.nsec_ = static_cast<int32_t>(unix_nanos - t.sec_ * 1000'000'000);
  t.offset_ = utc_offset_seconds;
  return t;
}

Time Time::In(int32_t utc_offset_seconds) const {
  Time t = *this;
  t.offset_ = utc_offset_seconds;
  return t;
}

Time Time::Add(Duration d) const {
  Time t = *this;
  // The remainder has the sign of d, so the sum stays within one second of the valid range and a
  // single carry or borrow is enough. 500 ns minus 1 ms gives -999,500, stored as 999,000,500 with
  // one second less.
  int64_t ns = t.nsec_ + d.Nanoseconds() % 1000'000'000;
  t.sec_ += d.Nanoseconds() / 1000'000'000;
  if (ns < 0) {
    ns += 1000'000'000;
    t.sec_ -= 1;
  } else if (ns >= 1000'000'000) {
    ns -= 1000'000'000;
    t.sec_ += 1;
  }
  t.nsec_ = static_cast<int32_t>(ns);
  return t;
}

// Offsets play no part. The difference must fit in 64-bit nanoseconds, about 292 years either way.
Duration Time::Sub(Time other) const {
  return Duration((sec_ - other.sec_) * 1000'000'000 + (nsec_ - other.nsec_));
}

Time::Civil Time::ToCivil() const {
  const int64_t local = sec_ + offset_;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

namespace {
std::string Zone(int32_t offset, bool colon) {
  if (offset == 0) return "Z";
  const char sign = offset < 0 ? '-' : '+';
  // The sign is split off so that the divisions see a positive number: -12600 gives -03:30.
  const int32_t a = offset < 0 ? -offset : offset;
  return colon ? fmt::format("{}{:02}:{:02}", sign, a / 3600, a / 60 % 60)
               : fmt::format("{}{:02}{:02}", sign, a / 3600, a / 60 % 60);
}
}  // namespace

std::string Time::RFC3339Nano() const {
  const Civil c = ToCivil();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (nsec_ != 0) {
    // Padding to nine digits first keeps leading zeros in place: 500,000,000 becomes "5", but 1
    // stays "000000001".
    std::string frac = fmt::format("{:09}", nsec_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += Zone(offset_, true);
  return out;
}

std::string Time::LogFormat() const {
  const Civil c = ToCivil();
  // Milliseconds are cut off, not rounded, so .9999 is logged as .999.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, nsec_ / 1000'000, Zone(offset_, false));
}

std::string Time::PlainFormat() const {
  const Civil c = ToCivil();
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string Time::DateFormat() const {
  const Civil c = ToCivil();
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("parsing time \"{}\": not RFC 3339", s)); };
  auto digits = [&](size_t pos, size_t n, int64_t& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int64_t year, month, day, hour, minute, second;
  // The size test comes before the direct indexing; 20 characters is the shortest valid text,
  // seconds followed by Z.
  if (!digits(0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, hour) || s[13] != ':' ||
      !digits(14, 2, minute) || s[16] != ':' || !digits(17, 2, second)) {
    return bad();
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    return bad();
  }
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    // The first digit weighs 100 ms, so .1234 gives 123,400,000. Digits after the ninth are
    // consumed but do not count.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 9) {
        nsec += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
      ++n;
    }
    if (n == 0) return bad();
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om)) {
      return bad();
    }
    offset = static_cast<int32_t>((oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1));
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  Time t;
  // The fields are local time, so the offset is subtracted: 23:59:59+05:30 is 18:29:59 UTC.
  t.sec_ = DaysFromCivil(year, static_cast<int>(month), static_cast<int>(day)) * 86400 + hour * 3600 +
           minute * 60 + second - offset;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = offset;
  return t;
}

}  // namespace quillmar
