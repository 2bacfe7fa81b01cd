// A real etcd for tests: one member or three, on free loopback ports, in a temporary directory.
//
// Every etcd (and etcdctl) process the fixture starts is stopped (its process group killed)
// when the fixture goes away, also when a test fails; the processes are started under
// "setpriv --pdeathsig KILL" so that even a crashed or killed test binary leaves none behind.
// The parent-death signal follows the thread that started the process: start members from a
// thread that lives as long as the fixture (the test's main thread). Members listen on
// 127.0.0.1 unless the options name an address per member.
//
//   auto etcd = EtcdCluster::Start({.members = 3});
//   ASSERT_TRUE(etcd) << etcd.error().Message();
//   (*etcd)->StopMember(1);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "core/process.h"

namespace quillmar::testing {

struct EtcdClusterOptions {
  int members = 1;
  // Client URLs are https only, with certificates generated for the test by openssl; clients
  // must present a certificate signed by the test CA.
  bool tls = false;
  // The address each member listens on (client and peer), one per member; 127.0.0.1 when
  // empty. A fault harness gives each member its own address so that a node can be cut off
  // from etcd alone.
  std::vector<std::string> hosts;
};

class EtcdCluster {
 public:
  static Result<std::unique_ptr<EtcdCluster>> Start(const EtcdClusterOptions& opts = {});
  ~EtcdCluster();
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  // Every member's client URL joined with ",".
  std::string Endpoints() const;
  std::string Endpoint(int member) const;
  int Members() const { return static_cast<int>(members_.size()); }
  // The process id of a running member's etcd, -1 when it is stopped.
  pid_t MemberPid(int member) const;
  const std::string& Dir() const { return dir_; }

  // TLS material (empty without TLS): the CA and a client key pair it signed.
  const std::string& CAFile() const { return ca_file_; }
  const std::string& CertFile() const { return cert_file_; }
  const std::string& KeyFile() const { return key_file_; }

  // Ends a member with SIGTERM and waits for it; KillMember uses SIGKILL.
  void StopMember(int member);
  void KillMember(int member);
  // Starts a stopped member again on its data directory and ports.
  Status RestartMember(int member);
  // The index of the member that leads the raft group, as etcd reports it; -1 when none does.
  int LeaderMember() const;
  // Waits until every running member reports healthy (it has a leader and answers reads).
  Status WaitHealthy(Duration timeout = Duration::Seconds(20));

  // etcdctl's command line against this cluster, with the TLS flags when needed.
  std::vector<std::string> EtcdctlArgs(const std::vector<std::string>& args) const;
  // Runs etcdctl to its end.
  Result<ProcessResult> Etcdctl(const std::vector<std::string>& args,
                                Duration timeout = Duration::Seconds(15)) const;
  // Starts a long-running etcdctl (lock, elect); the Process is killed when destroyed.
  Result<std::unique_ptr<Process>> StartEtcdctl(const std::vector<std::string>& args) const;

 private:
  struct Member {
    std::string name;
    std::string host = "127.0.0.1";
    int client_port = 0;
    int peer_port = 0;
    std::unique_ptr<Process> proc;
  };
  EtcdCluster() = default;
  Status Generate();  // TLS material
  Status Launch(int member, bool fresh);
  std::string ClientURL(const Member& m) const;

  std::string dir_;
  bool tls_ = false;
  std::string ca_file_, cert_file_, key_file_, server_cert_, server_key_;
  std::vector<Member> members_;
};

// One single-member cluster shared by all tests of a binary: started on first use, stopped when
// the binary ends. Tests that share it use their own key prefixes.
EtcdCluster& SharedEtcd();

// Waits until the process's captured output contains text (or it ends, or the time is up).
bool WaitForOutput(const Process& p, const std::string& text, Duration timeout);

}  // namespace quillmar::testing
