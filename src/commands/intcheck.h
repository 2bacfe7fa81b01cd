// The data-integrity check command ("pg_fixity_audit"): runs the external checker against every
// PostgreSQL instance this node hosts, one after another, stopping at the first failure, and
// maps the checker's exit status to a message.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "commands/commands.h"
#include "core/context.h"
#include "core/error.h"
#include "entities/cluster/cluster.h"
#include "entities/cluster/ladle.h"
#include "exec/exec.h"
#include "logger/logger.h"

namespace quillmar::commands::intcheck {

inline constexpr const char* kMethod = "pg_fixity_audit";

// Exit statuses 1, 2 and 3 of the checker.
extern const Error ErrInitialChecksum;     // "an error occurred during the initial checksum calculation for read-only files"
extern const Error ErrChecksumChanged;     // "checksum validation revealed changes in one or more of the controlled objects"
extern const Error ErrChecksumUnexpected;  // "an unexpected error occurred during checksum validation"
extern const Error ErrInvalidClusterStore;     // "invalid cluster store"
extern const Error ErrInvalidCommandFactory;   // "invalid command factory"

struct Params {
  bool IsSystem = false;   // "-s": system objects
  bool IsUser = false;     // "-u": user objects
  bool IsCatalog = false;  // "-c" and the connection arguments: catalog objects
  bool IsWrite = false;    // "-o": the checker's output mode

  static constexpr auto JsonFields() {
    return std::tuple{json::F("system", &Params::IsSystem), json::F("user", &Params::IsUser),
                      json::F("catalog", &Params::IsCatalog), json::F("output", &Params::IsWrite)};
  }
};

// The two cluster documents; a missing one is absent.
struct Documents {
  std::optional<entities::cluster::LadleData> ladle;
  std::optional<entities::cluster::ClusterData> cluster;
};

// What the check needs of the cluster store.
class ClusterSource {
 public:
  virtual ~ClusterSource() = default;
  virtual std::string GetClusterName() const = 0;
  virtual Result<Documents> GetLadleAndClusterData(const Context& ctx) const = 0;
};

struct Config {
  logger::LoggerPtr log;
  std::shared_ptr<const ClusterSource> cs;
  std::shared_ptr<exec::CommandFactory> cf;
  std::string hostname;  // this node's name in the ladle's layout
  // The checker program; DefaultProgram() when empty.
  std::string program;
  // The data root at the time of the call (it changes when a reconciliation adopts the
  // ladle's data directory); settings::QuillmarDataDir when empty.
  std::function<std::string()> data_root;
};

// The checker in the server programs directory of the build.
std::string DefaultProgram();

class Command {
 public:
  // Fails with ErrInvalidClusterStore or ErrInvalidCommandFactory when those are absent.
  static Result<std::shared_ptr<Command>> New(Config cfg);

  // "success" when every instance passed (or the node hosts none).
  Result<std::string> Exec(const Context& ctx, const Params& params) const;

 private:
  explicit Command(Config cfg) : cfg_(std::move(cfg)) {}
  Config cfg_;
};

// The checker's arguments for one instance, in the order the checker expects.
std::vector<std::string> CheckerArgs(const Params& p, const std::string& instance_dir, int64_t pg_port,
                                     const std::string& su_username, const std::string& host);

// The manager handler for the command ("pg_fixity_audit" -> this).
Handler MakeCommandHandler(std::shared_ptr<const Command> cmd);

}  // namespace quillmar::commands::intcheck
