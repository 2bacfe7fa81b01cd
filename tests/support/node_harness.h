// Several quillmard processes as separate nodes on one machine.
//
// The daemon's node name is its host name, so every node runs in its own UTS and mount
// namespace with its own host name and a private /etc/hosts that maps every node name of the
// test cluster to its own loopback address (127.0.0.11, 127.0.0.12, ...). Needs root, as CI
// runs; every process started is killed when the harness goes away.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/process.h"

namespace quillmar::testing {

class NodeHarness {
 public:
  // Prepares the hosts file for the named nodes in a temporary directory.
  static Result<std::unique_ptr<NodeHarness>> Create(std::vector<std::string> nodes);
  ~NodeHarness();
  NodeHarness(const NodeHarness&) = delete;
  NodeHarness& operator=(const NodeHarness&) = delete;

  // Whether this process may create namespaces (root).
  static bool Supported();

  // Runs every node started from now on as this account (PostgreSQL refuses to run as root);
  // the token keys file goes to it, as the daemon wants its secrets private to itself.
  Status RunAs(const std::string& user);

  // Starts the quillmard binary as node `name` with the arguments and environment entries
  // (KEY=VALUE) given. A node that already runs is killed first.
  Result<Process*> Start(const std::string& name, const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {});
  // Sends sig and waits for the end; returns the exit status.
  Result<int> Stop(const std::string& name, int sig, Duration timeout = Duration::Seconds(30));
  // Kills the whole node with SIGKILL, as a machine that loses power: every process of the
  // node's namespace (the daemon and what it started, its PostgreSQL servers among them).
  Status KillNode(const std::string& name);
  Process* Node(const std::string& name);
  // The node's loopback address.
  std::string Address(const std::string& name) const;
  const std::string& Dir() const { return dir_; }
  // The long-term API token key every node verifies with (64 raw bytes), and its file.
  const std::string& TokenKey() const { return token_key_; }
  const std::string& TokenKeysFile() const { return keys_file_; }

  // Waits until the node's output contains text; false on timeout or when the node ended.
  bool WaitForOutput(const std::string& name, const std::string& text, Duration timeout);

 private:
  NodeHarness() = default;
  std::string dir_;
  std::string hosts_file_;
  std::string token_key_;
  std::string keys_file_;
  std::vector<std::string> run_as_;  // the setpriv prefix that drops root, when RunAs was called
  std::map<std::string, std::string> addresses_;
  std::map<std::string, std::unique_ptr<Process>> procs_;
};

// The quillmard binary of this build.
std::string QuillmardBinary();

}  // namespace quillmar::testing
