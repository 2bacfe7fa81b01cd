// Several quillmard processes as separate nodes on one machine.
//
// The daemon's node name is its host name, so every node runs in its own UTS and mount
// namespace with its own host name and a private /etc/hosts that maps every node name of the
// test cluster to its own loopback address (127.0.0.11, 127.0.0.12, ...). Needs root, as CI
// runs; every process started is killed when the harness goes away.
//
// With a private network, every node also gets a network namespace of its own, joined to the
// others by a veth pair on a bridge, and addresses 10.77.0.11, 10.77.0.12, ... in place of the
// loopback ones: a node can then be cut off from the others (its link down) or from chosen
// addresses only (iptables inside its namespace), as a machine on a real network. The bridge
// lives in the harness's own network namespace, which must not be the machine's: the process
// runs in one that `unshare --net` made (see EnterPrivateNetwork).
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
  struct Options {
    // Each node in its own network namespace on a private bridge (see above).
    bool private_network = false;
  };
  // Prepares the hosts file (and, with a private network, the bridge and the nodes' network
  // namespaces) for the named nodes in a temporary directory.
  static Result<std::unique_ptr<NodeHarness>> Create(std::vector<std::string> nodes);
  static Result<std::unique_ptr<NodeHarness>> Create(std::vector<std::string> nodes, Options opts);

  // Whether this process runs in a network namespace of its own (not the machine's).
  static bool InPrivateNetwork();
  // Re-executes this program in a new network, mount and PID namespace (root only) unless it
  // already runs in one; returns only on failure. Everything started below it ends with it.
  static Status EnterPrivateNetwork(int argc, char** argv);
  // The harness's own address on the bridge (where etcd, load balancers and clients of the
  // test listen and connect from), and further addresses added to it.
  static constexpr const char* kBridgeAddress = "10.77.0.1";
  Status AddBridgeAddress(const std::string& address);

  // Network faults of a private network. Disconnect takes the node's link down (cut off from
  // everything), Reconnect brings it back. Block drops every packet between the node and the
  // addresses given (in both directions); Unblock removes every such rule of the node.
  Status Disconnect(const std::string& name);
  Status Reconnect(const std::string& name);
  Status Block(const std::string& name, const std::vector<std::string>& addresses);
  Status Unblock(const std::string& name);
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
  Status SetUpNetwork(const std::vector<std::string>& nodes);
  Status InNode(const std::string& name, std::vector<std::string> argv);
  std::string NetnsName(const std::string& name) const;

  bool private_network_ = false;
  std::vector<std::string> netns_;   // the named network namespaces made, removed at the end
  std::vector<std::string> run_as_;  // the setpriv prefix that drops root, when RunAs was called
  std::map<std::string, std::string> addresses_;
  std::map<std::string, std::unique_ptr<Process>> procs_;
};

// The quillmard binary of this build.
std::string QuillmardBinary();

}  // namespace quillmar::testing
