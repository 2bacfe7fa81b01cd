#include "support/pg_fixture.h"
#include "support/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/files.h"

extern char** environ;

namespace quillmar::testing {

namespace {

Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& output_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(Errorf("spawn {}: {}", argv[0], std::strerror(rc)));
  return pid;
}

int WaitStatus(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

Result<RunResult> RunProgram(const std::vector<std::string>& argv) {
  char path[] = "/tmp/qm-run-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return Fail(Errorf("mkstemp: {}", std::strerror(errno)));
  ::close(fd);
  ::chmod(path, 0666);
  auto pid = Spawn(argv, path);
  if (!pid) {
    ::unlink(path);
    return Fail(pid.error());
  }
  RunResult r;
  r.status = WaitStatus(*pid);
  r.output = ReadFile(path).value_or("");
  ::unlink(path);
  return r;
}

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
  std::vector<std::string> argv = {options_.bin_dir + "/initdb", "-D", data_dir_, "-U", options_.superuser,
                                   "--auth=trust", "-E", "UTF8", "--locale=C", "--no-sync"};
  if (switch_user_) {
    argv.insert(argv.begin(), {"setpriv", "--reuid=" + std::to_string(run_uid_),
                               "--regid=" + std::to_string(run_gid_), "--init-groups"});
  }
  QM_ASSIGN_OR_RETURN(RunResult r, RunProgram(argv));
  if (r.status != 0) return Fail(Errorf("initdb failed with status {}: {}", r.status, r.output));
  return Ok();
}

Status PgServer::Launch() {
  std::vector<std::string> argv = {"setpriv"};
  if (switch_user_) {
    argv.insert(argv.end(), {"--reuid=" + std::to_string(run_uid_), "--regid=" + std::to_string(run_gid_),
                             "--init-groups"});
  }
  argv.insert(argv.end(), {"--pdeathsig", "SIGQUIT", options_.bin_dir + "/postgres", "-D", data_dir_, "-p",
                           std::to_string(port_), "-k", dir_, "-c", "listen_addresses=" + host_, "-c", "fsync=off",
                           "-c", "full_page_writes=off", "-c", "synchronous_commit=off"});
  for (const auto& [k, v] : options_.settings) argv.insert(argv.end(), {"-c", k + "=" + v});
  QM_ASSIGN_OR_RETURN(pid_, Spawn(argv, dir_ + "/postgres.log"));
  return Ok();
}

Status PgServer::WaitReady() {
  // Ready when postmaster.pid says so: its eighth line is "ready" once connections are accepted.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Fail(Errorf("postgres exited: {}", Log()));
    }
    std::ifstream pidfile(data_dir_ + "/postmaster.pid");
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(pidfile, line)) lines.push_back(line);
    if (lines.size() >= 8 && lines[7].find("ready") != std::string::npos) return Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Fail(Errorf("postgres not ready after 60s: {}", Log()));
}

void PgServer::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGINT);  // fast shutdown
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno == ECHILD)) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
}

PgServer::~PgServer() {
  Stop();
  if (!dir_.empty()) (void)RemoveAll(dir_);
}

std::string PgServer::ConnString(const std::string& dbname) const {
  return "host=" + host_ + " port=" + std::to_string(port_) + " user=" + options_.superuser + " dbname=" + dbname +
         " sslmode=disable";
}

std::string PgServer::SocketConnString(const std::string& dbname) const {
  return "host=" + dir_ + " port=" + std::to_string(port_) + " user=" + options_.superuser + " dbname=" + dbname;
}

std::string PgServer::Log() const { return ReadFile(dir_ + "/postgres.log").value_or(""); }

}  // namespace quillmar::testing
