#pragma once
// The transcript trees' first poll, begun on a thread of its own before the
// engine opens its stores, so its listing and stats run beside the opening
// instead of after it. The engine's first walk takes its trees and what
// they found (Engine::AdoptPollAhead); a walk on a test's file system, or
// on trees at other roots, polls for itself as before.

#include <memory>

#include "base/thread.h"
#include "base/time.h"
#include "config/config.h"

namespace kesh::engine {

class PollAhead {
 public:
  // Nullptr when no thread could be started: the walk polls for itself.
  static std::unique_ptr<PollAhead> Start(const config::Config& cfg, Time now);
  ~PollAhead();  // waits for the poll
  PollAhead(const PollAhead&) = delete;
  PollAhead& operator=(const PollAhead&) = delete;

  struct Found;  // the trees and their polls (engine/scan.h)

 private:
  friend class EngineScan;
  PollAhead(const config::Config& cfg, Time now);
  // Waits for the poll; its trees, or nullptr when it failed.
  std::unique_ptr<Found> Take();

  Beside<std::unique_ptr<Found>> poll_;
};

}  // namespace kesh::engine
