// The structured logger: one tab-separated line per entry on standard error.
//
//   2026-12-16T06:16:55.123+0100<TAB>INFO<TAB>quillmard/main.cpp:42<TAB>message[<TAB>{"k": "v"}]
//
// Loggers made by With() share their parent's level, so SetLevel on any of them changes all.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

#include "logger/logger.h"

namespace quillmar::logger {

class Structured final : public Logger {
 public:
  // A logger at level debug writing to fd (standard error by default). With plain_level the
  // level texts are plain capitals; otherwise they carry terminal colour codes.
  static std::shared_ptr<Structured> New(bool plain_level, int fd = 2);
  // New followed by SetLevel (an unknown name is fatal).
  static std::shared_ptr<Structured> NewWithLevel(bool plain_level, std::string_view level, int fd = 2);

  bool Enabled(Level level) const override;
  void Write(Level level, std::string_view message, const Fields& fields,
             const std::source_location& loc) override;
  [[noreturn]] void WriteFatal(std::string_view message, const Fields& fields,
                               const std::source_location& loc) override;
  std::string GetLevel() const override;
  void SetLevel(std::string_view name) override;
  std::shared_ptr<Logger> WithFields(Fields fields) override;
  void StackTrace(std::string_view level,
                  std::source_location loc = std::source_location::current()) override;

  // Parses a level name ("debug", "info", "warn", "error"); exact and case-sensitive.
  static std::optional<Level> ParseLevel(std::string_view name);

 private:
  struct Sink {
    int fd;
    std::mutex mu;
  };
  Structured(bool plain, std::shared_ptr<std::atomic<int32_t>> level, std::shared_ptr<Sink> sink,
             Fields fields)
      : plain_(plain), level_(std::move(level)), sink_(std::move(sink)), fields_(std::move(fields)) {}
  std::string Format(Level level, std::string_view message, const Fields& fields,
                     const std::source_location& loc) const;
  void Emit(const std::string& line);

  bool plain_;
  std::shared_ptr<std::atomic<int32_t>> level_;
  std::shared_ptr<Sink> sink_;
  Fields fields_;
};

// The caller as written in log lines: last directory, "/", file name, ":", line.
std::string CallerText(const std::source_location& loc);

}  // namespace quillmar::logger
