/*
 * Waits on several signals by having each close one local signal, then scans the list for a closed
 * one.
 */
#include "supervise/wait_any.h"

#include <vector>

namespace kesh::supervise::internal {

size_t WaitAny(std::initializer_list<const Signal*> signals) {
  Signal any;
  {
    std::vector<Signal::Subscription> subs;
    subs.reserve(signals.size());
    for (const Signal* s : signals)
      if (s) subs.push_back(s->OnClose([&any] { any.Close(); }));
    any.Wait();
  }
  size_t i = 0;
  for (const Signal* s : signals) {
    if (s && s->IsClosed()) return i;
    // Nulls count too: {null, closed} gives 1.
    ++i;
  }
  return 0;
}

}  // namespace kesh::supervise::internal
