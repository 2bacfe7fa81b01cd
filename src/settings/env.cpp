/*
 * Fills a FlagSet from two sources, environment variables and one environment file, matched to
 * flags by the same derived variable name. Each pass first records which flags are already set,
 * then walks the flags in name order and hands the text to FlagSet::Set, which parses it and marks
 * the flag. A flag set by the first pass is therefore left alone by the second, so the order of
 * the two calls decides which source wins. A refused value does not end a pass. The file is parsed
 * whole before a flag is touched.
 */
#include "settings/env.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <vector>

#include "core/files.h"

namespace quillmar::settings {

// Only ASCII a to z are raised, whatever the locale, and other characters pass through:
// "log-level" with "QMR" gives "QMR_LOG_LEVEL". Flags that differ only in '-' against '_' or in
// case would share one variable.
std::string EnvVarName(std::string_view prefix, std::string_view flag_name) {
  std::string out(prefix);
  out.push_back('_');
  for (char c : flag_name) {
    if (c == '-')
      c = '_';
    else if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
  }
  return out;
}

// Keeps unset (nullopt) apart from set but empty (""). The text is copied because a later change
// of the environment may invalidate the pointer getenv returns.
std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

namespace {
// A copy of the names, taken before a pass starts, so that flags the pass marks itself do not
// affect its own choice.
std::set<std::string> ExplicitlySet(const FlagSet& flags) {
  std::set<std::string> out;
  for (const auto& f : flags.Flags()) {
    if (f->changed) out.insert(f->name);
  }
  return out;
}
}  // namespace

Status SetFlagsFromEnv(FlagSet& flags, std::string_view prefix, const EnvLookup& lookup) {
  const auto already = ExplicitlySet(flags);
  Status last = Ok();
  for (auto* f : flags.SortedFlags()) {
    if (already.contains(f->name)) continue;
    const std::string var = EnvVarName(prefix, f->name);
    const auto value = lookup(var);
    if (!value || value->empty()) continue;
    // Set marks a flag only after its text parsed, so a flag refused here still counts as unset
    // and the file may supply it later.
    if (auto st = flags.Set(f->name, *value); !st) {
      last = Fail(Errorf("invalid value {:?} for {}: {} from env", *value, var, st.error()));
    }
  }
  return last;
}

namespace {

// Returns a view into the caller's text, valid only as long as that text. '\r' is cut at the end
// only, which makes CRLF files read like LF ones.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads a quoted value starting after the opening quote; returns the value and what follows.
Result<std::string> Unquote(std::string_view& rest, char quote) {
  std::string out;
  while (!rest.empty()) {
    const char c = rest.front();
    rest.remove_prefix(1);
    if (c == quote) return out;
    // Backslash escapes exist only inside double quotes: "a\tb" holds a tab, while 'a\tb' keeps
    // the backslash and the t. A backslash that is the last character is taken literally, and the
    // value then fails as unterminated.
    if (quote == '"' && c == '\\' && !rest.empty()) {
      const char e = rest.front();
      rest.remove_prefix(1);
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        default:
          out.push_back(e);
          break;
      }
      continue;
    }
    out.push_back(c);
  }
  // The caller passes one line at a time, so a quoted value cannot run over a line break.
  return Fail(Errorf("unterminated quoted value"));
}

}  // namespace

Result<std::map<std::string, std::string>> ParseEnvFile(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t lineno = 0;
  while (!text.empty()) {
    // Counts blank and comment lines too, so the number in an error matches the line in an editor.
    ++lineno;
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = Trim(line.substr(7));
    // The first '=' splits the line, so "A=b=c" gives key A and value "b=c".
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Fail(Errorf("line {}: expected KEY=VALUE", lineno));
    const std::string_view key = Trim(line.substr(0, eq));
    if (key.empty() || key.find_first_of(" \t") != std::string_view::npos) {
      return Fail(Errorf("line {}: invalid key", lineno));
    }
    std::string_view rest = Trim(line.substr(eq + 1));
    std::string value;
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
      const char q = rest.front();
      rest.remove_prefix(1);
      auto v = Unquote(rest, q);
      if (!v) return Fail(Wrapf(v.error(), "line {}", lineno));
      value = std::move(*v);
      rest = Trim(rest);
      // By now Unquote has moved rest past the closing quote; only blanks or a comment may follow
      // it.
      if (!rest.empty() && rest.front() != '#')
        return Fail(Errorf("line {}: text after quoted value", lineno));
    } else {
      // An unquoted value ends at a comment that follows a blank.
      if (auto hash = rest.find(" #"); hash != std::string_view::npos) rest = Trim(rest.substr(0, hash));
      // A '#' without a space before it belongs to the value: "a#b #c" is cut to "a#b".
      value = std::string(rest);
    }
    // When a key occurs twice, the later line wins.
    out.insert_or_assign(std::string(key), std::move(value));
  }
  return out;
}

Result<std::map<std::string, std::string>> ConfigParamsFromFile(const std::string& dir) {
  static const std::regex kName("quillmard-.*\\.env$");
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  // A failed increment also makes the iterator equal to end, so ec must be looked at after the
  // loop to tell a broken listing from a finished one.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec == std::errc::no_such_file_or_directory) return Fail(ErrNotFound);
  if (ec) return Fail(Errorf("list {}: {}", dir, ec.message()));
  // Directory order is unspecified; sorting by name makes the choice of file repeatable.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    if (e.is_directory(ec)) continue;
    const std::string name = e.path().filename().string();
    if (!std::regex_search(name, kName)) continue;
    // The first matching file settles the result: if it cannot be read or parsed, the error is
    // returned and later matches are not tried.
    QM_ASSIGN_OR_RETURN(std::string text, ReadFile(e.path().string()));
    auto parsed = ParseEnvFile(text);
    if (!parsed) return Fail(Errorf("environment file {}: {}", e.path().string(), parsed.error()));
    return parsed;
  }
  return Fail(ErrNotFound);
}

Status SetFlagsFromFile(FlagSet& flags, std::string_view prefix, const std::string& dir) {
  const auto already = ExplicitlySet(flags);
  auto params = ConfigParamsFromFile(dir);
  if (!params) {
    // No file is a normal set-up. A file that cannot be read whole is not used at all (half a
    // file could mix settings), but the operator must learn which file and line was refused.
    if (!params.error().Is(ErrNotFound)) {
      std::fprintf(stderr, "%s; no setting is taken from it\n", params.error().Message().c_str());
    }
    return Ok();
  }
  Status last = Ok();
  // The walk is over the flags, not the file's keys, so a key that belongs to no flag is ignored
  // without a message.
  for (auto* f : flags.SortedFlags()) {
    if (f->name == "cluster-name" || already.contains(f->name)) continue;
    const std::string key = EnvVarName(prefix, f->name);
    const auto it = params->find(key);
    if (it == params->end()) continue;
    // Unlike the environment pass, an empty value is handed on: "KEY=" empties a string flag and
    // is a syntax error for a number.
    if (auto st = flags.Set(f->name, it->second); !st) {
      last = Fail(Errorf("invalid value {:?} for {}: {} from file", it->second, key, st.error()));
    }
  }
  return last;
}

}  // namespace quillmar::settings
