#include "quillmard/bowl.h"

#include "logger/logger.h"
#include "quillmard/execute.h"

namespace quillmar::daemon {

Status bowlMain(const Context& root) {
  auto log = logger::Global();
  const auto& t = Settings().timers;
  log->Debugf("quillmard timers: retryStoreConnInterval:{} updateBowlInfoInterval:{} bowlInfoTTL:{}",
              t.retryStoreConnInterval, t.updateBowlInfoInterval, t.bowlInfoTTL);
  auto [ctx, cancel] = WithCancel(root);
  SignalTask signals(ctx, cancel);
  log->Info("quillmard started");
  ctx.Wait();
  log->Info("stopping quillmard");
  return Ok();
}

}  // namespace quillmar::daemon
