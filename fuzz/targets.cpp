#include "fuzz/targets.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "cluster/ha_view.h"
#include "commands/commands.h"
#include "commands/intcheck.h"
#include "core/channel.h"
#include "core/json.h"
#include "entities/cluster/cluster.h"
#include "entities/cluster/ladle.h"
#include "entities/ha/ha_spec.h"
#include "ha/cluster/cluster.h"
#include "ha/common/keeper_roles.h"
#include "ha/keeper/local_state.h"
#include "http/api/server.h"
#include "http/dto/dto.h"
#include "http/parse.h"
#include "logger/stub.h"
#include "pg/params/params.h"
#include "settings/env.h"
#include "settings/settings.h"
#include "store/store.h"
#include "token/token.h"

namespace quillmar::fuzz {
namespace {

std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken contract: report it the way a crash is reported, so that the fuzzer keeps the input.
[[noreturn]] void Broken(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "fuzz: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// A stored document is read back by other nodes and by the next run of its writer: what one
// encoding says, decoding it and encoding again must say exactly the same.
template <typename T>
void RoundTrip(const T& v) {
  const std::string once = json::Encode(v);
  auto back = json::Decode<T>(once);
  if (!back) Broken("a written document does not read back", once + "\n" + back.error().Message());
  const std::string twice = json::Encode(*back);
  if (once != twice) Broken("a written document reads back as another one", once + "\n" + twice);
}

template <typename T>
Result<T> DecodeAndRoundTrip(std::string_view text) {
  auto v = json::Decode<T>(text);
  if (v) RoundTrip(*v);
  return v;
}

logger::Logger& Silent() {
  static auto log = std::make_shared<logger::Stub>();
  return *log;
}

// A small rule set in the options template's shape, for applying a document's rules.
const entities::cluster::Options& SampleFdwOptions() {
  static const entities::cluster::Options o = {{"port", std::nullopt, false, false},
                                               {"use_remote_estimate", "on", true, false}};
  return o;
}
const entities::cluster::Options& SamplePgOptions() {
  static const entities::cluster::Options o = {{"max_connections", "100", false, false},
                                               {"shared_preload_libraries", "quillmar", true, true},
                                               {"wal_level", std::nullopt, false, false}};
  return o;
}

// The key that the HTTP and token targets' seeds are signed with: bytes 0..63.
token::Key FuzzKey() {
  token::Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(i);
  return k;
}
token::DayKeyMaterial FuzzDayMaterial() {
  return token::DayKeyMaterial{std::string(45, 'F'), std::string(25, 'S'), "%s:%d:%s/quillmar-daykey1"};
}
// 2024-03-10 12:00:00 UTC: a fixed clock, so that an input means the same on every run.
std::chrono::system_clock::time_point FuzzNow() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1710072000));
}
std::shared_ptr<const token::Validator> FuzzValidator() {
  static auto v = std::make_shared<const token::Validator>(std::vector<token::Key>{FuzzKey()},
                                                           FuzzDayMaterial(), FuzzNow);
  return v;
}

}  // namespace

int FuzzLadle(const uint8_t* data, size_t size) {
  using entities::cluster::LadleData;
  auto ladle = DecodeAndRoundTrip<LadleData>(Text(data, size));
  if (!ladle) return 1;
  // What the daemons derive from it.
  const auto maps = ladle->LadleMaps();
  if (ladle->Layout) {
    for (const auto& [node, layout] : *ladle->Layout) {
      for (const auto& [group, _] : maps.CloverNodes) {
        (void)ladle->Keeper(node, group);
        (void)ladle->ShardExists(group, node);
        (void)maps.CheckNodeClover(group, node);
      }
    }
  }
  return 0;
}

int FuzzClusterDocument(const uint8_t* data, size_t size) {
  auto doc = DecodeAndRoundTrip<entities::cluster::ClusterData>(Text(data, size));
  if (!doc) return 1;
  (void)doc->Spec.HaSpec.ValidateSpec();
  // The administration side's defaulting and validation, on a copy; what it produces is what
  // gets stored.
  auto spec = doc->Spec;
  for (uint16_t repfactor : {uint16_t{0}, uint16_t{2}}) {
    auto fixed = spec;
    if (fixed.ValidateAndFix(Silent(), repfactor, SampleFdwOptions(), SamplePgOptions())) RoundTrip(fixed);
  }
  return 0;
}

int FuzzHaSpec(const uint8_t* data, size_t size) {
  auto spec = DecodeAndRoundTrip<entities::ha::HaSpec>(Text(data, size));
  if (!spec) return 1;
  (void)spec->ValidateSpec();
  return 0;
}

int FuzzRepGroups(const uint8_t* data, size_t size) {
  return DecodeAndRoundTrip<entities::cluster::RepGroups>(Text(data, size)) ? 0 : 1;
}

