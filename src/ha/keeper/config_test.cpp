/*
 * Exercises preprocessParams and ReadPasswordFromFile with small edits of one accepted
 * configuration and with real files in a temporary directory. A RecordingLogger stands in for the
 * log, so the tests can compare warnings and errors word for word and in order. The table in Cases
 * covers the rules that need no password file, and the PasswordFileTest fixture covers reading,
 * trimming, refusals and file modes. Expected texts are written out in full, so rewording a
 * message in the code means changing it here as well.
 */
#include "ha/keeper/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/files.h"
#include "support/recording_logger.h"

namespace quillmar::ha::keeper {
namespace {

using logger::Level;
using testing::RecordingLogger;

// A configuration that passes every check: md5 for two different users with inline passwords.
Config Valid() {
  // The advertised address and port stay unset, so the defaults taken from the listen settings
  // apply unless a test sets its own.
  Config c;
  c.UID = "keeper_1";
  // A numeric address from the range reserved for documentation: it needs no name lookup and is
  // not loopback, so it causes no warning.
  c.PgListenAddress = "192.0.2.10";
  c.PgPort = "5432";
  c.PgReplAuthMethod = "md5";
  c.PgReplUsername = "repl";
  // Both passwords contain the word "secret", which Cases searches for in the log. A replacement
  // password needs that word too, or the search proves nothing.
  c.PgReplPassword = "repl-secret";
  c.PgSUAuthMethod = "md5";
  c.PgSUUsername = "su";
  c.PgSUPassword = "su-secret";
  return c;
}

// Flattens entries of every level into lines, the message first and then each field as key=json,
// so that a search also covers values passed as structured fields.
std::vector<std::string> AllLogText(const RecordingLogger& log) {
  std::vector<std::string> out;
  for (const auto& e : log.Entries()) {
    out.push_back(e.message);
    for (const auto& f : e.fields) out.push_back(f.key + "=" + f.json);
  }
  return out;
}

// The inner quotation marks are part of the message, because the address is logged through Quoted.
const char* const kHostnameWarning =
    "\"localhost\" is not an ip address but a hostname. This will be advertized to the other components and "
    "may have undefined behaviors if resolved differently by other hosts";

// Each row edits a fresh copy of Valid(), so rows do not depend on one another. An edit should
// break one rule only, unless the row is about which rule comes first.
TEST(PreprocessParams, Cases) {
  struct Case {
    std::string name;
    std::function<void(Config&)> edit;
    std::string want_error;                  // empty: accepted
    // Rows that end in an error list their warnings too, because those logged before the refusal
    // stay in the log.
    std::vector<std::string> want_warnings;  // exactly these, in order
  };
  const std::string trust_repl_warning =
      "not utilizing a password for replication between hosts is extremely dangerous";
  const std::string trust_su_warning = "not utilizing a password for superuser is extremely dangerous";
  const std::string same_user_warning =
      "superuser name and replication user name are the same. Different users are suggested.";
  const std::vector<Case> cases = {
      {"valid", [](Config&) {}, "", {}},
      {"no listen address; the first check wins",
       [](Config& c) {
         // Three rules are broken at once, and only the earliest may be reported. The method and
         // UID errors must not appear.
         c.PgListenAddress.clear();
         c.PgReplAuthMethod = "bogus";
         c.UID = "Bad";
       },
       "PgListenAddress not specified",
       {}},
      {"host name advertised, resolving to loopback",
       [](Config& c) { c.PgAdvertiseAddress = "localhost"; },
       "",
       {kHostnameWarning,
        "provided \"localhost\" is a loopback ip. This will be advertized to the other components and "
        "communication will fail if they are on different hosts"}},
      {"loopback ip",
       [](Config& c) { c.PgListenAddress = "127.0.0.1"; },
       "",
       {"provided \"127.0.0.1\" is a loopback ip. This will be advertized to the other components and "
        "communication will fail if they are on different hosts"}},
      {"ipv6 loopback",
       [](Config& c) { c.PgAdvertiseAddress = "::1"; },
       "",
       {"provided \"::1\" is a loopback ip. This will be advertized to the other components and "
        "communication will fail if they are on different hosts"}},
      {"unknown replication method",
       [](Config& c) { c.PgReplAuthMethod = "password"; },
       "PgReplAuthMethod must be one of: scram-sha-256, md5, trust",
       {}},
      {"no replication user", [](Config& c) { c.PgReplUsername.clear(); }, "PgReplUsername is required", {}},
      {"trust replication with a password",
       [](Config& c) { c.PgReplAuthMethod = "trust"; },
       "can not utilize PgReplAuthMethod trust together with PgReplPassword or PgReplPasswordfile",
       {trust_repl_warning}},
      {"trust replication with a password file",
       [](Config& c) {
         c.PgReplAuthMethod = "trust";
         c.PgReplPassword.clear();
         // This path is never opened: the combination with trust is refused before any file is
         // read, so no lstat error can show up.
         c.PgReplPasswordFile = "/nonexistent";
       },
       "can not utilize PgReplAuthMethod trust together with PgReplPassword or PgReplPasswordfile",
       {trust_repl_warning}},
      {"trust replication without password",
       [](Config& c) {
         c.PgReplAuthMethod = "trust";
         c.PgReplPassword.clear();
       },
       "",
       {trust_repl_warning}},
      {"trust superuser with a password",
       [](Config& c) { c.PgSUAuthMethod = "trust"; },
       "can not utilize PgSuAuthMethod trust together with PgSuPassword or PgSuPasswordFile",
       {trust_su_warning}},
      {"md5 replication without any credential",
       [](Config& c) { c.PgReplPassword.clear(); },
       "one of PgReplPassword, PgReplPasswordfile or PgReplSSLCert is required",
       {}},
      {"md5 replication with a certificate only",
       [](Config& c) {
         // With the certificate set, the password may stay empty. It also passes the trimming
         // step, since no line end is removed from it.
         c.PgReplPassword.clear();
         c.PgReplSSLCert = "/etc/ssl/repl.crt";
       },
       "",
       {}},
      {"replication password and file",
       [](Config& c) { c.PgReplPasswordFile = "/nonexistent"; },
       "only one of PgReplPassword or PgReplPasswordfile must be provided",
       {}},
      {"unknown superuser method",
       [](Config& c) { c.PgSUAuthMethod = "md4"; },
       "PgSuAuthMethod must be one of: scram-sha-256, md5, trust",
       {}},
      {"scram superuser without any credential",
       [](Config& c) {
         // Clearing the password matters here: with it, the scram method would be accepted.
         c.PgSUAuthMethod = "scram-sha-256";
         c.PgSUPassword.clear();
       },
       "one of PgSuPassword, PgSuPasswordfile or PgSuSSLCert is required",
       {}},
      {"superuser password and file",
       [](Config& c) { c.PgSUPasswordFile = "/nonexistent"; },
       "only one of PgSuPassword or PgSuPasswordfile must be provided",
       {}},
      {"trailing line ends are stripped",
       [](Config& c) {
         // Mixed line ends are removed one character at a time from the back, here three of them.
         // The superuser's warning comes first because that password is trimmed first.
         c.PgSUPassword = "su-secret\r\n\n";
         c.PgReplPassword = "repl-secret\n";
       },
       "",
       {"superuser password contain trailing new line, removing",
        "replication user password contain trailing new line, removing"}},
      {"superuser password of line ends only",
       [](Config& c) { c.PgSUPassword = "\r\n"; },
       "superuser password is empty after removing trailing new line",
       {"superuser password contain trailing new line, removing"}},
      {"replication password of line ends only",
       [](Config& c) { c.PgReplPassword = "\n"; },
       "replication user password is empty after removing trailing new line",
       {"replication user password contain trailing new line, removing"}},
      {"one user, two methods",
       [](Config& c) {
         // The passwords differ as well, "su-secret" against "repl-secret", but the method
         // comparison comes earlier and decides the error.
         c.PgSUUsername = "repl";
         c.PgSUAuthMethod = "scram-sha-256";
       },
       "do not support different auth methods when utilizing superuser for replication.",
       {same_user_warning}},
      {"one user, two passwords",
       [](Config& c) { c.PgSUUsername = "repl"; },
       "provided superuser name and replication user name are the same but provided passwords are different",
       {same_user_warning}},
      {"one user, one password",
       [](Config& c) {
         c.PgSUUsername = "repl";
         c.PgSUPassword = "repl-secret";
       },
       "",
       {same_user_warning}},
      {"one user, trust for both",
       [](Config& c) {
         // Trust forbids passwords, so both are cleared. The three warnings appear in the order of
         // the checks: replication, superuser, then the shared name.
         c.PgSUUsername = "repl";
         c.PgSUAuthMethod = c.PgReplAuthMethod = "trust";
         c.PgSUPassword.clear();
         c.PgReplPassword.clear();
       },
       "",
       {trust_repl_warning, trust_su_warning, same_user_warning}},
      {"uid with a capital letter",
       [](Config& c) { c.UID = "Keeper_1"; },
       "keeper uid \"Keeper_1\" not valid. It can contain only lower-case letters, numbers and the "
       "underscore "
       "character",
       {}},
      {"uid with a dash",
       [](Config& c) { c.UID = "keeper-1"; },
       "keeper uid \"keeper-1\" not valid. It can contain only lower-case letters, numbers and the "
       "underscore "
       "character",
       {}},
      {"no uid", [](Config& c) { c.UID.clear(); }, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = Valid();
    c.edit(cfg);
    RecordingLogger log;
    auto st = preprocessParams(cfg, log);
    // Checked before the outcome, so a row that ends unexpectedly still shows its warnings.
    EXPECT_EQ(log.Messages(Level::kWarn), c.want_warnings);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      EXPECT_TRUE(log.Messages(Level::kError).empty());
    } else {
      // A fatal check, since the following lines read the error. It also ends the loop, leaving
      // later rows unrun.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want_error);
      // Comparing the whole list proves that the error was logged once and with the same text that
      // was returned.
      EXPECT_EQ(log.Messages(Level::kError), std::vector<std::string>{c.want_error});
    }
    for (const auto& line : AllLogText(log)) {
      EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
  }
}

// Looks at the configuration after the call, first with defaults filled in and then with explicit
// advertised values that must survive.
TEST(PreprocessParams, CompletesTheConfiguration) {
  Config cfg = Valid();
  cfg.PgSUPassword = "su-secret\n";
  RecordingLogger log;
  ASSERT_TRUE(preprocessParams(cfg, log));
  EXPECT_EQ(cfg.PgAdvertiseAddress, "192.0.2.10");
  EXPECT_EQ(cfg.PgAdvertisePort, "5432");
  EXPECT_EQ(cfg.PgSUPassword, "su-secret");

  // Assigning a fresh copy drops the advertised values filled in by the first call; otherwise they
  // would look like given ones.
  cfg = Valid();
  cfg.PgAdvertiseAddress = "192.0.2.99";
  cfg.PgAdvertisePort = "6432";
  ASSERT_TRUE(preprocessParams(cfg, log));
  EXPECT_EQ(cfg.PgAdvertiseAddress, "192.0.2.99");
  EXPECT_EQ(cfg.PgAdvertisePort, "6432");
  EXPECT_EQ(cfg.PgListenAddress, "192.0.2.10");
}

// Gives each test its own temporary directory, made before it runs and removed with its files
// afterwards.
class PasswordFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = MakeTempDir("qm-pwfile-");
    ASSERT_TRUE(d);
    dir_ = *d;
  }
  void TearDown() override { (void)RemoveAll(dir_); }
  // Writes a file below the test's directory and returns its path. The default mode 0600 draws no
  // permission warning. A failed write is reported with EXPECT because the fatal ASSERT macros
  // cannot be used in a function that returns a value.
  std::string Write(const std::string& name, const std::string& content, mode_t mode = 0600) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(WriteFileAtomic(path, content, mode));
    return path;
  }
  std::string dir_;
};

