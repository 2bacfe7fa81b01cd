/*
 * Keeps the registered flags and turns text into their values. Each typed registration writes the
 * default into the caller's variable and stores a closure holding that variable's address, so the
 * variable must live as long as the flag can be set. Set finds the flag by name, runs the closure
 * and only then marks the flag as changed. Integers share one digit parser, with signs handled by
 * ParseInt alone.
 */
#include "settings/flags.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace quillmar::settings {
namespace {

// The text is the caller's whole input, not the part left after a sign or prefix: "-0x" is
// reported as "-0x" although only an empty rest failed.
Error SyntaxError(std::string_view fn, std::string_view text) {
  return Errorf("strconv.{}: parsing \"{}\": invalid syntax", fn, text);
}
Error RangeError(std::string_view fn, std::string_view text) {
  return Errorf("strconv.{}: parsing \"{}\": value out of range", fn, text);
}

// Digits with an optional base prefix (0x, 0o, 0b, or a leading 0 for octal) and underscores
// only between digits after a prefix, as the command line has always accepted.
Result<uint64_t> ParseDigits(std::string_view fn, std::string_view orig, std::string_view s) {
  if (s.empty()) return Fail(SyntaxError(fn, orig));
  int base = 10;
  // A lone "0" skips this branch and is read as decimal. "017" becomes base 8 with digits "17",
  // which is 15, and "08" is refused because 8 is no octal digit.
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 folds upper case to lower, so "0X1F" works like "0x1f".
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else if (p == 'b') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
    if (s.empty()) return Fail(SyntaxError(fn, orig));
  }
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') d = (c | 0x20) - 'a' + 10;
    else return Fail(SyntaxError(fn, orig));
    // Letters were mapped to 10 to 35 whatever the base; this check refuses those, and digits,
    // that the base does not have.
    if (d >= base) return Fail(SyntaxError(fn, orig));
    // Tests before multiplying, since the product itself could wrap. In base 10 with v =
    // 1844674407370955161, the digit 5 still fits and gives UINT64_MAX, while 6 is out of range.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return Fail(RangeError(fn, orig));
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return v;
}

}  // namespace

// Takes no sign, so "+5" is a syntax error here although ParseInt accepts it.
Result<uint64_t> ParseUint(std::string_view text) { return ParseDigits("ParseUint", text, text); }

Result<int64_t> ParseInt(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  // Strips one sign at most; a second sign, or a sign with nothing behind it, fails in
  // ParseDigits.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto u = ParseDigits("ParseInt", text, s);
  if (!u) return Fail(u.error());
  if (!neg && *u > static_cast<uint64_t>(INT64_MAX)) return Fail(RangeError("ParseInt", text));
  // The negative side reaches one further: 9223372036854775808 is allowed only with a minus.
  if (neg && *u > static_cast<uint64_t>(INT64_MAX) + 1) return Fail(RangeError("ParseInt", text));
  // Negates while still unsigned, where wrapping is defined; negating INT64_MIN's magnitude as a
  // signed value would overflow.
  return neg ? static_cast<int64_t>(0 - *u) : static_cast<int64_t>(*u);
}

// Just these spellings count: "tRUE", "yes" and empty text are errors.
Result<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return Fail(SyntaxError("ParseBool", text));
}

// Flags are held by unique_ptr, so pointers and references to them stay valid when the vector
// grows. Names are not checked for duplicates, and Lookup finds the first one registered.
FlagSet::Flag& FlagSet::Add(std::string name, std::string type, std::string help, std::string def_text,
                            std::function<Status(std::string_view)> store) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->type = std::move(type);
  f->help = std::move(help);
  f->default_text = std::move(def_text);
  f->parse_and_store = std::move(store);
  flags_.push_back(std::move(f));
  return *flags_.back();
}

void FlagSet::String(std::string name, std::string* target, std::string def, std::string help) {
  *target = def;
  // This closure cannot fail, so empty text is a valid value for a string flag.
  Add(std::move(name), "string", std::move(help), def, [target](std::string_view t) {
    *target = std::string(t);
    return Ok();
  });
}

void FlagSet::DurationVar(std::string name, Duration* target, Duration def, std::string help) {
  *target = def;
  Add(std::move(name), "duration", std::move(help), def.String(), [target](std::string_view t) -> Status {
    QM_ASSIGN_OR_RETURN(*target, Duration::Parse(t));
    return Ok();
  });
}

void FlagSet::Uint(std::string name, uint64_t* target, uint64_t def, std::string help) {
  *target = def;
  Add(std::move(name), "uint", std::move(help), std::to_string(def), [target](std::string_view t) -> Status {
    QM_ASSIGN_OR_RETURN(*target, ParseUint(t));
    return Ok();
  });
}

void FlagSet::Int(std::string name, int64_t* target, int64_t def, std::string help) {
  *target = def;
  Add(std::move(name), "int", std::move(help), std::to_string(def), [target](std::string_view t) -> Status {
    QM_ASSIGN_OR_RETURN(*target, ParseInt(t));
    return Ok();
  });
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string help) {
  *target = def;
  Add(std::move(name), "bool", std::move(help), def ? "true" : "false", [target](std::string_view t) -> Status {
    QM_ASSIGN_OR_RETURN(*target, ParseBool(t));
    return Ok();
  });
}

FlagSet::Flag* FlagSet::Lookup(std::string_view name) {
  for (auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

Status FlagSet::Set(std::string_view name, std::string_view text) {
  Flag* f = Lookup(name);
  if (f == nullptr) return Fail(Errorf("no such flag -{}", name));
  // Returns before the mark below when the text is refused, which leaves the flag open to the next
  // source.
  QM_TRY(f->parse_and_store(text));
  f->changed = true;
  return Ok();
}

// The pointers are still owned by the set and let the caller change the flags, even though the
// method is const.
std::vector<FlagSet::Flag*> FlagSet::SortedFlags() const {
  std::vector<Flag*> out;
  out.reserve(flags_.size());
  for (const auto& f : flags_) out.push_back(f.get());
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

}  // namespace quillmar::settings
