// The node's fence: what stops the daemon's children when the daemon itself is gone.
//
// A PostgreSQL server, a base backup, a rewind and the operator's restore shell run as children
// of the daemon. When the daemon dies without stopping them (kill -9, a crash, the OOM killer),
// a server it ran as master keeps acknowledging its direct clients' writes while the group's
// sentinel fails over elsewhere, and with asynchronous replication those writes are later
// thrown away; a copy program keeps writing into a data directory that the restarted keeper
// wipes and fills again. PR_SET_PDEATHSIG cannot guard them: it fires when the *thread* that
// spawned the child ends, and the keeper's activities run on threads that end after each run.
//
// So one watcher process is started early in the daemon's life: the daemon's own program,
// re-executed from /proc/self/exe in a hidden mode that main checks before anything else
// (RunWatcherIfAsked). Re-executing the running program rather than installing a helper beside
// it keeps the two halves of the protocol from the same build, also after a package upgrade
// has replaced the file on disk. The watcher holds one end of a socket pair whose other end
// only the daemon holds (close-on-exec; every child of the runner has its descriptors above 2
// closed as well). The runner (core/process.h) tells it which process groups to fence as it
// starts them and, before reaping them, that they are done. When the watcher's end reports end
// of file, which the kernel does the moment the daemon's last descriptor closes, however it
// died, the watcher fences every group still registered and exits:
//   kKill  SIGKILL to the group at once (the copy programs, initdb, the restore shell);
//   kQuit  SIGQUIT to the group: PostgreSQL's immediate shutdown, in which the postmaster
//          relays SIGQUIT to every backend and each exits without acknowledging anything
//          more. A postmaster still there after kQuitGrace is stopped, its own children
//          (backends lead sessions of their own, so the group signal does not reach them) are
//          killed, and then its group.
// The bound: from the daemon's death to the server refusing work is one wake-up of the
// watcher plus one signal relay by the postmaster, a few milliseconds on an idle machine
// (tests/fence measures it), and at most kQuitGrace plus a kill for a postmaster that does
// not act on SIGQUIT.
//
// The watcher leads a process group of its own, so a signal to the daemon's group (a
// terminal's ^C, a harness killing the daemon's group) does not take it along; it ignores the
// termination signals (only the end of the socket ends it), runs in "/", keeps only the
// daemon's standard error (for one line per group it fences) and exits once it has fenced, or
// at once when nothing is registered: an orderly stop, in which the daemon has stopped and
// reaped its servers itself, is not disturbed.
//
// Left open: a child that the daemon has spawned but not yet registered (the few microseconds
// between posix_spawn returning and the registration being sent) is not fenced should the
// daemon die exactly then; a keeper that starts again stops a leftover server all the same.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "core/error.h"

namespace quillmar {

// What the fence does to a child's process group when the daemon dies while the child runs.
enum class FenceAction : uint8_t {
  kNone = 0,  // nothing: the child is left to itself
  kKill = 1,  // SIGKILL to the group
  kQuit = 2,  // SIGQUIT to the group, then SIGKILL to what is left after kQuitGrace
};

namespace fence {

// How long a postmaster gets to end its immediate shutdown before it is killed.
inline constexpr int kQuitGraceMs = 2000;

// Call first in main, before any thread or flag parsing. When this process was started as the
// fence watcher (Start re-executes the program so), it runs the watcher and exits; otherwise
// it returns at once. A program that calls Start must call this first in its main.
void RunWatcherIfAsked(int argc, char** argv);

// Starts the node's watcher and waits for it to be ready. Further calls return at once while
// it runs. Fails when the watcher cannot be started or does not answer within a few seconds
// (for instance a program whose main does not call RunWatcherIfAsked); fencing then stays off.
Status Start();

// Whether Start has succeeded in this process.
bool Running();

// Registers the process group pgid (a child that leads its own group) with the given action.
// Without a running fence (tests, tools) it does nothing and succeeds. A watcher that has died
// is restarted and told every group still registered; fails only when the watcher cannot be
// reached even so, in which case the group is not fenced.
Status Register(pid_t pgid, FenceAction action);

// The group's leader is about to be reaped: the fence forgets it, so a later reuse of the
// number never makes a stranger's group a target. No-op for a group that was not registered.
void Unregister(pid_t pgid);

// The watcher's process id (-1 when not running), for tests.
pid_t WatcherPid();

}  // namespace fence
}  // namespace quillmar
