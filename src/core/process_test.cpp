/*
 * Runs real /bin/sh and sleep children through Process and RunProcess and checks status, output,
 * descriptors and process groups from outside. Tests that need a grandchild have the shell
 * background a sleep and print its pid, which FirstLine hands from the I/O thread to the test
 * thread. EndsWithin then tells whether that pid is gone after the Process was cancelled or
 * destroyed. The remaining tests cover concurrent waiting and signalling, and programs that cannot
 * be started.
 */
#include "core/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/process_watch.h"

namespace quillmar {
namespace {

using Clock = Context::Clock;

using testing::EndsWithin;

// Collects a stream and tells when its first line is complete.
struct FirstLine {
  std::mutex mu;
  std::string text;
  // Fulfilled on the child's I/O thread; a test takes the future once, since a second get_future
  // would throw.
  std::promise<std::string> line;
  // Later chunks still contain the first newline in text, and a second set_value would throw.
  bool told = false;
  // The sink holds this, so a FirstLine must be declared before the Process that calls it and so
  // outlive it.
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view d) {
      std::lock_guard lock(mu);
      text.append(d);
      // Searches the accumulated text, not the chunk, because a read may end in the middle of a
      // line.
      if (!told && text.find('\n') != std::string::npos) {
        told = true;
        line.set_value(text.substr(0, text.find('\n')));
      }
    };
  }
};

TEST(ProcessTest, Outcomes) {
  struct Case {
    std::string name;
    std::string script;
    size_t capture_limit = 1 << 20;
    bool echo = false;
    int status = 0;
    int signal = 0;
    std::function<void(const std::string&)> check_output;
  };
  // A death by signal is reported as 128 plus its number: SIGTERM (15) gives 143 and SIGKILL (9)
  // gives 137.
  const std::vector<Case> cases = {
      {.name = "exit status", .script = "exit 3", .status = 3},
      {.name = "exit by signal", .script = "kill -TERM $$", .status = 128 + SIGTERM, .signal = SIGTERM},
      {.name = "killed", .script = "kill -KILL $$", .status = 128 + SIGKILL, .signal = SIGKILL},
      // The backgrounded grandchild keeps the output pipe open for ten minutes; the wait ends
      // with the child all the same, and what the child wrote is there.
      {.name = "backgrounded grandchild",
       .script = "sleep 600 & echo started",
       .check_output = [](const std::string& out) { EXPECT_EQ(out, "started\n"); }},
      {.name = "capture keeps the newest bytes",
       .script = "head -c 100000 /dev/zero | tr '\\0' x; echo END",
       .capture_limit = 1000,
       .check_output =
           [](const std::string& out) {
             // The script writes 100000 + 4 bytes; trimming from the front leaves 996 x's followed
             // by the four bytes of "END\n".
             EXPECT_EQ(out.size(), 1000u);
             EXPECT_EQ(out.substr(out.size() - 4), "END\n");
           }},
      {.name = "echoed output is captured too",
       .script = "echo out; echo err >&2",
       .echo = true,
       .check_output =
           [](const std::string& out) {
             // With echo each stream has its own pipe, so the order of the two lines is not fixed;
             // only their presence is checked.
             EXPECT_NE(out.find("out\n"), std::string::npos);
             EXPECT_NE(out.find("err\n"), std::string::npos);
           }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A generous bound that none of the cases needs: a wait held up by the grandchild fails
    // with the deadline instead of hanging the test.
    auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::Seconds(20));
    auto p = Process::Start(
        {.argv = {"/bin/sh", "-c", c.script}, .echo_output = c.echo, .capture_limit = c.capture_limit});
    ASSERT_TRUE(p) << p.error().Message();
    auto status = (*p)->Wait(ctx);
    cancel();
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(*status, c.status);
    EXPECT_EQ((*p)->TermSignal(), c.signal);
    if (c.check_output) c.check_output((*p)->Output());
  }
}

// A library's descriptor without close-on-exec (the HTTP server's sockets are such) must not
// reach the child: a postmaster holding the API's listening socket outlives the daemon.
TEST(ProcessTest, ChildGetsOnlyTheStandardStreams) {
  // Opened without O_CLOEXEC on purpose: exec alone would keep it, so only the close-from action
  // in Start can remove it.
  const int inheritable = ::open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are replaced by the child's own streams and would always exist there.
  ASSERT_GE(inheritable, 3);
  auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::Seconds(20));
  // The check of descriptor 2 proves that /proc is readable; otherwise a missing /proc would pass
  // as a closed descriptor.
  auto p = Process::Start(
      {.argv = {"/bin/sh", "-c",
                fmt::format("test -e /proc/self/fd/2 && test ! -e /proc/self/fd/{}", inheritable)}});
  ASSERT_TRUE(p) << p.error().Message();
  auto status = (*p)->Wait(ctx);
  cancel();
  ::close(inheritable);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, 0) << "the child inherited descriptor " << inheritable;
}

