// A throw-away PostgreSQL server for tests: initdb and postgres from the PostgreSQL 15 programs
// in a fresh temporary directory, listening on a free loopback port and on a unix socket inside
// that directory.
//
// PostgreSQL refuses to run as root: when the test runs as root, the server programs run as
// the unprivileged "postgres" account (QUILLMAR_TEST_USER overrides it). The programs run
// through the project's process runner, the server in a process group of its own that the
// fixture ends when it is destroyed. If the test process dies first, the kernel sends the
// server SIGQUIT (a parent-death signal that setpriv sets after the user switch, which would
// clear it), and it ends with its backends. The parent-death signal follows the thread that
// started the server: start the fixture from a thread that lives as long as the fixture (the
// test's main thread).
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/process.h"
#include "support/ports.h"

namespace quillmar::testing {

struct PgServerOptions {
  // Extra server settings, passed as -c name=value.
  std::map<std::string, std::string> settings;
  // The superuser that initdb creates.
  std::string superuser = "postgres";
  // Directory of initdb and postgres.
  std::string bin_dir = "/usr/lib/postgresql/15/bin";
};

class PgServer {
 public:
  // Creates the cluster and starts the server; returns once it accepts connections.
  static Result<std::unique_ptr<PgServer>> Start(PgServerOptions options = {});
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // Stops the server (fast shutdown, then SIGKILL after a grace period). Idempotent.
  void Stop();
  // Stops the server and starts it again on the same data directory and port; returns once it
  // accepts connections.
  Status Restart();

  int Port() const { return port_; }
  const std::string& Host() const { return host_; }
  const std::string& SocketDir() const { return dir_; }
  const std::string& DataDir() const { return data_dir_; }
  const std::string& Superuser() const { return options_.superuser; }
  pid_t Pid() const { return proc_ ? proc_->Pid() : -1; }
  // "host=127.0.0.1 port=<port> user=<superuser> dbname=<dbname> sslmode=disable".
  std::string ConnString(const std::string& dbname = "postgres") const;
  // The same over the unix socket.
  std::string SocketConnString(const std::string& dbname = "postgres") const;
  // The server's output so far (its newest 256 KiB), for failure messages.
  std::string Log() const;

 private:
  explicit PgServer(PgServerOptions options) : options_(std::move(options)) {}
  std::vector<std::string> Prefix(const char* death_signal) const;
  Status Init();
  Status Launch();
  Status WaitReady();

  PgServerOptions options_;
  std::string dir_;
  std::string data_dir_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::unique_ptr<Process> proc_;
  std::string last_log_;  // the output of a server that has been stopped
  uid_t run_uid_ = 0;
  gid_t run_gid_ = 0;
  bool switch_user_ = false;
};

}  // namespace quillmar::testing
