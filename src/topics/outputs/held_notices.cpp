/*
 * Turns a pull request's openers into one notice per agent, and later hands an agent's stored
 * notices to one of its live sessions in a single message. DeliverHeldNotices reads the notice
 * store, drops settled merge conflicts, picks a session per agent under the engine lock, and then
 * reserves, sends, and finishes or releases outside that lock. Planning and reserving both go
 * through noticeDeliverable, so the rule that picked a session is applied again to the store's
 * content at the moment of reserving. InstallHeldNotices hooks the delivery into the scan state's
 * tells.
 */
#include "topics/outputs/held_notices.h"

#include <algorithm>

#include "engine/engine.h"
#include "engine/stores.h"
#include "forge/pr_address.h"
#include "messaging/automated.h"
#include "messaging/switch.h"
#include "outputs/settle_conflicts.h"
#include "outputs/store.h"
#include "registry/store.h"
#include "topics/outputs/fold.h"
#include "topics/outputs/scan.h"
#include "topics/outputs/snapshot.h"

namespace kesh::topics::outputs {

namespace out = kesh::outputs;

std::vector<out::HeldNotice> noticesFor(const out::HeldNotice& base, const std::vector<opener>& openers, Time now) {
  std::vector<out::NoticeOpener> all;
  auto add = [&all](out::NoticeOpener who) {
    // Openers often lack one of their ids; an entry with neither would be a blank identity in the
    // list.
    if (who.Session.empty() && who.Native.empty()) return;
    if (std::find(all.begin(), all.end(), who) == all.end()) all.push_back(std::move(who));
  };
  for (const opener& o : openers) {
    // An opener's own id and the session named in op can differ, and so can the two native ids, so
    // all four are offered and add drops repeats.
    add({.Session = o.id});
    add({.Session = o.op.Session});
    add({.Native = o.op.Native});
    if (o.rs) add({.Native = o.rs->NativeID});
  }
  std::vector<out::HeldNotice> got;
  // A second pass, because each notice copies the finished identity list. An opener without a
  // record or an agent gets no notice, yet its identities are already in that list.
  for (const opener& o : openers) {
    if (!o.rs || o.rs->AgentID.empty()) continue;
    // A record without a start time falls back to the moment of opening.
    const Time started = IsZero(o.rs->StartedAt) ? o.op.At : o.rs->StartedAt;
    auto it = std::find_if(got.begin(), got.end(),
                           [&](const out::HeldNotice& n) { return n.AgentID == o.rs->AgentID; });
    // A further opener of the same agent can only move OpenerStarted later: starts three and two
    // hours ago leave two hours ago. The other fields stay those of the agent's first opener.
    if (it != got.end()) {
      if (started > it->OpenerStarted) it->OpenerStarted = started;
      continue;
    }
    out::HeldNotice n = base;
    n.AgentID = o.rs->AgentID;
    n.Number = out::PRNumberOfURL(n.URL);
    n.OpenedBySession = o.id;
    n.OpenedByNative = o.rs->NativeID.empty() ? o.op.Native : o.rs->NativeID;
    n.OpenedAt = o.op.At;
    n.Openers = all;
    n.OpenerStarted = started;
    n.Created = now;
    got.push_back(std::move(n));
  }
  return got;
}

bool noticeDeliverable(const out::HeldNotice& n, const std::string& id, const registry::Session& s, Time now) {
  const out::NoticeSession who{.AgentID = s.AgentID, .Session = id, .Native = s.NativeID, .Started = s.StartedAt};
  // The refusal check keeps a notice from going back to a session whose send has already failed,
  // so another session of the agent gets its turn.
  return out::NoticeFor(n, who, now) && std::find(n.Refused.begin(), n.Refused.end(), id) == n.Refused.end();
}

std::map<std::string, std::vector<std::string>> noticeCandidates(
    const registry::State& reg, const std::map<std::string, std::vector<out::HeldNotice>>& byAgent, Time now) {
  std::map<std::string, std::vector<std::string>> got;
  for (const auto& [id, ses] : reg.Sessions) {
    if (!ses || ses->AgentID.empty() || !IsZero(ses->EndedAt)) continue;
    auto held = byAgent.find(ses->AgentID);
    if (held == byAgent.end()) continue;
    for (const out::HeldNotice& n : held->second) {
      if (!noticeDeliverable(n, id, *ses, now)) continue;
      got[ses->AgentID].push_back(id);
      // One deliverable notice is enough to list the session, and stopping here keeps its id from
      // being listed twice.
      break;
    }
  }
  return got;
}

namespace {

struct heldPlan {
  std::string agent, name, id;
  std::shared_ptr<const registry::Session> rs;
};

void HeldSay(engine::Engine& e, const std::string& line) { FoldSay(e, line); }

}  // namespace

int DeliverHeldNotices(engine::Engine& e, Time now) {
  // The tick skips this slot while messaging is off; a direct call must not
  // turn every refusal into a refused session either.
  if (messaging::Off()) return 0;
  const std::string dir = e.Config().StateDir;
  const out::NoticeStore store = out::NewNotices(dir);
  Result<out::Notices> set = store.Read();
  if (!set || set->Held.empty()) return 0;

  if (auto* h = engine::OutputsDb(e.Outputs()); h != nullptr) {
    out::SettledConflicts settled = out::SettleGoneMergeConflicts(*h, store, set->Held, now);
    if (!settled.status)
      HeldSay(e, "kesh: held merge-conflict notices whose conflict is gone: " + settled.status.error().text() +
                     "\n");
    if (settled.dropped) {
      // The settling changed the store, so the copy read earlier still has the dropped notices and
      // must be replaced before anything is planned from it.
      set = store.Read();
      if (!set || set->Held.empty()) return 0;
    }
  }

  std::map<std::string, std::vector<out::HeldNotice>> byAgent;
  for (const out::HeldNotice& n : set->Held) byAgent[n.AgentID].push_back(n);

  std::vector<heldPlan> plans;
  registry::Registry* r = e.Reg();
  if (r == nullptr) return 0;
  // Only the choice of sessions runs under the lock. Each plan keeps a shared pointer to its
  // session record, so the record stays valid after the lock is released.
  e.WithLock([&] {
    std::shared_ptr<const registry::State> reg = r->Model().Snapshot();
    if (!reg) return;
    std::map<std::string, std::vector<std::string>> candidates = noticeCandidates(*reg, byAgent, now);
    // Leaves before the status inputs are gathered when no session could take a notice.
    if (candidates.empty()) return;
    registry::Inputs in = e.StatusInputsUnownedLocked(now, *reg);
    in.Now = now;
    for (auto& [agent, ids] : candidates) {
      auto sessionOf = [&reg](const std::string& id) { return reg->Sessions.at(id); };
      // Newest start first; equal starts go by the smaller id, so the choice does not depend on
      // map or insertion order.
      std::sort(ids.begin(), ids.end(), [&](const std::string& a, const std::string& b) {
        const Time sa = sessionOf(a)->StartedAt, sb = sessionOf(b)->StartedAt;
        if (sa != sb) return sa > sb;
        return a < b;
      });
      for (const std::string& id : ids) {
        std::shared_ptr<const registry::Session> rs = sessionOf(id);
        // A session without a recorded end can still count as ended, for example after a long
        // silence, so the next newest is tried. If none is left, the agent gets no plan and its
        // notices stay held.
        if (registry::DecideProbing(*rs, in, registry::Probe{}).Ended) continue;
        plans.push_back({.agent = agent, .name = AgentName(reg.get(), agent), .id = id, .rs = std::move(rs)});
        break;
      }
    }
  });
  std::sort(plans.begin(), plans.end(), [](const heldPlan& a, const heldPlan& b) { return a.agent < b.agent; });

  int given = 0;
  for (const heldPlan& p : plans) {
    std::vector<out::HeldNotice> claimed;
    // The claim is made inside the update, on the notices as they are now and not as first read,
    // so one that has been reserved or spent since then is not claimed.
    Status reserved = store.Update(now, [&](out::Notices& n) {
      claimed = out::ReserveNotices(
          n, [&](const out::HeldNotice& h) { return noticeDeliverable(h, p.id, *p.rs, now); }, p.id, now);
    });
    if (!reserved) {
      HeldSay(e, "kesh: could not reserve held notices for " + p.id + ": " + reserved.error().text() + "\n");
      continue;
    }
    if (claimed.empty()) continue;
    messaging::AutomatedQuery q{.Native = p.rs->NativeID,
                                .Session = p.id,
                                .Runtime = p.rs->Runtime,
                                .PID = p.rs->PID,
                                .Ended = false,
                                .Ask = out::NoticeLines(p.name, claimed)};
    const messaging::AutomatedResult sent = messaging::SendAutomated()(dir, q, now);
    if (sent.Sent) {
      HeldSay(e, "kesh: gave " + p.id + " " + std::to_string(claimed.size()) + " held notice(s)\n");
      // The message is already out, so the session counts as given even when this write fails.
      if (Status spent = store.Update(now, [&](out::Notices& n) { out::FinishNotices(n, claimed, now); });
          !spent)
        HeldSay(e, "kesh: gave " + p.id + " its held notices but could not spend them: " + spent.error().text() +
                       " (they may be given again once the reservation lapses)\n");
      ++given;
      continue;
    }
    HeldSay(e, "kesh: could not give " + p.id + " its held notices: " + sent.Why + "\n");
    // Releasing with the session's id frees the notices and records the refusal, so the next pass
    // can try another session at once.
    if (Status released = store.Update(now, [&](out::Notices& n) { out::ReleaseNotices(n, claimed, p.id); });
        !released)
      HeldSay(e, "kesh: could not release held notices for " + p.id + ": " + released.error().text() +
                     " (they stay held, free again once the reservation lapses)\n");
  }
  return given;
}

void InstallHeldNotices(engine::Engine& e) {
  ScanState& st = StateOf(e);
  std::lock_guard lock(st.mu);
  // The slot returns nothing, so the count is dropped. The engine comes in as an argument, which
  // leaves nothing captured that could outlive it.
  st.tells["DeliverHeldNotices"] = [](engine::Engine& eng, Time now) { DeliverHeldNotices(eng, now); };
}

}  // namespace kesh::topics::outputs
