/*
 * Turns the thread files of the state folder into the messages topic and its unread counts. For
 * each file MessagesLocked gets a parsed record through LookUp, and FoldInto folds it, counts its
 * unread answers and adds its newest messages to the topic; a last sort orders the threads. Agent
 * threads and the read-only mission threads take the same path and differ in the names passed
 * along. A file that fails to read becomes an unreadable row and does not stop the rest.
 */
#include "topics/messages/build.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "base/text/fmtv.h"
#include "messaging/directory.h"
#include "messaging/fold.h"
#include "registry/ids.h"

namespace kesh::topics::messages {
namespace {

// Sent with the topic, so it must stay true of the last sort in MessagesLocked.
constexpr std::string_view kRule =
    "threads by newest activity; messages within a thread oldest first, because a conversation "
    "is read forwards";
constexpr std::string_view kPartialDetail =
    "this thread file ends in bytes that are not a complete record — a process died between a "
    "write and its newline, or a line was written by something else. Every complete record "
    "above is intact";
constexpr std::string_view kArchivedBecause =
    "this conversation predates agent-keyed messaging and names no agent Kesh can map it to. "
    "Missions are retired, so it is read-only — its history is complete, and nothing has been "
    "lost";

// Seconds and nanoseconds in one number: 2 s and 5 ns give 2'000'000'005. Whole seconds would hide
// a second write that leaves the size the same within one second.
int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The thread's fold at now, kept in read: folded once, and stated again only
// when the clock moved some message's words.
wire::MessageThread& FoldedAt(CachedThread& read, Time now) {
  if (!read.folded) {
    read.folded = messaging::FoldEntries(read.entries);
  } else if (std::all_of(read.folded->messages.begin(), read.folded->messages.end(),
                         [&](const wire::Message& m) {
                           return messaging::SameState(m, read.stated_at, now,
                                                       messaging::kUnansweredAfter);
                         })) {
    // stated_at stays put on this path, so the next build again compares with the instant the
    // states were last written for.
    return *read.folded;
  }
  messaging::StateAt(*read.folded, now, messaging::kUnansweredAfter);
  read.stated_at = now;
  return *read.folded;
}

void FoldInto(MessagesBuilt& out, CachedThread& read, const std::string& agent_id,
              const std::string& agent, const std::string& mission, Time now) {
  // A reference into the record: the names set here stay in the kept fold. They must be set before
  // unreadByParty, which reads the agent's name from the thread.
  wire::MessageThread& folded = FoldedAt(read, now);
  folded.agent_id = agent_id;
  folded.agent = agent;
  unreadByParty(out.unread.by_agent, out.unread.by_party, agent_id, folded);
  for (const wire::Message& m : folded.messages) {
    if (!m.answer || m.read || m.answer->by.session.empty()) continue;
    out.unread.by_session[m.answer->by.session] += 1;
    if (!m.answer->by.agent.empty()) out.unread.speaker[m.answer->by.session] = m.answer->by.agent;
  }
  // Every field but the messages is copied whole; of the messages only the
  // shown ones.
  wire::MessageThread t;
  {
    // The messages are moved aside so that the copy does not duplicate them all, then put back,
    // since the kept fold must be whole for the next build.
    std::vector<wire::Message> all = std::exchange(folded.messages, {});
    t = folded;
    folded.messages = std::move(all);
  }
  const std::vector<wire::Message>& kept = folded.messages;
  // With 250 messages, shown is 200 and the first 50 are omitted, though the topic's message count
  // below still grows by 250. With 30, all are shown and omitted_messages is 0.
  const size_t shown = std::min(kept.size(), kShownMessages);
  t.messages.assign(kept.end() - static_cast<ptrdiff_t>(shown), kept.end());
  t.omitted_messages = static_cast<int64_t>(kept.size() - shown);
  t.agent_id = agent_id;
  t.agent = agent;
  t.mission = mission;
  if (read.partial > 0) t.partial = wire::MessagePartial{read.partial, std::string(kPartialDetail)};
  if (!mission.empty()) {
    t.archived = true;
    t.archived_because = std::string(kArchivedBecause);
  }
  out.topic.counts.threads += 1;
  out.topic.counts.messages += static_cast<int64_t>(kept.size());
  out.topic.counts.unread += t.unread;
  out.topic.counts.unanswered += t.unanswered;
  out.topic.threads.push_back(std::move(t));
}

// Whether an agent id names a scope: the text after the first "@" of an id
// that begins "agt_".
bool HasScope(std::string_view id) {
  if (!id.starts_with("agt_")) return false;
  const size_t at = id.find('@');
  // "agt_rev@web" names a scope; "agt_rev@" and "agt_rev" do not.
  return at != std::string_view::npos && at + 1 < id.size();
}

}  // namespace

std::string partyID(const wire::Message& m, std::string_view name) {
  auto match = [&](const wire::MessageParty& p) {
    if (p.agent.empty()) return false;
    const std::string own = p.agent_name.empty() ? registry::SplitAgentID(p.agent).first : p.agent_name;
    return own == name;
  };
  if (match(m.to)) return m.to.agent;
  if (m.answer && match(m.answer->by)) return m.answer->by.agent;
  return "";
}

// One answer can be counted under several keys: for agent_id "agt_rev@web" and name "rev" it adds
// one under each in by_agent and one in by_party["rev"]["agt_rev@web"], so the by_agent values do
// not sum to a total.
void unreadByParty(std::map<std::string, int64_t>& by_agent,
                   std::map<std::string, std::map<std::string, int64_t>>& by_party,
                   const std::string& agent_id, const wire::MessageThread& thread) {
  const std::string& name = thread.agent;
  for (const wire::Message& m : thread.messages) {
    if (!m.answer || m.read) continue;
    if (!agent_id.empty() && !name.empty()) {
      by_agent[name] += 1;
      if (HasScope(agent_id)) {
        by_agent[agent_id] += 1;
        by_party[name][agent_id] += 1;
      }
    } else if (!name.empty()) {
      by_agent[name] += 1;
      const std::string id = partyID(m, name);
      // An id equal to the name was already counted just above.
      if (!id.empty() && id != name) {
        by_agent[id] += 1;
        by_party[name][id] += 1;
      }
    } else {
      // Without a thread name the addressee is counted, or the answer's author when the addressee
      // has neither id nor name.
      const wire::MessageParty& p =
          m.to.agent.empty() && m.to.agent_name.empty() ? m.answer->by : m.to;
      if (!p.agent.empty()) by_agent[p.agent] += 1;
      if (!p.agent_name.empty() && p.agent_name != p.agent) by_agent[p.agent_name] += 1;
    }
  }
}

namespace {

// The cached record of the file, parsed again only when its size or time
// moved; a file that cannot be looked at is read into scratch instead.
// Entries are not copied: the topic folds them where they lie.
Result<CachedThread*> LookUp(ThreadCache& cache, const std::string& path,
                             CachedThread& scratch) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // With no size or time to compare later, nothing is cached; the returned pointer is good only
    // as long as the caller's scratch.
    Result<messaging::ThreadRead> read = messaging::ReadPath(path);
    if (!read) return Fail(read.error());
    scratch = CachedThread{0, 0, std::move(read->entries), read->unread};
    return &scratch;
  }
  const int64_t size = st.st_size, mtime = MtimeNs(st);
  if (auto it = cache.find(path);
      it != cache.end() && it->second.size == size && it->second.mtime_ns == mtime) {
    return &it->second;
  }
  Result<messaging::ThreadRead> read = messaging::ReadPath(path);
  // A failed read leaves any older record with its old stamp, so the next call finds a difference
  // and tries the file again.
  if (!read) return Fail(read.error());
  CachedThread& rec = cache[path];
  // The stamp was taken before the read, so bytes appended in between make the next stat differ
  // and the file is read again. The new record also drops the old fold.
  rec = CachedThread{size, mtime, std::move(read->entries), read->unread};
  return &rec;
}

}  // namespace

