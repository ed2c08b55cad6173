/*
 * Records a session's answer in the thread that holds the question. Reply trims the input, finds
 * the question, works out who is speaking and only then appends, so a usage error or an unknown id
 * leaves nothing written. Failing to identify the speaker does not stop the answer, since it then
 * falls back to the party the question was addressed to.
 */
#include "selfreport/reply.h"

#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "registry/model.h"
#include "registry/store.h"
#include "selfreport/notes.h"
#include "selfreport/resolve.h"

namespace kesh::selfreport {
namespace {

std::optional<messaging::Entry> AskIn(const Result<messaging::ThreadRead>& read,
                                      const std::string& id) {
  // A thread that cannot be read counts as holding no match, so FindAsk goes on to the next one.
  if (!read) return std::nullopt;
  for (const messaging::Entry& e : read->entries) {
    // The check on e.ask matters because Reply later dereferences it for the fallback party.
    if (e.kind == "ask" && e.id == id && e.ask) return e;
  }
  return std::nullopt;
}

}  // namespace

std::optional<FoundAsk> FindAsk(const messaging::Threads& threads, const std::string& id) {
  if (threads.Dir.empty()) return std::nullopt;
  for (const std::string& key : threads.Agents()) {
    if (auto e = AskIn(threads.Read(key), id)) return FoundAsk{*e, messaging::KeyEntry(key)};
  }
  for (const std::string& mission : messaging::KeysIn(threads.Dir)) {
    if (auto e = AskIn(threads.ReadLegacy(mission), id)) {
      messaging::Entry key;
      key.mission = mission;
      return FoundAsk{*e, key};
    }
  }
  return std::nullopt;
}

ReplyOutcome Reply(const ReplyEnv& env, const ReplyArgs& a) {
  std::string id(TrimSpace(a.ID));
  // The prefix is 9 characters long. "kesh-msg: 42" leaves " 42", which the second trim turns into
  // "42"; a bare id passes unchanged.
  if (id.starts_with("kesh-msg:")) id = std::string(TrimSpace(id.substr(9)));
  const std::string text(TrimSpace(a.Text));
  if (id.empty()) return {"which message? Name it by the id in its first line — kesh-msg:<id>", 2};
  if (text.empty()) {
    return {"an empty answer is not an answer — say something, or say nothing at all and let "
            "your owner see the honest gap",
            2};
  }
  const messaging::Threads threads =
      env.state_dir.empty() ? messaging::Threads{} : messaging::NewThreads(env.state_dir);
  const std::optional<FoundAsk> found = FindAsk(threads, id);
  if (!found) {
    return {"Kesh has no record of a message " + Quote(id) +
                ". The id is the one in the message's first line — kesh-msg:<id>.",
            1};
  }

  std::shared_ptr<const registry::State> st = registry::Registry::SnapshotOf(env.state_dir);
  Callers callers;
  if (a.caller != nullptr) callers.push_back(*a.caller);
  const Resolution r = st ? ResolveSession(*st, a.Session, env.cwd, callers, env.env)
                          : Resolution{};
  wire::MessageParty party;
  party.session = r.id;
  party.native_session_id = r.native;
  const registry::Session* s = st && !r.id.empty() ? st->FindSession(r.id) : nullptr;
  if (s != nullptr && !s->AgentID.empty()) {
    party.agent = s->AgentID;
    if (const registry::Agent* ag = st->FindAgent(s->AgentID)) party.agent_name = ag->Name;
  }
  if (st && !r.id.empty()) {
    auto claim = CallerNote(env.state_dir, env.codex_sessions, st.get(), r.id, r.native, a.caller,
                            "reply", Now());
    // A credited agent replaces the one recorded on the session, so this has to come after the
    // session's own agent is filled in.
    if (const registry::Agent* credited = CreditedAgent(st.get(), s, claim)) {
      party.agent = credited->ID;
      party.agent_name = credited->Name;
    }
  }
  // Applies only if both name and session are empty, as after a refused resolution. A known
  // session without an agent is kept as it is.
  if (party.agent_name.empty() && party.session.empty()) party = found->ask.ask->to;

  messaging::Entry e;
  e.kind = "answer";
  // The thread is taken from where the question was found, not from the speaker, so the answer
  // lands beside its question whoever replies.
  e.agent_id = found->key.agent_id;
  e.agent = found->key.agent;
  e.mission = found->key.mission;
  e.id = id;
  e.at = Now();
  wire::MessageAnswer ans;
  ans.at = e.at;
  ans.by = party;
  ans.text = text;
  ans.evidence = "declared";
  e.answer = ans;
  if (Status st_append = threads.Append(e); !st_append) return {st_append.error().text(), 1};
  const std::string who = party.agent_name.empty() ? "this session" : party.agent_name;
  return {"recorded: " + who + " answered " + id +
              "\n  it is in your owner's panel now, in your words — Kesh did not compose it\n"
              "  reply again to correct or add to it; nothing is overwritten",
          0};
}

}  // namespace kesh::selfreport