TEST_F(PasswordFileTest, FilesAreReadAndTrimmed) {
  Config cfg = Valid();
  // The inline password has to go, because giving it together with a file is refused.
  cfg.PgSUPassword.clear();
  cfg.PgSUPasswordFile = Write("su", "su-secret\n\n");
  cfg.PgReplPassword.clear();
  cfg.PgReplPasswordFile = Write("repl", "repl-secret");
  RecordingLogger log;
  ASSERT_TRUE(preprocessParams(cfg, log));
  EXPECT_EQ(cfg.PgSUPassword, "su-secret");
  EXPECT_EQ(cfg.PgReplPassword, "repl-secret");
  // One warning in total: the replication file has no line end to strip, and both files have mode
  // 0600.
  EXPECT_EQ(log.Messages(Level::kWarn),
            std::vector<std::string>{"superuser password contain trailing new line, removing"});
}

// Follows a bad password file through preprocessParams to the final message, which gains a prefix
// for the user concerned and names the path when the file is missing.
TEST_F(PasswordFileTest, RefusalsNameTheFileNeverItsContent) {
  struct Case {
    std::string name;
    // Selects which user's password comes from the file; the other keeps its valid inline one.
    bool replication;
    std::string content;  // empty: no file at all
    std::string want_error;
  };
  const std::string missing = dir_ + "/missing";
  const std::vector<Case> cases = {
      {"superuser newline only", false, "\n", "superuser password is empty after removing trailing new line"},
      {"replication newline only", true, "\r\n",
       "replication user password is empty after removing trailing new line"},
      {"replication file missing", true, "",
       "cannot read pg replication user password: unable to read password from file " + missing + ": lstat " +
           missing + ": No such file or directory"},
      {"superuser file missing", false, "",
       "cannot read pg superuser password: unable to read password from file " + missing + ": lstat " +
           missing + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = Valid();
    // Empty content selects a path that nothing creates. The other rows reuse the name "pw", each
    // write replacing the previous content.
    const std::string path = c.content.empty() ? missing : Write("pw", c.content);
    if (c.replication) {
      cfg.PgReplPassword.clear();
      cfg.PgReplPasswordFile = path;
    } else {
      cfg.PgSUPassword.clear();
      cfg.PgSUPasswordFile = path;
    }
    RecordingLogger log;
    auto st = preprocessParams(cfg, log);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want_error);
  }
}

