// Time: a wall-clock instant with nanoseconds and the zone offset it was read or written in.
//
// Documents carry times as RFC 3339 text with a nanosecond fraction (trailing zeros dropped)
// and the writer's zone offset ("Z" for UTC). A decoded time keeps its offset, so writing it
// back gives the same text. The zero Time is 0001-01-01T00:00:00Z.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/duration.h"
#include "core/error.h"

namespace quillmar {

class Time {
 public:
  constexpr Time() = default;
  // Now in the process's local zone.
  static Time Now();
  static Time FromUnixNanos(int64_t unix_nanos, int32_t utc_offset_seconds = 0);
  static Time FromSystemClock(std::chrono::system_clock::time_point tp, bool local = true);
  // Parses RFC 3339 ("2006-01-02T15:04:05.999999999Z07:00").
  static Result<Time> ParseRFC3339(std::string_view text);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  int32_t UtcOffset() const { return offset_; }
  // Nanoseconds since the Unix epoch; only meaningful within about ±292 years of 1970.
  int64_t UnixNanos() const { return sec_ * 1000'000'000 + nsec_; }
  Time In(int32_t utc_offset_seconds) const;
  Time Add(Duration d) const;
  Duration Sub(Time other) const;

  // RFC 3339 with nanoseconds, trailing zeros of the fraction dropped.
  std::string RFC3339Nano() const;
  // "YYYY-MM-DDTHH:MM:SS.mmm+HHMM" (Z for UTC): the log line layout.
  std::string LogFormat() const;
  // "YYYY/MM/DD HH:MM:SS": the fallback logger's layout.
  std::string PlainFormat() const;
  // "YYYY-MM-DD".
  std::string DateFormat() const;

  // Instants compare regardless of their zone offsets.
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
  };
  Civil ToCivil() const;

  int64_t sec_ = kZeroSec;  // seconds since the Unix epoch, UTC
  int32_t nsec_ = 0;
  int32_t offset_ = 0;  // seconds east of UTC
};

}  // namespace quillmar
