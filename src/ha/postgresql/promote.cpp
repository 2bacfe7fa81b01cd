// Coordinated promotion: the instance is promoted into the extension's guarded pre-promote
// mode (only superusers and replication connections get in), every other replication group's
// primary is told that this group's primary is now here, and only then is the mode left.
// Until every other group points here, ordinary users cannot reach a primary that half the
// cluster does not know about.
#include <atomic>
#include <charconv>
#include <thread>

#include "ha/postgresql/manager.h"

namespace quillmar::ha::postgresql {

namespace {

constexpr const char* kPromoteTriggerParameter = "promote_trigger_file";
constexpr Duration kRecoveryPoll = Duration::Milliseconds(200);

Result<int> ParsePort(std::string_view text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Fail(Errorf("invalid port {}: not a decimal number", Quoted(text)));
  }
  if (v < 0 || v > 65535) return Fail(Errorf("invalid port {}: not from 0 to 65535", Quoted(text)));
  return v;
}

// The instance's transport port: 0 and empty text both mean that it has none (the layout's
// default), which the other primaries then record for this group.
Result<int> ParseTarvPort(std::string_view text) {
  if (text.empty()) return 0;
  return ParsePort(text);
}

}  // namespace

Result<FdwServers> Manager::GetFdwServersList(const Context& ctx) {
  return Local(ctx, getForeignServersList, *log_);
}

Status Manager::UpdateRemoteForeignServer(const Context& ctx, const std::string& connstr, int64_t local_group,
                                          int local_port, int tarv_port, const std::string& server_name) {
  auto [rctx, cancel] = Request(ctx);
  auto st = updateRemoteForeignServer(rctx, *connector_, connstr, local_group, local_port, tarv_port,
                                      server_name, *log_);
  cancel();
  return st;
}

// Values are escaped the way libpq reads unquoted values, so that an option or a password with
// a blank or a quote stays one value; the order lets later items override earlier ones.
std::string Manager::getFdwConnString(const Context& ctx, const FdwServerRecord& record) {
  std::vector<std::string> items;
  auto add = [&](std::string_view name, std::string_view value) {
    items.push_back(fmt::format("{}={}", name, ConnValue(value)));
  };
  for (const char* name :
       {"dbname", "host", "port", "sslmode", "sslcert", "sslkey", "sslpassword", "sslrootcert"}) {
    if (auto it = record.Srvopts.find(name); it != record.Srvopts.end()) add(name, it->second);
  }
  add("user", config_.SUUsername);
  if (!config_.SUPassword.empty() && config_.SUAuthMethod != "trust" && config_.SUSSLCert.empty()) {
    add("password", config_.SUPassword);
  }
  if (!config_.SUSSLCert.empty()) {
    add("sslmode", config_.SSLMode);
    add("sslkey", config_.SUSSLKey);
    add("sslcert", config_.SUSSLCert);
    add("sslrootcert", config_.SSLRootCert);
  } else if (!record.Srvopts.contains("sslmode") && !HasSslEnabled(ctx)) {
    add("sslmode", "disable");
  }
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ' ';
    out += item;
  }
  return out;
}

// A standby promotes once its startup process sees the trigger file, which it looks for only
// between records: one that replays a long backlog (or waits on a conflicting query) can take
// longer than one call may wait. The server must keep the trigger until it has promoted, also
// across calls, reloads and restarts: a configuration written without it would leave the server
// in recovery for good, in pre-promote mode. So while the server is in recovery the parameter is
// part of every configuration written and the file is in place; both go once it has left.
Status Manager::awaitPromotion(const Context& ctx) {
  const auto until = Context::Clock::now() + config_.PromoteTimeout.Chrono();
  bool kept = false;
  for (;;) {
    // A server that cannot be asked has not been seen leaving recovery.
    auto in_recovery = GetIsInRecovery(ctx);
    if (in_recovery && !*in_recovery) break;
    if (!kept) {
      kept = true;
      bool in_config = false;
      {
        std::lock_guard lock(mu_);
        auto cur = cur_parameters_.find(kPromoteTriggerParameter);
        in_config = cur != cur_parameters_.end() && cur->second == kPromoteTriggerFile;
        parameters_[kPromoteTriggerParameter] = kPromoteTriggerFile;
      }
      QM_ASSIGN_OR_RETURN(bool file, fileExists(InData(kPromoteTriggerFile)));
      if (!file || !in_config) {
        log_->Info("promotion not finished yet: keeping the promote trigger for the server");
        if (auto st = writePromoteTriggerFile(); !st) return Fail(Errorf("error: {}", st.error()));
        // Only a running server needs telling; a stopped one reads it when it starts.
        if (!in_config) {
          if (auto st = Reload(ctx); !st) return Fail(Errorf("error: {}", st.error()));
        }
      }
    }
    if (Context::Clock::now() >= until) {
      return Fail(in_recovery ? Error::New("timeout waiting for db promotion: the server is still in recovery")
                              : Errorf("timeout waiting for db promotion: {}", in_recovery.error()));
    }
    if (ctx.WaitFor(kRecoveryPoll)) return ctx.Err();
  }
  std::lock_guard lock(mu_);
  parameters_.erase(kPromoteTriggerParameter);
  return Ok();
}

