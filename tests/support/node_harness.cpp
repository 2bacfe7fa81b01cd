#include "support/node_harness.h"

#include <dirent.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/context.h"
#include "core/files.h"

namespace quillmar::testing {

std::string QuillmardBinary() { return std::string(QUILLMAR_BINARY_DIR) + "/src/quillmard/quillmard"; }

namespace {
std::string Base64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}
}  // namespace

bool NodeHarness::Supported() { return ::geteuid() == 0; }

namespace {
std::string NamespaceOf(const std::string& pid, const std::string& kind) {
  char buf[64] = {};
  const std::string link = "/proc/" + pid + "/ns/" + kind;
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

Status RunOk(std::vector<std::string> argv) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::Seconds(30));
  ProcessOptions o;
  o.argv = argv;
  o.search_path = true;
  auto r = RunProcess(ctx, o);
  cancel();
  if (!r) return Fail(r.error());
  if (r->status != 0) return Fail(Errorf("{} failed ({}): {}", fmt::join(argv, " "), r->status, r->output));
  return Ok();
}

constexpr const char* kBridge = "qmbr0";
}  // namespace

// A process cannot always read PID 1's namespaces (containers hide them), so "private" is what
// EnterPrivateNetwork made: it records the network namespace it started from, and the
// re-executed process checks that it now runs in another one.
constexpr const char* kParentNetns = "QM_PARENT_NETWORK_NAMESPACE";

bool NodeHarness::InPrivateNetwork() {
  const char* parent = std::getenv(kParentNetns);
  const std::string mine = NamespaceOf("self", "net");
  return parent != nullptr && *parent != '\0' && !mine.empty() && mine != parent;
}

namespace {
// The first process of a PID namespace inherits every orphan in it, and an orphan nobody reaps
// stays a zombie that kill(pid, 0) still finds: pg_ctl would wait forever for a killed node's
// server to stop. So the first process only reaps, and the program goes on in its child.
pid_t g_program = 0;
void ForwardSignal(int sig) { ::kill(g_program, sig); }

// The first process of a PID namespace ignores every signal it has no handler for, so a stop
// request (Ctrl-C, a test runner's timeout) is passed on to the program, whose end then ends
// the namespace.
[[noreturn]] void ReapAsInit(pid_t program) {
  g_program = program;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::signal(sig, ForwardSignal);
  for (;;) {
    int status = 0;
    const pid_t pid = ::wait(&status);
    if (pid < 0 && errno == EINTR) continue;
    if (pid == program) ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    if (pid < 0 && errno == ECHILD) ::_exit(1);
  }
}
}  // namespace

Status NodeHarness::EnterPrivateNetwork(int argc, char** argv) {
  if (InPrivateNetwork()) {
    if (::getpid() != 1) return Ok();
    const pid_t program = ::fork();
    if (program < 0) return Fail(Errorf("fork: {}", std::strerror(errno)));
    if (program > 0) ReapAsInit(program);
    return Ok();
  }
  if (!Supported()) return Fail("a private network needs root");
  if (std::getenv(kParentNetns) != nullptr)
    return Fail("unshare --net did not give this process a network namespace of its own");
  const std::string mine = NamespaceOf("self", "net");
  if (mine.empty()) return Fail("cannot read this process's network namespace");
  ::setenv(kParentNetns, mine.c_str(), 1);
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return Fail(Errorf("readlink /proc/self/exe: {}", std::strerror(errno)));
  // A private mount namespace too: the named network namespaces of the nodes are mounted under
  // /run/netns, and they are to vanish with this process, not stay on the machine. And a PID
  // namespace whose first process this program becomes: when it ends, however it ends, the
  // kernel ends everything the nodes started (PostgreSQL servers that a killed daemon left).
  std::vector<std::string> args = {"unshare",      "--net", "--mount", "--propagation",
                                   "private",      "--pid", "--fork",  "--kill-child",
                                   "--mount-proc", "--",    self};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  ::execvp("unshare", cargs.data());
  return Fail(Errorf("exec unshare: {}", std::strerror(errno)));
}

std::string NodeHarness::NetnsName(const std::string& name) const {
  return fmt::format("qm{}-{}", ::getpid(), name);
}

