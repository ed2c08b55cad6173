#pragma once
// Which task a session's row was made for: the work store's attempts of
// the sessions that produced outputs, asked once per build.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "outputs/state/shelves.h"
#include "registry/model.h"
#include "wire/topics_outputs.h"
#include "work/core/held.h"

namespace kesh::topics::outputs {

// The work store's answer of the attempts each session made.
class TaskHolder {
 public:
  virtual ~TaskHolder() = default;
  [[nodiscard]] virtual Result<std::map<std::string, std::vector<kesh::work::HeldAttempt>>>
  SessionAttempts(const Context& ctx, const std::vector<std::string>& sessions) = 0;
};

// Session, agent name, time -> the task held; empty: no lookup.
using TaskHeldFn =
    std::function<std::optional<wire::OutputTask>(const std::string& session,
                                                  const std::string& agent, Time at)>;

// One question to the holder for the sorted sessions; none on an error or
// an empty answer.
TaskHeldFn TaskHeldBy(const Context& ctx, TaskHolder& holder,
                      const std::vector<std::string>& sessions);

// The lookup over the sessions of the state's announced, detected and plan
// saves; a row's agent is matched by name, then the session's own agent's.
// None without a holder.
TaskHeldFn TasksHeld(TaskHolder* holder, const kesh::outputs::State& s,
                     std::shared_ptr<const registry::State> reg);

}  // namespace kesh::topics::outputs
