// The child side of the crash suite: the daemon of one account, run in a process of its own so
// that the parent can kill it with SIGKILL at a chosen point and start it again on the same
// folder and store.
//
// Command line (after --crash-child): --url U --token T --root R --store S [--cycles N]
// [--kill-local-op N [--kill-after]]. The child sends SyncNow, waits for the cycle's end, and
// repeats until a cycle ends Idle with nothing done (at most N cycles, default 12).
//
// Standard output, one line each (the parent reads them):
//   "cycle <n> <status> <uploaded> <downloaded> <moved> <deleted> <conflicts> <skipped> <error>"
//   "kill-point"   the N-th local write was reached; the child then waits to be killed
//   "local-ops <n>" mutating file-system calls made, at the end
//   "converged" or "not converged", last
// Exit code 0 when converged, 3 when not, 2 for a bad command line.
#pragma once

namespace darsk::sync::crash {

inline constexpr const char* kChildFlag = "--crash-child";

int run_child(int argc, char** argv);

}  // namespace darsk::sync::crash
