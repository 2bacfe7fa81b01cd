/*
 * Turns nanosecond counts into text and back, rounds them and reads them as fractional seconds,
 * minutes or hours. String fills a fixed buffer from its end: FormatFraction and FormatInt take
 * the current start index, write to its left and return the new start, so the smallest unit is
 * written first. Parse runs left to right, adding number and unit pairs into an unsigned total and
 * applying the sign last.
 */
#include "core/duration.h"

#include <array>
#include <limits>

namespace quillmar {
namespace {

// Writes the decimal form of v/10^prec into buf ending at w, dropping trailing zeros of the
// fraction (and the dot when nothing is left). Returns the new start and the integer part.
int FormatFraction(std::array<char, 32>& buf, int w, uint64_t v, int prec, uint64_t& integer) {
  // Latches at the first non-zero digit from the right, so trailing zeros vanish and inner ones
  // stay: v=1050 with prec=3 writes "05", then the dot, and leaves integer=1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  integer = v;
  return w;
}

int FormatInt(std::array<char, 32>& buf, int w, uint64_t v) {
  // The loop below writes nothing for zero, and the "0m0s" in "1h0m0s" needs its digits.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

double Duration::Seconds() const {
  // Converting whole seconds and remainder separately keeps precision for large counts. Both carry
  // the sign of ns_: -1.5s is -1 plus -0.5.
  const int64_t sec = ns_ / 1000'000'000;
  const int64_t rest = ns_ % 1000'000'000;
  return static_cast<double>(sec) + static_cast<double>(rest) / 1e9;
}
double Duration::Minutes() const {
  const int64_t min = ns_ / 60'000'000'000;
  const int64_t rest = ns_ % 60'000'000'000;
  return static_cast<double>(min) + static_cast<double>(rest) / 60e9;
}
double Duration::Hours() const {
  const int64_t hour = ns_ / 3600'000'000'000;
  const int64_t rest = ns_ % 3600'000'000'000;
  return static_cast<double>(hour) + static_cast<double>(rest) / 3600e9;
}

Duration Duration::Truncate(Duration m) const {
  if (m.ns_ <= 0) return *this;
  // The remainder has the sign of ns_, so subtracting it moves towards zero: -1750ms with m=1s has
  // remainder -750ms and gives -1s.
  return Duration(ns_ - ns_ % m.ns_);
}

Duration Duration::Round(Duration m) const {
  if (m.ns_ <= 0) return *this;
  int64_t r = ns_ % m.ns_;
  if (ns_ < 0) {
    // With r made positive, -1750ms and m=1s give r=750ms; twice that reaches m, so the result
    // steps away from zero to -2s.
    r = -r;
    if (r + r < m.ns_) return Duration(ns_ + r);
    if (int64_t d = ns_ - m.ns_ + r; d < ns_) return Duration(d);
    return Duration(std::numeric_limits<int64_t>::min());
  }
  if (r + r < m.ns_) return Duration(ns_ - r);
  if (int64_t d = ns_ + m.ns_ - r; d > ns_) return Duration(d);
  return Duration(std::numeric_limits<int64_t>::max());
}

std::string Duration::String() const {
  std::array<char, 32> buf{};
  int w = static_cast<int>(buf.size());
  uint64_t u = static_cast<uint64_t>(ns_);
  const bool neg = ns_ < 0;
  // Negating as unsigned is defined even for the minimum int64_t, whose magnitude 2^63 does not
  // fit the signed type.
  if (neg) u = -u;

  if (u < 1000'000'000) {
    // Under one second: the largest of ns, µs, ms that keeps an integer part.
    int prec = 0;
    w--;
    buf[w] = 's';
    w--;
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000'000) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      w--;
      // The extra step left makes room for both bytes directly before the 's'.
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    uint64_t integer = 0;
    w = FormatFraction(buf, w, u, prec, integer);
    w = FormatInt(buf, w, integer);
  } else {
    buf[--w] = 's';
    uint64_t integer = 0;
    w = FormatFraction(buf, w, u, 9, integer);
    // From here u counts whole seconds. 3600 writes "0s", then "0m" because 60 minutes remain,
    // then "1h"; 5 stops after "5s".
    u = integer;
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

Result<Duration> Duration::Parse(std::string_view text) {
  // text shrinks as it is consumed, so messages quote this untouched copy.
  const std::string_view orig = text;
  auto invalid = [&] { return Fail(Errorf("time: invalid duration \"{}\"", orig)); };
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return Duration(0);
  if (text.empty()) return invalid();

  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!text.empty()) {
    // The integer part.
    if (!(text[0] == '.' || (text[0] >= '0' && text[0] <= '9'))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      // Tested before multiplying, so v * 10 + 9 still fits. After an overflow the loop only runs
      // on to the end of the digits, and v is discarded.
      if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (overflow || v > kMax) return invalid();
    const bool pre = i > 0;
    text.remove_prefix(i);
    // The fraction.
    uint64_t f = 0;
    // The fraction is f / scale: "1.5h" gives f=5 and scale=10, which adds 1800 seconds to the
    // hour.
    double scale = 1;
    bool post = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      i = 0;
      bool stop = false;
      for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Surplus digits are still consumed, since the unit is read from where this loop ends.
        if (stop || f > (std::numeric_limits<int64_t>::max() - 9) / 10) {
          stop = true;  // further digits cannot change the result meaningfully
          continue;
        }
        f = f * 10 + static_cast<uint64_t>(text[i] - '0');
        scale *= 10;
      }
      post = i > 0;
      text.remove_prefix(i);
    }
    // Digits on one side of the dot are enough: ".5s" and "1.s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // The unit.
    i = 0;
    while (i < text.size() && text[i] != '.' && !(text[i] >= '0' && text[i] <= '9')) ++i;
    if (i == 0) return Fail(Errorf("time: missing unit in duration \"{}\"", orig));
    // The unit runs up to the next digit or dot, so "1e3s" fails on the unknown unit "e".
    const std::string_view unit = text.substr(0, i);
    text.remove_prefix(i);
    uint64_t mult = 0;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") mult = 1000;
    else if (unit == "ms") mult = 1000'000;
    else if (unit == "s") mult = 1000'000'000;
    else if (unit == "m") mult = 60'000'000'000;
    else if (unit == "h") mult = 3600'000'000'000;
    else return Fail(Errorf("time: unknown unit \"{}\" in duration \"{}\"", unit, orig));

    // Dividing the limit avoids overflow in the product: 2562047h is accepted, 2562048h is not.
    if (v > kMax / mult) return invalid();
    v *= mult;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(mult) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) {
      // Only "-9223372036854775808ns" may pass the signed maximum.
      if (!(neg && total == kMax + 1)) return invalid();
    }
  }
  if (neg) return Duration(static_cast<int64_t>(-total));
  return Duration(static_cast<int64_t>(total));
}

}  // namespace quillmar
