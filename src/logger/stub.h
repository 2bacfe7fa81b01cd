// The silent stub: components hold it until the real logger is handed to them.
#pragma once

#include <mutex>
#include <string>

#include "logger/logger.h"

namespace quillmar::logger {

class Stub final : public Logger, public std::enable_shared_from_this<Stub> {
 public:
  explicit Stub(std::string level = "debug") : level_(std::move(level)) {}

  bool Enabled(Level) const override { return false; }
  void Write(Level, std::string_view, const Fields&, const std::source_location&) override {}
  // Ends the process with status 1 and writes nothing.
  [[noreturn]] void WriteFatal(std::string_view, const Fields&, const std::source_location&) override;
  std::string GetLevel() const override;
  void SetLevel(std::string_view name) override;
  std::shared_ptr<Logger> WithFields(Fields) override { return shared_from_this(); }
  void StackTrace(std::string_view, std::source_location) override {}

 private:
  mutable std::mutex mu_;
  std::string level_;
};

}  // namespace quillmar::logger
