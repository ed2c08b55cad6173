#pragma once
// The operations log: every step of a send into a live session (accepted,
// running with its message id, then completed, failed or unknown) is a line
// in <state>/messages/operations/operations.jsonl, so a resent request can be
// answered from its record and a restarted daemon can settle the sends the
// last one left open without sending anything twice.
//
// Writers in any process serialise on operations.jsonl.lock (never removed)
// and each append also locks the log itself and follows a file replaced
// meanwhile, so a compaction's rename loses no line. Readers take no lock: a
// rewrite replaces the file by rename. An Operations is a plain value.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"
#include "messaging/threads.h"

namespace kesh::messaging {

inline constexpr std::string_view kRestartedWhileSending =
    "the daemon restarted while this message was being sent; Kesh cannot tell whether it "
    "reached the agent, and did not send it again";
inline constexpr std::string_view kRestartedBeforeSending =
    "the daemon restarted before this message was sent; nothing was sent, and Kesh did not "
    "send it again";
// Settled operations are dropped by the first compaction this long after
// their last state.
inline constexpr Duration kOperationKeep = 30 * 24 * kHour;

struct Operation {
  std::string id;
  std::string verb;
  std::string agent;
  std::string message;
  std::string state;  // "accepted", "running", "completed", "failed", "unknown"
  std::string error;
  Time at;

  // "completed", "failed" and "unknown" end an operation.
  bool Settled() const;
  friend bool operator==(const Operation&, const Operation&) = default;
};
KESH_JSON_RECORD(Operation, KESH_F(id, "id"), KESH_F(verb, "verb"),
                 KESH_F(agent, "agent", json::kOmitEmpty),
                 KESH_F(message, "message", json::kOmitEmpty), KESH_F(state, "state"),
                 KESH_F(error, "error", json::kOmitEmpty), KESH_F(at, "at", json::kTimeNano));

using OperationMap = std::map<std::string, Operation>;

struct Reconciled {
  std::vector<Operation> settled;  // in id order
  Status status;                   // the first failure, settling or compacting
};

struct Operations {
  std::string Path;  // the log; empty: no state directory

  // Appends one line; a zero at becomes the current time.
  [[nodiscard]] Status Record(Operation op) const;
  // The current state of every operation, the last line of an id winning.
  // Lines that do not decode or have no id are skipped. On a read failure
  // (a line over 1 MiB among them) out holds what was read before it.
  [[nodiscard]] Status All(OperationMap& out) const;
  // The operation, or none.
  [[nodiscard]] Result<std::optional<Operation>> Get(std::string_view id) const;
  // Settles what a previous process left open (running with a message an
  // ask line holds: completed; running with another: unknown; the rest:
  // failed), one new line each, then compacts. Nothing is ever resent.
  Reconciled Reconcile(const Threads& threads, Time now) const;
  // Under the lock: removes leftover temporary files, keeps the open
  // operations and the settled ones younger than kOperationKeep, and
  // rewrites the log (0600) only when it does not already hold exactly them.
  [[nodiscard]] Status Compact(Time now) const;

  std::string LockPath() const { return Path + ".lock"; }

 private:
  Status CompactLocked(Time now) const;
  void SweepTemps() const;
};

Operations NewOperations(std::string_view state_dir);

// The number of lines when the contents are only whole lines that each
// decode as an operation with an id; 0 for none; -1 otherwise.
int64_t WholeLines(std::string_view contents);

// Whether one of the agent's threads holds an ask line of the message id:
// an agent id's own thread, else the name's thread and every id-keyed
// thread whose name is it ignoring case.
bool ThreadHolds(const Threads& threads, std::string_view agent, std::string_view message_id);

}  // namespace kesh::messaging
