// The daemon's body.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "quillmard/signals.h"

namespace quillmar::daemon {

// Runs until SIGINT or SIGTERM (or the end of root), then stops in order.
Status bowlMain(const Context& root);

}  // namespace quillmar::daemon
