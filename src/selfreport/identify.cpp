/*
 * Gives the session a call comes from an agent's name, or answers why it should not. The session
 * and the guards are worked out on one registry snapshot, and only a call that passes the guards
 * reaches the registry update. Notes filed for sub-agents help decide whether the call comes from
 * a helper, because a helper's call resolves to its parent's session. Refusals come back as
 * errors, but leaving a session alone for a recognised helper can be an ordinary answer. Held
 * notices are taken last, since taking them removes them from the store.
 */
#include "selfreport/identify.h"

#include "base/scope_exit.h"
#include "base/strings.h"
#include "hooks/claims.h"
#include "forge/notices.h"
#include "outputs/settle_conflicts.h"
#include "outputs/store.h"
#include "registry/bind.h"
#include "registry/ids.h"
#include "registry/model.h"
#include "registry/store.h"
#include "selfreport/binding.h"
#include "selfreport/notes.h"
#include "selfreport/resolve.h"

namespace kesh::selfreport {

namespace {

std::unexpected<Error> Refuse(std::string text) {
  return Fail(Code::kFailedPrecondition, std::move(text));
}

}  // namespace

std::string SuccessionNote(const registry::State& st, const std::string& id,
                           const std::string& how) {
  // Reads the snapshot Identify took before its update. The text starts with a space because it is
  // appended to a finished sentence.
  if (!HasSuffix(how, "_succession")) return "";
  const registry::Session* s = st.FindSession(id);
  if (s == nullptr) return "";
  if (s->Rare->InheritedFrom.empty()) return " It continues the session this process was running before.";
  return " It continues " + s->Rare->InheritedFrom + " across /clear.";
}

std::string EndedEnvSentence(const registry::State& st, const platform::EnvLookup& env) {
  struct Var {
    const char* name;
    const char* runtime;  // nullptr: the value is the session id
  };
  static constexpr Var kVars[] = {
      {"KESH_SESSION", nullptr},          {"CLAUDE_CODE_SESSION_ID", "claude_code"},
      {"CLAUDE_SESSION_ID", "claude_code"}, {"CODEX_SESSION_ID", "codex"},
      {"CODEX_THREAD_ID", "codex"},       {"CODEX_CONVERSATION_ID", "codex"},
  };
  // The first variable that names a known session reported as ended gives the sentence; unset,
  // blank and unknown ones are passed over, so the table's order decides when several fit.
  for (const Var& v : kVars) {
    std::optional<std::string> raw = env(v.name);
    const std::string value = raw ? std::string(TrimSpace(*raw)) : "";
    if (value.empty()) continue;
    // KESH_SESSION already holds a registry id. The others hold the runtime's own id, which is
    // first combined with the machine and runtime: CODEX_THREAD_ID=x is looked up as
    // SessionID(MachineID, "codex", x).
    const std::string id =
        v.runtime == nullptr ? value : registry::SessionID(st.MachineID, v.runtime, value);
    const registry::Session* s = st.FindSession(id);
    if (s == nullptr || !s->RuntimeReportedEnd()) continue;
    return std::string(v.name) + " names " + id + ", which ended at " + FormatRFC3339(s->EndedAt) +
           " (" + (s->EndReason.empty() ? "unknown" : s->EndReason) +
           "); nothing live continues it.\nA `/clear` keeps the shell and its exported session id "
           "— unset " +
           v.name + ", or start a new session.";
  }
  return "the environment names a session that has ended, and nothing live continues it";
}

std::string HeldNoticesNote(const std::string& state_dir, const std::string& name,
                            const std::string& agent_id, const std::string& session_id,
                            const std::string& native, Time started) {
  const outputs::NoticeStore notices = outputs::NewNotices(state_dir);
  Result<outputs::Notices> set = notices.Read();
  if (!set) return "";
  const outputs::NoticeSession who{agent_id, session_id, native, started};
  const Time now = Now();
  std::vector<outputs::HeldNotice> mine;
  bool conflict = false;
  for (const outputs::HeldNotice& h : set->Held) {
    if (!outputs::NoticeFor(h, who, now)) continue;
    conflict = conflict || h.Kind == "pr_merge_conflict";
    mine.push_back(h);
  }
  if (mine.empty()) return "";
  // The outputs store is opened only when a merge conflict is among the notices. If it does not
  // open, returning before the update leaves them held.
  if (conflict) {
    // A conflict resolved since it was held must not be told as standing.
    auto out = outputs::Store::Open(state_dir, {outputs::Shelves({"prs", "pr_merge_conflict_notices"})});
    if (!out) return "";
    const outputs::SettledConflicts settled =
        outputs::SettleGoneMergeConflicts(**out, notices, mine, now);
    (void)(*out)->Close();
    if (!settled.status && !settled.dropped) return "";  // the store could not be read
  }
  std::vector<outputs::HeldNotice> taken;
  // The notices are chosen again inside the update, from the store as it then stands, so one
  // settled or taken since the first read is not told. If the update fails nothing is told, even
  // if taken was filled.
  Status up = notices.Update(now, [&](outputs::Notices& n) { taken = outputs::TakeNotices(n, who, now); });
  if (!up || taken.empty()) return "";
  return "\n\n" + outputs::NoticeLines(name, taken);
}

Result<std::string> Identify(const IdentifyOptions& opts, const std::string& name,
                             const Callers& callers) {
  if (name.empty()) return Refuse("identify needs the agent's name");
  auto reg = registry::Registry::New(opts.state_dir);
  reg->SetScopeOf(FolderScope);
  ScopeExit close([&] { (void)reg->Close(); });
  // known and credited point into this snapshot, so st must live as long as they are used.
  const std::shared_ptr<const registry::State> st = reg->Model().Snapshot();

  const Resolution r = ResolveSession(*st, "", opts.cwd, callers, opts.env);
  if (r.id.empty()) {
    if (HasSuffix(r.how, "_ambiguous")) {
      return Refuse(
          "multiple live sessions share this call’s process or working directory; Kesh will not "
          "guess which one to name. Use the calling runtime’s session identity or an explicit "
          "kesh session bind --session <id>");
    }
    if (r.how == "env_ended") return Refuse(EndedEnvSentence(*st, opts.env));
    return Refuse(
        "Kesh could not work out which session this call came from, so it has nothing to attach "
        "the name to");
  }

  const RuntimeCaller* caller = FirstCaller(callers);
  const bool transport = Transport(caller);
  const registry::Session* known = st->FindSession(r.id);
  std::string folder = opts.cwd;
  // The folder sets the scope and the scope is part of the agent id, so the same name in another
  // folder can be another agent: scout under scope octo-app is agt_scout@octo-app.
  if (transport && known != nullptr && !known->Cwd.empty()) folder = known->Cwd;

  std::string was = "unattributed";
  if (known != nullptr && !known->AgentID.empty()) {
    if (const registry::Agent* a = st->FindAgent(known->AgentID)) was = a->Name;
  }
  const std::string agent_id = registry::AgentID(ScopeFor(folder), name);
  const std::string native = !r.native.empty() ? r.native : known ? known->NativeID : "";
  const Time now = Now();

  // Read before the branch below, whose take can remove a note from disk, so the guard does not
  // depend on what that take leaves.
  const std::optional<hooks::SubagentClaim> fresh =
      hooks::FreshSubagentClaim(opts.state_dir, native, now);
  std::optional<hooks::SubagentClaim> claim;
  if (transport) {
    claim = CodexHelperNote(caller, opts.codex_sessions, "identify");
  } else if (NamesCall(caller)) {
    if (!native.empty()) {
      // Only the note tied to this tool use will do. With none, claim stays empty and no credit is
      // given, although fresh may still act as the guard further down.
      claim = hooks::TakeSubagentNoteFor(opts.state_dir, native, "identify", caller->toolUseID, now);
    }
  } else {
    claim = fresh;
  }

  // Comes before the guards, so a declared helper is told whom its calls are credited to even when
  // the session belongs to another agent; otherwise it would meet the refusal below.
  if (const registry::Agent* credited = CreditedAgent(st.get(), known, claim)) {
    const std::string declarer = registry::DeclaredByKesh(credited) ? "Kesh" : "this repository";
    return r.id + " stays as it is. Kesh saw this call come from a helper launched as " +
           credited->Name + ", which " + declarer +
           " declares, so your calls — the tasks you file, what you announce, your steps — are "
           "credited to " +
           credited->Name + ". The session you run inside keeps its own name.";
  }

  const std::optional<hooks::SubagentClaim>& guard = transport ? claim : fresh;
  const std::string bound_to = known != nullptr ? known->AgentID : "";
  // The guard for unnamed sessions further down needs an empty bound_to, so without this case a
  // transport helper using the session's own name would go on to the update.
  if (transport && guard && bound_to == agent_id) {
    return r.id + " stays as it is — it is already " + was + ". Kesh saw this call come from a " +
           "SUB-AGENT (" + guard->Who() + "), which never binds the session it runs inside.";
  }
  // Ids are compared, not names, so the same name in another scope is refused as well. This holds
  // for helpers and sessions alike.
  if (!bound_to.empty() && bound_to != agent_id) {
    return Refuse("this session already belongs to " + was + ", so Kesh will not relabel it as " +
                  name + ".\nIf you are a SUB-AGENT of " + was +
                  ", you do not need to identify — your launch already\nnamed you, and your work "
                  "appears under " +
                  was +
                  " as a run of this session.\nIf this really is the wrong label, relabelling is "
                  "a deliberate act:\n  kesh session bind " +
                  name + " --session " + r.id);
  }
  if (guard && bound_to.empty()) {
    return r.id + " was left unnamed, and that is the right outcome.\nKesh saw this call come " +
           "from a SUB-AGENT (" + guard->Who() +
           "). A sub-agent shares its parent's\nsession id, so naming it would have named the "
           "SESSION — the coordinator you are\nrunning inside — as " +
           name +
           ", and credited that coordinator's own work to you.\nIf you are a SUB-AGENT, you do "
           "not need to identify — your launch already named\nyou, and your work appears under "
           "this session as a run of it.\nIf the session itself really should be " +
           name + ", its owner can say so deliberately:\n  kesh session bind " + name +
           " --session " + r.id;
  }

  BindInputs in{r.id, r.native, r.runtime, folder, agent_id, name};
  // Starts as a failure, so an update that succeeds without running the callback is reported and
  // no unset time is read.
  Result<Time> started = Fail(Code::kInternal, "identify: the update did not run");
  Status up =
      reg->Model().Update([&](registry::State& s) { started = IdentifyUpdate(s, in, now); });
  if (!up) return Fail(up.error());
  if (!started) return Fail(started.error());

  return r.id + " is now " + name + " (was " + was + "), resolved by " + r.how + "." +
         SuccessionNote(*st, r.id, r.how) +
         "\nEverything this session does from here — including its subagents — is attributed to " +
         name + "." + HeldNoticesNote(opts.state_dir, name, agent_id, r.id, native, *started);
}

}  // namespace kesh::selfreport
