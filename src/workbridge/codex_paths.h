#pragma once
// The newest Codex thread at each agent path under a root session, as the
// last runs build found it; the hold judge reads it to tell which thread
// now answers to a path. Plain values.

#include <map>
#include <string>

#include "base/time.h"

namespace kesh::workbridge {

struct codexPathThread {
  std::string thread;  // the thread id, without "codex-child:"
  Time started;        // the thread's start
  friend bool operator==(const codexPathThread&, const codexPathThread&) = default;
};

// Path key ("codex-path:" + root session id + ":" + agent path) -> its
// newest thread.
using codexPathThreads = std::map<std::string, codexPathThread, std::less<>>;

}  // namespace kesh::workbridge
