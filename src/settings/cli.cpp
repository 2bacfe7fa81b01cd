#include "settings/cli.h"

#include <fmt/format.h>

#include "core/duration.h"

namespace quillmar::settings {

namespace {

// Whether text is a value the flag's own parser takes: a probe flag of the same type parses it,
// so that the command line refuses exactly what the environment would.
std::string CheckValue(const FlagSet::Flag& f, const std::string& v) {
  FlagSet probe;
  Duration d;
  uint64_t u = 0;
  int64_t i = 0;
  bool b = false;
  if (f.type == "duration")
    probe.DurationVar("x", &d, {}, "");
  else if (f.type == "uint")
    probe.Uint("x", &u, 0, "");
  else if (f.type == "int")
    probe.Int("x", &i, 0, "");
  else if (f.type == "bool")
    probe.Bool("x", &b, false, "");
  else
    return {};
  if (auto st = probe.Set("x", v); !st) {
    return fmt::format("invalid argument {:?} for \"--{}\" flag: {}", v, f.name, st.error());
  }
  return {};
}

}  // namespace

CliBinding::CliBinding(CLI::App& app, FlagSet& flags) : app_(app), flags_(flags) {
  texts_.reserve(flags.Flags().size());
  for (const auto& f : flags.Flags()) texts_.emplace_back(f.get(), std::string());
  for (auto& [flag, text] : texts_) {
    const std::string help = flag->default_text.empty() || flag->type == "bool"
                                 ? flag->help
                                 : fmt::format("{} (default {:?})", flag->help, flag->default_text);
    CLI::Option* opt = flag->type == "bool" ? app.add_flag("--" + flag->name + "{true}", text, help)
                                            : app.add_option("--" + flag->name, text, help);
    // Validated with the flag's own parser so that the library reports a bad value with usage.
    const FlagSet::Flag* f = flag;
    opt->check(CLI::Validator([f](std::string& v) { return CheckValue(*f, v); }, "", ""));
    opt->type_name(flag->type == "bool" ? "" : flag->type);
  }
}

Status CliBinding::Apply() {
  for (auto& [flag, text] : texts_) {
    if (app_.get_option("--" + flag->name)->count() == 0) continue;
    QM_TRY(flags_.Set(flag->name, text));  // validated while parsing; kept for safety
  }
  return Ok();
}

std::vector<std::string> CliArgs(const std::vector<std::string>& args) {
  std::vector<std::string> reversed;
  for (auto it = args.rbegin(); it != args.rend(); ++it) {
    if (it->starts_with("--") && it->size() > 3 && it->back() == '=' && it->find('=') == it->size() - 1) {
      reversed.emplace_back();
      reversed.push_back(it->substr(0, it->size() - 1));
    } else {
      reversed.push_back(*it);
    }
  }
  return reversed;
}

}  // namespace quillmar::settings
