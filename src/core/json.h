// JSON documents described once per record.
//
// Every record that is read or written as JSON lists its fields in one place:
//
//   struct QuillmardInfo {
//     std::string ClusterUUID;
//     static constexpr auto JsonFields() {
//       return std::tuple{json::F("ClusterUUID", &QuillmardInfo::ClusterUUID)};
//     }
//   };
//
// and json::Encode / json::Decode serve every such record. The rules are the system's:
// compact output, members in declaration order, map keys sorted by their text, "<", ">", "&"
// written as \u003c, \u003e, \u0026, kOmitEmpty members left out when empty (false, zero,
// "", absent optional, empty list or map), std::optional<...> written as null when absent
// (so a never-set list is std::optional<std::vector<T>>: null, while set-but-empty is []),
// times as RFC 3339 with nanoseconds, Durations in their text form. Reading ignores unknown
// keys and matches keys case-insensitively, an exact match first; a JSON null leaves a plain
// member as it is and resets an optional one.
//
// Types without a built-in rule get one by specialising json::Codec<T>.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "core/time.h"

namespace quillmar::json {

using Value = nlohmann::json;

enum FieldFlags : unsigned {
  kNone = 0,
  kOmitEmpty = 1u << 0,
};

template <typename Rec, typename M>
struct Field {
  using Record = Rec;
  using Member = M;
  std::string_view key;
  M Rec::*member;
  unsigned flags = kNone;
  std::string_view db = {};  // column name for row mapping; empty: derived from the key

  bool OmitEmpty() const { return (flags & kOmitEmpty) != 0; }
};

// A field description: F("Key", &Record::Member[, kOmitEmpty]).
template <typename Rec, typename M>
constexpr Field<Rec, M> F(std::string_view key, M Rec::*member, unsigned flags = kNone,
                          std::string_view db = {}) {
  return Field<Rec, M>{key, member, flags, db};
}

template <typename T>
concept Record = requires {
  T::JsonFields();
};

// Calls fn(field) for every field description of a record, in declaration order.
template <Record T, typename Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, T::JsonFields());
}

// Appends JSON text with the system's escaping rules.
class Writer {
 public:
  std::string& Out() { return out_; }
  std::string Take() { return std::move(out_); }
  void Raw(std::string_view s) { out_.append(s); }
  void Char(char c) { out_.push_back(c); }
  void Null() { out_.append("null"); }
  void Bool(bool b) { out_.append(b ? "true" : "false"); }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void String(std::string_view s);

 private:
  std::string out_;
};

// Whether s is well-formed UTF-8 (no stray or cut sequences, overlong forms, surrogates or code
// points past U+10FFFF): the only text a document carries unchanged, since Writer::String
// writes every other byte as U+FFFD. Text from outside JSON is checked with it before it
// goes into a document.
bool ValidUTF8(std::string_view s);

template <typename T, typename Enable = void>
struct Codec;  // Encode(Writer&, const T&), Decode(const Value&, T&) -> Status, IsEmpty(const T&)

namespace detail {
// Finds key in an object: exact first, then ignoring ASCII letter case.
const Value* FindKey(const Value& obj, std::string_view key);
Error TypeError(const Value& v, std::string_view want);
std::string_view TypeName(const Value& v);
}  // namespace detail

template <typename T>
void EncodeValue(Writer& w, const T& v) {
  Codec<T>::Encode(w, v);
}
template <typename T>
Status DecodeValue(const Value& j, T& v) {
  return Codec<T>::Decode(j, v);
}
template <typename T>
bool IsEmptyValue(const T& v) {
  return Codec<T>::IsEmpty(v);
}

// Encodes a value compactly.
template <typename T>
std::string Encode(const T& v) {
  Writer w;
  EncodeValue(w, v);
  return w.Take();
}

// The deepest nesting of arrays and objects that Parse accepts.
inline constexpr size_t kMaxDepth = 512;

// Parses JSON text into a document tree. A document nested deeper than kMaxDepth is refused:
// building the tree is iterative, but copying, comparing and writing a value recurse once per
// level, so a well-formed "[[[[...]]]]" of a megabyte would overflow the stack of whichever
// thread touched it next. No document of ours comes near the bound.
Result<Value> Parse(std::string_view text);

// Decodes text into v, keeping v's members that the text does not mention.
template <typename T>
Status DecodeInto(std::string_view text, T& v) {
  QM_ASSIGN_OR_RETURN(Value j, Parse(text));
  if (auto st = DecodeValue(j, v); !st) return Fail(Wrap("json", st.error()));
  return Ok();
}

// Re-lays compact JSON text (as Encode writes it) one member or element per line, each line
// indented by indent per level, with ": " after keys; empty objects and arrays stay "{}" and
// "[]". String contents are copied untouched, so the escaping rules still hold. Whitespace
// between tokens of the input is dropped.
std::string Indent(std::string_view compact, std::string_view indent);

