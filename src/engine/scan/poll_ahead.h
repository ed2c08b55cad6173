#pragma once
// The transcript trees' first poll, begun on a thread of its own before the
// engine opens its stores, so its listing and stats run beside the opening
// instead of after it. The engine's first walk takes its trees and what
// they found (EngineScans::AdoptPollAhead); a walk on a test's file system, or
// on trees at other roots, polls for itself as before.

#include <memory>
#include <string>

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

  struct Found;  // the trees and their polls (engine/scan/scan.h)
  // The Claude files the poll hands on as it reads their folders, for the
  // walk to read before the poll ends (engine/scan/scan.cpp).
  class FirstFiles;

 private:
  friend class EngineScan;
  PollAhead(const config::Config& cfg, Time now);
  // Waits for the poll; its trees, or nullptr when it failed.
  std::unique_ptr<Found> Take();

  std::string claude_root_;
  std::string codex_root_;
  std::shared_ptr<FirstFiles> files_;  // made before the poll begins
  Beside<std::unique_ptr<Found>> poll_;
};

}  // namespace kesh::engine
