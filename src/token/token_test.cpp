/*
 * Checks the token functions from both sides: material text and files are turned into keys, and
 * those keys then sign tokens that a Validator must accept or refuse. Most tokens are signed here
 * through libjwt or a bare HMAC call, so an error shared by the project's own signer and validator
 * would still show. Tests that depend on the date pass a clock to the Validator, fixed at kNoon or
 * moved by the test. The file tests write their material under a temporary directory and also
 * check that error messages hold none of it.
 */
#include "token/token.h"

#include <gtest/gtest.h>
#include <jwt.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "core/files.h"
#include "core/process.h"

namespace quillmar::token {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::system_clock;

// The arithmetic wraps modulo 256. As 31 is odd, two different seeds differ already in the first
// byte, so keys made from different seeds are distinct and the same seed gives the same key on
// each run.
Key MakeKey(unsigned char seed) {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(seed * 31 + i * 7);
  return k;
}

// 64 bytes are 21 groups of three and one byte over, so the line has 22 * 4 = 88 characters and
// ends in "==".
std::string KeyLine(const Key& k) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

// A token made by libjwt, independently of our signing code.
std::string JwtToken(const Key& key, jwt_alg_t alg,
                     const std::vector<std::pair<std::string, std::string>>& str_claims,
                     const std::vector<std::pair<std::string, long>>& int_claims = {}) {
  // The checks in this helper are EXPECT and not ASSERT because ASSERT needs a function that
  // returns void.
  jwt_t* jwt = nullptr;
  EXPECT_EQ(jwt_new(&jwt), 0);
  for (const auto& [k, v] : str_claims) EXPECT_EQ(jwt_add_grant(jwt, k.c_str(), v.c_str()), 0);
  for (const auto& [k, v] : int_claims) EXPECT_EQ(jwt_add_grant_int(jwt, k.c_str(), v), 0);
  // libjwt refuses a key given together with JWT_ALG_NONE, so that case passes a null pointer and
  // length zero.
  EXPECT_EQ(
      jwt_set_alg(jwt, alg, alg == JWT_ALG_NONE ? nullptr : key.data(), alg == JWT_ALG_NONE ? 0 : key.size()),
      0);
  // A failed encoding yields an empty token, which the validator refuses, so a case that expects
  // acceptance would then fail. The returned string belongs to the caller and is released with
  // free, apart from the jwt object.
  char* out = jwt_encode_str(jwt);
  std::string token = out ? out : "";
  free(out);
  jwt_free(jwt);
  return token;
}

// Hand-made token parts: header and claims JSON given as text, signed with HMAC-SHA256 of key
// whatever the header says (the shape of an algorithm-confusion attempt).
std::string CraftToken(const Key& key, const std::string& header, const std::string& claims) {
  std::string input = Base64Encode(header, true) + "." + Base64Encode(claims, true);
  // The buffer has room for a 64-byte digest. SHA-256 fills 32 of them, and only the len bytes
  // that HMAC reports are encoded.
  unsigned char mac[64];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + Base64Encode(std::string_view(reinterpret_cast<const char*>(mac), len), true);
}

// Pieces of 45 and 25 characters and a template of 25, the sizes DayKeyMaterial declares. A change
// to those constants has to be followed here.
DayKeyMaterial Material() {
  return DayKeyMaterial{std::string(45, 'F'), std::string(25, 'S'), "%s:%d:%s/quillmar-daykey1"};
}

// 2024-03-10 12:00:00 UTC, day 19792.
const system_clock::time_point kNoon = system_clock::time_point(seconds(1710072000));
// 19792 * 86400 = 1710028800, and kNoon lies 43200 seconds after that, in the middle of the day.
constexpr int64_t kDay = 19792;

TEST(TokenKeys, LongTermKeyText) {
  const Key a = MakeKey(1), b = MakeKey(2);
  const std::string la = KeyLine(a), lb = KeyLine(b);
  ASSERT_EQ(la.size(), 88u);
  struct Case {
    std::string name;
    std::string text;
    size_t keys;        // when it loads
    std::string error;  // otherwise
  };
  // The size cases are well-formed Base64, so only the decoded length is wrong. 65 bytes also
  // encode to 88 characters, with one "=" in place of two, so the line's length alone can't tell
  // them from a key. Cutting at 86 removes just the padding. Bytes of 0xfb encode to text that
  // starts with "+", and replacing it by "-" keeps the value 62 but takes it from the other
  // alphabet.
  const std::vector<Case> cases = {
      {"one line, spaces and trailing blank lines", "  " + la + " \t\n\n   \n\n", 1, ""},
      {"two keys, no final newline", la + "\n" + lb, 2, ""},
      {"CRLF lines", la + "\r\n" + lb + "\r\n", 2, ""},
      {"empty", "", 0, "no key found"},
      {"only blank lines", "\n  \n\t\n", 0, "no key found"},
      {"not Base64", la + "\nnot*base64\n", 0, "line 2: decode key error"},
      {"63 bytes", Base64Encode(std::string(63, 'k')), 0, "line 1: decode key error"},
      {"65 bytes", Base64Encode(std::string(65, 'k')), 0, "line 1: decode key error"},
      {"unpadded", la.substr(0, 86), 0, "line 1: decode key error"},
      {"URL alphabet", Base64Encode(std::string(64, '\xfb')).replace(0, 1, "-"), 0,
       "line 1: decode key error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = ParseLongTermKeys(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(keys.has_value()) << keys.error().Message();
      ASSERT_EQ(keys->size(), c.keys);
      EXPECT_EQ((*keys)[0], a);
      if (c.keys == 2) {
        EXPECT_EQ((*keys)[1], b);
      }
    } else {
      ASSERT_FALSE(keys.has_value());
      EXPECT_EQ(keys.error().Message(), c.error);
      // The message carries a line prefix for decoding errors, so the kind of error is checked
      // separately with Is.
      EXPECT_TRUE(keys.error().Is(c.error == "no key found" ? ErrNoKeyFound : ErrDecodeKey));
    }
  }
}

TEST(TokenKeys, DayKeyMaterial) {
  const std::string first(45, 'F'), second(25, 'S');
  struct Case {
    std::string text;
    bool ok;
  };
  // The three templates with wrong placeholders are 25 characters long, so the size check can't be
  // what refuses them. In the second case "%%" counts as two characters towards the 25, and both
  // CRLF line ends and an extra blank line at the end are accepted.
  const std::vector<Case> cases = {
      {first + "\n" + second + "\n%s:%d:%s/quillmar-daykey1\n", true},
      {first + "\r\n" + second + "\r\n%v-%v-%v-100%%-quillmar-x\n\n", true},
      {first + "\n" + second + "\n", false},                            // no template
      {first + "x\n" + second + "\n%s:%d:%s/quillmar-daykey1", false},  // first piece too long
      {first + "\n" + second + "\n%s:%d:%s/quillmar-daykey", false},    // template too short
      {first + "\n" + second + "\n%d:%s:%s/quillmar-daykey1", false},   // integer first
      {first + "\n" + second + "\n%s:%d:%x/quillmar-daykey1", false},   // unknown verb
      {first + "\n" + second + "\n%s:%d/quillmar-daykey-abc", false},   // two placeholders
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = ParseDayKeyMaterial(c.text);
    EXPECT_EQ(m.has_value(), c.ok);
    // A refusal never repeats the material.
    if (!m) {
      EXPECT_EQ(m.error().Message().find("FFFF"), std::string::npos);
    }
  }
}

TEST(TokenKeys, DayKeysAreDigestsOfTheFormattedTemplate) {
  const auto m = Material();
  const std::string text =
      m.first_piece + ":" + std::to_string(kDay) + ":" + m.second_piece + "/quillmar-daykey1";
  // The expected digest is computed from text joined by hand, so the placeholder formatting is
  // tested along with the hash.
  Key want;
  SHA512(reinterpret_cast<const unsigned char*>(text.data()), text.size(), want.data());
  EXPECT_EQ(DayKey(m, kDay), want);

  EXPECT_EQ(DayNumber(kNoon), kDay);
  // The first second of a day belongs to that day and the second before it to the previous one.
  // For -1 the answer must be -1: plain integer division would round towards zero and give day 0.
  EXPECT_EQ(DayNumber(system_clock::time_point(seconds(kDay * 86400))), kDay);
  EXPECT_EQ(DayNumber(system_clock::time_point(seconds(kDay * 86400 - 1))), kDay - 1);
  EXPECT_EQ(DayNumber(system_clock::time_point(seconds(-1))), -1);

  const Key lt = MakeKey(9);
  Validator v({lt}, m, [] { return kNoon; });
  auto keys = v.GetKeys();
  // Three day keys and one long-term key. The order is checked too, since GetKeys promises it.
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0], DayKey(m, kDay));
  EXPECT_EQ(keys[1], DayKey(m, kDay + 1));
  EXPECT_EQ(keys[2], DayKey(m, kDay - 1));
  EXPECT_EQ(keys[3], lt);
  // This Validator runs on the system clock, which is harmless here because without day-key
  // material the count doesn't depend on the date.
  EXPECT_EQ(Validator({lt}, std::nullopt).GetKeys().size(), 1u);
}

