// The instance manager against the bare PostgreSQL programs doing the same:
//   start    Start until the server answers, against "pg_ctl start -w";
//   promote  Promote until the first write is accepted, against "pg_ctl promote -w" and the
//            same write loop;
//   resync   a re-synchronisation of a database of about --size-mb (default 1024) MiB, against
//            the bare "pg_basebackup" with the same options.
// The two sides run in turn (ours, bare, ours, bare...) so that a machine whose speed drifts
// affects both alike; the ratio is taken pair by pair and its median printed with each side's
// median time. Runs PostgreSQL, so not as root (bench/ha/run-instance switches user).
//
// Usage: instance_bench start|promote|resync [--runs N] [--size-mb M]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/process.h"
#include "ha/postgresql/manager.h"
#include "logger/stub.h"
#include "pg/client.h"
#include "support/ports.h"

namespace qm = quillmar;
namespace pgm = quillmar::ha::postgresql;
using Clock = std::chrono::steady_clock;

namespace {

// Times three operations of the PostgreSQL manager beside the plain server programs. Bench makes
// the manager handles and runs SQL; each Bench... function prepares its servers, then in each
// round times the manager first and the bare program second, and hands both lists to Report, which
// compares them by position. Preparation, stopping and deleting happen while no clock is being
// read. An error ends the process through Die. Before any server program runs, main moves the
// process's standard output to the standard error and keeps the original for the figures.
constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

// Declared noreturn, so code after a failed check may use the result without an else branch.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "instance_bench: %s\n", what.c_str());
  std::exit(1);
}
void Check(const qm::Status& st, const std::string& what) {
  if (!st) Die(what + ": " + st.error().Message());
}

// Runs a program to its end, its output thrown away unless it fails.
void Run(std::vector<std::string> argv) {
  qm::ProcessOptions opts;
  // Copied before argv is moved from, as the error messages below still need the program's name.
  const std::string shown = argv.front();
  opts.argv = std::move(argv);
  auto r = qm::RunProcess(qm::Context::Background(), std::move(opts));
  if (!r) Die(shown + ": " + r.error().Message());
  // Reached when the program did run: a nonzero exit status is an error of its own, reported with
  // the captured output.
  if (r->status != 0) Die(shown + " exited with " + std::to_string(r->status) + ": " + r->output);
}

// Takes its list by value, so that sorting leaves the caller's order alone; Report needs that
// order to match the pairs. {3, 1, 2} gives 2, {4, 1, 2, 3} gives 2.5, and an empty list gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// A manager with what the bare programs need to work on the same server: the port and the path for
// -D, which is the subdirectory "postgres" of the manager's DataDir.
struct Instance {
  int port = 0;
  std::unique_ptr<pgm::Manager> manager;
  std::string data;
};

class Bench {
 public:
  explicit Bench(std::string dir)
      : dir_(std::move(dir)),
        log_(std::make_shared<qm::logger::Stub>("error")),
        connector_(qm::pg::NewConnector(log_)) {}

