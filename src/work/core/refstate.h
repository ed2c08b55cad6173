#pragma once
// The changes of state a task's pull requests and issues went through, as
// the daemon's forge poll records them, and the store's reads of who names
// or held what. Pure helpers are safe for concurrent use; the readers take
// the connection or transaction the caller holds.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "work/core/records.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

// One change of state of one ref, as seen for a task.
struct RefStateChange {
  ::kesh::work::Ref Ref;
  std::string URL;
  std::string From;
  std::string To;  // "open", "merged", "closed" or another forge word
  Time At;
  std::string SHA;
  std::string ObservedBy;  // "GitHub" or "the forge"
  friend bool operator==(const RefStateChange&, const RefStateChange&) = default;

  // "PR #42 merged at 2025-03-04 10:15 UTC (1a2b3c4) — seen by Kesh on GitHub".
  std::string Line() const;
};

// A task that names a ref, with who has it.
struct RefTask {
  std::string ID;
  std::string Title;
  std::string State;
  std::string LeasedTo;     // the session of the newest open attempt
  std::string ReservedFor;  // the session the task is held for
  friend bool operator==(const RefTask&, const RefTask&) = default;

  std::string Holder() const;
};

// The task a session held at an instant, and whether that task names the
// ref as a session reported it.
struct AttemptedTask {
  std::string Task;  // empty when none or more than one
  bool FromSession = false;
  friend bool operator==(const AttemptedTask&, const AttemptedTask&) = default;
};

// The distinct pull-request refs the texts' web links name, in order.
std::vector<Ref> PRRefsIn(const std::vector<std::string>& texts);

// The change an event's data records, when the data is usable: it decodes,
// names a state and carries a readable time.
std::optional<RefStateChange> decodeRefState(std::string_view data);

// The task's newest recorded change; an unusable newest one is none, older
// ones are not consulted. Error: "work: reading %s's newest ref state: %w".
[[nodiscard]] Result<std::optional<RefStateChange>> latestRefState(store::Db& q, std::string_view task);

// The tasks of one ref's task_refs rows, by task number. Error: "work:
// finding the tasks that name %s %s: %w".
[[nodiscard]] Result<std::vector<RefTask>> tasksByRef(store::Db& q, const Ref& ref);

// Error: "work: finding what %s held at %s: %w".
[[nodiscard]] Result<AttemptedTask> taskAttemptedAt(store::Db& q, std::string_view session, Time at,
                                                    const Ref& ref);

}  // namespace kesh::work
