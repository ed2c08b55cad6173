#pragma once
// The ask as a journalled operation: each send is an operation in the
// operations log beside the threads, so a request resent with its id is
// answered from the log instead of being sent twice, and a send the process
// stopped in the middle of is never sent again. Sends take a slot of the
// "message" pool, waiting at most kAskSlotWait for one.
//
// Safe for concurrent use: each call is one operation on the calling
// thread; the log's appends are serialised by its lock file.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "messaging/ask_verb.h"
#include "messaging/operations.h"
#include "wire/commands/ask.h"

namespace kesh::supervise {
class Pool;
class Supervisor;
}  // namespace kesh::supervise

namespace kesh::messaging {

inline constexpr Duration kAskSlotWait = 10 * kSecond;
inline constexpr std::string_view kMaySentAlready =
    "This message may already have been sent — Kesh stopped while sending it — so it was not "
    "sent again.";
inline constexpr std::string_view kAskShuttingDown =
    "Kesh is shutting down, so this was not done. Send it again once Kesh is back.";
inline constexpr std::string_view kShutWhileSending =
    "Kesh shut down while this message was being sent; it may have reached the agent, and Kesh "
    "did not send it again";

// The addressing and sending step (AnswerAsk).
using AskStep = std::function<wire::AskResult(const wire::Ask&, const OnSending&)>;

struct AskOperation {
  std::string state_dir;  // empty: no log, every record fails and is logged
  AskStep ask;
  // Null: the process's supervisor, the "message" pool, the system clock
  // and standard error.
  supervise::Supervisor* supervisor = nullptr;
  supervise::Pool* pool = nullptr;
  const Clock* clock = nullptr;
  std::function<void(std::string_view line)> log;
  Duration slot_wait = kAskSlotWait;

  // Never fails: every failure is the result's error with ok false.
  wire::AskResult operator()(const wire::Ask& req) const;
};

// The answer the log's operation of the request's id already gives, or none
// when the request is to be carried out again.
std::optional<wire::AskResult> AnsweredBefore(const wire::Ask& req, const Operation& op, Time now);

// The id as a log line may show it: "-" when over 64 bytes or holding a
// character other than letters, digits, "-", "." and "_".
std::string LoggableOperationID(std::string_view id);

// Settles what the last process left open in the state folder's log,
// against its threads, at now. Nothing is resent.
Reconciled ReconcileOperations(const std::string& state_dir, Time now);

// The latest operation of each id the log holds; ids it does not hold are
// absent. An error when the log cannot be read.
Result<OperationMap> CommandOperations(const std::string& state_dir,
                                       const std::vector<std::string>& ids);

}  // namespace kesh::messaging
