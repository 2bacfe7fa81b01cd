// Values between C++ and the server, in PostgreSQL's text format.
//
// Statement parameters travel as text (nullopt is NULL); the server infers their types from the
// statement. Column values arrive as text with their type's OID and are decoded into the
// destination's type by ValueDecoder<T>. A type is Scannable when it has a decoder; new types
// get one by specialising ValueDecoder (and ParamTraits to be usable as a parameter).
#pragma once

#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "pg/text.h"

namespace quillmar::pg {

using Param = std::optional<std::string>;
using Params = std::vector<Param>;

// The readable name of a C++ type, for messages.
std::string DemangledName(const char* mangled);
template <typename T>
std::string TypeName() {
  return DemangledName(typeid(T).name());
}

// ---- parameters ----

template <typename T, typename Enable = void>
struct ParamTraits;

template <>
struct ParamTraits<std::string> {
  static Param ToParam(const std::string& v) { return v; }
};
template <>
struct ParamTraits<std::string_view> {
  static Param ToParam(std::string_view v) { return std::string(v); }
};
template <>
struct ParamTraits<const char*> {
  static Param ToParam(const char* v) { return v ? Param(std::string(v)) : Param(); }
};
template <size_t N>
struct ParamTraits<char[N]> {
  static Param ToParam(const char (&v)[N]) { return std::string(v); }
};
template <>
struct ParamTraits<bool> {
  static Param ToParam(bool v) { return std::string(v ? "true" : "false"); }
};
template <typename T>
struct ParamTraits<T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>>> {
  static Param ToParam(T v) {
    if constexpr (std::is_floating_point_v<T>) {
      return fmt::format("{}", v);
    } else {
      return std::to_string(v);
    }
  }
};
template <>
struct ParamTraits<std::nullopt_t> {
  static Param ToParam(std::nullopt_t) { return std::nullopt; }
};
template <typename T>
struct ParamTraits<std::optional<T>> {
  static Param ToParam(const std::optional<T>& v) {
    return v ? ParamTraits<T>::ToParam(*v) : Param();
  }
};
template <>
struct ParamTraits<Time> {
  static Param ToParam(const Time& v) { return v.RFC3339Nano(); }
};
template <>
struct ParamTraits<json::Value> {
  static Param ToParam(const json::Value& v) { return json::Encode(v); }
};
template <>
struct ParamTraits<PostgresBool> {
  static Param ToParam(const PostgresBool& v) { return v.Value; }
};

template <typename... A>
Params MakeParams(const A&... args) {
  return Params{ParamTraits<std::remove_cvref_t<A>>::ToParam(args)...};
}

// ---- column values ----

// One column value of the current row, as the server sent it.
struct Cell {
  std::string_view name;
  uint32_t type_oid = 0;
  bool null = false;
  std::string_view text;
};

// Type OIDs the decoders look at.
inline constexpr uint32_t kOidBool = 16;
inline constexpr uint32_t kOidJson = 114;
inline constexpr uint32_t kOidJsonb = 3802;

template <typename T, typename Enable = void>
struct ValueDecoder;  // static Status Decode(const Cell&, T&)

template <typename T>
concept Scannable = requires(const Cell& c, T& v) {
  { ValueDecoder<T>::Decode(c, v) } -> std::same_as<Status>;
};

namespace detail {
Error NullError(std::string_view type);
Error ParseError(std::string_view text, std::string_view type);
// Splits a one-dimensional array's text form ({a,"b c",NULL}) into its elements.
Result<std::vector<std::optional<std::string>>> SplitArray(std::string_view text);
Result<Time> ParseTimestamp(std::string_view text);
}  // namespace detail

template <>
struct ValueDecoder<std::string> {
  static Status Decode(const Cell& c, std::string& v) {
    if (c.null) return Fail(detail::NullError("string"));
    v.assign(c.text);
    return Ok();
  }
};

template <>
struct ValueDecoder<bool> {
  static Status Decode(const Cell& c, bool& v) {
    if (c.null) return Fail(detail::NullError("bool"));
    if (c.text == "t") {
      v = true;
      return Ok();
    }
    if (c.text == "f") {
      v = false;
      return Ok();
    }
    QM_ASSIGN_OR_RETURN(v, PostgresBool{std::string(c.text)}.ToBool());
    return Ok();
  }
};

template <typename T>
struct ValueDecoder<T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>>> {
  static Status Decode(const Cell& c, T& v) {
    if (c.null) return Fail(detail::NullError(TypeName<T>()));
    const char* b = c.text.data();
    const char* e = b + c.text.size();
    T out{};
    auto [p, ec] = std::from_chars(b, e, out);
    if (ec != std::errc() || p != e) return Fail(detail::ParseError(c.text, TypeName<T>()));
    v = out;
    return Ok();
  }
};

template <>
struct ValueDecoder<PostgresBool> {
  static Status Decode(const Cell& c, PostgresBool& v) { return ValueDecoder<std::string>::Decode(c, v.Value); }
};

template <>
struct ValueDecoder<Time> {
  static Status Decode(const Cell& c, Time& v) {
    if (c.null) return Fail(detail::NullError("time"));
    QM_ASSIGN_OR_RETURN(v, detail::ParseTimestamp(c.text));
    return Ok();
  }
};

template <>
struct ValueDecoder<json::Value> {
  static Status Decode(const Cell& c, json::Value& v) {
    if (c.null) {
      v = nullptr;
      return Ok();
    }
    QM_ASSIGN_OR_RETURN(v, json::Parse(c.text));
    return Ok();
  }
};

template <Scannable T>
struct ValueDecoder<std::optional<T>> {
  static Status Decode(const Cell& c, std::optional<T>& v) {
    if (c.null) {
      v.reset();
      return Ok();
    }
    T inner{};
    QM_TRY(ValueDecoder<T>::Decode(c, inner));
    v = std::move(inner);
    return Ok();
  }
};

// A list from an array column, or from a json/jsonb column through the JSON rules.
template <Scannable T>
struct ValueDecoder<std::vector<T>> {
  static Status Decode(const Cell& c, std::vector<T>& v) {
    if (c.null) {
      v.clear();
      return Ok();
    }
    if (c.type_oid == kOidJson || c.type_oid == kOidJsonb) {
      if constexpr (requires { json::Codec<std::vector<T>>::Decode; }) {
        QM_ASSIGN_OR_RETURN(auto j, json::Parse(c.text));
        return json::DecodeValue(j, v);
      }
    }
    QM_ASSIGN_OR_RETURN(auto items, detail::SplitArray(c.text));
    std::vector<T> out(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      Cell e{c.name, 0, !items[i].has_value(), items[i] ? std::string_view(*items[i]) : std::string_view()};
      QM_TRY(ValueDecoder<T>::Decode(e, out[i]));
    }
    v = std::move(out);
    return Ok();
  }
};

// A map from a json/jsonb object column.
template <typename V>
struct ValueDecoder<std::map<std::string, V>, std::enable_if_t<requires { json::Codec<V>::Decode; }>> {
  static Status Decode(const Cell& c, std::map<std::string, V>& v) {
    if (c.null) {
      v.clear();
      return Ok();
    }
    QM_ASSIGN_OR_RETURN(auto j, json::Parse(c.text));
    return json::DecodeValue(j, v);
  }
};

// A type-erased destination of one column value.
class Dest {
 public:
  template <Scannable T>
  explicit Dest(T* p) : ptr_(p), fn_(&Thunk<T>) {}
  Status Assign(const Cell& c) const { return fn_(ptr_, c); }

 private:
  template <typename T>
  static Status Thunk(void* p, const Cell& c) {
    return ValueDecoder<T>::Decode(c, *static_cast<T*>(p));
  }
  void* ptr_;
  Status (*fn_)(void*, const Cell&);
};

}  // namespace quillmar::pg
