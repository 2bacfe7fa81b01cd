/*
 * Opens the cluster store on demand and keeps it for the session: Addresses and MetaLock both
 * reach it through Store, and the destructor closes it. The pointer Store returns is therefore
 * good only while the session lives. Node addresses are read from the key that AddressesKey
 * builds, and AddressOf fills their gaps from the settings.
 */
#include "quillmarctl/session.h"

#include <ostream>

namespace quillmar::ctl {

std::string AddressesKey(std::string_view cluster_name) {
  return fmt::format("quillmar/{}/ctl/nodes", cluster_name);
}

// io_ is a reference, so the Io must outlive the session; api_ reads s_, not the moved-from s, and
// relies on s_ being declared first.
Session::Session(settings::CtlSettings s, const Io& io, logger::LoggerPtr log)
    : s_(std::move(s)), io_(io), log_(std::move(log)), api_(s_.api_tls) {}

Session::~Session() {
  if (cs_) (void)cs_->Close();
}

Result<cluster::ClusterStore*> Session::Store() {
  if (!cs_) {
    auto cs = cluster::NewClusterStore(s_.common, log_);
    if (!cs) return Fail(Wrapf(cs.error(), "store {}", s_.common.ConnInfo.Endpoints));
    cs_ = *cs;
  }
  return cs_.get();
}

Result<NodeAddresses> Session::Addresses(const Context& ctx) {
  QM_ASSIGN_OR_RETURN(cluster::ClusterStore * cs, Store());
  QM_ASSIGN_OR_RETURN(auto kv, cs->GetStore()->Get(ctx, AddressesKey(ClusterName())));
  NodeAddresses out;
  // A missing key gives an empty map, not an error; AddressOf then falls back to node names.
  if (kv) {
    auto decoded = json::Decode<NodeAddresses>(kv->Value);
    if (!decoded) return Fail(Wrapf(decoded.error(), "{}", AddressesKey(ClusterName())));
    out = std::move(*decoded);
  }
  return out;
}

NodeAddress Session::AddressOf(const NodeAddresses& all, const std::string& node) const {
  auto it = all.find(node);
  if (it != all.end() && !it->second.Address.empty()) {
    NodeAddress a = it->second;
    if (a.ApiPort == 0) a.ApiPort = s_.api_port;
    return a;
  }
  return NodeAddress{.Address = node, .ApiPort = s_.api_port};
}

Result<store::LockPtr> Session::MetaLock(const Context& ctx, Duration wait) {
  QM_ASSIGN_OR_RETURN(cluster::ClusterStore * cs, Store());
  auto [lctx, cancel] = WithTimeout(ctx, wait);
  auto lock = cs->GetStore()->MetaLock(lctx);
  cancel();
  if (lock) return std::move(*lock);
  if (!lock.error().Is(ErrDeadlineExceeded)) return Fail(Wrap("meta lock", lock.error()));
  std::string holder = "another process";
  // lctx is already cancelled, so the holder is looked up under a deadline of its own; if that
  // fails too, the error keeps the general wording.
  auto [ictx, icancel] = WithTimeout(ctx, s_.common.StoreTimeout);
  if (auto info = cs->GetStore()->GetMetaLockInfo(ictx); info && *info) {
    holder =
        fmt::format("{} on {} since {}", (*info)->Command, (*info)->Host, (*info)->LockTime.RFC3339Nano());
  }
  icancel();
  return Fail(Errorf("the cluster's meta lock ({}) is held by {}; waited {}",
                     store::MetaLockName(ClusterName()), holder, wait.String()));
}

}  // namespace quillmar::ctl
