/*
 * Checks how settings get their values: the defaults, the process environment, an environment
 * file, and the timers computed from the store timeout. Most flag tests build a Fixture, apply an
 * outside source to its FlagSet and read the result from its DaemonSettings. The environment is
 * applied before the file, and a flag's changed mark is what makes the file leave that flag alone.
 * A map stands in for the environment and temporary directories hold the files, so the values
 * under test are fixed here.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/files.h"
#include "settings/env.h"
#include "settings/flags.h"

namespace quillmar::settings {
namespace {

// Owns one fresh directory for the length of a scope and removes it with its contents at the end,
// so it has to outlive every read of the files in it.
class TempDir {
 public:
  TempDir() : path_(*MakeTempDir("qm-settings-")) {}
  ~TempDir() { (void)RemoveAll(path_); }
  const std::string& path() const { return path_; }
  // The stream is a temporary, so it is flushed and closed when the statement ends and the text is
  // on disk before Write returns. Writing a name again replaces the file.
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ + "/" + name) << text;
  }

 private:
  std::string path_;
};

// A name missing from the map gives nullopt, while a name mapped to "" gives an empty string, so
// tests can tell an unset variable from an empty one. The lambda owns the map and can outlive the
// call.
EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& k) -> std::optional<std::string> {
    if (auto it = vars.find(k); it != vars.end()) return it->second;
    return std::nullopt;
  };
}

// Registration gives s its defaults, and setting a flag later writes into s, so the two are kept
// together in one object that stays in place.
struct Fixture {
  FlagSet flags;
  DaemonSettings s;
  Fixture() { AddDaemonFlags(flags, s); }
};

TEST(Flags, ParsersAndDefaults) {
  Fixture f;
  EXPECT_EQ(f.s.common.ClusterName, "cluster0");
  EXPECT_EQ(f.s.common.ConnInfo.Endpoints, "http://127.0.0.1:2379");
  EXPECT_EQ(f.s.common.StoreTimeout, Duration::Seconds(5));
  EXPECT_EQ(f.s.common.Retries, 5u);
  EXPECT_EQ(f.s.common.SessionTimeout, 30);
  EXPECT_EQ(f.s.api_port, 15432);
  EXPECT_EQ(f.s.monitor_port, 15432);
  EXPECT_EQ(f.s.log_level, "info");
  // 19 = 11 common + 2 deprecated + 2 token files + 4 for the server's address and TLS files. A
  // new daemon flag changes this count.
  EXPECT_EQ(f.flags.Flags().size(), 19u);
  EXPECT_EQ(f.s.api_token_keys_file, "");
  EXPECT_EQ(f.s.api_token_day_key_file, "");
  // All interfaces, plain HTTP.
  EXPECT_EQ(f.s.api_listen_address, "");
  EXPECT_EQ(f.s.api_tls_cert_file, "");
  EXPECT_EQ(f.s.api_tls_key_file, "");
  EXPECT_EQ(f.s.api_tls_client_ca_file, "");

  // The prefix selects the base: 0x10 is 16, and the leading zero below makes 017 octal, 1 * 8 + 7
  // = 15.
  EXPECT_EQ(*ParseInt("0x10"), 16);
  EXPECT_EQ(*ParseInt("-12"), -12);
  EXPECT_EQ(*ParseUint("017"), 15u);
  EXPECT_EQ(ParseInt("abc").error().Message(), "strconv.ParseInt: parsing \"abc\": invalid syntax");
  EXPECT_FALSE(ParseUint("-1"));
  // Larger than the greatest uint64_t, about 1.8e19, so it is refused rather than wrapped or
  // clamped.
  EXPECT_FALSE(ParseUint("99999999999999999999"));
  EXPECT_TRUE(*ParseBool("True"));
  EXPECT_FALSE(ParseBool("yes"));
  // A duration needs a unit. The refused value must also leave the flag unmarked, or a later
  // source would be kept from setting it.
  EXPECT_FALSE(f.flags.Set("store-timeout", "10"));
  EXPECT_FALSE(f.flags.Lookup("store-timeout")->changed);
}

// For 1234 ms, a fifth is 246.8 ms, 120 percent is 1480.8 ms, and five of those are 7.404 s, cut
// to a TTL of 7. For 100 ms, five times 120 ms is 0.6 s, hence 0. In the extreme rows the interval
// is clamped but five times it is not: the TTL exceeds what int64_t nanoseconds can hold, so that
// product needs a wider or split calculation.
TEST(Timers, DerivedFromStoreTimeout) {
  struct Case {
    Duration timeout;
    Duration retry, update;
    int64_t ttl;
  } cases[] = {
      {Duration::Seconds(5), Duration::Seconds(1), Duration::Seconds(6), 30},
      {Duration::Seconds(10), Duration::Seconds(2), Duration::Seconds(12), 60},
      {Duration::Milliseconds(100), Duration::Milliseconds(20), Duration::Milliseconds(120), 0},
      {Duration::Milliseconds(1234), Duration(246'800'000), Duration(1'480'800'000), 7},
      // The largest timeouts the flag takes: the derived interval holds at the largest
      // duration instead of wrapping negative, and the TTL follows from it.
      {Duration(INT64_MAX), Duration(INT64_MAX / 5), Duration(INT64_MAX), 46'116'860'184},
      {Duration(INT64_MAX / 100 * 95), Duration(INT64_MAX / 100 * 95 / 5), Duration(INT64_MAX),
       46'116'860'184},
      {Duration(INT64_MIN), Duration(INT64_MIN / 5), Duration(INT64_MIN), -46'116'860'184},
  };
  for (const auto& c : cases) {
    const Timers t = DeriveTimers(c.timeout);
    EXPECT_EQ(t.retryStoreConnInterval, c.retry) << c.timeout;
    EXPECT_EQ(t.updateBowlInfoInterval, c.update) << c.timeout;
    EXPECT_EQ(t.bowlInfoTTL, c.ttl) << c.timeout;
  }
}

TEST(Env, VariablesSetFlagsAndNameTheVariableOnError) {
  Fixture f;
  auto st = SetFlagsFromEnv(f.flags, "QMR",
                            FakeEnv({{"QMR_STORE_ENDPOINTS", "http://a:2379,http://b:2379"},
                                     {"QMR_LOG_LEVEL", ""},
                                     {"QMR_API_PORT", "abc"},
                                     {"QMR_MONITOR_PORT", "8080"},
                                     {"QMR_SYSTEM_BUS", "true"}}));
  ASSERT_FALSE(st);
  // The text names the variable instead of the flag and ends with the source, which tells it apart
  // from the same mistake in a file.
  EXPECT_EQ(
      st.error().Message(),
      "invalid value \"abc\" for QMR_API_PORT: strconv.ParseInt: parsing \"abc\": invalid syntax from env");
  EXPECT_EQ(f.s.common.ConnInfo.Endpoints, "http://a:2379,http://b:2379");
  EXPECT_EQ(f.s.monitor_port, 8080);  // the other variables are still applied
  EXPECT_TRUE(f.s.system_bus);
  EXPECT_FALSE(f.flags.Lookup("log-level")->changed);  // an empty variable is skipped
  EXPECT_EQ(EnvVarName("QMR", "store-ca-file"), "QMR_STORE_CA_FILE");
}

TEST(EnvFile, FirstMatchingFileOnly) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() + "/a-quillmard-dir.env");  // a directory: skipped
  dir.Write("b-quillmard-1.env", "QMR_LOG_LEVEL=debug\n");
  dir.Write("c-quillmard-2.env", "QMR_LOG_LEVEL=warn\nQMR_RETRIES=9\n");
  dir.Write("quillmard.env", "QMR_RETRIES=1\n");  // no "quillmard-": not a match
  auto p = ConfigParamsFromFile(dir.path());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->at("QMR_LOG_LEVEL"), "debug");
  // The second matching file does set this one, so its absence shows that files are not merged.
  EXPECT_EQ(p->count("QMR_RETRIES"), 0u);

  TempDir other;
  other.Write("old-quillmard-x.env", "QMR_RETRIES=3\n");
  other.Write("quillmard-x.env.bak", "QMR_RETRIES=4\n");
  // The backup file does not end in ".env", so its 4 is not picked up.
  EXPECT_EQ(ConfigParamsFromFile(other.path())->at("QMR_RETRIES"), "3");

  TempDir empty;
  EXPECT_TRUE(ConfigParamsFromFile(empty.path()).error().Is(ErrNotFound));
  EXPECT_FALSE(ConfigParamsFromFile(empty.path() + "/missing"));
}

TEST(EnvFile, Syntax) {
  auto p = ParseEnvFile(
      "# comment\n\nexport QMR_A=1\nQMR_B = \"two words\" # note\nQMR_C='single # kept'\nQMR_D=\nQMR_E=x #c\n"
      "QMR_F=\"esc\\\"aped\"\r\n");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->at("QMR_A"), "1");
  EXPECT_EQ(p->at("QMR_B"), "two words");
  EXPECT_EQ(p->at("QMR_C"), "single # kept");
  // An empty value stays in the map as an entry, which lets a file set a flag to "".
  EXPECT_EQ(p->at("QMR_D"), "");
  EXPECT_EQ(p->at("QMR_E"), "x");
  EXPECT_EQ(p->at("QMR_F"), "esc\"aped");
  EXPECT_FALSE(ParseEnvFile("NOEQUALS\n"));
  EXPECT_FALSE(ParseEnvFile("A=\"open\n"));
}

// A file with one malformed line is not used at all, and standard error says which file and
// line was refused (never the values: a file may hold secrets).
TEST(EnvFile, MalformedFileIsRefusedAloud) {
  TempDir dir;
  dir.Write("quillmard-node.env", "QMR_RETRIES=7\nQMR_LOG_LEVEL debug\n");
  Fixture f;
  ::testing::internal::CaptureStderr();
  // A refused file still counts as success, so the caller carries on with the values it already
  // has.
  EXPECT_TRUE(SetFlagsFromFile(f.flags, "QMR", dir.path()));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.s.common.Retries, 5u);
  EXPECT_NE(said.find(dir.path() + "/quillmard-node.env"), std::string::npos) << said;
  EXPECT_NE(said.find("line 2"), std::string::npos) << said;
  EXPECT_EQ(said.find("debug"), std::string::npos) << said;

  TempDir none;  // no file at all: nothing is said
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(SetFlagsFromFile(f.flags, "QMR", none.path() + "/missing"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(EnvFile, PrecedenceWithEnvironment) {
  TempDir dir;
  dir.Write(
      "quillmard-node.env",
      "QMR_CLUSTER_NAME=fromfile\nQMR_LOG_LEVEL=debug\nQMR_RETRIES=7\nQMR_STORE_KEY=\nQMR_STORE_CA_FILE=/ca\n"
      "QMR_SESSION_TIMEOUT=soon\nQMR_API_TLS_CERT_FILE=/file.crt\nQMR_API_TLS_KEY_FILE=/file.key\n");
  Fixture f;
  ASSERT_TRUE(SetFlagsFromEnv(f.flags, "QMR",
                              FakeEnv({{"QMR_LOG_LEVEL", "warn"},
                                       {"QMR_STORE_CA_FILE", ""},
                                       {"QMR_STORE_KEY", "k"},
                                       {"QMR_API_TLS_CERT_FILE", "/env.crt"},
                                       {"QMR_API_LISTEN_ADDRESS", "127.0.0.1"}})));
  // Only the mark is cleared. The value "k" stays, so an empty key afterwards can only have come
  // from the file.
  f.flags.Lookup("store-key")->changed = false;  // as if the environment had not set it
  auto st = SetFlagsFromFile(f.flags, "QMR", dir.path());
  // The bad session timeout is reported, but the file's other values are still applied, as the
  // checks below show.
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Message(),
      "invalid value \"soon\" for QMR_SESSION_TIMEOUT: strconv.ParseInt: parsing \"soon\": invalid syntax "
      "from file");
  EXPECT_EQ(f.s.common.ClusterName, "cluster0");  // never from the file
  EXPECT_EQ(f.s.log_level, "warn");               // the environment wins
  EXPECT_EQ(f.s.common.ConnInfo.CAFile, "/ca");   // an empty variable leaves the file in force
  EXPECT_EQ(f.s.common.Retries, 7u);
  EXPECT_EQ(f.s.common.ConnInfo.Key, "");  // an empty value in the file still sets the flag
  EXPECT_TRUE(f.flags.Lookup("store-key")->changed);
  // Precedence is decided flag by flag, even for a pair: the certificate comes from the
  // environment and its key from the file.
  EXPECT_EQ(f.s.api_tls_cert_file, "/env.crt");
  EXPECT_EQ(f.s.api_tls_key_file, "/file.key");
  EXPECT_EQ(f.s.api_listen_address, "127.0.0.1");
}

}  // namespace
}  // namespace quillmar::settings
