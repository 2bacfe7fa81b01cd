#include "support/pg_fixture.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core/context.h"
#include "core/files.h"
#include "support/ports.h"

namespace quillmar::testing {

namespace {
constexpr size_t kLogLimit = 256 << 10;
}  // namespace

Result<std::unique_ptr<PgServer>> PgServer::Start(PgServerOptions options) {
  std::unique_ptr<PgServer> s(new PgServer(std::move(options)));
  QM_TRY(s->Init());
  Status last = Ok();
  // The port is free when chosen but another process may take it before the server binds it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    QM_ASSIGN_OR_RETURN(s->port_, FreeLoopbackPort());
    last = s->Launch();
    if (last) last = s->WaitReady();
    if (last) return s;
    s->Stop();
  }
  return Fail(Wrap("postgres did not start", last.error()));
}

// setpriv's part of a server program's command line: the user switch when running as root,
// and the parent-death signal, which setpriv sets after the switch (a credential change clears
// it).
std::vector<std::string> PgServer::Prefix(const char* death_signal) const {
  std::vector<std::string> argv = {"setpriv"};
  if (switch_user_) {
    argv.insert(argv.end(), {"--reuid=" + std::to_string(run_uid_), "--regid=" + std::to_string(run_gid_),
                             "--init-groups"});
  }
  argv.insert(argv.end(), {"--pdeathsig", death_signal, "--"});
  return argv;
}

Status PgServer::Init() {
  if (::geteuid() == 0) {
    const char* user = std::getenv("QUILLMAR_TEST_USER");
    const passwd* pw = ::getpwnam(user ? user : "postgres");
    if (pw == nullptr) return Fail("running as root and the unprivileged test user does not exist");
    switch_user_ = true;
    run_uid_ = pw->pw_uid;
    run_gid_ = pw->pw_gid;
  }
  QM_ASSIGN_OR_RETURN(dir_, MakeTempDir("qm-pg-"));
  if (switch_user_ && ::chown(dir_.c_str(), run_uid_, run_gid_) != 0) {
    return Fail(Errorf("chown {}: {}", dir_, std::strerror(errno)));
  }
  data_dir_ = dir_ + "/data";
  std::vector<std::string> argv = Prefix("KILL");
  argv.insert(argv.end(), {options_.bin_dir + "/initdb", "-D", data_dir_, "-U", options_.superuser,
                           "--auth=trust", "-E", "UTF8", "--locale=C", "--no-sync"});
  auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::Seconds(120));
  auto r = RunProcess(ctx, {.argv = std::move(argv), .search_path = true});
  cancel();
  if (!r) return Fail(Wrap("initdb", r.error()));
  if (r->status != 0) return Fail(Errorf("initdb failed with status {}: {}", r->status, r->output));
  return Ok();
}

Status PgServer::Launch() {
  std::vector<std::string> argv = Prefix("QUIT");
  argv.insert(argv.end(), {options_.bin_dir + "/postgres", "-D", data_dir_, "-p", std::to_string(port_), "-k",
                           dir_, "-c", "listen_addresses=" + host_, "-c", "fsync=off", "-c",
                           "full_page_writes=off", "-c", "synchronous_commit=off"});
  for (const auto& [k, v] : options_.settings) argv.insert(argv.end(), {"-c", k + "=" + v});
  QM_ASSIGN_OR_RETURN(
      proc_, Process::Start({.argv = std::move(argv), .search_path = true, .capture_limit = kLogLimit}));
  return Ok();
}

Status PgServer::WaitReady() {
  // Ready when postmaster.pid says so: its eighth line is "ready" once connections are accepted.
  // Between looks the wait is on the server's end, so a server that dies is seen at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream pidfile(data_dir_ + "/postmaster.pid");
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(pidfile, line)) lines.push_back(line);
    if (lines.size() >= 8 && lines[7].find("ready") != std::string::npos) return Ok();
    if (auto status = proc_->WaitFor(Duration::Milliseconds(50))) {
      return Fail(Errorf("postgres exited with status {}: {}", *status, Log()));
    }
  }
  return Fail(Errorf("postgres not ready after 60s: {}", Log()));
}

void PgServer::Stop() {
  if (!proc_) return;
  proc_->Signal(SIGINT);  // fast shutdown
  (void)proc_->WaitFor(Duration::Seconds(20));
  last_log_ = proc_->Output();
  proc_.reset();  // whatever is left of the server's process group is killed
}

Status PgServer::Restart() {
  Stop();
  QM_TRY(Launch());
  return WaitReady();
}

PgServer::~PgServer() {
  Stop();
  if (!dir_.empty()) (void)RemoveAll(dir_);
}

std::string PgServer::ConnString(const std::string& dbname) const {
  return "host=" + host_ + " port=" + std::to_string(port_) + " user=" + options_.superuser +
         " dbname=" + dbname + " sslmode=disable";
}

std::string PgServer::SocketConnString(const std::string& dbname) const {
  return "host=" + dir_ + " port=" + std::to_string(port_) + " user=" + options_.superuser +
         " dbname=" + dbname;
}

std::string PgServer::Log() const { return proc_ ? proc_->Output() : last_log_; }

}  // namespace quillmar::testing
