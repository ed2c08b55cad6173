#pragma once
// The doors by which topics reach the maintainer besides the journal tail:
// the interactive marks (the topics a person waits on, held apart from the
// journal marks and rebuilt first), the callback that hears of them and the
// running maintainer's door; and the process marks, which go through the
// journal tail as marks of their own store.
//
// Doors is owned by the engine. Safe for concurrent use: the marks and the
// doors each have a leaf mutex, and no callback or wake runs under either.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/marks/journal_tails.h"
#include "engine/maintain/maintain.h"
#include "registry/book.h"
#include "registry/ends.h"
#include "base/sync/mutex.h"

namespace kesh::engine {

class Doors {
 public:
  // Holds the topics, calls the interactive callback, then wakes the
  // running maintainer (an empty list still does both).
  void MarkInteractive(const std::vector<std::string>& topics);
  // Called after each MarkInteractive, outside every lock; empty to clear.
  void SetOnInteractive(std::function<void()> fn);
  // Hands out and clears the interactive marks (empty when none).
  TopicNameSet TakeInteractive();
  bool InteractiveWaiting() const;
  // A copy of the interactive marks, left in place.
  TopicNameSet InteractiveNow() const;

  // The running maintainer, or null when none runs.
  void SetMaintainer(std::shared_ptr<MaintainerDoor> m);
  bool MaintainerRunning() const;
  // Clears the maintainer when it is door; whether it was.
  bool ClearMaintainer(const MaintainerDoor* door);
  // Kicks the running maintainer, if any.
  void Kick();

 private:
  mutable kesh::Mutex marks_mu_;
  TopicNameSet marks_ KESH_GUARDED_BY(marks_mu_);  // guarded by marks_mu_
  mutable kesh::Mutex doors_mu_;
  std::shared_ptr<std::function<void()>> on_interactive_ KESH_GUARDED_BY(doors_mu_);  // guarded by doors_mu_
  std::shared_ptr<MaintainerDoor> maint_ KESH_GUARDED_BY(doors_mu_);                  // guarded by doors_mu_
};

// Records one process mark for these sessions; an empty list does nothing.
void MarkPIDsMoved(JournalTails& tails, const std::vector<std::string>& sessions);
// Records one process mark for the probed sessions whose process alive
// says is gone; how many (0 without alive).
int MarkGone(JournalTails& tails, const std::vector<registry::PIDProbe>& probes,
             const registry::Probe& alive);

}  // namespace kesh::engine