// Calls ReadPasswordFromFile directly, so trimming and the other checks play no part.
TEST_F(PasswordFileTest, TooOpenModesWarnAndStillRead) {
  struct Case {
    mode_t mode;
    bool warns;
  };
  // 0600 itself is still accepted. 0604 adds nothing but read permission for others, and that is
  // enough for a warning.
  for (const auto& c :
       {Case{0600, false}, Case{0400, false}, Case{0640, true}, Case{0604, true}, Case{0644, true}}) {
    // The trace prints the mode in decimal, so a failure for 0640 is labelled 416.
    SCOPED_TRACE(c.mode);
    const std::string path = Write("pw", "x\n", c.mode);
    RecordingLogger log;
    auto pw = ReadPasswordFromFile(path, log);
    ASSERT_TRUE(pw) << pw.error().Message();
    EXPECT_EQ(*pw, "x\n");  // returned as it stands: trimming is the caller's
    // Holds entries of all levels, so an empty list means that nothing at all was logged.
    const auto entries = log.Entries();
    if (!c.warns) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    // Fatal, because the checks below index the first entry.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, Level::kWarn);
    EXPECT_EQ(
        entries[0].message,
        "password file permissions are too open. This file should only be readable to the user executing "
        "quillmard! Continuing...");
    ASSERT_EQ(entries[0].fields.size(), 2u);
    EXPECT_EQ(entries[0].fields[0].key, "file");
    // The recorder keeps field values as JSON text, so the expected path needs JSON quoting as
    // well.
    EXPECT_EQ(entries[0].fields[0].json, json::Encode(path));
    EXPECT_EQ(entries[0].fields[1].key, "mode");
    // The mode is logged as a string with a leading zero, so 0640 appears as "0640" in quotation
    // marks.
    EXPECT_EQ(entries[0].fields[1].json, fmt::format("\"0{:o}\"", c.mode));
  }
  // A link is judged by itself, not by its target.
  const std::string target = Write("target", "y", 0600);
  ASSERT_EQ(::symlink(target.c_str(), (dir_ + "/link").c_str()), 0);
  RecordingLogger log;
  auto pw = ReadPasswordFromFile(dir_ + "/link", log);
  ASSERT_TRUE(pw);
  EXPECT_EQ(*pw, "y");
  EXPECT_EQ(log.Messages(Level::kWarn).size(), 1u);
}

}  // namespace
}  // namespace quillmar::ha::keeper