// Encodes a value and lays it out with Indent.
template <typename T>
std::string EncodeIndent(const T& v, std::string_view indent) {
  return Indent(Encode(v), indent);
}

template <typename T>
Result<T> Decode(std::string_view text) {
  T v{};
  QM_TRY(DecodeInto(text, v));
  return v;
}

// ---- built-in codecs ----

template <>
struct Codec<bool> {
  static void Encode(Writer& w, bool v) { w.Bool(v); }
  static Status Decode(const Value& j, bool& v) {
    if (j.is_null()) return Ok();
    if (!j.is_boolean()) return Fail(detail::TypeError(j, "bool"));
    v = j.get<bool>();
    return Ok();
  }
  static bool IsEmpty(bool v) { return !v; }
};

template <typename T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void Encode(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  }
  static Status Decode(const Value& j, T& v) {
    if (j.is_null()) return Ok();
    if (j.is_number_unsigned()) {
      const auto u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return Fail(Errorf("json: number {} overflows {}", u, Name()));
      }
      v = static_cast<T>(u);
      return Ok();
    }
    if (j.is_number_integer()) {
      const auto s = j.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (s < 0) return Fail(Errorf("json: number {} overflows {}", s, Name()));
      } else {
        if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            s > static_cast<int64_t>(std::numeric_limits<T>::max())) {
          return Fail(Errorf("json: number {} overflows {}", s, Name()));
        }
      }
      v = static_cast<T>(s);
      return Ok();
    }
    return Fail(detail::TypeError(j, Name()));
  }
  static bool IsEmpty(T v) { return v == 0; }
  static std::string Name() { return fmt::format("{}int{}", std::is_signed_v<T> ? "" : "u", sizeof(T) * 8); }
};

template <typename T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static void Encode(Writer& w, T v) { w.Double(static_cast<double>(v)); }
  static Status Decode(const Value& j, T& v) {
    if (j.is_null()) return Ok();
    if (!j.is_number()) return Fail(detail::TypeError(j, "number"));
    v = j.get<T>();
    return Ok();
  }
  static bool IsEmpty(T v) { return v == 0; }
};

