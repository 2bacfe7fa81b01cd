/*
 * Builds text for libpq and for SQL, namely connection strings, identifiers and literals, and
 * reads boolean words. The functions keep no state; ConnString relies on EscapeValue for its
 * values, and QI falls back on QuoteIdent when a name can't stand bare.
 */
#include "pg/text.h"

#include <algorithm>
#include <array>
#include <vector>

namespace quillmar::pg {

namespace {

constexpr std::array<std::string_view, 10> kConnParams = {
    "dbname", "host", "port", "user", "password", "application_name", "sslcert", "sslrootcert", "sslkey", "sslmode"};

bool IsPortList(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || c == ','; });
}

bool HasSpace(std::string_view v) {
  return std::any_of(v.begin(), v.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Backslashes work inside and outside quotes in a connection string, but a space ends an unquoted
// value: a b'c becomes 'a b\'c'.
std::string EscapeValue(std::string_view v) {
  std::string out;
  out.reserve(v.size() + 2);
  for (char c : v) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  if (HasSpace(v)) return "'" + out + "'";
  return out;
}

}  // namespace

std::string ConnString(const std::map<std::string, std::string>& params) {
  std::vector<std::string> parts;
  for (const auto& [name, value] : params) {
    // libpq skips blanks after the equals sign, so "host= port=5432" would take "port=5432" as the
    // host.
    if (value.empty()) continue;
    // Parameters outside the list are left out without an error.
    if (std::find(kConnParams.begin(), kConnParams.end(), name) == kConnParams.end()) continue;
    if (name == "port" && IsPortList(value)) {
      parts.push_back(name + "=" + value);
    } else {
      parts.push_back(name + "=" + EscapeValue(value));
    }
  }
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back(' ');
    out += p;
  }
  return out;
}

std::string QI(std::string_view identifier) {
  const bool plain = std::all_of(identifier.begin(), identifier.end(), [](char c) {
    // Capitals force quoting because the server folds unquoted names to lower case: MyTable would
    // become mytable.
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (plain) return std::string(identifier);
  return QuoteIdent(identifier);
}

std::string QuoteIdent(std::string_view identifier) {
  std::string out = "\"";
  for (char c : identifier) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The E prefix makes doubled backslashes read the same whatever standard_conforming_strings is set
// to: a\b'c becomes E'a\\b''c'.
std::string QL(std::string_view literal) {
  const bool backslash = literal.find('\\') != std::string_view::npos;
  std::string out = backslash ? "E'" : "'";
  for (char c : literal) {
    if (c == '\'' || (backslash && c == '\\')) out.push_back(c);
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// Case is ignored, but the error shows the value as it was given. Abbreviations such as "t" are
// refused.
Result<bool> PostgresBool::ToBool() const {
  std::string w = Value;
  std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (w == "yes" || w == "true" || w == "1" || w == "on") return true;
  if (w == "no" || w == "false" || w == "0" || w == "off") return false;
  return Fail(Errorf("invalid boolean value: \"{}\"", Value));
}

}  // namespace quillmar::pg
