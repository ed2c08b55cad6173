// The registry step (declarations proved and declared, every planned
// session recorded as the daemon would have recorded it, in one
// transaction) and the scratchpad step (items and the owner's typed words).

#include <fmt/format.h>

#include "base/path.h"
#include "base/strconv.h"
#include "hooks/declarations.h"
#include "registry/bind.h"
#include "registry/ids.h"
#include "registry/model.h"
#include "topics/scratchpad/tables/tables.h"
#include "repos/checkout_resolver.h"
#include "statefixture/gen.h"
#include "statefixture/text.h"

namespace kesh::statefixture::internal {

Status Gen::Registry() {
  std::vector<hooks::Declaration> kept;
  for (const Repo& repo : repos) {
    std::vector<hooks::Declaration> decls = hooks::ReadDeclarations(repo.dir);
    if (decls.size() != repo.agents.size())
      return Fail(Error(Code::kFailedPrecondition,
                        fmt::format("{} declares {} agents, the fixture wrote {}", repo.dir,
                                    decls.size(), repo.agents.size())));
    for (hooks::Declaration& d : decls) {
      std::optional<outputs::RepoRef> ref =
          outputs::ResolveWorkingRepository(path::Dir(d.DeclaredIn));
      const std::string scope = ref ? registry::AgentScope(&*ref) : "";
      d.Scope = scope;
      if (scope != repo.scope)
        return Fail(Error(Code::kFailedPrecondition,
                          fmt::format("{}: {} is scoped {}, its repository {}", d.DeclaredIn, d.Name,
                                      Quote(scope), Quote(repo.scope))));
      kept.push_back(std::move(d));
    }
  }
  const Time at = now - SpanLength() - kHour;
  const std::string machine = registry::MachineID(l.StateDir, true);
  return reg->Model().Update([&](registry::State& st) {
    registry::Declare(st, kept, at);
    for (Sess& x : ses) {
      x.id = registry::SessionID(machine, x.runtime, x.native);
      registry::Session rec;
      rec.ID = x.id;
      rec.Runtime = x.runtime;
      rec.NativeID = x.native;
      rec.Provenance = registry::kProvenanceObserved;
      rec.Model = x.model;
      rec.Cwd = x.cwd;
      rec.CwdAt = x.start;
      rec.Brief = x.brief;
      rec.BriefSource = "first_prompt";
      rec.TranscriptPath = x.files.front().path;
      rec.StartedAt = x.start;
      rec.LastEventAt = x.end;
      rec.LastConvAt = x.end;
      rec.Discovery = registry::kDiscoveryHook;
      if (!x.goal.empty()) rec.Goal = registry::Goal{.Text = x.goal, .At = x.end, .Source = "step"};
      if (!x.agent.empty()) {
        rec.AgentID = registry::AgentID(repos[x.repo].scope, x.agent);
        rec.BoundBy = registry::kBoundEnv;
        rec.BoundAt = x.start;
      }
      for (size_t i = 1; i < x.files.size(); ++i) {
        const TFile& f = x.files[i];
        registry::Thread t;
        t.ID = f.thread;
        t.Brief = f.brief;
        t.StartedAt = x.start;
        t.EndedAt = x.end;
        t.BriefSource = "transcript";
        rec.Threads[f.thread] = std::move(t);
      }
      if (!x.live) {
        rec.LastEventKind = "SessionEnd";
        rec.AtTurnBoundary = true;
        rec.EndedAt = x.end;
        rec.EndReason = "completed";
      } else if (!x.waiting) {
        rec.LastEventKind = "PostToolUse";
        rec.TurnOpen = true;
      } else {
        rec.LastEventKind = "Stop";
        rec.AtTurnBoundary = true;
        rec.Rare.Set(&registry::SessionRare::Question, x.question);
        rec.Rare.Set(&registry::SessionRare::QuestionSince, x.end);
      }
      if (!rec.AgentID.empty()) {
        if (registry::Agent* a = st.EditAgent(rec.AgentID)) {
          a->SessionCount++;
          if (x.end > a->LastSeenAt) a->LastSeenAt = x.end;
          if (IsZero(a->FirstSeenAt) || a->FirstSeenAt > x.start) a->FirstSeenAt = x.start;
          a->BoundBy = registry::kBoundEnv;
          st.Touch(rec.AgentID);
        }
      }
      st.PutSession(std::move(rec));
      st.Touch(x.id);
    }
  });
}

Status Gen::Scratchpad() {
  const int64_t span = SpanLength().count();
  for (const Repo& repo : repos) {
    std::vector<topics::scratchpad::ScratchpadItem> items;
    for (int64_t k = 0; k < s.ScratchpadItemsPerRepository; ++k) {
      topics::scratchpad::ScratchpadItem it;
      const Duration offset{static_cast<int64_t>(r.Below(static_cast<uint64_t>(span)))};
      it.FirstSeen = now - offset;
      it.Fingerprint = "statement:" + Hex(r, 16);
      it.Headline = Txt("scratchpad_headline", true);
      it.RepoKey = repo.id;
      it.Kind = "statement";
      it.LastSeen = now - kMinute;
      items.push_back(std::move(it));
    }
    KESH_TRY(topics::scratchpad::ScratchpadTables(*reg).RecordScratchpadItems(repo.id, items, now - kMinute));
  }
  std::vector<registry::OwnerStatementRow> rows;
  rows.reserve(static_cast<size_t>(std::max<int64_t>(0, s.OwnerStatements)));
  for (int64_t k = 0; k < s.OwnerStatements; ++k) {
    const Sess& x = ses[r.Below(ses.size())];
    registry::OwnerStatementRow row;
    row.SessionID = x.native;
    row.UUID = UUID(r);
    row.Words = Txt("statement", true);
    row.RepoKey = repos[x.repo].key;
    row.RepoKnown = true;
    row.Cwd = x.cwd;
    row.Agent = x.agent;
    row.At = x.start + kMinute;
    rows.push_back(std::move(row));
  }
  return reg->OwnerWords().AddOwnerStatements(rows, now - SpanLength() - kHour);
}

}  // namespace kesh::statefixture::internal
