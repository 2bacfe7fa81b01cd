// quillmard-token: makes a bearer token for the daemon's protected routes from the node's own
// token material, so that an operator can call them with curl:
//
//   curl -H "Authorization: Bearer $(quillmard-token)" http://127.0.0.1:15432/quillmard/v1/restart
//
// The material files are found as the daemon finds them (command line, then QMR_* variables,
// then the environment file in /etc/quillmar), so on a configured node the command needs no
// arguments when run by root or by the daemon's user. The token is printed on standard output
// and nothing else; the material itself is never printed.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "core/duration.h"
#include "settings/env.h"
#include "settings/flags.h"
#include "settings/settings.h"
#include "token/token.h"

namespace {

using namespace quillmar;

struct Options {
  std::string keys_file;
  std::string day_key_file;
  std::string use = "auto";  // "auto", "key" or "day"
  uint64_t key_index = 1;
  Duration ttl = Duration::Minutes(10);
  std::string alg = "HS512";
};

int Die(std::string_view what) {
  std::cerr << "quillmard-token: " << what << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // The daemon's two material settings, from the daemon's own sources.
  settings::FlagSet material;
  material.String("api-token-keys-file", &o.keys_file, "", "");
  material.String("api-token-day-key-file", &o.day_key_file, "", "");
  if (auto st = settings::SetFlagsFromEnv(material, settings::kEnvPrefix); !st)
    return Die(st.error().Message());
  if (auto st = settings::SetFlagsFromFile(material, settings::kEnvPrefix, settings::kConfigDir); !st) {
    return Die(st.error().Message());
  }

  std::string ttl_text = o.ttl.String();
  CLI::App app{"Makes a bearer token for the protected routes of quillmard", "quillmard-token"};
  app.footer(
      R"TXT(The token is a JSON Web Token with the subject "quillmarctl", signed with HMAC by one of the
keys the daemon verifies with: a long-term key of the keys file (the first by default), or
today's day key from the day-key file (valid for the daemon from yesterday to tomorrow). The
files are found as quillmard finds them: these options, then QMR_API_TOKEN_KEYS_FILE and
QMR_API_TOKEN_DAY_KEY_FILE, then the first quillmard-*.env file in /etc/quillmar. They must be
readable by the caller and by no group or others.

Example:
  curl -H "Authorization: Bearer $(quillmard-token)" http://127.0.0.1:15432/quillmard/v1/restart)TXT");
  app.add_option("--api-token-keys-file", o.keys_file,
                 "file with the long-term keys, one Base64 key per line");
  app.add_option("--api-token-day-key-file", o.day_key_file, "file with the day-key material");
  app.add_option("--use", o.use,
                 "which key signs: key (a long-term key), day (today's day key) or auto "
                 "(a long-term key when a keys file is known)")
      ->check(CLI::IsMember({"auto", "key", "day"}))
      ->capture_default_str();
  app.add_option("--key-index", o.key_index, "which long-term key signs, counting from 1")
      ->capture_default_str();
  app.add_option("--ttl", ttl_text,
                 "lifetime of the token (\"exp\" claim); 0 for a token that does not expire")
      ->capture_default_str();
  app.add_option("--alg", o.alg, "HMAC algorithm")
      ->check(CLI::IsMember({"HS256", "HS384", "HS512"}))
      ->capture_default_str();
  app.set_version_flag("--version", std::string("quillmard-token version ") + settings::Version);
  CLI11_PARSE(app, argc, argv);

  auto ttl = Duration::Parse(ttl_text);
  if (!ttl || ttl->Nanoseconds() < 0)
    return Die(fmt::format("invalid --ttl {:?}: a duration such as 10m or 1h", ttl_text));
  const auto use = o.use == "key"   ? token::SigningKeyUse::kLongTerm
                   : o.use == "day" ? token::SigningKeyUse::kDay
                                    : token::SigningKeyUse::kAuto;
  const auto now = std::chrono::system_clock::now();
  auto key = token::SigningKeyFromFiles(o.keys_file, o.day_key_file, use, o.key_index, now);
  if (!key) return Die(key.error().Message());
  auto tok = token::MintToken(*key, o.alg, *ttl, now);
  key->fill(0);
  if (!tok) return Die(tok.error().Message());
  std::cout << *tok << "\n";
  return 0;
}