int FuzzHaClusterData(const uint8_t* data, size_t size) {
  const std::string_view text = Text(data, size);
  // The cluster store reads the same key into its narrower view.
  (void)json::Decode<cluster::view::ClusterData>(text);
  auto cd = DecodeAndRoundTrip<ha::cluster::ClusterData>(text);
  if (!cd) return 1;
  // What readers look up in it; these must hold up whether or not the references agree.
  const bool consistent = cd->CheckConsistency().has_value();
  (void)cd->GetMasterInfo();
  for (const auto& [uid, keeper] : cd->Keepers) (void)cd->FindDB(keeper);
  if (cd->Cluster && cd->Cluster->Spec) {
    (void)cd->Cluster->Spec->Validate();
    RoundTrip(cd->Cluster->Spec->WithDefaults());
  }
  return consistent ? 0 : 1;
}

int FuzzHaClusterSpec(const uint8_t* data, size_t size) {
  auto spec = DecodeAndRoundTrip<ha::cluster::ClusterSpec>(Text(data, size));
  if (!spec) return 1;
  const auto full = spec->WithDefaults();
  RoundTrip(full);
  return spec->Validate() ? 0 : 1;
}

int FuzzKeeperInfo(const uint8_t* data, size_t size) {
  auto info = DecodeAndRoundTrip<ha::cluster::KeeperInfo>(Text(data, size));
  if (!info) return 1;
  RoundTrip(ha::cluster::NewKeeperFromKeeperInfo(*info));
  return 0;
}

int FuzzSentinelInfo(const uint8_t* data, size_t size) {
  return DecodeAndRoundTrip<ha::cluster::SentinelInfo>(Text(data, size)) ? 0 : 1;
}

int FuzzProxyInfo(const uint8_t* data, size_t size) {
  return DecodeAndRoundTrip<ha::cluster::ProxyInfo>(Text(data, size)) ? 0 : 1;
}

int FuzzQuillmardInfo(const uint8_t* data, size_t size) {
  return DecodeAndRoundTrip<entities::cluster::QuillmardInfo>(Text(data, size)) ? 0 : 1;
}

int FuzzMetaLockInfo(const uint8_t* data, size_t size) {
  return DecodeAndRoundTrip<store::MetaLockInfo>(Text(data, size)) ? 0 : 1;
}

int FuzzLocalState(const uint8_t* data, size_t size) {
  const std::string_view text = Text(data, size);
  const bool keeper = DecodeAndRoundTrip<ha::keeper::KeeperLocalState>(text).has_value();
  const bool db = DecodeAndRoundTrip<ha::keeper::DBLocalState>(text).has_value();
  return keeper || db ? 0 : 1;
}

int FuzzStoreValues(const uint8_t* data, size_t size) {
  const std::string_view text = Text(data, size);
  // Spec parameters, the list of tables being moved, a server's FDW options.
  const bool params = DecodeAndRoundTrip<std::map<std::string, json::Value>>(text).has_value();
  const bool tables = DecodeAndRoundTrip<std::vector<std::string>>(text).has_value();
  const bool options = DecodeAndRoundTrip<std::map<std::string, std::string>>(text).has_value();
  return params || tables || options ? 0 : 1;
}

int FuzzHttpRequest(const uint8_t* data, size_t size) {
  struct Api {
    Channel<bool> restart{1};
    Channel<http::dto::RequestRPC> rpc{16};
    ha::common::KeeperRoles roles;
    http::api::RpcResultCache results;
    http::Handler handler;
  };
  static Api* api = [] {
    auto* a = new Api;
    a->roles.Store("keeper_1", "master");
    auto s = http::api::Server::NewServer("127.0.0.1", 0, "cluster0", std::make_shared<logger::Stub>(), {});
    if (!s) Broken("cannot build the API server", s.error().Message());
    (*s)->WithAPIEndpoints()
        .WithMonitoringEndpoints()
        .WithRestartChan(&a->restart)
        .WithRPCQueue(&a->rpc)
        .WithKeeperRoles(&a->roles)
        .WithValidator(FuzzValidator())
        .WithResultCache(&a->results);
    a->handler = (*s)->buildRouter();
    // The router's handlers point into the server: it lives as long as the process.
    (void)s->release();
    return a;
  }();

  std::string_view bytes = Text(data, size);
  int taken = 0;
  // Pipelined requests, as a kept-alive connection reads them one after the other.
  for (int i = 0; i < 8 && !bytes.empty(); ++i) {
    http::Request req;
    auto used = http::ParseRequest(bytes, req);
    if (!used) {
      const int status = http::ParseErrorStatus(used.error());
      if (status != 0 && status != 400 && status != 413 && status != 431) {
        Broken("a refused request has no error answer", used.error().Message());
      }
      return taken > 0 ? 0 : 1;
    }
    if (*used == 0 || *used > bytes.size()) Broken("a request took no bytes or more than it had", "");
    bytes.remove_prefix(*used);
    req.remote_addr = "127.0.0.1";
    http::BufferedResponse w;
    api->handler(req, w);
    req.ReleaseContext();
    // The watch loop's side of the queues.
    while (api->restart.TryRecv()) {
    }
    while (api->rpc.TryRecv()) {
    }
    ++taken;
  }
  return 0;
}

