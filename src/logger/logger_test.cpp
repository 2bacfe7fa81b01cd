/*
 * Checks the structured logger's line layout, level filtering and stack traces, and how both
 * loggers end the process. Output goes to a temporary file through a descriptor and is read back
 * by path. Cases that end the process run in a forked child, and the parent then checks the exit
 * status and the text left in the file.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "core/files.h"
#include "logger/structured.h"
#include "logger/stub.h"

namespace quillmar::logger {
namespace {

// Captures what a logger writes into a temporary file.
class Capture {
 public:
  Capture() {
    dir_ = *MakeTempDir("qm-log-");
    path_ = dir_ + "/out";
    fd_ = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  }
  ~Capture() {
    ::close(fd_);
    (void)RemoveAll(dir_);
  }
  int fd() const { return fd_; }
  // Reads the file afresh on each call. The structured logger writes straight to the descriptor,
  // so nothing needs flushing first.
  std::string Text() const { return *ReadFile(path_); }

 private:
  std::string dir_, path_;
  int fd_;
};

TEST(StructuredLogger, LineLayout) {
  Capture cap;
  auto log = Structured::NewWithLevel(true, "debug", cap.fd());
  log->Infow("lost leadership", "group", "rg1", "after", Duration::Milliseconds(1500), "count", 2);
  // Plain values get a blank only where neither neighbour is a text: 1 and 2 are parted by one,
  // while the blanks around "and" come from the literals, giving "plain 1 2 and true".
  log->Warn("plain ", 1, 2, " and ", true);
  log->Errorf("failed: {:?}", "x\"y");
  const std::string text = cap.Text();
  const std::regex kv(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})\tINFO\tlogger/logger_test\.cpp:\d+\tlost leadership\t)"
      R"(\{"group": "rg1", "after": "1\.5s", "count": 2\}\n)");
  const std::regex plain(R"([^\t]+\tWARN\tlogger/logger_test\.cpp:\d+\tplain 1 2 and true\n)");
  const std::regex fmt_line(R"([^\t]+\tERROR\t[^\t]+\tfailed: "x\\"y"\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, kv)) << text;
  ASSERT_TRUE(std::regex_search(text, m, plain)) << text;
  ASSERT_TRUE(std::regex_search(text, m, fmt_line)) << text;
}

TEST(StructuredLogger, LevelsFilterAndAreShared) {
  Capture cap;
  auto parent = Structured::NewWithLevel(true, "warn", cap.fd());
  auto child = parent->With("service", "keeper");
  parent->Info("dropped");
  parent->Debug("dropped");
  child->Warn("kept");
  // Set on the parent after the child was made: the child's next Warn must vanish, which shows
  // that the level is shared and not copied.
  parent->SetLevel("error");
  child->Warn("dropped");
  child->Error("child error");
  EXPECT_EQ(child->GetLevel(), "error");
  const std::string text = cap.Text();
  EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
  EXPECT_NE(text.find("\tkept\t{\"service\": \"keeper\"}\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\tchild error\t{\"service\": \"keeper\"}\n"), std::string::npos) << text;
}

TEST(StructuredLogger, StackTraceAtDebugForUnknownLevelName) {
  Capture cap;
  auto log = Structured::New(true, cap.fd());
  log->StackTrace("fatal");  // not fatal: written at debug level, the process goes on
  const std::string text = cap.Text();
  EXPECT_NE(text.find("\tDEBUG\t"), std::string::npos);
  EXPECT_EQ(text.find("\tFATAL\t"), std::string::npos);
}

// Runs fn in a child process and returns its exit status and what it wrote to fd 2.
std::pair<int, std::string> InChild(const std::function<void(int fd)>& fn) {
  // Created before the fork, so that the child inherits the open descriptor and the parent can
  // read the same file afterwards.
  Capture cap;
  const pid_t pid = ::fork();
  if (pid == 0) {
    fn(cap.fd());
    // Skips destructors: running them here would let the child delete the directory the parent has
    // yet to read. The status 0 also tells a function that returned from a logger that exited with
    // 1.
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which no exit status can equal.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, cap.Text()};
}

TEST(StructuredLogger, FatalAndInvalidLevelEndTheProcess) {
  // Level names are case-sensitive, so "INFO" is unknown and fatal.
  auto [code, text] = InChild([](int fd) { Structured::NewWithLevel(true, "INFO", fd); });
  EXPECT_EQ(code, 1);
  EXPECT_NE(text.find("\tFATAL\t"), std::string::npos);
  EXPECT_NE(text.find("\tinvalid log level: INFO\n"), std::string::npos) << text;

  auto [code2, text2] = InChild([](int fd) { Structured::New(true, fd)->Fatalf("cluster name required"); });
  EXPECT_EQ(code2, 1);
  EXPECT_NE(text2.find("\tcluster name required\n"), std::string::npos);
}

TEST(StubLogger, SilentAndFatalExits) {
  auto [code, text] = InChild([](int) {
    auto stub = std::make_shared<Stub>("debug");
    stub->Error("nothing");
    EXPECT_EQ(stub->With("k", 1).get(), stub.get());
    stub->Fatal("gone");
  });
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(text.empty());
  Stub s("info");
  // Unlike the structured logger, the stub takes an unknown level name and hands it back.
  s.SetLevel("whatever");
  EXPECT_EQ(s.GetLevel(), "whatever");
}

}  // namespace
}  // namespace quillmar::logger
