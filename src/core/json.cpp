/*
 * Turns values into JSON text, and JSON text into values by way of an nlohmann document tree.
 * Writer appends to one buffer and puts no separators between values, so callers such as
 * Codec<Value>::Encode place the commas, colons and brackets. In the other direction Parse checks
 * the nesting and builds the tree, and the Decode functions then take it apart, using FindKey for
 * record members and TypeError for mismatches. Indent works on finished text alone and needs no
 * tree.
 */
#include "core/json.h"

#include <algorithm>
#include <cmath>

namespace quillmar::json {

void Writer::Int(int64_t v) { fmt::format_to(std::back_inserter(out_), "{}", v); }
void Writer::Uint(uint64_t v) { fmt::format_to(std::back_inserter(out_), "{}", v); }

void Writer::Double(double v) {
  if (!std::isfinite(v)) {
    // JSON has no spelling for these; null keeps the document readable.
    out_.append("null");
    return;
  }
  // The default format is the shortest text that reads back as the same double, so 0.25 is written
  // as 0.25.
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

namespace {
// The length of the well-formed multi-byte UTF-8 sequence at s[i], with its code point in cp;
// 0 when there is none there (a stray continuation byte, a cut or overlong sequence, a
// surrogate, a code point past U+10FFFF).
size_t Utf8SequenceAt(std::string_view s, size_t i, uint32_t& cp) {
  // The lead byte gives the length and the first bits, and each continuation byte adds six more:
  // C3 A9 starts as 3, then (3 << 6) | 0x29 makes U+00E9.
  const auto c = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  if ((c & 0xe0) == 0xc0) {
    len = 2;
    cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3;
    cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4;
    cp = c & 0x07;
  }
  // A length of 0 here means the byte cannot start a multi-byte sequence. The bounds check has to
  // come before the loop, which reads up to s[i + len - 1].
  if (len == 0 || i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  // C0 AF decodes to 0x2F, which fits in one byte, so it is overlong. ED A0 80 gives 0xD800, a
  // surrogate, and F4 90 80 80 gives 0x110000, just past the limit.
  const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}
}  // namespace

// Shares Utf8SequenceAt with Writer::String, which keeps the two in agreement on which bytes pass.
// A rule added to only one of them would break that.
bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = Utf8SequenceAt(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void Writer::String(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out_.append("\\\"");
          break;
        case '\\':
          out_.append("\\\\");
          break;
        case '\n':
          out_.append("\\n");
          break;
        case '\r':
          out_.append("\\r");
          break;
        case '\t':
          out_.append("\\t");
          break;
        case '\b':
          out_.append("\\b");
          break;
        case '\f':
          out_.append("\\f");
          break;
        case '<':
        case '>':
        case '&':
          out_.append("\\u00");
          out_.push_back(kHex[c >> 4]);
          out_.push_back(kHex[c & 0xf]);
          break;
        default:
          if (c < 0x20) {
            out_.append("\\u00");
            out_.push_back(kHex[c >> 4]);
            out_.push_back(kHex[c & 0xf]);
          } else {
            out_.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Multi-byte UTF-8: copy valid sequences, replace invalid bytes with U+FFFD, and escape
    // U+2028 and U+2029, which break JavaScript string literals.
    uint32_t cp = 0;
    const size_t len = Utf8SequenceAt(s, i, cp);
    if (len == 0) {
      // Only one byte is consumed, so the scan resumes at the very next one: E2 82 followed by x
      // gives two replacements and then x.
      out_.append("\\ufffd");
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out_.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out_.append(s.substr(i, len));
    }
    i += len;
  }
  out_.push_back('"');
}

namespace detail {

// Returns a pointer into obj, usable only while obj stays unchanged, or null when nothing matches.
// obj must be an object, since it.key() throws on array elements. When several keys differ only in
// case and none is exact, the first in the map's sorted order wins.
const Value* FindKey(const Value& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) {
      char a = k[i], b = key[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      same = a == b;
    }
    if (same) return &it.value();
  }
  return nullptr;
}

std::string_view TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    // Kept apart from whole numbers so that reading 1.5 into an integer gives an error that names
    // the fraction as the problem.
    case Value::value_t::number_float:
      return "fractional number";
    default:
      return "number";
  }
}

Error TypeError(const Value& v, std::string_view want) {
  return Errorf("cannot decode {} into {}", TypeName(v), want);
}

}  // namespace detail

namespace {

// The parser's message without the document text it quotes (from "; last read: '" on):
// documents hold passwords, and a parse error ends up in the log. What stays (line, column,
// what was wrong) is the parser's own wording.
std::string WithoutDocumentText(std::string_view what) {
  // If the marker is absent, find returns npos and substr keeps the whole message.
  return std::string(what.substr(0, what.find("; last read: '")));
}

// A scan for brackets outside strings; whether the text is valid JSON is the parser's business.
bool TooDeep(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string. This may step past the end,
        // which the loop condition catches.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // The 512th open bracket passes and the 513th ends the scan.
        if (++depth > kMaxDepth) return true;
        break;
      case ']':
      case '}':
        // Unbalanced text gets here too: without the guard, "]][" would wrap the unsigned count
        // and be refused as too deep instead of as a syntax error.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  if (TooDeep(text)) return Fail(Errorf("json: invalid document: nested deeper than {} levels", kMaxDepth));
  try {
    return Value::parse(text);
  } catch (const std::exception& e) {
    return Fail(Errorf("json: invalid document: {}", WithoutDocumentText(e.what())));
  }
}

std::string Indent(std::string_view compact, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() + compact.size() / 2);
  size_t depth = 0;
  auto newline = [&](size_t level) {
    out.push_back('\n');
    for (size_t i = 0; i < level; ++i) out.append(indent);
  };
  auto next_token = [&](size_t i) {
    while (i < compact.size() &&
           (compact[i] == ' ' || compact[i] == '\t' || compact[i] == '\n' || compact[i] == '\r')) {
      ++i;
    }
    return i;
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      case '"': {
        // Copy the whole string, escapes included.
        const size_t start = i++;
        while (i < compact.size() && compact[i] != '"') i += compact[i] == '\\' ? 2 : 1;
        // On unterminated text i can end at the size or one past it, and the clamp stops the copy
        // at the last byte. For a quoted single letter, start is 0 and i is 2, so three bytes are
        // copied.
        out.append(compact.substr(start, std::min(i, compact.size() - 1) - start + 1));
        break;
      }
      case '{':
      case '[': {
        out.push_back(c);
        // Looks past whitespace for a closing bracket. An empty container is written as a pair and
        // i jumps to its end, so depth never counts it and no line break falls inside.
        const size_t n = next_token(i + 1);
        if (n < compact.size() && (compact[n] == '}' || compact[n] == ']')) {
          out.push_back(compact[n]);
          i = n;
          break;
        }
        newline(++depth);
        break;
      }
      case '}':
      case ']':
        if (depth > 0) --depth;
        newline(depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

Status Codec<Duration>::Decode(const Value& j, Duration& v) {
  if (j.is_null()) return Ok();
  // A non-string is turned back into its token text, so the number 0 becomes "0" and goes through
  // the same duration parser as a string.
  std::string raw = j.is_string() ? j.get_ref<const std::string&>() : j.dump();
  size_t b = 0, e = raw.size();
  while (b < e && raw[b] == '"') ++b;
  while (e > b && raw[e - 1] == '"') --e;
  QM_ASSIGN_OR_RETURN(v, Duration::Parse(std::string_view(raw).substr(b, e - b)));
  return Ok();
}

Status Codec<Time>::Decode(const Value& j, Time& v) {
  if (j.is_null()) return Ok();
  if (!j.is_string()) return Fail(detail::TypeError(j, "time"));
  QM_ASSIGN_OR_RETURN(v, Time::ParseRFC3339(j.get_ref<const std::string&>()));
  return Ok();
}

// Recurses once per nesting level, so stack use follows the depth of v. The kMaxDepth check in
// Parse bounds only trees that came from text.
void Codec<Value>::Encode(Writer& w, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      w.Null();
      break;
    case Value::value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    case Value::value_t::number_integer:
      w.Int(v.get<int64_t>());
      break;
    // Signed and unsigned integers take different writers because a value such as
    // 18446744073709551615 fits only the unsigned one.
    case Value::value_t::number_unsigned:
      w.Uint(v.get<uint64_t>());
      break;
    case Value::value_t::number_float:
      w.Double(v.get<double>());
      break;
    case Value::value_t::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case Value::value_t::array: {
      w.Char('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) w.Char(',');
        first = false;
        Encode(w, e);
      }
      w.Char(']');
      break;
    }
    case Value::value_t::object: {
      // nlohmann's default object is a sorted map: keys come out sorted.
      w.Char('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) w.Char(',');
        first = false;
        w.String(it.key());
        w.Char(':');
        Encode(w, it.value());
      }
      w.Char('}');
      break;
    }
    // JSON has no form for binary data, so null is written and the surrounding document stays well
    // formed.
    case Value::value_t::binary:
      w.Null();
      break;
  }
}

}  // namespace quillmar::json