// Where no fence runs (tests, tools), asking for one changes nothing.
TEST(ProcessTest, FencedChildWithoutAFence) {
  ASSERT_FALSE(fence::Running());
  // Both actions differ from kNone, so the destructor's Unregister also runs without a fence.
  for (FenceAction action : {FenceAction::kKill, FenceAction::kQuit}) {
    auto r =
        RunProcess(Context::Background(), {.argv = {"/bin/sh", "-c", "echo ran"}, .fence_on_exit = action});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->output, "ran\n");
  }
}

TEST(ProcessTest, DestructionEndsTheWholeGroup) {
  FirstLine out;
  pid_t grandchild = -1;
  {
    auto p = Process::Start({.argv = {"/bin/sh", "-c", "sleep 600 & echo $!"}, .stdout_sink = out.Sink()});
    ASSERT_TRUE(p) << p.error().Message();
    auto status = (*p)->Wait(Context::Background());
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    // Does not block: Wait has joined the I/O thread, so the printed pid was already delivered.
    grandchild = std::stoi(out.line.get_future().get());
    EXPECT_FALSE(EndsWithin(grandchild, Duration::Milliseconds(0)));  // the child's end leaves it
  }
  // The destructor waits for the child only; the killed grandchild is reaped elsewhere and may
  // take a moment to vanish.
  EXPECT_TRUE(EndsWithin(grandchild, Duration::Seconds(10)));
}

TEST(ProcessTest, CancelKillsTheGroup) {
  FirstLine out;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The trailing wait keeps the shell alive, so Wait can end only through the cancellation.
  auto p =
      Process::Start({.argv = {"/bin/sh", "-c", "sleep 600 & echo $!; wait"}, .stdout_sink = out.Sink()});
  ASSERT_TRUE(p) << p.error().Message();
  auto waited = std::async(std::launch::async, [&] { return (*p)->Wait(ctx); });
  // Having the pid before cancelling ensures that the grandchild exists when the group is killed.
  const pid_t grandchild = std::stoi(out.line.get_future().get());
  cancel();
  auto status = waited.get();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(ErrCanceled));
  // Wait records the status through Finish before it returns the context's error.
  EXPECT_EQ((*p)->TermSignal(), SIGKILL);
  // The grandchild is gone while the Process still exists.
  EXPECT_TRUE(EndsWithin(grandchild, Duration::Seconds(10)));
}

TEST(ProcessTest, WaitersAndSignallersRace) {
  auto p = Process::Start({.argv = {"/bin/sleep", "600"}});
  ASSERT_TRUE(p) << p.error().Message();
  Process& proc = **p;
  // One waiter joins the I/O thread and records the status under finish_mu_; the others get the
  // stored value.
  std::vector<std::future<Result<int>>> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] { return proc.Wait(Context::Background()); }));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::vector<std::thread> signallers;
  for (int i = 0; i < 4; ++i) {
    signallers.emplace_back([&, i] {
      while (!stop) {
        if (i % 2 == 0) {
          // SIGCONT does nothing to a sleep that is not stopped, so the signallers cannot end the
          // child themselves.
          proc.Signal(SIGCONT);
        } else {
          proc.SignalGroup(SIGCONT);
        }
        (void)proc.WaitFor(Duration::Milliseconds(1));
        ++rounds;
      }
    });
  }
  while (rounds < 100) std::this_thread::yield();  // the racers are under way
  proc.Signal(SIGKILL);
  for (auto& w : waiters) {
    auto status = w.get();
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(*status, 128 + SIGKILL);
  }
  // Set only after the waiters return, so signals also go to the ended child, whose pid stays
  // reserved until the Process is destroyed.
  stop = true;
  for (auto& t : signallers) t.join();
  EXPECT_EQ(proc.WaitFor(Duration::Milliseconds(0)), 128 + SIGKILL);

  // Many short children at once.
  std::vector<std::future<Result<ProcessResult>>> runs;
  // Each child echoes its own index, so output that crossed between concurrent runs would show.
  for (int i = 0; i < 16; ++i) {
    runs.push_back(std::async(std::launch::async, [i] {
      return RunProcess(Context::Background(), {.argv = {"/bin/sh", "-c", "echo " + std::to_string(i)}});
    }));
  }
  for (int i = 0; i < 16; ++i) {
    auto r = runs[i].get();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->output, std::to_string(i) + "\n");
  }
}

TEST(ProcessTest, ProgramsThatCannotRun) {
  // Three different refusals: a missing path, a regular file without execute bits, and a
  // directory. FindExecutable must reject the same ones.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"/nonexistent/prog"}, std::vector<std::string>{"/etc/passwd"},
        std::vector<std::string>{"/"}}) {
    SCOPED_TRACE(argv[0]);
    auto p = Process::Start({.argv = argv});
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Is(ErrProgramNotFound)) << p.error().Message();
    EXPECT_FALSE(FindExecutable(argv[0]));
  }
  auto p = Process::Start({.argv = {"no-such-program-anywhere"}, .search_path = true});
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(ErrProgramNotFound));
  auto sh = FindExecutable("sh");
  ASSERT_TRUE(sh);
  // The directory depends on $PATH, so only the end of the path is compared.
  EXPECT_EQ(sh->substr(sh->size() - 3), "/sh");
}

}  // namespace
}  // namespace quillmar