Status NodeHarness::SetUpNetwork(const std::vector<std::string>& nodes) {
  if (!InPrivateNetwork())
    return Fail(
        "a private network for the nodes needs a network namespace of the test's own "
        "(NodeHarness::EnterPrivateNetwork); the machine's network is never touched");
  // The names of network namespaces are files under /run/netns, which belongs to the machine:
  // a file system of this mount namespace's own keeps them (also those of a killed run) there.
  QM_TRY(RunOk({"mkdir", "-p", "/run/netns"}));
  QM_TRY(RunOk({"mount", "-t", "tmpfs", "-o", "mode=0755", "qm-netns", "/run/netns"}));
  QM_TRY(RunOk({"ip", "link", "set", "lo", "up"}));
  QM_TRY(RunOk({"ip", "link", "add", kBridge, "type", "bridge"}));
  QM_TRY(RunOk({"ip", "addr", "add", fmt::format("{}/24", kBridgeAddress), "dev", kBridge}));
  QM_TRY(RunOk({"ip", "link", "set", kBridge, "up"}));
  for (size_t i = 0; i < nodes.size(); ++i) {
    const std::string ns = NetnsName(nodes[i]);
    const std::string host_end = fmt::format("qmv{}", i), node_end = fmt::format("qmn{}", i);
    QM_TRY(RunOk({"ip", "netns", "add", ns}));
    netns_.push_back(ns);
    QM_TRY(RunOk({"ip", "link", "add", host_end, "type", "veth", "peer", "name", node_end}));
    QM_TRY(RunOk({"ip", "link", "set", node_end, "netns", ns}));
    QM_TRY(RunOk({"ip", "link", "set", host_end, "master", kBridge}));
    QM_TRY(RunOk({"ip", "link", "set", host_end, "up"}));
    QM_TRY(RunOk({"ip", "-n", ns, "link", "set", node_end, "name", "eth0"}));
    QM_TRY(RunOk({"ip", "-n", ns, "addr", "add", addresses_[nodes[i]] + "/24", "dev", "eth0"}));
    QM_TRY(RunOk({"ip", "-n", ns, "link", "set", "eth0", "up"}));
    QM_TRY(RunOk({"ip", "-n", ns, "link", "set", "lo", "up"}));
  }
  return Ok();
}

Status NodeHarness::AddBridgeAddress(const std::string& address) {
  if (!private_network_) return Fail("the nodes have no private network");
  return RunOk({"ip", "addr", "add", address + "/24", "dev", kBridge});
}

Status NodeHarness::InNode(const std::string& name, std::vector<std::string> argv) {
  if (!private_network_) return Fail("the nodes have no private network");
  if (!addresses_.contains(name)) return Fail(Errorf("unknown node {}", name));
  argv.insert(argv.begin(), {"nsenter", "--net=/run/netns/" + NetnsName(name)});
  return RunOk(std::move(argv));
}

Status NodeHarness::Disconnect(const std::string& name) {
  return InNode(name, {"ip", "link", "set", "eth0", "down"});
}
Status NodeHarness::Reconnect(const std::string& name) {
  return InNode(name, {"ip", "link", "set", "eth0", "up"});
}

Status NodeHarness::Block(const std::string& name, const std::vector<std::string>& addresses) {
  for (const auto& a : addresses) {
    QM_TRY(InNode(name, {"iptables", "-w", "-I", "INPUT", "-s", a, "-j", "DROP"}));
    QM_TRY(InNode(name, {"iptables", "-w", "-I", "OUTPUT", "-d", a, "-j", "DROP"}));
  }
  return Ok();
}

Status NodeHarness::Unblock(const std::string& name) {
  QM_TRY(InNode(name, {"iptables", "-w", "-F", "INPUT"}));
  return InNode(name, {"iptables", "-w", "-F", "OUTPUT"});
}

Result<std::unique_ptr<NodeHarness>> NodeHarness::Create(std::vector<std::string> nodes) {
  return Create(std::move(nodes), Options{});
}

Result<std::unique_ptr<NodeHarness>> NodeHarness::Create(std::vector<std::string> nodes, Options opts) {
  std::unique_ptr<NodeHarness> h(new NodeHarness());
  QM_ASSIGN_OR_RETURN(h->dir_, MakeTempDir("qm-nodes-"));
  h->private_network_ = opts.private_network;
  std::string hosts = "127.0.0.1\tlocalhost\n::1\tlocalhost\n";
  int i = 11;
  for (const auto& n : nodes) {
    const std::string addr = fmt::format("{}.{}", opts.private_network ? "10.77.0" : "127.0.0", i++);
    h->addresses_[n] = addr;
    hosts += fmt::format("{}\t{}\n", addr, n);
  }
  h->hosts_file_ = h->dir_ + "/hosts";
  QM_TRY(WriteFileAtomic(h->hosts_file_, hosts, 0644));
  // Every node gets the same API token material, private to its owner as the daemon demands.
  unsigned char key[64];
  if (RAND_bytes(key, sizeof key) != 1) return Fail("random key material unavailable");
  h->token_key_ = std::string(reinterpret_cast<const char*>(key), sizeof key);
  h->keys_file_ = h->dir_ + "/api-token-keys";
  QM_TRY(WriteFileAtomic(h->keys_file_, Base64(h->token_key_) + "\n", 0600));
  if (opts.private_network) QM_TRY(h->SetUpNetwork(nodes));
  return h;
}

NodeHarness::~NodeHarness() {
  for (auto& [name, p] : procs_) {
    // The whole node: a daemon killed alone leaves its PostgreSQL servers running.
    if (p && !KillNode(name)) p->Signal(SIGKILL);
  }
  procs_.clear();
  // Deleting one end of a veth pair deletes both; the namespaces go once nothing runs in them.
  for (size_t i = 0; i < netns_.size(); ++i) (void)RunOk({"ip", "link", "delete", fmt::format("qmv{}", i)});
  for (const auto& ns : netns_) (void)RunOk({"ip", "netns", "delete", ns});
  if (private_network_) (void)RunOk({"ip", "link", "delete", kBridge});
  (void)RemoveAll(dir_);
}

