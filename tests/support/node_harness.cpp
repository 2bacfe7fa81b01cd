#include "support/node_harness.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <thread>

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

Result<std::unique_ptr<NodeHarness>> NodeHarness::Create(std::vector<std::string> nodes) {
  std::unique_ptr<NodeHarness> h(new NodeHarness());
  QM_ASSIGN_OR_RETURN(h->dir_, MakeTempDir("qm-nodes-"));
  std::string hosts = "127.0.0.1\tlocalhost\n::1\tlocalhost\n";
  int i = 11;
  for (const auto& n : nodes) {
    const std::string addr = fmt::format("127.0.0.{}", i++);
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
  return h;
}

NodeHarness::~NodeHarness() {
  for (auto& [name, p] : procs_) {
    if (p) p->Signal(SIGKILL);
  }
  procs_.clear();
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
  opts.argv = {"/usr/bin/setpriv",
               "--pdeathsig",
               "KILL",
               "--",
               "/usr/bin/unshare",
               "--uts",
               "--mount",
               "--propagation",
               "private",
               std::string(QUILLMAR_SOURCE_DIR) + "/tests/support/node-exec",
               name,
               hosts_file_};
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
std::string UTSNamespace(const std::string& pid) {
  char buf[64] = {};
  const std::string link = "/proc/" + pid + "/ns/uts";
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}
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
