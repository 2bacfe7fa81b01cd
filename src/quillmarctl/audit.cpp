// audit: the integrity check of every instance of a node, run by the node's daemon on the
// tool's request (its RPC route, with a token the tool signs from the API token material).
#include <ostream>
#include <thread>

#include "core/ids.h"
#include "http/dto/dto.h"
#include "quillmarctl/commands.h"
#include "token/token.h"

namespace quillmar::ctl {

namespace {

// Limits one request; the whole wait for the result is limited by the command's --wait.
constexpr Duration kRequestTimeout = Duration::Seconds(5);
constexpr Duration kPoll = Duration::Milliseconds(500);
constexpr const char* kMethod = "pg_fixity_audit";

// Builds the error for an unexpected status. A 401 gets its own text because the cure lies in the
// key files; for others the daemon's message is appended when the body decodes, as in "with status
// 500: busy".
Status Refused(const std::string& node, const HttpResponse& r, std::string_view what) {
  if (r.status == 401) {
    return Fail(
        Errorf("the daemon on {} refused the token: its API token material is not the one this tool signs "
               "with (--api-token-keys-file, --api-token-day-key-file)",
               node));
  }
  std::string detail;
  if (auto e = json::Decode<http::dto::ErrorResponse>(r.body); e && !e->error.empty())
    detail = ": " + e->error;
  return Fail(Errorf("the daemon on {} answered {} with status {}{}", node, what, r.status, detail));
}

}  // namespace

// Finds the node in the ladle, posts the request to its daemon, then polls for the result under
// the same id. Bad option combinations are refused before the store is opened.
Status Audit(Session& s, const AuditOptions& o) {
  if (!o.system && !o.user && !o.catalog)
    return Fail(Error::New("choose what to check: --system, --user and/or --catalog"));
  if (o.system && o.output) return Fail(Error::New("--output cannot go with --system"));
  QM_ASSIGN_OR_RETURN(cluster::ClusterStore * cs, s.Store());
  const Context bg = Context::Background();
  // Two store reads share this context, hence twice the timeout. It is cancelled before either
  // result is examined, so each return below leaves it released.
  auto [ctx, cancel] = WithTimeout(bg, s.Settings().common.StoreTimeout * 2);
  auto ladle = cs->GetLadleData(ctx);
  auto addresses = s.Addresses(ctx);
  cancel();
  if (!ladle) return Fail(ladle.error());
  if (!*ladle || !(*ladle)->Layout || !(*ladle)->Layout->contains(o.node))
    return Fail(Errorf("node {} is not in the ladle of cluster {}", o.node, s.ClusterName()));
  if (!addresses) return Fail(addresses.error());
  const NodeAddress where = s.AddressOf(*addresses, o.node);

  const auto now = std::chrono::system_clock::now();
  auto key = token::SigningKeyFromFiles(s.Settings().api_token_keys_file, s.Settings().api_token_day_key_file,
                                        token::SigningKeyUse::kAuto, 1, now);
  if (!key) return Fail(Wrap("API token", key.error()));
  // The same token serves the request and every poll, so it has to outlive the wait: with the
  // default wait of 10 minutes it lasts 20.
  auto bearer = token::MintToken(*key, "HS512", Duration::Minutes(10) + o.wait, now);
  // The key is wiped before the minting result is checked, so the error return is covered too.
  key->fill(0);
  if (!bearer) return Fail(Wrap("API token", bearer.error()));

  // The id is chosen here, so the result's path is known without reading the reply to the request.
  const std::string id = UUID();
  http::dto::RequestRPC req{.ID = id, .Method = kMethod};
  req.Params =
      json::Value{{"system", o.system}, {"user", o.user}, {"catalog", o.catalog}, {"output", o.output}};
  auto posted = s.Api().Do("POST", where.Address, where.ApiPort, "/quillmard/v1/commands", json::Encode(req),
                           *bearer, kRequestTimeout);
  if (!posted) return Fail(posted.error());
  if (posted->status != 200) return Refused(o.node, *posted, "the request");
  if (!o.json)
    s.Out() << fmt::format("node {}: integrity check {} queued, waiting for its result\n", o.node, id);

  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(o.wait.Nanoseconds());
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = s.Api().Do("GET", where.Address, where.ApiPort, "/quillmard/v1/commands/" + id, "", *bearer,
                        kRequestTimeout);
    // A failed request and a 404 both mean "try again" until the deadline; any other status ends
    // the command.
    if (r && r->status == 200) {
      auto doc = json::Decode<http::dto::ResponseOf<http::dto::DataRPC>>(r->body);
      if (!doc) return Fail(Wrapf(doc.error(), "the result from {}", o.node));
      const http::dto::DataRPC& d = doc->data;
      if (o.json) {
        s.Out() << json::Value{{"node", o.node},
                               {"id", id},
                               {"success", d.IsSuccess},
                               {"data", d.Data},
                               {"error", d.Error}}
                       .dump()
                << "\n";
      }
      // Comes after the JSON output, so a failed check still prints its document and then yields
      // an error.
      if (!d.IsSuccess) return Fail(Errorf("node {}: integrity check failed: {}", o.node, d.Error));
      if (!o.json) {
        s.Out() << fmt::format("node {}: integrity check passed: {}\n", o.node,
                               d.Data.is_string() ? d.Data.get<std::string>() : d.Data.dump());
      }
      return Ok();
    }
    if (r && r->status != 404) return Refused(o.node, *r, "the result's request");
    std::this_thread::sleep_for(std::chrono::nanoseconds(kPoll.Nanoseconds()));
  }
  return Fail(Errorf("node {}: no result of integrity check {} within {}", o.node, id, o.wait.String()));
}

}  // namespace quillmar::ctl
