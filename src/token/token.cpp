/*
 * Validates and mints HMAC-signed JWTs and loads the keys for both. To validate, ParseToken splits
 * and decodes the token once, ClaimsHold tests its claims, and the signature is then compared
 * under each candidate key until one matches. Candidates are the fixed keys from a file and, when
 * day material is configured, keys hashed from that material and a UTC day number. MintToken and
 * Sign build tokens with the same HMAC and base64 helpers, so both sides work on identical text.
 */
#include "token/token.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillmar::token {

const Error ErrInvalidToken = Error::New("invalid token");
const Error ErrDecodeKey = Error::New("decode key error");
const Error ErrNoKeyFound = Error::New("no key found");

namespace {

// A character's index is its 6-bit value, used both for encoding and for lookup when decoding. The
// two alphabets differ only at 62 and 63.
constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Overwrites secret bytes before their memory is released.
void Cleanse(std::string& s) {
  // A plain memset on memory about to be released may be optimised away; OPENSSL_cleanse is not.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Splits text into lines at "\n"; a last line without one counts too.
std::vector<std::string_view> Lines(std::string_view text) {
  // The lines are views into text and are valid only as long as it is. "a\n" gives one line,
  // "a\n\nb" gives three, and an empty text gives none.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The template's placeholders, in order: 's' for a text, 'd' for an integer, 'v' for either.
// nullopt when the template holds anything but those verbs and "%%".
std::optional<std::string> TemplateVerbs(std::string_view t) {
  std::string verbs;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '%') continue;
    if (i + 1 >= t.size()) return std::nullopt;
    // Steps over the character after "%", so "%%s" is read as an escaped percent sign and a plain
    // "s", not as a placeholder.
    const char v = t[++i];
    if (v == '%') continue;
    if (v != 's' && v != 'd' && v != 'v') return std::nullopt;
    verbs.push_back(v);
  }
  return verbs;
}

// Fills placeholders by position and ignores the verb letter: the first gets first_piece, the
// second the day, later ones second_piece. With pieces "ab" and "cd" and day 5, "%s/%d/%s" becomes
// "ab/5/cd". ParseDayKeyMaterial makes sure there are exactly three.
std::string FormatTemplate(const DayKeyMaterial& m, int64_t day) {
  std::string out;
  // An int64_t takes at most 20 characters with its sign, so out never has to grow. Growing would
  // leave secret text in a freed buffer that the later Cleanse can't reach.
  out.reserve(m.key_template.size() + m.first_piece.size() + m.second_piece.size() + 20);
  int arg = 0;
  const std::string day_text = std::to_string(day);
  const std::string_view t = m.key_template;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '%' || i + 1 >= t.size()) {
      out.push_back(t[i]);
      continue;
    }
    const char v = t[++i];
    if (v == '%') {
      out.push_back('%');
      continue;
    }
    switch (arg++) {
      case 0:
        out.append(m.first_piece);
        break;
      case 1:
        out.append(day_text);
        break;
      default:
        out.append(m.second_piece);
        break;
    }
  }
  return out;
}

// The match is exact, so "hs256" gives nullptr just as an unknown name does. ParseToken and Sign
// both take nullptr as a refusal.
const EVP_MD* HmacDigest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

std::string Hmac(const EVP_MD* md, const Key& key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  // Raw digest bytes, 32, 48 or 64 of them; the length is passed because they may contain zeros.
  return std::string(reinterpret_cast<const char*>(out), len);
}

// A time claim: absent is fine, a number must satisfy ok(value), anything else fails.
template <typename Pred>
bool TimeClaimHolds(const json::Value& claims, const char* name, Pred ok) {
  auto it = claims.find(name);
  if (it == claims.end()) return true;
  // A time given as a string fails the token instead of counting as absent.
  if (!it->is_number()) return false;
  return ok(it->get<double>());
}

// A token split and decoded once; its signature is then checked against every key.
struct ParsedToken {
  // A view into the caller's token, which must outlive this struct. The MAC covers the received
  // text, since encoding the JSON again could change spacing or key order.
  std::string_view signing_input;  // header "." payload, as received
  std::string signature;
  const EVP_MD* md = nullptr;
  json::Value claims;
};

