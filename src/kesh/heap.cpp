#include "kesh/heap.h"

#include <malloc.h>

#include "cli/common/verb_flags.h"

namespace kesh::cli {

namespace {

// kesh daemon (and its old name, serve).
bool RunsTheDaemon(const std::vector<std::string>& args) {
  return args[0] == "daemon" || args[0] == "serve";
}

// kesh work with no further word, a --json switch, list or ls: the board.
bool ShowsTheBoard(const std::vector<std::string>& args) {
  if (args[0] != "work") return false;
  if (args.size() == 1) return true;
  return IsJsonFlag(args[1]) || args[1] == "list" || args[1] == "ls";
}

// kesh team serve.
bool RunsTheTeamService(const std::vector<std::string>& args) {
  return args.size() >= 2 && args[0] == "team" && args[1] == "serve";
}

}  // namespace

void TuneHeap(const std::vector<std::string>& args) {
  if (args.empty()) return;
  if (RunsTheDaemon(args)) {
    // glibc gives threads arenas of their own, up to eight per core, and
    // raises its mmap threshold each time a large block is freed, so the
    // 1 MiB request buffers of a verb flood ended up in the heaps, which
    // keep what they grew: hundreds of megabytes held after the flood. A
    // fixed threshold returns large blocks at their free; the cap bounds
    // the heaps. One heap, not two: a pulled board is decoded and let go on
    // the team pass's thread while the team page is built on the
    // publisher's, and with a heap each the page never reused what the
    // last board left free (15 MB of a 20,000-teammate board, every pull).
    (void)::mallopt(M_ARENA_MAX, 1);
    (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  } else if (RunsTheTeamService(args)) {
    // Each call allocates its request, its reply and the database's
    // answers on whichever handler thread runs it and frees them within
    // milliseconds; with glibc's defaults the thread heaps hand their free
    // tops back to the kernel and fault them in again for the next calls
    // (at capacity about one page fault every eight calls, now one in
    // seventy). The heaps keep what a burst grew, up to the cap; a fixed
    // threshold still maps and returns the rare large block.
    (void)::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    (void)::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  } else if (ShowsTheBoard(args)) {
    // The reply line, its parse and the board's text are each a large
    // buffer the one before is done with: kept in the heap rather than
    // mapped and unmapped apiece, each reuses the pages the last touched (a
    // page first touched costs a fault, and a big board's are most of the
    // verb's time).
    (void)::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    (void)::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  }
}

}  // namespace kesh::cli
