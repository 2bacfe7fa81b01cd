#include <malloc.h>

#include "quillmard/bowl.h"
#include "quillmard/execute.h"

int main(int argc, char** argv) {
  // glibc gives each thread that allocates an arena of its own, up to eight per core: a daemon
  // of some thirty mostly idle threads then holds several megabytes of arenas for well under
  // one in use. Two arenas are plenty for what its threads allocate.
  mallopt(M_ARENA_MAX, 2);
  quillmar::daemon::BlockTerminationSignals();
  return quillmar::daemon::Execute(argc, argv, quillmar::daemon::bowlMain);
}
