// Connection parameters and the pure helpers on versions, WAL positions and file names.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <regex>

#include "ha/postgresql/queries.h"

namespace quillmar::ha::postgresql {

namespace {

Error ParseError(std::string_view text, std::errc ec) {
  return Errorf("parsing {}: {}", Quoted(text),
                ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
}

// The whole text has to be one number: from_chars stops quietly at the first foreign character, so
// leftover text such as the "x" in "12x" is turned into invalid syntax. With an unsigned T a
// leading minus is refused as well.
template <typename T>
Result<T> ParseNumber(std::string_view text, int base) {
  T v{};
  const char* b = text.data();
  const char* e = b + text.size();
  auto [p, ec] = std::from_chars(b, e, v, base);
  if (ec == std::errc() && p != e) ec = std::errc::invalid_argument;
  if (text.empty()) ec = std::errc::invalid_argument;
  if (ec != std::errc()) return Fail(ParseError(text, ec));
  return v;
}

}  // namespace

// ---- ConnParams ----

std::string ConnParams::Get(std::string_view name) const {
  // An unset name and one set to an empty value both give an empty string; Isset tells them apart.
  auto it = params_.find(name);
  return it == params_.end() ? std::string() : it->second;
}

void ConnParams::Del(std::string_view name) {
  if (auto it = params_.find(name); it != params_.end()) params_.erase(it);
}

std::string ConnValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    // libpq ends an unquoted value at any white space, not only at a space.
    if (c == '\\' || c == '\'' || std::isspace(static_cast<unsigned char>(c))) out += '\\';
    out += c;
  }
  return out;
}

std::string ConnParams::ConnString() const {
  std::vector<std::string> pairs;
  for (const auto& [name, value] : params_) {
    // An empty value written bare would leave "name=" with nothing after it, so the pair is left
    // out, although the entry still counts in Equals.
    if (value.empty()) continue;
    pairs.push_back(name + "=" + ConnValue(value));
  }
  // Sorting makes equal parameters give the same string. Whole pairs are compared, '=' included,
  // so a1=x comes before a=x.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& p : pairs) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// ---- positions and names ----

Result<uint64_t> PGLsnToInt(std::string_view lsn) {
  const size_t slash = lsn.find('/');
  // Exactly one slash is accepted; "12345" and "1/2/3" both fail here, before any number is
  // parsed.
  if (slash == std::string_view::npos || lsn.find('/', slash + 1) != std::string_view::npos) {
    return Fail(Errorf("bad pg_lsn: {}", lsn));
  }
  QM_ASSIGN_OR_RETURN(uint32_t high, ParseNumber<uint32_t>(lsn.substr(0, slash), 16));
  QM_ASSIGN_OR_RETURN(uint32_t low, ParseNumber<uint32_t>(lsn.substr(slash + 1), 16));
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined. "1/2A000028" gives
  // 0x12A000028.
  return (static_cast<uint64_t>(high) << 32) | low;
}

// The last 16 digits of a WAL file name for 16 MB segments: the high 32 bits, then the segment
// number within them, which is bits 24 to 31. 0x12A000028 gives 00000001 and 0000002A; the offset
// inside the segment is dropped.
std::string XlogPosToWalFileNameNoTimeline(uint64_t pos) {
  return fmt::format("{:08X}{:08X}", static_cast<uint32_t>(pos >> 32),
                     static_cast<uint32_t>((pos >> 24) & 0xff));
}

// Drops the 8 timeline digits, so the result compares directly with
// XlogPosToWalFileNameNoTimeline. Only 24 upper-case hex digits pass, which keeps out names with a
// suffix, such as .partial or .history files.
Result<std::string> WalFileNameNoTimeLine(std::string_view name) {
  if (name.size() != 24 || name.find_first_not_of("0123456789ABCDEF") != std::string_view::npos) {
    return Fail("bad wal file name");
  }
  return std::string(name.substr(8));
}

// ---- versions ----

Result<Version> ParseBinaryVersion(std::string_view text) {
  // The capture takes digits and dots only and stops at the first other character, so "postgres
  // (PostgreSQL) 17beta1" yields "17" and a distribution's suffix is ignored.
  static const std::regex re(R"(.* \(PostgreSQL\) ([0-9\.]+).*)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(text.begin(), text.end(), m, re)) {
    return Fail(Errorf("failed to parse postgres binary version: {}", Quoted(text)));
  }
  return ParseVersion(text.substr(static_cast<size_t>(m.position(1)), static_cast<size_t>(m.length(1))));
}

Result<Version> ParseVersion(std::string_view text) {
  const size_t dot = text.find('.');
  const std::string_view major = text.substr(0, dot);
  Version v;
  auto maj = ParseNumber<int>(major, 10);
  if (!maj) return Fail(Errorf("failed to parse major {}: {}", Quoted(major), maj.error()));
  v.Major = *maj;
  if (dot == std::string_view::npos) return v;
  std::string_view minor = text.substr(dot + 1);
  // Parts after the second are ignored: "9.6.24" becomes 9 and 6. A trailing dot leaves an empty
  // minor, which is an error, while no dot at all keeps the default minor.
  minor = minor.substr(0, minor.find('.'));
  auto min = ParseNumber<int>(minor, 10);
  if (!min) return Fail(Errorf("failed to parse minor {}: {}", Quoted(minor), min.error()));
  v.Minor = *min;
  return v;
}

// ---- restore commands and files ----

std::string expand(std::string_view text, std::string_view replacement) {
  // A single pass from left to right, so replaced text is not expanded again and "%%d" ends as
  // "%d". Other sequences, such as %f, and a lone % at the end are copied unchanged.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size()) {
      if (text[i + 1] == 'd') {
        out += replacement;
        ++i;
        continue;
      }
      if (text[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

Result<bool> fileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // Only ENOENT means absent, which includes a dangling symbolic link because stat follows links.
  // Other failures, such as a denied directory, are errors, so a caller does not mistake them for
  // a missing file.
  if (errno == ENOENT) return false;
  return Fail(Errorf("stat {}: {}", path, std::strerror(errno)));
}

// ---- timeline history ----

Result<std::vector<TimelineHistory>> ParseTimelinesHistory(std::string_view content) {
  static const std::regex re(R"((\S+)\s+(\S+)\s+(.*)$)");
  std::vector<TimelineHistory> out;
  while (!content.empty()) {
    const size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::match_results<std::string_view::const_iterator> m;
    // Lines without two fields followed by white space are skipped, blank ones included. The
    // reason itself may be empty. Once a line matches, a bad number in it fails the whole parse
    // and the entries read so far are discarded.
    if (!std::regex_search(line.begin(), line.end(), m, re)) continue;
    auto group = [&](int i) {
      return line.substr(static_cast<size_t>(m.position(i)), static_cast<size_t>(m.length(i)));
    };
    TimelineHistory h;
    auto tl = ParseNumber<uint64_t>(group(1), 10);
    if (!tl)
      return Fail(
          Errorf("cannot parse timelineID in timeline history line {}: {}", Quoted(line), tl.error()));
    h.TimelineID = *tl;
    auto sp = PGLsnToInt(group(2));
    if (!sp)
      return Fail(Errorf("cannot parse start lsn in timeline history line {}: {}", Quoted(line), sp.error()));
    h.SwitchPoint = *sp;
    h.Reason = std::string(group(3));
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace quillmar::ha::postgresql
