// Logger: the one logging interface of the daemon.
//
// Three forms per level: plain (values joined into the message), formatted ("f", fmt syntax)
// and key-value ("w", a fixed message plus alternating keys and values that become fields).
// The caller's source location is captured by a defaulted argument, so call sites stay plain:
//
//   log.Infof("started {} services", n);
//   log.Warnw("lost leadership", "group", name, "after", elapsed);
//
// Every Logger may be used by any number of threads at once. Fatal writes its entry and ends
// the process with status 1. Secrets never go into a log entry.
#pragma once

#include <concepts>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/duration.h"
#include "core/error.h"
#include "core/json.h"

namespace quillmar::logger {

enum class Level : int32_t { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2, kFatal = 5 };

// "DEBUG", "INFO", "WARN", "ERROR", "FATAL".
std::string_view LevelText(Level l);
// "debug", "info", "warn", "error"; fatal has no name.
std::string_view LevelName(Level l);

// One key-value field, its value already rendered as JSON.
struct Field {
  std::string key;
  std::string json;
};
using Fields = std::vector<Field>;

// A value with the location of the code that logs it.
template <typename T>
struct Located {
  template <typename U>
    requires std::constructible_from<T, const U&>
  Located(const U& v, std::source_location l = std::source_location::current())  // NOLINT
      : value(v), loc(l) {}
  T value;
  std::source_location loc;
};

// A compile-time checked format string with the caller's location.
template <typename... Args>
struct Format {
  template <typename S>
  consteval Format(const S& s, std::source_location l = std::source_location::current())  // NOLINT
      : str(s), loc(l) {}
  fmt::format_string<Args...> str;
  std::source_location loc;
};

namespace detail {

template <typename T>
void AppendPlain(std::string& out, const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out.append(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}
template <typename T>
constexpr bool IsText = std::is_convertible_v<const T&, std::string_view>;

// The plain form: a blank between two neighbours only when neither of them is a text.
template <typename... Args>
std::string JoinPlain(const Args&... args) {
  std::string out;
  bool prev_text = true;
  bool first = true;
  auto one = [&]<typename T>(const T& v) {
    const bool text = IsText<T>;
    if (!first && !text && !prev_text) out.push_back(' ');
    AppendPlain(out, v);
    prev_text = text;
    first = false;
  };
  (one(args), ...);
  return out;
}

template <typename T>
std::string RenderValue(const T& v) {
  if constexpr (std::is_same_v<T, Error>) {
    return json::Encode(v.Message());
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return json::Encode(std::string(std::string_view(v)));
  } else if constexpr (requires { json::Codec<T>::Encode; }) {
    return json::Encode(v);
  } else {
    return json::Encode(fmt::format("{}", v));
  }
}

inline void CollectFields(Fields&) {}
template <typename K, typename V, typename... Rest>
void CollectFields(Fields& out, const K& key, const V& value, const Rest&... rest) {
  out.push_back(Field{std::string(std::string_view(key)), RenderValue(value)});
  CollectFields(out, rest...);
}

}  // namespace detail

class Logger {
 public:
  virtual ~Logger() = default;

  // ---- what an implementation provides ----
  virtual bool Enabled(Level level) const = 0;
  virtual void Write(Level level, std::string_view message, const Fields& fields,
                     const std::source_location& loc) = 0;
  // Ends the process with status 1 after writing (when the implementation writes).
  [[noreturn]] virtual void WriteFatal(std::string_view message, const Fields& fields,
                                       const std::source_location& loc) = 0;
  virtual std::string GetLevel() const = 0;
  // Unknown names are fatal for the structured logger.
  virtual void SetLevel(std::string_view name) = 0;
  virtual std::shared_ptr<Logger> WithFields(Fields fields) = 0;
  // Logs the calling thread's stack, one entry per line, at the named level.
  virtual void StackTrace(std::string_view level,
                          std::source_location loc = std::source_location::current()) = 0;

  // ---- the three forms of every level ----
#define QM_LOGGER_LEVEL(Name, Lvl)                                                        \
  template <typename... Args>                                                             \
  void Name(Located<std::string_view> first, const Args&... rest) {                       \
    if (Enabled(Lvl)) Write(Lvl, detail::JoinPlain(first.value, rest...), {}, first.loc); \
  }                                                                                       \
  template <typename... Args>                                                             \
  void Name##f(Format<std::type_identity_t<Args>...> f, Args&&... args) {                 \
    if (Enabled(Lvl)) Write(Lvl, fmt::format(f.str, std::forward<Args>(args)...), {}, f.loc); \
  }                                                                                       \
  template <typename... KV>                                                               \
  void Name##w(Located<std::string_view> msg, const KV&... kv) {                          \
    static_assert(sizeof...(KV) % 2 == 0, "key-value logging takes pairs");               \
    if (!Enabled(Lvl)) return;                                                            \
    Fields fields;                                                                        \
    detail::CollectFields(fields, kv...);                                                 \
    Write(Lvl, msg.value, fields, msg.loc);                                               \
  }
  QM_LOGGER_LEVEL(Debug, Level::kDebug)
  QM_LOGGER_LEVEL(Info, Level::kInfo)
  QM_LOGGER_LEVEL(Warn, Level::kWarn)
  QM_LOGGER_LEVEL(Error, Level::kError)
#undef QM_LOGGER_LEVEL

  template <typename... Args>
  [[noreturn]] void Fatal(Located<std::string_view> first, const Args&... rest) {
    WriteFatal(detail::JoinPlain(first.value, rest...), {}, first.loc);
    std::_Exit(1);  // WriteFatal does not return; this keeps the promise if an implementation did
  }
  template <typename... Args>
  [[noreturn]] void Fatalf(Format<std::type_identity_t<Args>...> f, Args&&... args) {
    WriteFatal(fmt::format(f.str, std::forward<Args>(args)...), {}, f.loc);
    std::_Exit(1);
  }
  template <typename... KV>
  [[noreturn]] void Fatalw(Located<std::string_view> msg, const KV&... kv) {
    Fields fields;
    detail::CollectFields(fields, kv...);
    WriteFatal(msg.value, fields, msg.loc);
    std::_Exit(1);
  }

  // A logger that adds these fields to every entry and shares this one's level.
  template <typename... KV>
  std::shared_ptr<Logger> With(const KV&... kv) {
    Fields fields;
    detail::CollectFields(fields, kv...);
    return WithFields(std::move(fields));
  }
};

using LoggerPtr = std::shared_ptr<Logger>;

// The process-wide logger: a silent stub at level "debug" until start-up installs the real one.
LoggerPtr Global();
void SetGlobal(LoggerPtr l);

}  // namespace quillmar::logger
