// A loopback TCP listener that accepts connections and never answers: a server that hangs.
//
// It can also relay its first connections to a real server, byte for byte in both directions,
// so that a client's working connection runs through it while the client's later connections
// to the same address (a statement's cancel request, for one) meet the silence.
//
//   auto hang = SilentListener::Start();                         // every connection hangs
//   auto relay = SilentListener::Start({.relay_port = pg_port, .relays = 1});
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/duration.h"
#include "core/error.h"

namespace quillmar::testing {

struct SilentListenerOptions {
  int relay_port = 0;  // a loopback port to relay to
  int relays = 0;      // how many of the first connections are relayed there
};

class SilentListener {
 public:
  static Result<std::unique_ptr<SilentListener>> Start(SilentListenerOptions options = {});
  // Closes every connection, silent or relayed.
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int Port() const { return port_; }
  // Waits until at least n connections have been accepted; false when the time is up.
  bool WaitAccepted(int n, Duration timeout);
  int Accepted();

 private:
  struct Relay {
    int client = -1;
    int server = -1;
  };
  SilentListener() = default;
  void Run();
  void Accept();

  SilentListenerOptions options_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  std::vector<int> silent_;
  std::vector<Relay> relays_;
  std::mutex mu_;
  std::condition_variable cv_;
  int accepted_ = 0;
  std::thread thread_;
};

}  // namespace quillmar::testing
