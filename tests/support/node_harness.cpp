#include "support/node_harness.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/files.h"

namespace quillmar::testing {

std::string QuillmardBinary() { return std::string(QUILLMAR_BINARY_DIR) + "/src/quillmard/quillmard"; }

namespace {
std::string Base64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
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
  opts.argv = {"/usr/bin/setpriv", "--pdeathsig", "KILL", "--", "/usr/bin/unshare", "--uts", "--mount",
               "--propagation", "private", std::string(QUILLMAR_SOURCE_DIR) + "/tests/support/node-exec",
               name, hosts_file_, QuillmardBinary()};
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
