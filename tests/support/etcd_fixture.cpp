/*
 * Runs real etcd clusters as child processes for the tests and drives them with etcdctl. Start
 * picks the ports, writes certificates if asked, launches the members and returns only when the
 * cluster answers a health check. A member's proc pointer is the shared state: null means stopped,
 * and the restart, leader and etcdctl code all go by it. Stopping keeps the data directory, so a
 * member can come back with its old data and ports; the destructor removes everything.
 */
#include "support/etcd_fixture.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "core/context.h"
#include "core/files.h"
#include "support/ports.h"
#include "support/test_certs.h"

namespace quillmar::testing {
namespace {

// Runs a command to its end. The context's timeout bounds it, so a hanging etcdctl cannot hang the
// test.
Result<ProcessResult> Run(std::vector<std::string> argv, Duration timeout) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  ProcessOptions o;
  o.argv = std::move(argv);
  o.search_path = true;
  auto r = RunProcess(ctx, o);
  cancel();
  return r;
}

}  // namespace

bool WaitForOutput(const Process& p, const std::string& text, Duration timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout.Chrono();
  while (std::chrono::steady_clock::now() < until) {
    if (p.Output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline catches text that arrived during the final sleep, and makes a
  // zero timeout a single check.
  return p.Output().find(text) != std::string::npos;
}

Result<std::unique_ptr<EtcdCluster>> EtcdCluster::Start(const EtcdClusterOptions& opts) {
  if (opts.members < 1) return Fail("etcd fixture: at least one member");
  if (!opts.hosts.empty() && static_cast<int>(opts.hosts.size()) != opts.members)
    return Fail("etcd fixture: one address per member");
  // From here on each early return destroys c, which kills the members launched so far and removes
  // the directory.
  auto c = std::unique_ptr<EtcdCluster>(new EtcdCluster());
  QM_ASSIGN_OR_RETURN(c->dir_, MakeTempDir("qm-etcd-"));
  c->tls_ = opts.tls;
  if (c->tls_) QM_TRY(c->Generate());
  // Each member takes two neighbouring entries: member 1 gets ports[2] for clients and ports[3]
  // for its peers.
  QM_ASSIGN_OR_RETURN(auto ports, FreeLoopbackPorts(2 * opts.members));
  for (int i = 0; i < opts.members; ++i) {
    Member m;
    m.name = fmt::format("m{}", i);
    if (!opts.hosts.empty()) m.host = opts.hosts[i];
    m.client_port = ports[2 * i];
    m.peer_port = ports[2 * i + 1];
    c->members_.push_back(std::move(m));
  }
  // Launching needs a second loop because each member's command line names all members, so the
  // list must be complete first. The health check has to wait for all of them too, since a new
  // cluster needs a majority to elect a leader.
  for (int i = 0; i < opts.members; ++i) QM_TRY(c->Launch(i, true));
  QM_TRY(c->WaitHealthy());
  return c;
}

EtcdCluster::~EtcdCluster() {
  // The processes go before the directory, so nothing is still writing there during the removal.
  for (int i = 0; i < Members(); ++i) KillMember(i);
  if (!dir_.empty()) (void)RemoveAll(dir_);
}

std::string EtcdCluster::ClientURL(const Member& m) const {
  return fmt::format("{}://{}:{}", tls_ ? "https" : "http", m.host, m.client_port);
}

pid_t EtcdCluster::MemberPid(int member) const {
  const Member& m = members_.at(member);
  return m.proc ? m.proc->Pid() : -1;
}

std::string EtcdCluster::Endpoint(int member) const { return ClientURL(members_.at(member)); }

std::string EtcdCluster::Endpoints() const {
  std::string out;
  for (const auto& m : members_) {
    if (!out.empty()) out += ",";
    out += ClientURL(m);
  }
  return out;
}

// Has to run before the first Launch, which puts these file paths on etcd's command line. The
// client pair is kept for etcdctl and for tests.
Status EtcdCluster::Generate() {
  QM_ASSIGN_OR_RETURN(TestCA ca, TestCA::Create(dir_ + "/tls"));
  ca_file_ = ca.CertFile();
  // etcd's server certificate serves its client port and identifies it to other members.
  QM_ASSIGN_OR_RETURN(KeyPair server, ca.Issue("server", {.usage = CertUsage::kServerAndClient}));
  QM_ASSIGN_OR_RETURN(KeyPair client, ca.Issue("client", {.usage = CertUsage::kClient}));
  server_cert_ = server.cert_file;
  server_key_ = server.key_file;
  cert_file_ = client.cert_file;
  key_file_ = client.key_file;
  return Ok();
}

Status EtcdCluster::Launch(int i, bool fresh) {
  Member& m = members_.at(i);
  std::string initial;
  for (const auto& o : members_) {
    if (!initial.empty()) initial += ",";
    initial += fmt::format("{}=http://{}:{}", o.name, o.host, o.peer_port);
  }
  const std::string url = ClientURL(m);
  // setpriv asks the kernel to kill etcd when its parent dies, so a crashed test leaves no server
  // behind. It then replaces itself with etcd, so the process id is etcd's own.
  std::vector<std::string> argv = {
      "setpriv",
      "--pdeathsig",
      "KILL",
      "--",
      "etcd",
      "--name",
      m.name,
      "--data-dir",
      fmt::format("{}/{}.etcd", dir_, m.name),
      "--listen-client-urls",
      url,
      "--advertise-client-urls",
      url,
      "--listen-peer-urls",
      fmt::format("http://{}:{}", m.host, m.peer_port),
      "--initial-advertise-peer-urls",
      fmt::format("http://{}:{}", m.host, m.peer_port),
      "--initial-cluster",
      initial,
      "--initial-cluster-state",
      fresh ? "new" : "existing",
      "--initial-cluster-token",
      "qm-test-" + dir_.substr(dir_.rfind('/') + 1),
      // Short raft timers keep leader loss and recovery quick in tests.
      "--heartbeat-interval",
      "50",
      "--election-timeout",
      "500",
      "--logger",
      "zap",
      "--log-level",
      "error",
  };
  if (tls_) {
    for (std::string a : {"--cert-file=" + server_cert_, "--key-file=" + server_key_,
                          "--trusted-ca-file=" + ca_file_, std::string("--client-cert-auth")}) {
      argv.push_back(a);
    }
  }
  ProcessOptions o;
  o.argv = std::move(argv);
  o.search_path = true;
  o.capture_limit = 64 << 10;
  QM_ASSIGN_OR_RETURN(m.proc, Process::Start(std::move(o)));
  return Ok();
}

void EtcdCluster::StopMember(int i) {
  Member& m = members_.at(i);
  if (!m.proc) return;
  m.proc->Signal(SIGTERM);
  // SIGTERM lets etcd shut down in order; a member that has not exited after 10 s is killed.
  if (!m.proc->WaitFor(Duration::Seconds(10))) m.proc->Signal(SIGKILL);
  m.proc.reset();  // kills and reaps whatever is left
}

void EtcdCluster::KillMember(int i) {
  Member& m = members_.at(i);
  if (!m.proc) return;
  m.proc->Signal(SIGKILL);
  m.proc.reset();
}

// Does nothing for a running member. Otherwise the same name, ports and data directory are used
// again, and the state "existing" tells etcd to rejoin and not to found a new cluster.
Status EtcdCluster::RestartMember(int i) {
  if (members_.at(i).proc) return Ok();
  return Launch(i, false);
}

int EtcdCluster::LeaderMember() const {
  for (int i = 0; i < Members(); ++i) {
    if (!members_[i].proc) continue;
    auto r = Run({"etcdctl", "--endpoints=" + ClientURL(members_[i]), "--dial-timeout=2s", "endpoint",
                  "status", "-w", "json"},
                 Duration::Seconds(5));
    if (!r || r->status != 0) continue;
    // The member's own id and the leader's id, both in its status line.
    std::smatch id, leader;
    static const std::regex kId("\"member_id\":([0-9]+)"), kLeader("\"leader\":([0-9]+)");
    // A member leads when its own id equals the leader id it reports. The ids are compared as
    // text, which avoids parsing unsigned 64-bit numbers. Asking one endpoint at a time keeps both
    // ids from the same member.
    if (std::regex_search(r->output, id, kId) && std::regex_search(r->output, leader, kLeader) &&
        id[1] == leader[1])
      return i;
  }
  return -1;
}

std::vector<std::string> EtcdCluster::EtcdctlArgs(const std::vector<std::string>& args) const {
  std::string eps;
  for (const auto& m : members_) {
    // Stopped members are left out because `endpoint health` fails if one listed endpoint does not
    // answer. WaitHealthy can thus succeed while a member is down on purpose.
    if (!m.proc) continue;
    if (!eps.empty()) eps += ",";
    eps += ClientURL(m);
  }
  std::vector<std::string> argv = {
      "setpriv", "--pdeathsig", "KILL", "--", "etcdctl", "--endpoints=" + eps, "--dial-timeout=2s"};
  if (tls_) {
    argv.push_back("--cacert=" + ca_file_);
    argv.push_back("--cert=" + cert_file_);
    argv.push_back("--key=" + key_file_);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Result<ProcessResult> EtcdCluster::Etcdctl(const std::vector<std::string>& args, Duration timeout) const {
  return Run(EtcdctlArgs(args), timeout);
}

Result<std::unique_ptr<Process>> EtcdCluster::StartEtcdctl(const std::vector<std::string>& args) const {
  ProcessOptions o;
  o.argv = EtcdctlArgs(args);
  o.search_path = true;
  return Process::Start(std::move(o));
}

Status EtcdCluster::WaitHealthy(Duration timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout.Chrono();
  std::string last;
  for (;;) {
    for (auto& m : members_) {
      if (m.proc) {
        // A zero wait only asks whether the process has exited. A member that died at startup is
        // reported at once with its output, not after the full timeout.
        if (auto code = m.proc->WaitFor(Duration::Milliseconds(0))) {
          return Fail(Errorf("etcd member {} exited ({}): {}", m.name, *code, m.proc->Output()));
        }
      }
    }
    auto r = Etcdctl({"endpoint", "health"}, Duration::Seconds(5));
    if (r && r->status == 0) return Ok();
    last = r ? r->output : r.error().Message();
    // The deadline is tested after the probe, so even a zero timeout makes one attempt and the
    // error can quote its answer.
    if (std::chrono::steady_clock::now() >= until) {
      return Fail(Errorf("etcd fixture: cluster not healthy within {}: {}", timeout, last));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

EtcdCluster& SharedEtcd() {
  // Started on first use and only once, even with several threads; destroyed at normal exit, which
  // stops etcd. A failed start aborts because a returned reference cannot carry an error.
  static std::unique_ptr<EtcdCluster> shared = [] {
    auto c = EtcdCluster::Start();
    if (!c) {
      fmt::print(stderr, "shared etcd: {}\n", c.error().Message());
      std::abort();
    }
    return std::move(*c);
  }();
  return *shared;
}

}  // namespace quillmar::testing
