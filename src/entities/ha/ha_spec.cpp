/*
 * Reports the first required member that is absent; only presence counts, so an empty map or an
 * explicit false passes.
 */
#include "entities/ha/ha_spec.h"

namespace quillmar::entities::ha {

Status HaSpec::ValidateSpec() const {
  if (!PGParameters) return Fail("PGParameters is not set");
  if (!PGHBA) return Fail("PGHBA is not set");
  if (!ProxyTimeout) return Fail("ProxyTimeout is not set");
  if (!AutomaticPgRestart) return Fail("AutomaticPgRestart is not set");
  if (!SynchronousReplication) return Fail("SynchronousReplication is not set");
  return Ok();
}

}  // namespace quillmar::entities::ha