Result<ParsedToken> ParseToken(std::string_view token) {
  const size_t d1 = token.find('.');
  if (d1 == std::string_view::npos) return Fail(ErrInvalidToken);
  const size_t d2 = token.find('.', d1 + 1);
  // Exactly two dots are allowed, so a third one refuses the token.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return Fail(ErrInvalidToken);
  auto header_text = Base64Decode(token.substr(0, d1), true);
  // For "aa.bbb.c", d1 is 2 and d2 is 6, which gives a payload of 3 characters from position 3.
  auto claims_text = Base64Decode(token.substr(d1 + 1, d2 - d1 - 1), true);
  auto signature = Base64Decode(token.substr(d2 + 1), true);
  if (!header_text || !claims_text || !signature) return Fail(ErrInvalidToken);
  auto header = json::Parse(*header_text);
  if (!header || !header->is_object()) return Fail(ErrInvalidToken);
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) return Fail(ErrInvalidToken);
  ParsedToken p;
  // Only HMAC: a token naming another algorithm ("unexpected method") is never checked with
  // our keys, so an asymmetric or "none" token cannot pass.
  p.md = HmacDigest(alg->get_ref<const std::string&>());
  if (p.md == nullptr) return Fail(ErrInvalidToken);
  auto claims = json::Parse(*claims_text);
  if (!claims || !claims->is_object()) return Fail(ErrInvalidToken);
  p.signing_input = token.substr(0, d2);
  p.signature = std::move(*signature);
  p.claims = std::move(*claims);
  return p;
}

// Works in whole seconds with no allowance for clock differences. exp is exclusive and nbf
// inclusive: with both at 100, second 99 is too early for nbf and second 100 is too late for exp.
// Both may be absent, but sub must be present and match; iat is not tested.
bool ClaimsHold(const json::Value& claims, std::chrono::system_clock::time_point now_tp) {
  const double now = static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(now_tp.time_since_epoch()).count());
  if (!TimeClaimHolds(claims, "exp", [&](double exp) { return now < exp; })) return false;
  if (!TimeClaimHolds(claims, "nbf", [&](double nbf) { return now >= nbf; })) return false;
  auto sub = claims.find("sub");
  return sub != claims.end() && sub->is_string() && sub->get_ref<const std::string&>() == kSubject;
}

}  // namespace

// Turns each 3 bytes into 4 characters, so "Man" gives "TWFu". A shorter rest is padded only in
// the standard alphabet: "M" gives "TQ==" there and "TQ" in the URL form.
std::string Base64Encode(std::string_view data, bool url) {
  const std::string_view alphabet = url ? kUrlAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise
    // extend its sign over the neighbouring bits.
    const uint32_t v =
        (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) | uint8_t(data[i + 2]);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (!url) out.append(rest == 2 ? "=" : "==");
  }
  return out;
}