  // Makes only the handle and its settings. The caller still has to fill the data directory, with
  // Init or SyncFromFollowed, before it calls Start. A name used again leads to the same
  // directory.
  Instance Make(const std::string& name, int port) {
    pgm::ConnParams local{{"host", "127.0.0.1"},
                          {"port", std::to_string(port)},
                          {"user", "postgres"},
                          {"dbname", "postgres"},
                          {"sslmode", "disable"}};
    pgm::ConnParams repl = local.Copy();
    auto m = std::make_unique<pgm::Manager>(pgm::ManagerConfig{.PgBinPath = kBin,
                                                               .DataDir = dir_ + "/" + name,
                                                               .LocalConnParams = local,
                                                               .ReplConnParams = repl,
                                                               .SUAuthMethod = "trust",
                                                               .SUUsername = "postgres",
                                                               .ReplAuthMethod = "trust",
                                                               .ReplUsername = "postgres"},
                                            log_, connector_);
    m->SetParameters({{"listen_addresses", "127.0.0.1"},
                      {"port", std::to_string(port)},
                      {"wal_level", "replica"},
                      {"max_wal_senders", "5"},
                      {"hot_standby", "on"},
                      {"shared_buffers", "64MB"},
                      {"fsync", "on"}});
    m->SetHba({"local all all trust", "local replication all trust", "host all all 127.0.0.1/32 trust",
               "host replication all 127.0.0.1/32 trust"});
    Instance in{port, std::move(m), dir_ + "/" + name + "/postgres"};
    return in;
  }
  // Opens a connection for each statement, so a server that is down or still starting shows up as
  // an error status. The two waiting loops below rely on that. The result of the statement is kept
  // across Close and returned.
  qm::Status Sql(int port, const std::string& sql) {
    QM_ASSIGN_OR_RETURN(auto c, connector_->Connect(ctx_, ConnString(port)));
    auto st = c->Exec(ctx_, sql);
    (void)c->Close(ctx_);
    return st;
  }
  static std::string ConnString(int port) {
    return "host=127.0.0.1 port=" + std::to_string(port) + " user=postgres dbname=postgres sslmode=disable";
  }
  // Tries a write until one is accepted.
  void WriteUntilAccepted(int port) {
    while (!Sql(port, "INSERT INTO w VALUES (1)")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Takes any failure, to connect or to run the statement, as "not yet" and tries again after 10
  // ms.
  void WaitAnswers(int port) {
    while (!Sql(port, "SELECT 1")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const std::string dir_;
  qm::Context ctx_ = qm::Context::Background();
  // Declared before connector_, which the constructor builds from it; members are initialised in
  // the order of their declaration.
  std::shared_ptr<qm::logger::Logger> log_;
  qm::pg::ConnectorPtr connector_;
};

// The figures go to the standard output the benchmark was started with; everything the
// programs print is moved to the standard error.
FILE* report = stdout;

// Divides the times pair by pair before taking the median. Manager times {2, 3} against bare times
// {1, 2} give the ratios 2 and 1.5 and so a median of 1.75, while dividing the two medians would
// give 1.67. At least one pair is needed, since the smallest and largest ratio are read from the
// list.
void Report(const char* what, const std::vector<double>& ours, const std::vector<double>& bare) {
  std::vector<double> ratios;
  for (size_t i = 0; i < ours.size() && i < bare.size(); ++i) ratios.push_back(ours[i] / bare[i]);
  std::fprintf(report,
               "%s: manager median %.3f s, bare median %.3f s, ratio manager/bare median %.2f "
               "(min %.2f, max %.2f) over %zu pairs\n",
               what, Median(ours), Median(bare), Median(ratios),
               *std::min_element(ratios.begin(), ratios.end()),
               *std::max_element(ratios.begin(), ratios.end()), ratios.size());
}

int Ports(std::vector<int>& out, int n) {
  auto ports = qm::testing::FreeLoopbackPorts(n);
  if (!ports) Die("free ports: " + ports.error().Message());
  out = *ports;
  return n;
}

// Start until the server answers: Start + WaitReady against pg_ctl start -w.
void BenchStart(Bench& b, int runs) {
  std::vector<int> ports;
  Ports(ports, 1);
  // Both sides start the same data directory on the same port, so each has to stop the server
  // before the other's turn.
  Instance in = b.Make("start", ports[0]);
  Check(in.manager->Init(b.ctx_, {}), "init");
  // Done before the loop, which keeps this call out of the measured time.
  Check(in.manager->writeConfs(b.ctx_, false), "configuration");
  std::vector<double> ours, bare;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    Check(in.manager->Start(b.ctx_), "start");
    Check(in.manager->WaitReady(b.ctx_, qm::Duration()), "ready");
    // The time is taken before the stop, so only start and readiness count.
    ours.push_back(Seconds(t));
    Check(in.manager->StopIfStarted(b.ctx_, true), "stop");

    t = Clock::now();
    // With -l the server writes to its own file. Without it the server would inherit the output of
    // pg_ctl, which RunProcess captures, and hold it open after pg_ctl has ended.
    Run({std::string(kBin) + "/pg_ctl", "start", "-w", "-s", "-D", in.data, "-o",
         "-c unix_socket_directories=/tmp", "-l", b.dir_ + "/bare-start.log"});
    // Makes the bare side end, as its measure requires, with a query that was really answered and
    // not only with the return of pg_ctl.
    b.WaitAnswers(in.port);
    bare.push_back(Seconds(t));
    Run({std::string(kBin) + "/pg_ctl", "stop", "-w", "-s", "-m", "fast", "-D", in.data});
  }
  Report("start to ready", ours, bare);
}

// Promotion until the first write is accepted. Each run promotes a fresh standby of a primary.
void BenchPromote(Bench& b, int runs) {
  std::vector<int> ports;
  Ports(ports, 2);
  Instance primary = b.Make("primary", ports[0]);
  Check(primary.manager->Init(b.ctx_, {}), "init");
  Check(primary.manager->Start(b.ctx_), "start primary");
  Check(primary.manager->WaitReady(b.ctx_, qm::Duration()), "primary ready");
  // Made on the primary before any copy is taken, so that each standby has the table the write
  // loop inserts into.
  Check(b.Sql(primary.port, "CREATE TABLE w (v int)"), "table");
  pgm::ConnParams source{{"host", "127.0.0.1"},
                         {"port", std::to_string(primary.port)},
                         {"user", "postgres"},
                         {"sslmode", "disable"}};
  // Returns a running standby copied anew from the primary. A promoted server has left the
  // primary's timeline and cannot serve for another run, so the old directory is deleted first.
  // The copy and the start are over before the caller reads the clock.
  auto fresh_standby = [&](const std::string& name) {
    Instance s = b.Make(name, ports[1]);
    (void)qm::RemoveAll(s.data);
    Check(s.manager->SyncFromFollowed(b.ctx_, source, ""), "base backup");
    s.manager->SetRecoveryOptions({.Mode = pgm::RecoveryMode::Standby,
                                   .RecoveryParameters = {{"primary_conninfo", source.ConnString()}}});
    Check(s.manager->Start(b.ctx_), "start standby");
    Check(s.manager->WaitReady(b.ctx_, qm::Duration()), "standby ready");
    return s;
  };
  std::vector<double> ours, bare;
  for (int i = 0; i < runs; ++i) {
    {
      Instance s = fresh_standby("standby");
      // The standby settings are dropped before the clock is read, so this is not part of the
      // promotion time.
      s.manager->SetRecoveryOptions({});
      const auto t = Clock::now();
      Check(s.manager->Promote(b.ctx_), "promote");
      // A server in recovery refuses the INSERT, so the first success shows that the promotion has
      // taken effect.
      b.WriteUntilAccepted(s.port);
      ours.push_back(Seconds(t));
      // Also frees the port, which the standby of the other side is about to use.
      Check(s.manager->StopIfStarted(b.ctx_, true), "stop");
    }
    {
      Instance s = fresh_standby("standby");
      const auto t = Clock::now();
      // Only the promotion is bare here; the standby itself was made by the manager in the same
      // way, so both sides start from an equal state.
      Run({std::string(kBin) + "/pg_ctl", "promote", "-w", "-s", "-D", s.data});
      b.WriteUntilAccepted(s.port);
      bare.push_back(Seconds(t));
      Check(s.manager->StopIfStarted(b.ctx_, true), "stop");
    }
  }
  Check(primary.manager->StopIfStarted(b.ctx_, true), "stop primary");
  Report("promote to first accepted write", ours, bare);
}

// A re-synchronisation of a database of size_mb: SyncFromFollowed against the bare pg_basebackup.
void BenchResync(Bench& b, int runs, int size_mb) {
  std::vector<int> ports;
  Ports(ports, 1);
  Instance primary = b.Make("primary", ports[0]);
  Check(primary.manager->Init(b.ctx_, {}), "init");
  Check(primary.manager->Start(b.ctx_), "start primary");
  Check(primary.manager->WaitReady(b.ctx_, qm::Duration()), "primary ready");
  // pgbench's scale 1 is about 15 MiB on disk.
  const int scale = std::max(1, size_mb / 15);
  // The division rounds down: 1024 MiB gives scale 68, and a size below 15 is raised to scale 1.
  Run({std::string(kBin) + "/pgbench", "-i", "-q", "-s", std::to_string(scale), "-h", "127.0.0.1", "-p",
       std::to_string(primary.port), "-U", "postgres", "postgres"});
  // Writes the freshly loaded pages to disk now, so that the checkpoint at the start of the first
  // backup does not have to do it within the measured time.
  Check(b.Sql(primary.port, "CHECKPOINT"), "checkpoint");
  auto size = qm::RunProcess(b.ctx_, {.argv = {"du", "-sm", primary.data}, .search_path = true});
  // The output of du brings its own line end, which is why only the fallback text has one.
  std::fprintf(report, "resync source: %s", size ? size->output.c_str() : "size unknown\n");
  pgm::ConnParams source{{"host", "127.0.0.1"},
                         {"port", std::to_string(primary.port)},
                         {"user", "postgres"},
                         {"sslmode", "disable"}};
  std::vector<double> ours, bare;
  for (int i = 0; i < runs; ++i) {
    {
      // The copy is never started, so its port is a mere filler.
      Instance copy = b.Make("copy", 1);
      (void)qm::RemoveAll(copy.data);
      // Read after the old copy is deleted, so each side is timed writing into a fresh directory.
      const auto t = Clock::now();
      Check(copy.manager->SyncFromFollowed(b.ctx_, source, ""), "resync");
      ours.push_back(Seconds(t));
      (void)qm::RemoveAll(copy.data);
    }
    {
      const std::string data = b.dir_ + "/bare-copy";
      (void)qm::RemoveAll(data);
      const auto t = Clock::now();
      // In a connection string a backslash keeps the following space inside the value, so the
      // whole "-c synchronous_commit=off" belongs to options.
      Run({std::string(kBin) + "/pg_basebackup", "-R", "-Xs", "-D", data, "-d",
           "host=127.0.0.1 port=" + std::to_string(primary.port) +
               " user=postgres sslmode=disable options=-c\\ synchronous_commit=off"});
      bare.push_back(Seconds(t));
      (void)qm::RemoveAll(data);
    }
  }
  Check(primary.manager->StopIfStarted(b.ctx_, true), "stop primary");
  Report(("resync of " + std::to_string(size_mb) + " MiB").c_str(), ours, bare);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: instance_bench start|promote|resync [--runs N] [--size-mb M]");
  const std::string mode = argv[1];
  // A resync copies a whole database, so it runs 3 times by default and the other modes 7 times;
  // --runs replaces either.
  int runs = mode == "resync" ? 3 : 7;
  int size_mb = 1024;
  // Options are read as pairs of name and value, so a last name without a value is not looked at.
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--size-mb") == 0) size_mb = std::atoi(argv[i + 1]);
  }
  // The duplicate has to be made before the next line points descriptor 1 at the standard error;
  // after that the original output could no longer be reached.
  report = ::fdopen(::dup(STDOUT_FILENO), "w");
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  // Line buffering lets each figure appear as soon as its line is complete.
  std::setvbuf(report, nullptr, _IOLBF, 0);
  if (::geteuid() == 0) Die("PostgreSQL does not run as root: use bench/ha/run-instance");
  auto dir = qm::MakeTempDir("instance-bench-");
  if (!dir) Die(dir.error().Message());
  {
    // Scoped so that the Bench is gone before its directory is deleted.
    Bench b(*dir);
    if (mode == "start") {
      BenchStart(b, runs);
    } else if (mode == "promote") {
      BenchPromote(b, runs);
    } else if (mode == "resync") {
      BenchResync(b, runs, size_mb);
    } else {
      Die("unknown mode " + mode);
    }
  }
  (void)qm::RemoveAll(*dir);
  return 0;
}