Result<Process*> NodeHarness::Start(const std::string& name, const std::vector<std::string>& args,
                                    const std::vector<std::string>& env) {
  if (!addresses_.contains(name)) return Fail(Errorf("unknown node {}", name));
  if (auto it = procs_.find(name); it != procs_.end() && it->second) {
    it->second->Signal(SIGKILL);
    (void)it->second->WaitFor(Duration::Seconds(10));
  }
  ProcessOptions opts;
  // --pdeathsig: a crashed test binary leaves no daemon behind.
  opts.argv = {"/usr/bin/setpriv", "--pdeathsig", "KILL", "--"};
  // The node's own network namespace outlives its processes, as a machine's network card
  // outlives a crash of its programs.
  if (private_network_) {
    opts.argv.push_back("/usr/bin/nsenter");
    opts.argv.push_back("--net=/run/netns/" + NetnsName(name));
  }
  opts.argv.insert(opts.argv.end(),
                   {"/usr/bin/unshare", "--uts", "--mount", "--propagation", "private",
                    std::string(QUILLMAR_SOURCE_DIR) + "/tests/support/node-exec", name, hosts_file_});
  opts.argv.insert(opts.argv.end(), run_as_.begin(), run_as_.end());
  opts.argv.push_back(QuillmardBinary());
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  std::vector<std::string> full_env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TZ=UTC",
                                       "QMR_API_TOKEN_KEYS_FILE=" + keys_file_};
  full_env.insert(full_env.end(), env.begin(), env.end());
  opts.env = full_env;
  QM_ASSIGN_OR_RETURN(auto p, Process::Start(std::move(opts)));
  Process* raw = p.get();
  procs_[name] = std::move(p);
  return raw;
}

Result<int> NodeHarness::Stop(const std::string& name, int sig, Duration timeout) {
  Process* p = Node(name);
  if (p == nullptr) return Fail(Errorf("node {} is not running", name));
  p->Signal(sig);
  auto status = p->WaitFor(timeout);
  if (!status) return Fail(Errorf("node {} did not stop within {}", name, timeout));
  return *status;
}

Status NodeHarness::RunAs(const std::string& user) {
  const struct passwd* pw = ::getpwnam(user.c_str());
  if (pw == nullptr) return Fail(Errorf("no account {}", user));
  for (const std::string& path : {dir_, keys_file_}) {
    if (::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0)
      return Fail(Errorf("chown {}: {}", path, std::strerror(errno)));
  }
  run_as_ = {"/usr/bin/setpriv",
             fmt::format("--reuid={}", pw->pw_uid),
             fmt::format("--regid={}", pw->pw_gid),
             "--init-groups",
             "/usr/bin/env",
             "HOME=/tmp"};
  return Ok();
}

namespace {
std::string UTSNamespace(const std::string& pid) { return NamespaceOf(pid, "uts"); }
}  // namespace

Status NodeHarness::KillNode(const std::string& name) {
  Process* p = Node(name);
  if (p == nullptr || p->WaitFor(Duration())) return Fail(Errorf("node {} is not running", name));
  const std::string ns = UTSNamespace(std::to_string(p->Pid()));
  // Never the harness's own namespace: that would take the test (and the machine) with it.
  if (ns.empty() || ns == UTSNamespace("self"))
    return Fail(Errorf("node {} has no namespace of its own", name));
  // Processes can be forked while the first round runs: go round until none is left.
  for (int round = 0; round < 50; ++round) {
    int found = 0;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return Fail(Errorf("open /proc: {}", std::strerror(errno)));
    while (const struct dirent* e = ::readdir(proc)) {
      const std::string pid = e->d_name;
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (UTSNamespace(pid) != ns) continue;
      ++found;
      ::kill(std::stoi(pid), SIGKILL);
    }
    ::closedir(proc);
    if (found == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)p->WaitFor(Duration::Seconds(10));
  return Ok();
}

Process* NodeHarness::Node(const std::string& name) {
  auto it = procs_.find(name);
  return it == procs_.end() ? nullptr : it->second.get();
}

std::string NodeHarness::Address(const std::string& name) const {
  auto it = addresses_.find(name);
  return it == addresses_.end() ? std::string() : it->second;
}

bool NodeHarness::WaitForOutput(const std::string& name, const std::string& text, Duration timeout) {
  Process* p = Node(name);
  if (p == nullptr) return false;
  const auto until = std::chrono::steady_clock::now() + timeout.Chrono();
  while (std::chrono::steady_clock::now() < until) {
    if (p->Output().find(text) != std::string::npos) return true;
    if (p->WaitFor(Duration::Milliseconds(50))) return p->Output().find(text) != std::string::npos;
  }
  return false;
}

}  // namespace quillmar::testing
