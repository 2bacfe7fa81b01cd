// FlagSet: the daemon's settings as named flags that three sources can set.
//
// A flag is set from text exactly as the command line would set it, whichever source the text
// comes from (command line, a QMR_* environment variable, the environment file), and setting
// it marks it as explicitly set. The precedence between sources is decided by who sets first
// and who skips flags that are already set: see env.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/error.h"

namespace quillmar::settings {

class FlagSet {
 public:
  struct Flag {
    std::string name;
    std::string type;  // "string", "duration", "uint", "int", "bool"
    std::string help;
    std::string default_text;
    bool changed = false;
    std::function<Status(std::string_view)> parse_and_store;
  };

  void String(std::string name, std::string* target, std::string def, std::string help);
  void DurationVar(std::string name, Duration* target, Duration def, std::string help);
  void Uint(std::string name, uint64_t* target, uint64_t def, std::string help);
  void Int(std::string name, int64_t* target, int64_t def, std::string help);
  void Bool(std::string name, bool* target, bool def, std::string help);

  // Parses text into the flag and marks it set. Errors name the cause only; callers add which
  // source and flag the text came from.
  Status Set(std::string_view name, std::string_view text);
  Flag* Lookup(std::string_view name);
  // Flags in registration order.
  const std::vector<std::unique_ptr<Flag>>& Flags() const { return flags_; }
  // Flags in name order: the order in which the environment and the file are applied.
  std::vector<Flag*> SortedFlags() const;

 private:
  Flag& Add(std::string name, std::string type, std::string help, std::string def_text,
            std::function<Status(std::string_view)> store);
  std::vector<std::unique_ptr<Flag>> flags_;
};

// Text parsers shared with the command line, with the daemon's error texts.
Result<uint64_t> ParseUint(std::string_view text);
Result<int64_t> ParseInt(std::string_view text);
Result<bool> ParseBool(std::string_view text);

}  // namespace quillmar::settings
