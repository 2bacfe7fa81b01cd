/*
 * Gives levels their texts and names, and holds the process-wide logger in an atomic slot, so one
 * thread may replace it while others fetch it.
 */
#include "logger/logger.h"

#include <atomic>

#include "logger/stub.h"

namespace quillmar::logger {

std::string_view LevelText(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
    case Level::kFatal: return "FATAL";
  }
  return "UNKNOWN";
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
  }
  return "unknown";
}

namespace {
std::atomic<std::shared_ptr<Logger>>& GlobalSlot() {
  // Never deleted, so code that logs during static destruction still finds a live slot.
  static auto* slot = new std::atomic<std::shared_ptr<Logger>>(std::make_shared<Stub>("debug"));
  return *slot;
}
}  // namespace

// The caller gets its own reference, so a logger replaced meanwhile lives on until that caller
// drops it.
LoggerPtr Global() { return GlobalSlot().load(); }
void SetGlobal(LoggerPtr l) { GlobalSlot().store(std::move(l)); }

}  // namespace quillmar::logger
