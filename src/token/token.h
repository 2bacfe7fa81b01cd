// Bearer tokens of the HTTP API.
//
// A token is a JSON Web Token signed with HMAC (HS256, HS384 or HS512) by the command-line tool
// `quillmarctl`. The daemon accepts it when one of its verification keys validates the
// signature, the time claims "exp" and "nbf" (when present) hold, and the subject is
// "quillmarctl". Keys are 64 bytes of two kinds:
//   - long-term keys, given as Base64 lines in a file;
//   - day keys: the SHA-512 digest of a template formatted with a first piece, the day number
//     (whole days since the Unix epoch, UTC) and a second piece. Today's, tomorrow's and
//     yesterday's keys are tried, so that clocks a little apart and tokens made just before
//     midnight still agree.
// The key material is secret: it is read from files that only the daemon's user may read, and
// no function here puts any of it into an error message.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/files.h"
#include "core/json.h"

namespace quillmar::token {

inline constexpr size_t kKeySize = 64;
using Key = std::array<unsigned char, kKeySize>;

// The subject every accepted token names.
inline constexpr std::string_view kSubject = "quillmarctl";

extern const Error ErrInvalidToken;  // "invalid token"
extern const Error ErrDecodeKey;     // "decode key error"
extern const Error ErrNoKeyFound;    // "no key found"

// Long-term key text: one key per non-blank line, surrounding white space ignored, each line
// the standard Base64 form (with padding) of exactly 64 bytes. Fails with ErrDecodeKey (the
// message names the line number only) or ErrNoKeyFound.
Result<std::vector<Key>> ParseLongTermKeys(std::string_view text);

// What day keys are made of. The template holds three placeholders in this order: a text
// (%s or %v), a decimal integer (%d or %v) and a text; "%%" is a literal percent sign.
struct DayKeyMaterial {
  static constexpr size_t kFirstPieceSize = 45;
  static constexpr size_t kSecondPieceSize = 25;
  static constexpr size_t kTemplateSize = 25;
  std::string first_piece;
  std::string second_piece;
  std::string key_template;
};

// Day-key material text: three lines (first piece, second piece, template), each taken
// without its line end. Checks the sizes and the template's placeholders.
Result<DayKeyMaterial> ParseDayKeyMaterial(std::string_view text);

// The day key of day number `day`: SHA-512 of the formatted template.
Key DayKey(const DayKeyMaterial& m, int64_t day);

// Whole days since 1970-01-01 00:00 UTC at t (rounded down, also before the epoch).
int64_t DayNumber(std::chrono::system_clock::time_point t);

class Validator {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // day_material absent: only the long-term keys are tried.
  Validator(std::vector<Key> long_term_keys, std::optional<DayKeyMaterial> day_material,
            Clock clock = std::chrono::system_clock::now);
  ~Validator();
  Validator(const Validator&) = delete;
  Validator& operator=(const Validator&) = delete;

  // Today's, tomorrow's and yesterday's day keys (when there is day-key material), then the
  // long-term keys in their file order.
  std::vector<Key> GetKeys() const;

  // No error when the token is accepted; ErrInvalidToken otherwise. Keeps no state: any
  // number of threads may validate at once. The context is not used.
  Status Validate(const Context& ctx, std::string_view token) const;

 private:
  std::vector<Key> long_term_;
  std::optional<DayKeyMaterial> day_;
  Clock clock_;
};

// Secret files are read by the core helper (core/files.h), the same for every secret the
// daemon reads.
using quillmar::ReadSecretFile;

// Refuses a secret file that is not a regular file or that grants any permission to group or
// others (the message names the path and the mode, never the content).
Status CheckSecretFile(const std::string& path);

// Builds the daemon's validator from the two settings that name the material files. The keys
// file is required (an empty setting gives ErrNoKeyFound); the day-key file is optional. Both
// pass CheckSecretFile.
Result<std::shared_ptr<const Validator>> LoadValidator(const std::string& keys_file,
                                                       const std::string& day_key_file);

// Makes a token: header {"alg":alg,"typ":"JWT"}, the given claims, an HMAC signature with key.
// alg is "HS256", "HS384" or "HS512". For the command-line tool and for tests.
Result<std::string> Sign(const Key& key, std::string_view alg, const json::Value& claims);

// Which of the material's keys signs a token the tool makes: a long-term key of the keys file,
// today's day key, or (auto) a long-term key when there is a keys file, else the day key.
enum class SigningKeyUse { kAuto, kLongTerm, kDay };

// The signing key from the material files (each passes ReadSecretFile's check). key_index
// counts the keys file's non-blank lines from 1. Errors name the files, never their content.
Result<Key> SigningKeyFromFiles(const std::string& keys_file, const std::string& day_key_file,
                                SigningKeyUse use, uint64_t key_index,
                                std::chrono::system_clock::time_point now);

// The command-line tool's token: subject "quillmarctl", "iat" = now and, unless ttl is zero,
// "exp" = now + ttl rounded up to whole seconds.
Result<std::string> MintToken(const Key& key, std::string_view alg, Duration ttl,
                              std::chrono::system_clock::time_point now);

// Base64 forms used by tokens and key files.
std::string Base64Encode(std::string_view data, bool url_safe_unpadded = false);
// Strict decoding: the standard alphabet with exact padding, or the URL-safe alphabet without
// padding, and the unused bits of the last character zero (the one spelling Base64Encode
// gives). nullopt on any other input.
std::optional<std::string> Base64Decode(std::string_view text, bool url_safe_unpadded = false);

}  // namespace quillmar::token