TEST(TokenValidate, Outcomes) {
  const auto m = Material();
  const Key lt = MakeKey(3);
  const Key stranger = MakeKey(4);
  // The clock stands still at kNoon, so day keys kDay - 1 to kDay + 1 are valid and the time
  // claims can be tested to the second.
  Validator v({lt}, m, [] { return kNoon; });
  const long now = 1710072000;
  const std::vector<std::pair<std::string, std::string>> sub = {{"sub", "quillmarctl"}};
  struct Case {
    std::string name;
    std::string token;
    bool accepted;
  };
  // Refused cases signed with lt carry a good key, so something else must cause the refusal. The
  // time cases fix the limits as nbf <= now < exp: nbf equal to now passes, exp equal to now
  // doesn't. With the RS256 header the HMAC itself is right and only the named algorithm is not.
  // The "=" in the last case is the correct padding for a 43-character signature, so it fails only
  // because token parts must be unpadded.
  const std::vector<Case> cases = {
      {"today's day key", JwtToken(DayKey(m, kDay), JWT_ALG_HS256, sub), true},
      {"tomorrow's day key", JwtToken(DayKey(m, kDay + 1), JWT_ALG_HS256, sub), true},
      {"yesterday's day key", JwtToken(DayKey(m, kDay - 1), JWT_ALG_HS256, sub), true},
      {"two days ago", JwtToken(DayKey(m, kDay - 2), JWT_ALG_HS256, sub), false},
      {"in two days", JwtToken(DayKey(m, kDay + 2), JWT_ALG_HS256, sub), false},
      {"long-term key HS256", JwtToken(lt, JWT_ALG_HS256, sub), true},
      {"long-term key HS384", JwtToken(lt, JWT_ALG_HS384, sub), true},
      {"long-term key HS512", JwtToken(lt, JWT_ALG_HS512, sub), true},
      {"our own signer", *Sign(lt, "HS512", {{"sub", "quillmarctl"}, {"exp", now + 60}}), true},
      {"unknown key", JwtToken(stranger, JWT_ALG_HS256, sub), false},
      {"other subject", JwtToken(lt, JWT_ALG_HS256, {{"sub", "someone"}}), false},
      {"no subject", JwtToken(lt, JWT_ALG_HS256, {{"iss", "quillmarctl"}}), false},
      {"subject not a string", CraftToken(lt, R"({"alg":"HS256"})", R"({"sub":["quillmarctl"]})"), false},
      {"valid exp and nbf", JwtToken(lt, JWT_ALG_HS256, sub, {{"exp", now + 1}, {"nbf", now}}), true},
      {"expired", JwtToken(lt, JWT_ALG_HS256, sub, {{"exp", now - 1}}), false},
      {"expires this second", JwtToken(lt, JWT_ALG_HS256, sub, {{"exp", now}}), false},
      {"not yet valid", JwtToken(lt, JWT_ALG_HS256, sub, {{"nbf", now + 60}}), false},
      {"exp not a number", CraftToken(lt, R"({"alg":"HS256"})", R"({"sub":"quillmarctl","exp":"tomorrow"})"),
       false},
      {"RS256 header, HMAC signature",
       CraftToken(lt, R"({"alg":"RS256","typ":"JWT"})", R"({"sub":"quillmarctl"})"), false},
      {"alg none", JwtToken(lt, JWT_ALG_NONE, sub), false},
      {"no alg", CraftToken(lt, R"({"typ":"JWT"})", R"({"sub":"quillmarctl"})"), false},
      {"claims not an object", CraftToken(lt, R"({"alg":"HS256"})", R"("quillmarctl")"), false},
      {"empty", "", false},
      {"two parts", "abc.def", false},
      {"four parts", JwtToken(lt, JWT_ALG_HS256, sub) + ".x", false},
      {"bad base64", "e30.e30.***", false},
      {"padded segments", CraftToken(lt, R"({"alg":"HS256"})", R"({"sub":"quillmarctl"})") + "=", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = v.Validate(Context::Background(), c.token);
    EXPECT_EQ(st.has_value(), c.accepted) << c.token;
    if (!st) {
      // Every refusal gives the same text, so the caller can't tell from it which check failed.
      EXPECT_EQ(st.error().Message(), "invalid token");
    }
  }

  // A flipped signature bit is refused.
  std::string t = JwtToken(lt, JWT_ALG_HS256, sub);
  // The third character from the end is used because all six of its bits belong to the signature.
  // The choice between 'A' and 'B' makes sure that the character really changes.
  t[t.size() - 3] = t[t.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(v.Validate(Context::Background(), t).has_value());

  // The last character of an HS256 signature carries two unused bits: a token that differs
  // only there decodes to the same signature, and is still another text, so it is refused.
  t = JwtToken(lt, JWT_ALG_HS256, sub);
  // Confirms that the untouched token is accepted, so the refusal below can only come from the
  // changed last character.
  ASSERT_TRUE(v.Validate(Context::Background(), t).has_value());
  constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // 43 characters carry 258 bits and the signature has 256, so the two lowest bits of the last one
  // are spare. Flipping the lowest turns, for example, 'A' (0) into 'B' (1) without touching the
  // signature's bytes.
  t.back() = kUrl[kUrl.find(t.back()) ^ 1];
  EXPECT_FALSE(v.Validate(Context::Background(), t).has_value()) << t;
}

TEST(TokenValidate, AroundMidnight) {
  const auto m = Material();
  system_clock::time_point now = system_clock::time_point(seconds((kDay + 1) * 86400 - 1));  // 23:59:59
  // The lambda captures now by reference, so each change to now below moves the validator's clock.
  Validator v({MakeKey(1)}, m, [&] { return now; });
  // The tool makes a token just before midnight with the key of its day.
  const std::string token = JwtToken(DayKey(m, kDay), JWT_ALG_HS256, {{"sub", "quillmarctl"}});
  EXPECT_TRUE(v.Validate(Context::Background(), token).has_value());
  now += seconds(2);  // 00:00:01 of the next day: the token's key is yesterday's
  EXPECT_TRUE(v.Validate(Context::Background(), token).has_value());
  // The clock is now at 00:00:01 of day kDay + 2, whose oldest accepted key is that of kDay + 1.
  // The token has no "exp", so it is the key leaving the window that ends its life.
  now += hours(24);  // two days on: refused
  EXPECT_FALSE(v.Validate(Context::Background(), token).has_value());
}

// Gives each test its own directory, removed with everything in it afterwards, so files of one
// test can't affect another.
class TokenFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = MakeTempDir("token-test");
    ASSERT_TRUE(d.has_value());
    dir_ = *d;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(WriteFileAtomic(path, text, mode).has_value());
    // Sets the exact mode whatever the umask is. Under umask 077 a file created with 0640 would
    // end up as 0600, and the case that expects a refusal would load.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  std::string dir_;
};

TEST_F(TokenFiles, LoadingChecksModesAndNeverShowsMaterial) {
  const Key lt = MakeKey(7);
  const std::string key_line = KeyLine(lt);
  const std::string day_text =
      std::string(45, 'F') + "\n" + std::string(25, 'S') + "\n%s:%d:%s/quillmar-daykey1\n";
  const std::string keys = Write("keys", key_line + "\n", 0600);
  const std::string day = Write("day", day_text, 0400);

  auto v = LoadValidator(keys, day);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ((*v)->GetKeys().size(), 4u);
  // LoadValidator takes no clock, so the token is signed with the long-term key, which is valid on
  // any date.
  EXPECT_TRUE((*v)->Validate(Context::Background(), JwtToken(lt, JWT_ALG_HS256, {{"sub", "quillmarctl"}})));
  auto only_keys = LoadValidator(keys, "");
  ASSERT_TRUE(only_keys.has_value());
  EXPECT_EQ((*only_keys)->GetKeys().size(), 1u);

  struct Case {
    std::string name;
    std::string keys_file, day_file;
    std::string want;  // a part of the message
  };
  // Each case has one fault, with the other setting good or empty. The first shows that day-key
  // material alone isn't enough. 80 characters of the key line are still well-formed Base64, but
  // of 60 bytes, so the key's size is what fails.
  const std::vector<Case> cases = {
      {"no keys file setting", "", day, "no key found"},
      {"keys file readable by group", Write("keys-g", key_line, 0640), day,
       "must not be accessible by group or others"},
      {"day file readable by others", keys, Write("day-o", day_text, 0604),
       "must not be accessible by group or others"},
      {"keys file missing", dir_ + "/absent", "", "No such file"},
      {"keys file a directory", dir_, "", "not a regular file"},
      {"broken key", Write("keys-bad", key_line.substr(0, 80) + "\n", 0600), "", "decode key error"},
      {"broken day material", keys, Write("day-bad", std::string(45, 'F') + "\nshort\n%s%d%s\n", 0600),
       "second piece"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LoadValidator(c.keys_file, c.day_file);
    ASSERT_FALSE(r.has_value());
    const std::string msg = r.error().Message();
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
    // Searching for the first 16 characters of the key, or a run of eight piece letters, also
    // catches a message that quotes only part of the material.
    EXPECT_EQ(msg.find(key_line.substr(0, 16)), std::string::npos) << msg;
    EXPECT_EQ(msg.find("FFFFFFFF"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("SSSSSSSS"), std::string::npos) << msg;
  }
  EXPECT_TRUE(CheckSecretFile(keys).has_value());
  // Mode 0602 lets others write but not read, and is refused all the same: any permission bit for
  // them counts.
  EXPECT_FALSE(CheckSecretFile(Write("keys-w", key_line, 0602)).has_value());
}

TEST(TokenBase64, RoundTrips) {
  // The fixed seed makes a failure repeatable. Lengths 0 to 69 cover the empty input, each
  // remainder modulo 3 and thus each amount of padding, and the 64 bytes of a key.
  std::mt19937 rng(7);
  for (size_t n = 0; n < 70; ++n) {
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    for (bool url : {false, true}) {
      auto back = Base64Decode(Base64Encode(data, url), url);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, data);
    }
  }
  EXPECT_EQ(Base64Encode("hello"), "aGVsbG8=");
  EXPECT_EQ(Base64Encode("hello", true), "aGVsbG8");
  // The unused bits of the last character must be zero: "aGVsbG9=" is not another "hello".
  for (const char* bad :
       {"aGVsbG8", "aGVsbG8==", "a===", "aGV=bG8=", "aGVsbG8=\n", "aGVsbG9=", "aGVsbH==", "QR=="}) {
    // The line end in "aGVsbG8=\n" is refused because the decoder trims nothing; ParseLongTermKeys
    // strips white space itself. In "QR==" the second character has four unused bits, and 'R' (17,
    // binary 010001) sets one of them, where 'Q' (16) leaves them zero.
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
  EXPECT_FALSE(Base64Decode("aGVsbG8=", true).has_value());
  // One character holds six bits, too few for a byte.
  EXPECT_FALSE(Base64Decode("a", true).has_value());
  EXPECT_FALSE(Base64Decode("aGVsbG9", true).has_value());
  EXPECT_FALSE(Base64Decode("QR", true).has_value());
  EXPECT_EQ(Base64Decode("QQ", true), std::optional<std::string>("A"));
  EXPECT_EQ(Base64Decode("QQ=="), std::optional<std::string>("A"));
}

}  // namespace
}  // namespace quillmar::token

namespace quillmar::token {
namespace {

// The generator of the run command makes material that the daemon loads.
TEST_F(TokenFiles, GeneratedMaterialLoads) {
  const char* src = std::getenv("QUILLMAR_SOURCE_DIR");
  // Without the variable the script can't be located, so the test is skipped and not failed. The
  // check must come before src is made into a std::string, which may not be built from a null
  // pointer.
  if (src == nullptr) GTEST_SKIP() << "QUILLMAR_SOURCE_DIR not set";
  auto r = RunProcess(Context::Background(),
                      {.argv = {std::string(src) + "/scripts/gen-api-token-material", dir_}});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->status, 0) << r->output;
  // The script has to use these two file names and leave both files without permissions for group
  // or others, or loading fails.
  auto v = LoadValidator(dir_ + "/api-token-keys", dir_ + "/api-token-day-key");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  // Three day keys plus one, so the generated keys file must hold exactly one long-term key.
  EXPECT_EQ((*v)->GetKeys().size(), 4u);
}

}  // namespace
}  // namespace quillmar::token
