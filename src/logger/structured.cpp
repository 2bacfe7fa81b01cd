/*
 * Builds each entry as one complete line in memory, then writes it straight to a file descriptor.
 * Write filters by level before it formats and emits; WriteFatal skips the filter and ends the
 * process; StackTrace sends the stack through Write line by line. Loggers derived by WithFields
 * hold their parent's level and sink, so a level change reaches them all and one mutex orders
 * their output, while each keeps its own list of fields.
 */
#include "logger/structured.h"

#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/time.h"

namespace quillmar::logger {

std::string CallerText(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  // Keep the last directory and the file name.
  if (auto last = file.rfind('/'); last != std::string_view::npos && last > 0) {
    // For "src/logger/x.cpp" the slashes are at 3 and 10, so four characters go and "logger/x.cpp"
    // stays. A path with fewer than two slashes is kept whole.
    if (auto prev = file.rfind('/', last - 1); prev != std::string_view::npos) file.remove_prefix(prev + 1);
  }
  return fmt::format("{}:{}", file, loc.line());
}

std::optional<Level> Structured::ParseLevel(std::string_view name) {
  if (name == "debug") return Level::kDebug;
  if (name == "info") return Level::kInfo;
  if (name == "warn") return Level::kWarn;
  if (name == "error") return Level::kError;
  return std::nullopt;
}

std::shared_ptr<Structured> Structured::New(bool plain_level, int fd) {
  auto sink = std::make_shared<Sink>();
  sink->fd = fd;
  // The constructor is private, which rules out make_shared here.
  return std::shared_ptr<Structured>(new Structured(
      plain_level, std::make_shared<std::atomic<int32_t>>(static_cast<int32_t>(Level::kDebug)),
      std::move(sink), {}));
}

std::shared_ptr<Structured> Structured::NewWithLevel(bool plain_level, std::string_view level, int fd) {
  auto l = New(plain_level, fd);
  l->SetLevel(level);
  return l;
}

bool Structured::Enabled(Level level) const {
  // Relaxed order is enough because no other data is published through the level.
  return static_cast<int32_t>(level) >= level_->load(std::memory_order_relaxed);
}

std::string Structured::Format(Level level, std::string_view message, const Fields& fields,
                               const std::source_location& loc) const {
  std::string line = Time::Now().LogFormat();
  line.push_back('\t');
  if (plain_) {
    line.append(LevelText(level));
  } else {
    int colour = 0;
    switch (level) {
      case Level::kDebug: colour = 35; break;
      case Level::kInfo: colour = 34; break;
      case Level::kWarn: colour = 33; break;
      default: colour = 31; break;
    }
    fmt::format_to(std::back_inserter(line), "\x1b[{}m{}\x1b[0m", colour, LevelText(level));
  }
  line.push_back('\t');
  line.append(CallerText(loc));
  line.push_back('\t');
  line.append(message);
  if (!fields_.empty() || !fields.empty()) {
    line.append("\t{");
    bool first = true;
    // The logger's own fields come first, then those of the call. A key present in both appears
    // twice.
    for (const Fields* set : {&fields_, &fields}) {
      for (const auto& f : *set) {
        if (!first) line.append(", ");
        first = false;
        json::Writer w;
        w.String(f.key);
        line.append(w.Take());
        line.append(": ");
        // Already rendered as JSON, so it is appended without quoting.
        line.append(f.json);
      }
    }
    line.push_back('}');
  }
  line.push_back('\n');
  return line;
}

void Structured::Emit(const std::string& line) {
  // Held until the whole line is out: a write may take only part of it, and another logger on this
  // sink must not get in between.
  std::lock_guard lock(sink_->mu);
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(sink_->fd, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a logging failure
    }
    off += static_cast<size_t>(n);
  }
}

void Structured::Write(Level level, std::string_view message, const Fields& fields,
                       const std::source_location& loc) {
  // The level templates check this before they format, but StackTrace calls Write directly and
  // relies on this check.
  if (!Enabled(level)) return;
  Emit(Format(level, message, fields, loc));
}

void Structured::WriteFatal(std::string_view message, const Fields& fields, const std::source_location& loc) {
  Emit(Format(Level::kFatal, message, fields, loc));
  std::_Exit(1);
}

std::string Structured::GetLevel() const {
  return std::string(LevelName(static_cast<Level>(level_->load())));
}

void Structured::SetLevel(std::string_view name) {
  auto level = ParseLevel(name);
  // WriteFatal does not return, so the level is dereferenced below only when the name was known.
  if (!level) WriteFatal(fmt::format("invalid log level: {}", name), {}, std::source_location::current());
  level_->store(static_cast<int32_t>(*level));
}

std::shared_ptr<Logger> Structured::WithFields(Fields fields) {
  Fields merged = fields_;
  for (auto& f : fields) merged.push_back(std::move(f));
  // Shares the level and sink pointers but owns the merged fields, so this logger's own entries do
  // not change.
  return std::shared_ptr<Structured>(new Structured(plain_, level_, sink_, std::move(merged)));
}

void Structured::StackTrace(std::string_view level_name, std::source_location loc) {
  Level level = Level::kDebug;
  // Any other name, "fatal" included, stays at debug.
  if (level_name == "info") level = Level::kInfo;
  else if (level_name == "warn") level = Level::kWarn;
  else if (level_name == "error") level = Level::kError;

  void* frames[128];
  const int n = ::backtrace(frames, 128);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string text;
  for (int i = 0; i < n && symbols != nullptr; ++i) {
    text.append(symbols[i]);
    text.push_back('\n');
  }
  std::free(symbols);
  // Bounds the trace to 4096 bytes, so its last line may be cut short.
  if (text.size() > 4096) text.resize(4096);
  std::erase(text, '\r');
  size_t start = 0;
  // With "a\nb\n" the pieces are "a", "b" and an empty one at start 4, the size, which ends the
  // loop. A cut text without the final newline ends when start passes the size. Empty lines in
  // between are still written.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view piece(text.data() + start, end - start);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t' || piece.back() == '\n')) {
      piece.remove_suffix(1);
    }
    if (end == text.size() && piece.empty()) break;  // the text's own trailing newline
    Write(level, piece, {}, loc);
    start = end + 1;
  }
}

}  // namespace quillmar::logger