Status Manager::QuillmarPromote(const Context& ctx, const std::string& tarv_port,
                                const QuillmarMasters& masters) {
  log_->Info("promoting database");
  auto servers = GetFdwServersList(ctx);
  if (!servers) {
    log_->Errorf("get fwd servers error: {}", servers.error());
    return Fail(servers.error());
  }
  QM_ASSIGN_OR_RETURN(int64_t local_group, GetLocalReplGroupId(ctx));
  log_->Infow("local replication group id", "localrgid", local_group);
  QM_ASSIGN_OR_RETURN(int local_port, ParsePort(config_.LocalConnParams.Get("port")));
  QM_ASSIGN_OR_RETURN(int local_tarv_port, ParseTarvPort(tarv_port));
  // Every other group's primary must be known before the instance is touched: without it the
  // promotion could not finish and the instance would stay in pre-promote mode.
  for (const auto& [group, record] : *servers) {
    if (!masters.contains(group)) {
      return Fail(Errorf("no master known for replication group {} of foreign server {}", group,
                         Quoted(record.Srvname)));
    }
  }

  if (!pre_promote_mode_) {
    // The server leaves recovery through the trigger file once started with it; the parameter
    // points there only for that start.
    std::optional<std::string> saved_trigger;
    {
      std::lock_guard lock(mu_);
      if (auto it = parameters_.find(kPromoteTriggerParameter); it != parameters_.end())
        saved_trigger = it->second;
      parameters_[kPromoteTriggerParameter] = kPromoteTriggerFile;
    }
    auto restore_trigger = [&] {
      std::lock_guard lock(mu_);
      if (saved_trigger) {
        parameters_[kPromoteTriggerParameter] = *saved_trigger;
      } else {
        parameters_.erase(kPromoteTriggerParameter);
      }
    };
    auto enter = [&]() -> Status {
      if (auto st = Stop(ctx, false); !st) return Fail(Errorf("error: {}", st.error()));
      if (auto st = writePromoteTriggerFile(); !st) return Fail(Errorf("error: {}", st.error()));
      log_->Info("enabling pre-promote mode");
      QM_TRY(setPrePromoteFlagPostgresqlAutoConf(true));
      if (auto st = Start(ctx); !st) return Fail(Errorf("error: {}", st.error()));
      return Ok();
    };
    auto st = enter();
    restore_trigger();
    QM_TRY(st);
  }
  // Entered now or by an earlier call: the other groups are re-pointed and the guard lifted only
  // once the server takes writes, never while it still replays as a standby.
  QM_TRY(awaitPromotion(ctx));
  log_->Infow("postgres pre-promote mode enabled", "pre_promote_mode", pre_promote_mode_);

  std::atomic<int> failures = 0;
  {
    std::vector<std::jthread> tasks;
    for (auto [group, record] : *servers) {
      log_->Infow("updating foreign server", "fdw_server", record.Srvname);
      const QuillmarMaster& master = masters.at(group);
      if (record.Srvopts["host"] != master.Host) {
        log_->Debugw("old shard master host port", "old_host", record.Srvopts["host"], "old_port",
                     record.Srvopts["port"]);
        record.Srvopts["host"] = master.Host;
        record.Srvopts["port"] = master.Port;
        log_->Debugw("set new shard master host port", "new_host", master.Host, "new_port", master.Port);
      }
      std::string connstr = getFdwConnString(ctx, record);
      tasks.emplace_back([this, &ctx, &failures, local_group, local_port, local_tarv_port,
                          connstr = std::move(connstr), name = record.Srvname] {
        if (auto st = UpdateRemoteForeignServer(ctx, connstr, local_group, local_port, local_tarv_port, name);
            !st) {
          log_->Errorw("failed to update foreign server", "fdw_server", name, "error", st.error().Message());
          ++failures;
          return;
        }
        log_->Infow("foreign server was updated", "fdw_server", name);
      });
    }
  }  // every task has ended here
  if (failures > 0) return Fail("update foreign server errors");

  log_->Info("all foreign servers successfully updated");
  log_->Info("proceeding with database promotion");
  log_->Info("disable pre-promote mode");
  QM_TRY(setPrePromoteFlagPostgresqlAutoConf(false));
  if (auto st = Reload(ctx); !st)
    return Fail(Errorf("failed to reset promote_trigger_file parameter: {}", st.error()));
  return Ok();
}

}  // namespace quillmar::ha::postgresql
