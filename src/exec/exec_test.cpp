/*
 * Runs real programs through OsCommandFactory and OsCommand and checks what a caller observes:
 * lookup errors, exit codes and signals, environment, output streams, standard input and the end
 * of a context. Several cases build a shell command with Sh, attach Collected writers before Run,
 * then compare the returned status with the gathered text. The programs are real, so the host must
 * provide /bin/sh, /bin/cat and /bin/true.
 */
#include "exec/exec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/files.h"

namespace quillmar::exec {
namespace {

// The closure from writer() captures this, so a Collected must stay in place and outlive the
// command that writes to it. The mutex lets chunks arrive on another thread than the one calling
// get().
struct Collected {
  std::mutex mu;
  std::string text;
  Writer writer() {
    return [this](std::string_view d) {
      std::lock_guard lock(mu);
      text.append(d);
    };
  }
  std::string get() {
    std::lock_guard lock(mu);
    return text;
  }
};

std::unique_ptr<Command> Sh(const Context& ctx, const std::string& script) {
  OsCommandFactory f;
  auto c = f.NewCommand(ctx, "/bin/sh", {"-c", script});
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

TEST(ExecTest, MissingProgramsAreNotFound) {
  auto dir = MakeTempDir("exec-test");
  ASSERT_TRUE(dir.has_value());
  const std::string plain = *dir + "/not-executable";
  // Mode 0644 leaves out the execute bit, so this file exists and must still be refused.
  ASSERT_TRUE(WriteFileAtomic(plain, "#!/bin/sh\n", 0644).has_value());
  OsCommandFactory f;
  for (const std::string& program : {std::string("/nonexistent/prog"), std::string("no-such-program-anywhere"),
                                     *dir, plain, std::string()}) {
    SCOPED_TRACE(program);
    EXPECT_FALSE(f.CheckExist(program));
    auto c = f.NewCommand(Context::Background(), program, {});
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().Is(ErrNotFound));
    EXPECT_EQ(c.error().Message(), "executable file not found in $PATH");
  }
  EXPECT_TRUE(f.CheckExist("sh"));  // found on $PATH
  std::filesystem::remove_all(*dir);
}

TEST(ExecTest, ProgramRemovedAfterCreationIsNotFoundAtRun) {
  auto dir = MakeTempDir("exec-test");
  ASSERT_TRUE(dir.has_value());
  const std::string prog = *dir + "/prog";
  ASSERT_TRUE(WriteFileAtomic(prog, "#!/bin/sh\nexit 0\n", 0755).has_value());
  OsCommandFactory f;
  auto c = f.NewCommand(Context::Background(), prog, {});
  ASSERT_TRUE(c.has_value());
  // The lookup in NewCommand has already succeeded, so the missing file can only show up in Run,
  // which must report the same error kind.
  std::remove(prog.c_str());
  std::filesystem::remove_all(*dir);
  auto st = (*c)->Run();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrNotFound));
}

TEST(ExecTest, ExitStatusesAndSignals) {
  struct Case {
    std::string script;
    std::string error;  // empty: success
    std::optional<int> code;
  };
  // A normal exit has a code, a death by signal has none. "exit 137" equals 128 + 9, the shell's
  // own way to show SIGKILL, and must still count as a plain exit. $$ is the shell's own process
  // ID.
  const std::vector<Case> cases = {
      {"exit 0", "", 0},
      {"exit 1", "exit status 1", 1},
      {"exit 3", "exit status 3", 3},
      {"exit 137", "exit status 137", 137},
      {"kill -KILL $$", "signal: killed", std::nullopt},
      {"kill -TERM $$", "signal: terminated", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto cmd = Sh(Context::Background(), c.script);
    auto st = cmd->Run();
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value());
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.error);
    }
    EXPECT_EQ(cmd->ExitCode(), c.code);
  }
}

TEST(ExecTest, ExtraEnvironmentReachesOnlyTheChild) {
  ::setenv("QM_EXEC_TEST_INHERITED", "parent", 1);
  ::setenv("QM_EXEC_TEST_REPLACED", "parent", 1);
  Collected out;
  // The grep count proves that the override replaced the inherited entry: a duplicate would print
  // 2.
  auto cmd = Sh(Context::Background(),
                "echo \"$QM_EXEC_TEST_INHERITED $QM_EXEC_TEST_REPLACED $QM_EXEC_TEST_SECRET\"; "
                "env | grep -c '^QM_EXEC_TEST_REPLACED='");
  cmd->WithEnvs({"QM_EXEC_TEST_SECRET=s3cr3t", "QM_EXEC_TEST_REPLACED=child"}).WithStdout(out.writer());
  ASSERT_TRUE(cmd->Run().has_value());
  EXPECT_EQ(out.get(), "parent child s3cr3t\n1\n");
  EXPECT_EQ(std::getenv("QM_EXEC_TEST_SECRET"), nullptr);
  EXPECT_STREQ(std::getenv("QM_EXEC_TEST_REPLACED"), "parent");
}

TEST(ExecTest, StreamsGoToTheirWriters) {
  Collected out, err;
  auto cmd = Sh(Context::Background(), "echo to-out; echo to-err >&2; exit 2");
  cmd->WithStdout(out.writer()).WithStderr(err.writer());
  // The script exits with 2, so Run fails, yet both outputs must have been delivered.
  EXPECT_FALSE(cmd->Run().has_value());
  EXPECT_EQ(out.get(), "to-out\n");
  EXPECT_EQ(err.get(), "to-err\n");

  auto both = Sh(Context::Background(), "echo a; echo b >&2");
  auto [text, st] = both->CombinedOutput();
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(text, "a\nb\n");
}

TEST(ExecTest, StandardInput) {
  OsCommand cmd(Context::Background(), "/bin/cat", {});
  Collected out;
  cmd.WithStdin("line one\nline two\n").WithStdout(out.writer());
  ASSERT_TRUE(cmd.Run().has_value());
  EXPECT_EQ(out.get(), "line one\nline two\n");

  // A program that ignores a large input must not hang the writer or signal the daemon.
  OsCommand quick(Context::Background(), "/bin/true", {});
  // This is 1,048,576 bytes, more than a Linux pipe holds by default (65,536), so the write cannot
  // finish unless the program reads.
  quick.WithStdin(std::string(1 << 20, 'x'));
  EXPECT_TRUE(quick.Run().has_value());
}

TEST(ExecTest, ContextEndKillsTheProgram) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::Milliseconds(200));
  // With exec, sleep takes over the shell's process, so the kill hits it directly.
  auto cmd = Sh(ctx, "exec sleep 30");
  const auto start = Context::Clock::now();
  auto st = cmd->Run();
  ASSERT_FALSE(st.has_value());
  // The context's error takes precedence over the "signal: killed" text.
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  EXPECT_LT(Context::Clock::now() - start, std::chrono::seconds(10));
  cancel();
}

}  // namespace
}  // namespace quillmar::exec
