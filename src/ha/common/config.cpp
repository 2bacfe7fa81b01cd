/*
 * Validates the group name and store backend, stopping at the first broken rule, and normalises
 * one backend spelling in the caller's object.
 */
#include "ha/common/config.h"

namespace quillmar::ha::common {

Status CheckCommonConfig(CommonConfig& cfg) {
  if (cfg.ClusterName.empty()) return Fail("cluster name required");
  if (cfg.StoreBackend.empty()) return Fail("store backend type required");
  // Must come before the comparisons below, which know only the versioned names; otherwise "etcd"
  // would end in the unknown-backend error.
  if (cfg.StoreBackend == "etcd") cfg.StoreBackend = "etcdv2";
  const std::string& backend = cfg.StoreBackend;
  if (backend == "consul" || backend == "etcdv2" || backend == "etcdv3") return Ok();
  if (backend == "kubernetes") {
    if (cfg.KubeResourceKind.empty()) return Fail("unspecified kubernetes resource kind");
    if (cfg.KubeResourceKind != "configmap") {
      return Fail(Errorf("wrong kubernetes resource kind: {}", Quoted(cfg.KubeResourceKind)));
    }
    return Ok();
  }
  return Fail(Errorf("Unknown store backend: {}", Quoted(backend)));
}

}  // namespace quillmar::ha::common
