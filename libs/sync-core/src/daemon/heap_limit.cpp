// The allocator's heaps, bounded for the daemon's process.
#include "darsk/sync/daemon/daemon.hpp"

#include <malloc.h>

namespace darsk::sync {

void limit_heap_arenas() {
#if defined(__GLIBC__)
  // One heap: the cycle's steps hop between the runtime's threads, and with a heap per thread
  // each keeps what a step freed, so a long-running daemon's peak grew with the cycles it ran.
  // The daemon allocates little at once on several threads, so sharing one heap costs it no time.
  (void)::mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace darsk::sync
