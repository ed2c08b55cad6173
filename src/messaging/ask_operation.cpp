/*
 * Carries one ask through a run of log rows that share an operation id: the log is consulted
 * first, "accepted" is written before a pool slot is sought, "running" once inside the slot,
 * "running" again when the sending step reports a message id, then one closing row. The message id
 * on the row separates a request that can be carried out again from one that may have gone out.
 * The functions after the call operator open the same log by state folder, to settle it or to read
 * it.
 */
#include "messaging/ask_operation.h"

#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "base/context.h"
#include "base/log.h"
#include "messaging/directory.h"
#include "messaging/message_id.h"
#include "supervise/errors.h"
#include "supervise/pool.h"
#include "supervise/runner.h"

namespace kesh::messaging {
namespace {

wire::AskResult AskRefusal(const wire::Ask& req, Time now, std::string error) {
  wire::AskResult out;
  out.at = now;
  out.agent = req.agent;
  out.agent_id = req.agent_id;
  out.mission = req.mission;
  out.error = std::move(error);
  return out;
}

}  // namespace

std::string LoggableOperationID(std::string_view id) {
  if (id.size() > 64) return "-";
  // Checked byte by byte, so a UTF-8 letter such as é fails on its first byte, and a newline in an
  // id cannot start a log line of its own.
  for (char c : id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_';
    if (!plain) return "-";
  }
  return std::string(id);
}

std::optional<wire::AskResult> AnsweredBefore(const wire::Ask& req, const Operation& op, Time now) {
  wire::AskResult out;
  out.at = now;
  out.agent = op.agent.empty() ? req.agent : op.agent;
  out.agent_id = req.agent_id;
  out.mission = req.mission;
  if (op.state == "completed") {
    out.ok = true;
    out.delivered = true;
    return out;
  }
  // A row gains its message id when the step announces the send, so "running" without one falls
  // through and runs again, as "accepted" and "failed" do.
  if (op.state == "unknown" || (op.state == "running" && !op.message.empty())) {
    out.error = std::string(kMaySentAlready);
    return out;
  }
  return std::nullopt;
}

wire::AskResult AskOperation::operator()(const wire::Ask& req) const {
  const Clock& clk = clock ? *clock : SystemClock();
  supervise::Supervisor& sup = supervisor ? *supervisor : supervise::Supervisor::Process();
  supervise::Pool* slots = pool ? pool : &supervise::MessagePool();
  const Operations journal = NewOperations(state_dir);
  const std::string& request_id = req.correlated.id.value;

  if (!request_id.empty()) {
    // A log that cannot be read holds nothing for the id.
    Result<std::optional<Operation>> kept = journal.Get(request_id);
    if (kept && *kept) {
      if (auto answer = AnsweredBefore(req, **kept, clk.Now())) return *answer;
    }
  }

  Operation op{.id = request_id.empty() ? "op-" + NewMessageID() : request_id,
               .verb = "ask",
               .agent = req.agent};
  // Writes op as it stands, so a message id or agent set by the callback stays on the later rows.
  // A failed write is logged and the ask goes on.
  const auto record = [&](std::string state, std::string error) {
    op.state = std::move(state);
    op.error = std::move(error);
    op.at = clk.Now();
    if (Status st = journal.Record(op); !st) {
      const std::string line = fmt::format("kesh: the ask's operation row {} ({}): {}",
                                           LoggableOperationID(op.id), op.state, st.error().text());
      if (log) {
        log(line);
      } else {
        kesh::Log(line);
      }
    }
  };
  record("accepted", "");

  wire::AskResult result;
  auto bounded = WithTimeout(Context::Background(), slot_wait, clk);
  Status ran = sup.Do(bounded.ctx, slots, "message", [&] {
    record("running", "");
    result = ask(req, [&](const std::string& message_id, const std::string& agent) {
      op.message = message_id;
      if (!agent.empty()) op.agent = agent;
      record("running", "");
    });
  });
  bounded.cancel();
  // The step did not run, so the row is "failed" and the same id can be tried again.
  if (!ran) {
    result = AskRefusal(req, clk.Now(),
                        Is(ran.error(), supervise::kErrShutdown)
                            ? std::string(kAskShuttingDown)
                            : "Kesh did not send this message: " + ran.error().text());
    record("failed", result.error);
    return result;
  }
  // Success is tested first, so a send that finishes during shutdown is still "completed". A
  // failure during shutdown after a message id was announced leaves the outcome open, and
  // "unknown" keeps that id from being sent again.
  if (result.ok) {
    record("completed", "");
  } else if (!op.message.empty() && sup.Stopping()) {
    result.error = std::string(kShutWhileSending);
    record("unknown", result.error);
  } else {
    record("failed", result.error);
  }
  return result;
}

Reconciled ReconcileOperations(const std::string& state_dir, Time now) {
  return NewOperations(state_dir).Reconcile(NewThreads(state_dir), now);
}

Result<OperationMap> CommandOperations(const std::string& state_dir,
                                       const std::vector<std::string>& ids) {
  OperationMap all;
  KESH_TRY(NewOperations(state_dir).All(all));
  OperationMap out;
  // An id listed twice gives one entry, since emplace keeps the first.
  for (const std::string& id : ids) {
    auto it = all.find(id);
    if (it != all.end()) out.emplace(id, it->second);
  }
  return out;
}

}  // namespace kesh::messaging
