/*
 * Keeps a level name that is stored and handed back but filters nothing.
 */
#include "logger/stub.h"

#include <cstdlib>

namespace quillmar::logger {

// _Exit runs no destructors or atexit handlers.
void Stub::WriteFatal(std::string_view, const Fields&, const std::source_location&) { std::_Exit(1); }

std::string Stub::GetLevel() const {
  std::lock_guard lock(mu_);
  return level_;
}

void Stub::SetLevel(std::string_view name) {
  std::lock_guard lock(mu_);
  level_ = std::string(name);
}

}  // namespace quillmar::logger