template <>
struct Codec<std::string> {
  static void Encode(Writer& w, const std::string& v) { w.String(v); }
  static Status Decode(const Value& j, std::string& v) {
    if (j.is_null()) return Ok();
    if (!j.is_string()) return Fail(detail::TypeError(j, "string"));
    v = j.get_ref<const std::string&>();
    return Ok();
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

// Durations travel as their text. Reading strips every leading and trailing double quote of
// the raw token, so a bare 0 is accepted while a bare 5 (no unit) is refused.
template <>
struct Codec<Duration> {
  static void Encode(Writer& w, Duration v) { w.String(v.String()); }
  static Status Decode(const Value& j, Duration& v);
  static bool IsEmpty(Duration v) { return v.IsZero(); }
};

template <>
struct Codec<Time> {
  static void Encode(Writer& w, const Time& v) { w.String(v.RFC3339Nano()); }
  static Status Decode(const Value& j, Time& v);
  static bool IsEmpty(const Time&) { return false; }  // a time is a record: always written
};

// A raw document, kept as it is.
template <>
struct Codec<Value> {
  static void Encode(Writer& w, const Value& v);
  static Status Decode(const Value& j, Value& v) {
    v = j;
    return Ok();
  }
  static bool IsEmpty(const Value& v) { return v.is_null(); }
};

namespace detail {
template <typename T>
struct OptionalCodec {
  static void Encode(Writer& w, const std::optional<T>& v) {
    if (v) {
      EncodeValue(w, *v);
    } else {
      w.Null();
    }
  }
  static Status Decode(const Value& j, std::optional<T>& v) {
    if (j.is_null()) {
      v.reset();
      return Ok();
    }
    T inner{};
    QM_TRY(DecodeValue(j, inner));
    v = std::move(inner);
    return Ok();
  }
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
};
}  // namespace detail

template <typename T>
struct Codec<std::optional<T>> : detail::OptionalCodec<T> {};

template <typename T>
struct Codec<std::vector<T>> {
  static void Encode(Writer& w, const std::vector<T>& v) {
    w.Char('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.Char(',');
      first = false;
      EncodeValue(w, e);
    }
    w.Char(']');
  }
  static Status Decode(const Value& j, std::vector<T>& v) {
    if (j.is_null()) {
      v.clear();
      return Ok();
    }
    if (!j.is_array()) return Fail(detail::TypeError(j, "array"));
    std::vector<T> out;
    out.reserve(j.size());
    size_t i = 0;
    for (const auto& e : j) {
      T item{};
      if (auto st = DecodeValue(e, item); !st) return Fail(Wrapf(st.error(), "[{}]", i));
      out.push_back(std::move(item));
      ++i;
    }
    v = std::move(out);
    return Ok();
  }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
};

namespace detail {
template <typename K>
std::string KeyText(const K& k) {
  if constexpr (std::is_same_v<K, std::string>) {
    return k;
  } else {
    return std::to_string(k);
  }
}
template <typename K>
Status KeyFromText(const std::string& text, K& k) {
  if constexpr (std::is_same_v<K, std::string>) {
    k = text;
    return Ok();
  } else {
    static_assert(std::is_integral_v<K>);
    if (text.empty()) return Fail(Errorf("json: invalid map key \"{}\": not a number", text));
    Value j;
    try {
      j = Value::parse(text);
    } catch (const std::exception&) {
      return Fail(Errorf("json: invalid map key \"{}\": not a number", text));
    }
    if (!j.is_number_integer() || std::to_string(j.get<int64_t>()) != text) {
      if (!(j.is_number_unsigned() && std::to_string(j.get<uint64_t>()) == text)) {
        return Fail(Errorf("json: invalid map key \"{}\": not a number", text));
      }
    }
    return Codec<K>::Decode(j, k);
  }
}
}  // namespace detail

// Maps are written with their keys sorted by their text (so integer keys sort as text too).
template <typename K, typename V, typename C>
struct Codec<std::map<K, V, C>> {
  static void Encode(Writer& w, const std::map<K, V, C>& m) {
    w.Char('{');
    if constexpr (std::is_same_v<K, std::string>) {
      bool first = true;
      for (const auto& [k, v] : m) {
        if (!first) w.Char(',');
        first = false;
        w.String(k);
        w.Char(':');
        EncodeValue(w, v);
      }
    } else {
      std::vector<std::pair<std::string, const V*>> sorted;
      sorted.reserve(m.size());
      for (const auto& [k, v] : m) sorted.emplace_back(detail::KeyText(k), &v);
      std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      bool first = true;
      for (const auto& [k, v] : sorted) {
        if (!first) w.Char(',');
        first = false;
        w.String(k);
        w.Char(':');
        EncodeValue(w, *v);
      }
    }
    w.Char('}');
  }
  static Status Decode(const Value& j, std::map<K, V, C>& m) {
    if (j.is_null()) {
      m.clear();
      return Ok();
    }
    if (!j.is_object()) return Fail(detail::TypeError(j, "object"));
    std::map<K, V, C> out;
    for (auto it = j.begin(); it != j.end(); ++it) {
      K key{};
      QM_TRY(detail::KeyFromText(it.key(), key));
      V val{};
      if (auto st = DecodeValue(it.value(), val); !st) return Fail(Wrapf(st.error(), "{}", it.key()));
      out.insert_or_assign(std::move(key), std::move(val));
    }
    m = std::move(out);
    return Ok();
  }
  static bool IsEmpty(const std::map<K, V, C>& m) { return m.empty(); }
};

// An optional list or map is empty, for kOmitEmpty, both when absent and when present but
// empty: a never-set list and an empty one are both left out. Without kOmitEmpty the absent one
// is still written as null and the empty one as [] or {}.
template <typename T>
struct Codec<std::optional<std::vector<T>>> : detail::OptionalCodec<std::vector<T>> {
  static bool IsEmpty(const std::optional<std::vector<T>>& v) { return !v || v->empty(); }
};
template <typename K, typename V, typename C>
struct Codec<std::optional<std::map<K, V, C>>> : detail::OptionalCodec<std::map<K, V, C>> {
  static bool IsEmpty(const std::optional<std::map<K, V, C>>& v) { return !v || v->empty(); }
};

template <Record T>
struct Codec<T> {
  static void Encode(Writer& w, const T& v) {
    w.Char('{');
    bool first = true;
    ForEachField<T>([&](const auto& f) {
      const auto& member = v.*(f.member);
      if (f.OmitEmpty() && IsEmptyValue(member)) return;
      if (!first) w.Char(',');
      first = false;
      w.String(f.key);
      w.Char(':');
      EncodeValue(w, member);
    });
    w.Char('}');
  }
  static Status Decode(const Value& j, T& v) {
    if (j.is_null()) return Ok();
    if (!j.is_object()) return Fail(detail::TypeError(j, "object"));
    Status result = Ok();
    ForEachField<T>([&](const auto& f) {
      if (!result) return;
      const Value* field = detail::FindKey(j, f.key);
      if (field == nullptr) return;
      if (auto st = DecodeValue(*field, v.*(f.member)); !st) {
        result = Fail(Wrapf(st.error(), "{}", f.key));
      }
    });
    return result;
  }
  static bool IsEmpty(const T&) { return false; }
};

}  // namespace quillmar::json