Result<messaging::ThreadRead> ReadThreadCached(ThreadCache& cache, const std::string& path) {
  CachedThread scratch;
  KESH_ASSIGN_OR_RETURN(CachedThread* rec, LookUp(cache, path, scratch));
  // The entries are copied, since rec may point to scratch, which ends with this call.
  return messaging::ThreadRead{rec->entries, rec->partial};
}

MessagesBuilt MessagesLocked(ThreadCache& cache, const std::string& state_dir, Time now) {
  MessagesBuilt out;
  out.topic.rule = std::string(kRule);
  if (state_dir.empty()) return out;
  const messaging::Threads threads = messaging::NewThreads(state_dir);

  for (const std::string& key : messaging::KeysIn(threads.Dir + "/agents")) {
    const messaging::Entry who = messaging::KeyEntry(key);
    CachedThread scratch;
    Result<CachedThread*> read = LookUp(cache, threads.KeyPath(key), scratch);
    if (!read) {
      out.topic.unreadable.push_back(
          {who.agent_id, who.agent, "",
           "Kesh could not read this agent's thread file: " + read.error().text() +
               " — the conversation is still on disk; nothing has been lost"});
      continue;
    }
    // A file with nothing but trailing bytes still becomes a thread, so that its partial notice is
    // shown.
    if ((*read)->entries.empty() && (*read)->partial == 0) continue;
    FoldInto(out, **read, who.agent_id, who.agent, "", now);
  }
  for (const std::string& mission : messaging::KeysIn(threads.Dir)) {
    CachedThread scratch;
    Result<CachedThread*> read = LookUp(cache, threads.LegacyPath(mission), scratch);
    if (!read) {
      out.topic.unreadable.push_back(
          {"", "", mission,
           "Kesh could not read this thread file: " + read.error().text() +
               " — the conversation is still on disk; nothing has been lost"});
      continue;
    }
    if ((*read)->entries.empty() && (*read)->partial == 0) continue;
    FoldInto(out, **read, "", "", mission, now);
  }

  std::stable_sort(out.topic.threads.begin(), out.topic.threads.end(),
                   [](const wire::MessageThread& a, const wire::MessageThread& b) {
                     if (a.last_activity_at != b.last_activity_at)
                       return a.last_activity_at > b.last_activity_at;
                     // At most one of the two is set in a thread, so the sum is the agent's name
                     // or the mission. Two threads of equal time and name are ordered by agent_id.
                     const std::string ka = a.agent + a.mission, kb = b.agent + b.mission;
                     if (ka == kb) return a.agent_id < b.agent_id;
                     return ka < kb;
                   });
  return out;
}

}  // namespace kesh::topics::messages
