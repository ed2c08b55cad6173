/*
 * Answers which task a session held at a given time. TasksHeld gathers the sessions named in the
 * outputs state and has TaskHeldBy load their attempts in one call. The function it returns looks
 * up that loaded map, so later questions do not go back to the holder.
 */
#include "topics/outputs/held.h"

#include <algorithm>
#include <set>

#include "topics/outputs/snapshot.h"

namespace kesh::topics::outputs {

TaskHeldFn TaskHeldBy(const Context& ctx, TaskHolder& holder,
                      const std::vector<std::string>& sessions) {
  auto got = holder.SessionAttempts(ctx, sessions);
  // A failed read and an empty one both give a null function, so callers must test it before
  // calling.
  if (!got || got->empty()) return nullptr;
  auto attempts =
      std::make_shared<const std::map<std::string, std::vector<kesh::work::HeldAttempt>>>(std::move(*got));
  // Sharing ownership of the map lets copies of the function outlive this call cheaply.
  return [attempts](const std::string& session, const std::string& agent,
                    Time at) -> std::optional<wire::OutputTask> {
    auto it = attempts->find(session);
    if (it == attempts->end()) return std::nullopt;
    std::optional<kesh::work::HeldTask> t = kesh::work::HeldAt(it->second, at, agent);
    if (!t) return std::nullopt;
    return wire::OutputTask{.id = t->id, .title = t->title};
  };
}

TaskHeldFn TasksHeld(TaskHolder* holder, const kesh::outputs::State& s,
                     std::shared_ptr<const registry::State> reg) {
  if (holder == nullptr) return nullptr;
  // A set, so a session named by several records is asked for once.
  std::set<std::string> ids;
  auto add = [&](const auto& table) {
    if (!table) return;
    for (const auto& [key, rec] : *table)
      if (rec && !rec->Session.empty()) ids.insert(rec->Session);
  };
  add(s.Announced);
  add(s.Detected);
  add(s.PlanSaves);
  TaskHeldFn by = TaskHeldBy(Context::Background(), *holder,
                             std::vector<std::string>(ids.begin(), ids.end()));
  if (!by) return nullptr;
  // Holding reg by value keeps the registry state alive as long as the function.
  return [by, reg](const std::string& session, const std::string& agent,
                   Time at) -> std::optional<wire::OutputTask> {
    std::string own;
    if (reg)
      if (auto it = reg->Sessions.find(session);
          it != reg->Sessions.end() && it->second && !it->second->AgentID.empty())
        own = AgentName(reg.get(), it->second->AgentID);
    const std::string tried = agent.empty() ? own : AgentName(reg.get(), agent);
    if (auto t = by(session, tried, at)) return t;
    // Falls back to the session's own agent when the given one held nothing; skipped if that name
    // was already tried.
    if (!own.empty() && own != tried) return by(session, own, at);
    return std::nullopt;
  };
}

}  // namespace kesh::topics::outputs