// Strict decoder: whitespace and foreign characters give nullopt. The standard form needs a length
// divisible by 4 and drops at most two "="; the URL form accepts no "=" at all. "TQ==" decodes to
// "M", while "TR==" is refused because its unused low bits are not zero.
std::optional<std::string> Base64Decode(std::string_view text, bool url) {
  const std::string_view alphabet = url ? kUrlAlphabet : kStdAlphabet;
  size_t data_len = text.size();
  if (!url) {
    if (text.size() % 4 != 0) return std::nullopt;
    while (data_len > 0 && text.size() - data_len < 2 && text[data_len - 1] == '=') --data_len;
  }
  // One character beyond a group of four carries 6 bits, too few for a byte.
  if (data_len % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(data_len * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    const size_t pos = alphabet.find(text[i]);
    if (pos == std::string_view::npos) return std::nullopt;
    // Old bits fall off the top of the unsigned value harmlessly, as at most 12 low bits are ever
    // still needed.
    acc = (acc << 6) | static_cast<uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // The bits past the last whole byte must be zero: otherwise several texts would decode to
  // the same bytes, and a token or key would have more than one spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Reads one base64 key per line and refuses the whole text at the first bad line. File order and
// duplicates are kept, and SigningKeyFromFiles picks by position in this list, so reordering lines
// changes which key an index means.
Result<std::vector<Key>> ParseLongTermKeys(std::string_view text) {
  std::vector<Key> keys;
  int line_no = 0;
  for (std::string_view line : Lines(text)) {
    // Counted before blank lines are skipped, so the number in an error is the line in the file.
    ++line_no;
    line = TrimSpace(line);
    if (line.empty()) continue;
    auto raw = Base64Decode(line);
    if (!raw || raw->size() != kKeySize) {
      if (raw) Cleanse(*raw);
      return Fail(Wrapf(ErrDecodeKey, "line {}", line_no));
    }
    Key k;
    std::memcpy(k.data(), raw->data(), kKeySize);
    Cleanse(*raw);
    keys.push_back(k);
  }
  if (keys.empty()) return Fail(ErrNoKeyFound);
  return keys;
}

// The lines are not trimmed beyond the line end: other spaces count towards the fixed sizes and go
// into the hashed text.
Result<DayKeyMaterial> ParseDayKeyMaterial(std::string_view text) {
  auto lines = Lines(text);
  // Tolerate a Windows line end and trailing blank lines, nothing else.
  for (auto& l : lines) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 3)
    return Fail("day-key material: want three lines (first piece, second piece, template)");
  DayKeyMaterial m{std::string(lines[0]), std::string(lines[1]), std::string(lines[2])};
  // Wipes the copied pieces before failing; the messages name only the expected form, not the
  // content.
  auto bad = [&](std::string msg) -> Result<DayKeyMaterial> {
    Cleanse(m.first_piece);
    Cleanse(m.second_piece);
    Cleanse(m.key_template);
    return Fail(std::move(msg));
  };
  if (m.first_piece.size() != DayKeyMaterial::kFirstPieceSize) {
    return bad(fmt::format("day-key material: the first piece must be {} characters",
                           DayKeyMaterial::kFirstPieceSize));
  }
  if (m.second_piece.size() != DayKeyMaterial::kSecondPieceSize) {
    return bad(fmt::format("day-key material: the second piece must be {} characters",
                           DayKeyMaterial::kSecondPieceSize));
  }
  if (m.key_template.size() != DayKeyMaterial::kTemplateSize) {
    return bad(
        fmt::format("day-key material: the template must be {} characters", DayKeyMaterial::kTemplateSize));
  }
  auto verbs = TemplateVerbs(m.key_template);
  // 'v' fits any position, so "%v %v %v" passes while "%d %s %s" does not. This order is what lets
  // FormatTemplate fill by position.
  if (!verbs || verbs->size() != 3 || (*verbs)[0] == 'd' || (*verbs)[1] == 's' || (*verbs)[2] == 'd') {
    return bad(
        "day-key material: the template must hold a text, an integer and a text placeholder, in this order");
  }
  return m;
}

// The key is the SHA-512 digest of the filled template, so whoever holds the same material derives
// the same key for a day without exchanging it.
Key DayKey(const DayKeyMaterial& m, int64_t day) {
  std::string text = FormatTemplate(m, day);
  Key k;
  SHA512(reinterpret_cast<const unsigned char*>(text.data()), text.size(), k.data());
  Cleanse(text);
  return k;
}

int64_t DayNumber(std::chrono::system_clock::time_point t) {
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  int64_t d = secs / 86400;
  // Integer division rounds towards zero, so times before 1970 need a step down: -1 s gives 0 with
  // remainder -1 and becomes day -1, while 86400 s is day 1.
  if (secs % 86400 < 0) --d;
  return d;
}

Validator::Validator(std::vector<Key> long_term_keys, std::optional<DayKeyMaterial> day_material, Clock clock)
    : long_term_(std::move(long_term_keys)), day_(std::move(day_material)), clock_(std::move(clock)) {}

// Wipes the long-term keys and day material held by this object; copies handed out by GetKeys are
// the caller's to wipe.
Validator::~Validator() {
  for (auto& k : long_term_) OPENSSL_cleanse(k.data(), k.size());
  if (day_) {
    Cleanse(day_->first_piece);
    Cleanse(day_->second_piece);
    Cleanse(day_->key_template);
  }
}

// Reads the clock on each call, so day keys roll over while the process runs. The neighbouring
// days cover tokens used across midnight: one signed with day 100's key can match on days 99, 100
// and 101. Today's key comes first because Validate stops at the first match.
std::vector<Key> Validator::GetKeys() const {
  std::vector<Key> keys;
  // Room for three day keys up front, so the vector doesn't reallocate and leave key copies in
  // freed memory.
  keys.reserve(long_term_.size() + 3);
  if (day_) {
    const int64_t d = DayNumber(clock_());
    for (int64_t day : {d, d + 1, d - 1}) keys.push_back(DayKey(*day_, day));
  }
  keys.insert(keys.end(), long_term_.begin(), long_term_.end());
  return keys;
}

Status Validator::Validate(const Context& /*ctx*/, std::string_view token) const {
  auto parsed = ParseToken(token);
  if (!parsed) return Fail(ErrInvalidToken);
  // Claims are tested before any key is derived, so an expired token costs no hashing.
  if (!ClaimsHold(parsed->claims, clock_())) return Fail(ErrInvalidToken);
  auto keys = GetKeys();
  bool accepted = false;
  for (const auto& key : keys) {
    const std::string mac = Hmac(parsed->md, key, parsed->signing_input);
    // The sizes must match before the comparison, which reads mac.size() bytes from both.
    // CRYPTO_memcmp takes the same time wherever the first difference lies.
    if (mac.size() == parsed->signature.size() &&
        CRYPTO_memcmp(mac.data(), parsed->signature.data(), mac.size()) == 0) {
      accepted = true;
      // Leaves the loop instead of returning, so the keys are wiped on success as well.
      break;
    }
  }
  for (auto& k : keys) OPENSSL_cleanse(k.data(), k.size());
  if (!accepted) return Fail(ErrInvalidToken);
  return Ok();
}

// Reports whether ReadSecretFile accepts the file and discards what it read. The content is not
// parsed, so a malformed key file still passes here.
Status CheckSecretFile(const std::string& path) {
  auto data = ReadSecretFile(path);
  if (!data) return Fail(data.error());
  Cleanse(*data);
  return Ok();
}

// The keys file is required even when a day-key file is named. The day-key file is optional, but
// once named it must load, or no validator is returned.
Result<std::shared_ptr<const Validator>> LoadValidator(const std::string& keys_file,
                                                       const std::string& day_key_file) {
  if (keys_file.empty()) return Fail(Wrap("api token keys file not set", ErrNoKeyFound));
  auto keys_text = ReadSecretFile(keys_file);
  if (!keys_text) return Fail(keys_text.error());
  auto keys = ParseLongTermKeys(*keys_text);
  // Wiped before the result is looked at, so a parse failure doesn't leave the text behind.
  Cleanse(*keys_text);
  if (!keys) return Fail(Wrapf(keys.error(), "api token keys file {}", keys_file));
  std::optional<DayKeyMaterial> day;
  if (!day_key_file.empty()) {
    auto text = ReadSecretFile(day_key_file);
    if (!text) return Fail(text.error());
    auto m = ParseDayKeyMaterial(*text);
    Cleanse(*text);
    if (!m) return Fail(Wrapf(m.error(), "api token day-key file {}", day_key_file));
    day = std::move(*m);
  }
  return std::shared_ptr<const Validator>(std::make_shared<Validator>(std::move(*keys), std::move(day)));
}

// Signs the claims exactly as given: nothing is added or checked, so a token without the expected
// sub is produced here but refused by Validate.
Result<std::string> Sign(const Key& key, std::string_view alg, const json::Value& claims) {
  const EVP_MD* md = HmacDigest(alg);
  if (md == nullptr) return Fail(Errorf("unexpected method: {}", alg));
  json::Value header = {{"alg", std::string(alg)}, {"typ", "JWT"}};
  std::string input = Base64Encode(header.dump(), true) + "." + Base64Encode(claims.dump(), true);
  const std::string mac = Hmac(md, key, input);
  return input + "." + Base64Encode(mac, true);
}

Result<Key> SigningKeyFromFiles(const std::string& keys_file, const std::string& day_key_file,
                                SigningKeyUse use, uint64_t key_index,
                                std::chrono::system_clock::time_point now) {
  // The automatic choice prefers the long-term keys and falls back to the day key only when no
  // keys file is named.
  const bool day = use == SigningKeyUse::kDay || (use == SigningKeyUse::kAuto && keys_file.empty());
  if (day) {
    if (day_key_file.empty()) return Fail(Error::New("no day-key file: set --api-token-day-key-file"));
    QM_ASSIGN_OR_RETURN(std::string text, ReadSecretFile(day_key_file));
    auto m = ParseDayKeyMaterial(text);
    if (!m) return Fail(Wrapf(m.error(), "day-key file {}", day_key_file));
    return DayKey(*m, DayNumber(now));
  }
  if (keys_file.empty()) return Fail(Error::New("no keys file: set --api-token-keys-file"));
  QM_ASSIGN_OR_RETURN(std::string text, ReadSecretFile(keys_file));
  auto keys = ParseLongTermKeys(text);
  if (!keys) return Fail(Wrapf(keys.error(), "keys file {}", keys_file));
  // Indexes start at 1, so with three keys 1 to 3 are valid. Zero must be refused because
  // subtracting 1 from it would wrap around.
  if (key_index < 1 || key_index > keys->size()) {
    return Fail(Errorf("keys file {} holds {} key(s), key index {} is out of range", keys_file, keys->size(),
                       key_index));
  }
  return (*keys)[key_index - 1];
}

Result<std::string> MintToken(const Key& key, std::string_view alg, Duration ttl,
                              std::chrono::system_clock::time_point now) {
  const int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  json::Value claims = {{"sub", std::string(kSubject)}, {"iat", iat}};
  // Rounds up to whole seconds, so 1.5 s becomes 2; rounding down would turn half a second into 0
  // and the token would be expired at birth. A ttl of zero or less leaves exp out, which
  // ClaimsHold accepts as no expiry.
  if (ttl.Nanoseconds() > 0) claims["exp"] = iat + (ttl.Nanoseconds() + 999'999'999) / 1'000'000'000;
  return Sign(key, alg, claims);
}

}  // namespace quillmar::token
