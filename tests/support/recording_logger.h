// A logger for tests that keeps every entry, so that a test can check what was logged.
#pragma once

#include <memory>
#include <stdexcept>
#include <mutex>
#include <string>
#include <vector>

#include "logger/logger.h"

namespace quillmar::testing {

// Collects log entries in memory under a mutex, so code under test may log from several threads
// while the test reads. Entries hands out a copy, and Messages filters such a copy by level. An
// instance must be owned by a std::shared_ptr: WithFields drops its fields and returns the same
// object through shared_from_this, which throws std::bad_weak_ptr otherwise.
class RecordingLogger final : public logger::Logger, public std::enable_shared_from_this<RecordingLogger> {
 public:
  struct Entry {
    logger::Level level;
    std::string message;
    logger::Fields fields = {};
  };

  bool Enabled(logger::Level) const override { return true; }
  void Write(logger::Level level, std::string_view message, const logger::Fields& fields,
             const std::source_location&) override {
    std::lock_guard lock(mu_);
    entries_.push_back(Entry{level, std::string(message), fields});
  }
  [[noreturn]] void WriteFatal(std::string_view message, const logger::Fields&,
                               const std::source_location&) override {
    // Throwing honours [[noreturn]] without ending the test process; the message travels in the
    // exception and is not added to entries_.
    throw std::runtime_error("fatal: " + std::string(message));
  }
  std::string GetLevel() const override { return "debug"; }
  void SetLevel(std::string_view) override {}
  std::shared_ptr<logger::Logger> WithFields(logger::Fields) override { return shared_from_this(); }
  void StackTrace(std::string_view, std::source_location) override {}

  std::vector<Entry> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // The messages logged at that level, in order.
  std::vector<std::string> Messages(logger::Level level) const {
    std::vector<std::string> out;
    // Entries locks mu_ itself; holding it here as well would deadlock, since std::mutex is not
    // recursive.
    for (const auto& e : Entries()) {
      if (e.level == level) out.push_back(e.message);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace quillmar::testing
