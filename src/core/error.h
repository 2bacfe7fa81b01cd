// Error values, results and wrapping.
//
// No exception crosses a module boundary: a fallible function returns Result<T> or Status.
// An Error is a cheap, copyable value: a rendered message, an optional cause and an identity.
// Shared error values (ErrNotFound, a store's ErrKeyModified, ...) are created once with
// Error::New and compared with Is(), which walks the cause chain, so wrapping keeps them
// recognisable. Wrap("outer", cause) renders as "outer: <cause>"; formatting a cause's text
// into a fresh message (Errorf) keeps only the text, not the identity.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quillmar {

class Error {
 public:
  // A fresh error with its own identity.
  static Error New(std::string message);

  // The full text, causes included ("outer: inner: root").
  const std::string& Message() const { return rep_->message; }
  // The cause this error wraps, or nullptr.
  const Error* Cause() const { return rep_->cause ? &*rep_->cause : nullptr; }
  // True when this error or any error in its cause chain has target's identity.
  bool Is(const Error& target) const;
  // The same error identity: both are the same value (or copies of it).
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  friend Error Wrap(std::string_view context, Error cause);

  std::shared_ptr<const Rep> rep_;
};

// "context: <cause>", keeping cause's identity reachable through Is().
Error Wrap(std::string_view context, Error cause);

// A text in double quotes with the escapes a reader needs to see it exactly (the %q form), for
// messages that show outside input: a control character can never break a log line.
std::string Quoted(std::string_view s);

// A fresh error whose message is fmt-formatted. Arguments that are Errors print their text.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// "formatted context: <cause>", keeping cause's identity.
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(fmt::format(format, std::forward<Args>(args)...), std::move(cause));
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for returning an error from a function returning Result<T> or Status.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}
inline Status Ok() { return {}; }

// Shared error values used across modules.
extern const Error ErrNotFound;  // "not found"

}  // namespace quillmar

template <>
struct fmt::formatter<quillmar::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const quillmar::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};

// Propagate an error from a Status- or Result-returning expression.
#define QM_TRY(expr)                                     \
  do {                                                   \
    if (auto qm_try_status_ = (expr); !qm_try_status_) { \
      return ::quillmar::Fail(qm_try_status_.error());   \
    }                                                    \
  } while (0)

#define QM_CONCAT_INNER(a, b) a##b
#define QM_CONCAT(a, b) QM_CONCAT_INNER(a, b)
// QM_ASSIGN_OR_RETURN(auto x, ResultExpr()): binds the value or propagates the error.
#define QM_ASSIGN_OR_RETURN(lhs, expr) QM_ASSIGN_OR_RETURN_IMPL(QM_CONCAT(qm_res_, __LINE__), lhs, expr)
#define QM_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)             \
  auto tmp = (expr);                                         \
  if (!tmp) return ::quillmar::Fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)
