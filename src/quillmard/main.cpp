#include <malloc.h>

#include "core/fence.h"
#include "logger/logger.h"
#include "quillmard/bowl.h"
#include "quillmard/execute.h"

int main(int argc, char** argv) {
  // The node's fence is this program re-executed in a mode of its own (core/fence.h); it never
  // gets to the settings or the command line.
  quillmar::fence::RunWatcherIfAsked(argc, argv);
  // glibc gives each thread that allocates an arena of its own, up to eight per core: a daemon
  // of some thirty mostly idle threads then holds several megabytes of arenas for well under
  // one in use. Two arenas are plenty for what its threads allocate.
  mallopt(M_ARENA_MAX, 2);
  quillmar::daemon::BlockTerminationSignals();
  return quillmar::daemon::Execute(argc, argv, [](const quillmar::Context& root) {
    // Before any keeper can start a server: from here on, a death of the daemon stops its
    // servers and copy programs. Without a fence the daemon still runs, as it did before.
    if (auto st = quillmar::fence::Start(); !st) {
      quillmar::logger::Global()->Errorf("servers will not be stopped should the daemon die: {}", st.error());
    }
    return quillmar::daemon::bowlMain(root);
  });
}
