/*
 * Records that the owner has read a conversation and reports what is still unread. A request is
 * resolved to thread positions in a newly built topic, one read entry is appended to each picked
 * thread, and a second build over the same cache gives the counts afterwards. The positions hold
 * only for the first build's list, which is therefore kept to the end. Refusals return early with
 * ok left false.
 */
#include "topics/messages/mark_read.h"

#include <utility>

#include "base/strings.h"
#include "messaging/directory.h"
#include "messaging/threads.h"

namespace kesh::topics::messages {

std::vector<size_t> MarkReadThreads(const std::vector<wire::MessageThread>& threads,
                                    std::string_view agent_id, std::string_view agent,
                                    std::string_view mission) {
  std::vector<size_t> out;
  if (!agent_id.empty()) {
    for (size_t i = 0; i < threads.size(); ++i)
      if (threads[i].agent_id == agent_id) out.push_back(i);
    for (size_t i : messaging::EarlierThreads(threads, agent_id)) out.push_back(i);
    // Returned even when empty: an id that matches nothing is not retried as a name or mission.
    return out;
  }
  if (!agent.empty()) {
    for (size_t i = 0; i < threads.size(); ++i)
      if (EqualFold(threads[i].agent, agent)) out.push_back(i);
    return out;
  }
  if (!mission.empty()) {
    for (size_t i = 0; i < threads.size(); ++i) {
      if (EqualFold(threads[i].mission, mission)) {
        out.push_back(i);
        break;
      }
    }
  }
  return out;
}

wire::MarkReadResult MarkReadLocked(ThreadCache& cache, UnreadCounts& unread,
                                    const std::string& state_dir, const wire::MarkRead& req,
                                    Time now) {
  wire::MarkReadResult out;
  out.at = now;
  out.agent = req.agent;
  out.mission = req.mission;
  // A request giving only an id is echoed by name: agt_bob@web answers as bob, even when refused.
  if (out.agent.empty() && !req.agent_id.empty()) out.agent = messaging::NameInID(req.agent_id);
  if (state_dir.empty()) {
    out.error = "Kesh has no state directory on this machine, so there is nowhere a read could "
                "be recorded";
    return out;
  }

  MessagesBuilt before = MessagesLocked(cache, state_dir, now);
  // Only the counts are moved out; before.topic is still needed below. The caller gets these
  // counts even if the request is then refused.
  unread = std::move(before.unread);
  std::string id = messaging::IDOf(req.agent_id);
  // An id may arrive in the agent field: agt_ada@ there becomes agt_ada.
  if (id.empty()) id = messaging::IDOf(req.agent);
  const std::vector<size_t> picked =
      MarkReadThreads(before.topic.threads, id, req.agent, req.mission);
  if (picked.empty()) {
    std::string whom;
    if (!id.empty()) {
      whom = messaging::InWorkspace(messaging::NameInID(id), messaging::ScopeInID(id));
    } else if (!req.agent.empty()) {
      whom = req.agent;
    } else {
      whom = req.mission;
    }
    out.error = whom.empty()
                    ? "this request names neither an agent nor a mission, so there is no "
                      "conversation to mark read"
                    : "there is no conversation with " + whom +
                          " on this machine, so there is nothing to mark read";
    return out;
  }

  Time read_at = now;
  // With now at 100, a through of 30 records 30, while 3700 or zero records 100, so a read never
  // covers answers still to come.
  if (req.through && !IsZero(*req.through) && *req.through < now) read_at = *req.through;
  const messaging::Threads threads = messaging::NewThreads(state_dir);
  for (size_t i : picked) {
    const wire::MessageThread& t = before.topic.threads[i];
    messaging::Entry e{.kind = "read", .agent_id = t.agent_id, .agent = t.agent,
                       .mission = t.mission, .at = read_at};
    // Appends are not undone: if the second of two threads fails, the first keeps its read entry
    // and unread holds the counts from before.
    if (Status st = threads.Append(std::move(e)); !st) {
      out.error = "Kesh could not record the read: " + st.error().text() +
                  " — the conversation is intact, and the count will keep standing";
      return out;
    }
    // The file's size moved, but a parse kept under another of the thread's
    // possible paths would still be read as it was.
    const std::string key = t.agent_id.empty() ? std::string() : messaging::IDKeyOf(t.agent_id);
    for (const std::string& p : {key.empty() ? std::string() : threads.KeyPath(key),
                                 t.agent.empty() ? std::string() : threads.KeyPath(t.agent),
                                 t.mission.empty() ? std::string() : threads.LegacyPath(t.mission)})
      if (!p.empty()) cache.erase(p);
  }

  // Has to follow the appends and erases, so the counts include the new entries.
  MessagesBuilt after = MessagesLocked(cache, state_dir, now);
  unread = std::move(after.unread);
  const wire::MessageThread& first = before.topic.threads[picked.front()];
  out.ok = true;
  // The stored spelling replaces the requested one: NELL comes back as nell.
  out.agent = first.agent;
  out.mission = first.mission;
  for (size_t i : picked) {
    const wire::MessageThread& t = before.topic.threads[i];
    for (const wire::MessageThread& now_t : after.topic.threads) {
      // Matched by identity, not position, since the second build may order its threads
      // differently.
      if (now_t.agent == t.agent && now_t.mission == t.mission && now_t.agent_id == t.agent_id) {
        out.unread += now_t.unread;
        break;
      }
    }
  }
  return out;
}

}  // namespace kesh::topics::messages
