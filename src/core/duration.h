// Duration: a signed 64-bit count of nanoseconds with the system's text form.
//
// The text form is the one every document and flag uses: hours, minutes and seconds with
// leading zero units left out and a decimal fraction of seconds where needed ("5s", "1m30s",
// "48h0m0s", "1.5s"), values under one second in ms, µs or ns ("500ms"), zero as "0s".
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error.h"

namespace quillmar {

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t nanoseconds) : ns_(nanoseconds) {}
  template <typename Rep, typename Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit by design
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  static constexpr Duration Nanoseconds(int64_t n) { return Duration(n); }
  static constexpr Duration Microseconds(int64_t n) { return Duration(n * 1000); }
  static constexpr Duration Milliseconds(int64_t n) { return Duration(n * 1000'000); }
  static constexpr Duration Seconds(int64_t n) { return Duration(n * 1000'000'000); }
  static constexpr Duration Minutes(int64_t n) { return Duration(n * 60'000'000'000); }
  static constexpr Duration Hours(int64_t n) { return Duration(n * 3600'000'000'000); }

  // Parses "[-+]?(number unit)+" with units ns, us, µs/μs, ms, s, m, h, or a bare "0".
  static Result<Duration> Parse(std::string_view text);

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr int64_t Microseconds() const { return ns_ / 1000; }
  constexpr int64_t Milliseconds() const { return ns_ / 1000'000; }
  double Seconds() const;
  double Minutes() const;
  double Hours() const;
  constexpr Duration Abs() const { return Duration(ns_ < 0 ? -ns_ : ns_); }
  // Rounds towards zero to a multiple of m (m <= 0 returns the value unchanged).
  Duration Truncate(Duration m) const;
  // Rounds half away from zero to a multiple of m.
  Duration Round(Duration m) const;
  std::string String() const;

  constexpr std::chrono::nanoseconds Chrono() const { return std::chrono::nanoseconds(ns_); }
  constexpr bool IsZero() const { return ns_ == 0; }

  friend constexpr auto operator<=>(Duration, Duration) = default;
  friend constexpr Duration operator+(Duration a, Duration b) { return Duration(a.ns_ + b.ns_); }
  friend constexpr Duration operator-(Duration a, Duration b) { return Duration(a.ns_ - b.ns_); }
  friend constexpr Duration operator*(Duration a, int64_t k) { return Duration(a.ns_ * k); }
  friend constexpr Duration operator*(int64_t k, Duration a) { return Duration(a.ns_ * k); }
  friend constexpr Duration operator/(Duration a, int64_t k) { return Duration(a.ns_ / k); }
  constexpr Duration operator-() const { return Duration(-ns_); }

 private:
  int64_t ns_ = 0;
};

inline std::ostream& operator<<(std::ostream& os, Duration d) { return os << d.String(); }

}  // namespace quillmar

template <>
struct fmt::formatter<quillmar::Duration> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(quillmar::Duration d, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(d.String(), ctx);
  }
};