int FuzzRpcRequest(const uint8_t* data, size_t size) {
  static auto* manager = new commands::Manager(
      std::make_shared<logger::Stub>(),
      {{commands::intcheck::kMethod,
        commands::MakeHandler<commands::intcheck::Params, std::string>(
            std::function<Result<std::string>(const Context&, commands::intcheck::Params)>(
                [](const Context&, commands::intcheck::Params p) -> Result<std::string> {
                  return fmt::format("{}{}{}{}", p.IsSystem, p.IsUser, p.IsCatalog, p.IsWrite);
                }))}});
  auto request = json::Decode<http::dto::RequestRPC>(Text(data, size));
  if (!request) return 1;
  const auto result = commands::ExecuteRPC(Context::Background(), *manager, *request);
  // The result is stored and served as a document.
  http::dto::ResponseOf<http::dto::DataRPC> doc;
  doc.data = result;
  RoundTrip(doc.data);
  (void)http::dto::WriteDocument(doc);
  return result.IsSuccess ? 0 : 1;
}

int FuzzToken(const uint8_t* data, size_t size) {
  const std::string_view text = Text(data, size);
  const bool valid = FuzzValidator()->Validate(Context::Background(), text).has_value();
  // Base64 has one spelling per byte string: whatever decodes, encodes back to the same text.
  for (bool url : {false, true}) {
    if (auto raw = token::Base64Decode(text, url); raw && token::Base64Encode(*raw, url) != text) {
      Broken("a Base64 text decodes to bytes that encode differently", text);
    }
  }
  // The two key files.
  (void)token::ParseLongTermKeys(text);
  if (auto m = token::ParseDayKeyMaterial(text)) (void)token::DayKey(*m, 19792);
  return valid ? 0 : 1;
}

int FuzzEnvFile(const uint8_t* data, size_t size) {
  auto params = settings::ParseEnvFile(Text(data, size));
  if (!params) return 1;
  // The file's values and, in another run, the same names as environment variables: both set
  // the daemon's flags as the command line would, and the timers follow the store timeout.
  for (bool from_env : {false, true}) {
    settings::FlagSet flags;
    settings::DaemonSettings s;
    settings::AddDaemonFlags(flags, s);
    if (from_env) {
      (void)settings::SetFlagsFromEnv(flags, settings::kEnvPrefix, [&](const std::string& name) {
        auto it = params->find(name);
        return it == params->end() ? std::nullopt : std::optional<std::string>(it->second);
      });
    } else {
      for (auto* f : flags.SortedFlags()) {
        auto it = params->find(settings::EnvVarName(settings::kEnvPrefix, f->name));
        if (it != params->end()) (void)flags.Set(f->name, it->second);
      }
    }
    s.timers = settings::DeriveTimers(s.common.StoreTimeout);
    (void)s.timers.retryStoreConnInterval.String();
    (void)s.timers.updateBowlInfoInterval.String();
  }
  return 0;
}

int FuzzOptionsTemplate(const uint8_t* data, size_t size) {
  pg::params::ResetForTesting();
  std::istringstream in{std::string(Text(data, size))};
  const bool loaded = pg::params::LoadPgOptions(in).has_value();
  if (loaded) {
    // The rules of both transport settings, applied to a document as the administration side
    // does before storing it.
    for (bool tarv : {true, false}) {
      entities::cluster::ClusterSpec spec;
      spec.FDWOptions.emplace();
      for (const auto& o : pg::params::FdwOptions(tarv)) {
        if (o.Value) (*spec.FDWOptions)[o.Name] = *o.Value;
      }
      auto fixed = spec;
      (void)fixed.ValidateAndFix(Silent(), 2, pg::params::FdwOptions(tarv), pg::params::PgOptions(tarv));
      RoundTrip(fixed);
    }
  }
  pg::params::ResetForTesting();
  return loaded ? 0 : 1;
}

const std::vector<Target>& Targets() {
  static const std::vector<Target> targets = {
      {"ladle", FuzzLadle},
      {"cluster_document", FuzzClusterDocument},
      {"ha_spec", FuzzHaSpec},
      {"rep_groups", FuzzRepGroups},
      {"ha_cluster_data", FuzzHaClusterData},
      {"ha_cluster_spec", FuzzHaClusterSpec},
      {"keeper_info", FuzzKeeperInfo},
      {"sentinel_info", FuzzSentinelInfo},
      {"proxy_info", FuzzProxyInfo},
      {"quillmard_info", FuzzQuillmardInfo},
      {"meta_lock_info", FuzzMetaLockInfo},
      {"local_state", FuzzLocalState},
      {"store_values", FuzzStoreValues},
      {"http_request", FuzzHttpRequest},
      {"rpc_request", FuzzRpcRequest},
      {"token", FuzzToken},
      {"env_file", FuzzEnvFile},
      {"options_template", FuzzOptionsTemplate},
  };
  return targets;
}

}  // namespace quillmar::fuzz
