#include "team/hiding.h"

#include <string>
#include <vector>

#include "team/pulled/gone.h"
#include "team/pulled/merge.h"
#include "team/pulled/order.h"
#include "team/runner.h"
#include "team/words.h"
#include "wire/team_sections.h"

namespace kesh::team {

std::optional<gonePlan> findPlan(const Board* board, std::string_view row, bool offline_too) {
  const size_t a = row.find('/');
  if (board == nullptr || a == std::string_view::npos) return std::nullopt;
  const std::string_view login = row.substr(0, a);
  const std::string_view rest = row.substr(a + 1);
  const size_t b = rest.find('/');
  if (b == std::string_view::npos) return std::nullopt;
  const std::string_view machine = rest.substr(0, b);
  const std::string_view plan = rest.substr(b + 1);
  if (plan.empty()) return std::nullopt;
  const Time ref = boardInstant(*board);
  std::optional<gonePlan> found;
  for (const BoardPerson& p : board->people) {
    if (p.login != login) continue;
    for (const BoardMachine& m : p.machines) {
      if (m.id != machine) continue;
      const Summary* sum = machineSummary(p, m);
      const bool off = macOffline(m, ref);
      if (off && !offline_too) continue;
      if (sum == nullptr && off && m.off_plans) sum = &*m.off_plans;
      if (sum == nullptr) continue;
      for (const SummaryPlan& sp : sum->plans) {
        if (sp.id != plan) continue;
        found = gonePlan{.row = sp, .login = p.login, .machine = m.id, .questions = sum->questions};
      }
    }
  }
  return found;
}

bool Runner::drawn(const Membership& m, std::string_view row) const {
  auto [entry, found] = puller_.Board(m.id);
  if (!found || !entry.board) return false;
  const std::optional<MachineSet> here =
      thisMacOn(entry.board.get(), state_->login, machine_id_, Summary{});
  // A teammate's plan in one of the team's repositories; this person's own
  // only from another machine of theirs.
  auto judge = [&](std::string_view login, std::string_view machine, std::string_view repo) {
    mu_.AssertHeld();  // drawn's caller holds it
    if (!m.Has(repo)) return false;
    if (login != state_->login) return true;
    return !(here && here->contains(std::string(machine)));
  };
  if (std::optional<gonePlan> g = findPlan(entry.board.get(), row, false)) {
    return judge(g->login, g->machine, g->row.repo);
  }
  for (const gonePlan& g : entry.gone) {
    if (goneKey(g.login, g.machine, g.row.id) == row) return judge(g.login, g.machine, g.row.repo);
  }
  return false;
}

Runner::hideSets Runner::hideReading() const {
  hideSets out;
  for (const Membership& m : state_->Teams()) {
    auto [entry, found] = puller_.Board(m.id);
    if (!found || !entry.board) continue;
    for (const HiddenPlan& h : state_->hidden_plans) {
      if (std::optional<gonePlan> g = findPlan(entry.board.get(), h.row, false)) {
        bool on_me = false;
        for (const SummaryPlanWait& w : g->row.waits) {
          if (waitWho(w, g->login, g->questions) == state_->login) on_me = true;
        }
        bool& was = out.waits[h.row];
        was = was || on_me;
      } else if (findPlan(entry.board.get(), h.row, true)) {
        out.sent.insert(h.row);
      }
    }
  }
  return out;
}

Status Runner::HidePlan(std::string_view team, std::string_view row, bool hide, Time now) {
  if (!wire::ValidTeamPlanRow(row)) return Fail(MakeRefusal(std::string(kNotAPlanRow)));
  kesh::MutexLock lock(mu_);
  reloadLocked();
  std::optional<Membership> m = state_->Find(team);
  if (!m) {
    std::vector<std::string> names;
    for (const Membership& t : state_->Teams()) names.push_back(t.name);
    return Fail(MakeRefusal(NoSuchTeam(team, names)));
  }
  if (hide && !drawn(*m, row)) return Fail(MakeRefusal(std::string(kNotOnBoardToHide)));
  std::vector<HiddenPlan>& hidden = state_->hidden_plans;
  const size_t before = hidden.size();
  std::erase_if(hidden, [&](const HiddenPlan& h) { return h.row == row; });
  if (!hide && hidden.size() == before) return Ok();
  if (hide) hidden.push_back(HiddenPlan{.row = std::string(row), .at = now, .back_at = std::nullopt});
  hide_off_.erase(std::string(row));
  if (hidden.empty()) {
    hide_off_.clear();
  } else {
    hides_moved_ = true;
  }
  return saveLocked();
}

Status Runner::SetPlansMine(bool on) {
  kesh::MutexLock lock(mu_);
  reloadLocked();
  state_->plans_mine = on;
  return saveLocked();
}

bool Runner::hidesOwed(Time now) {
  kesh::MutexLock lock(mu_);
  if (hides_moved_) return true;
  for (const auto& [row, since] : hide_off_) {
    if (now - since > kHideOffWindow) return true;
  }
  return false;
}

void Runner::reconcileHides(Time now) {
  kesh::MutexLock lock(mu_);
  reloadLocked();
  hides_moved_ = false;
  if (state_->hidden_plans.empty()) {
    hide_off_.clear();
    return;
  }
  if (state_->login.empty()) {
    hides_moved_ = true;  // the next tick tries again
    return;
  }
  const hideSets read = hideReading();
  bool changed = false;
  std::vector<HiddenPlan> kept;
  for (HiddenPlan h : state_->hidden_plans) {
    const auto on = read.waits.find(h.row);
    if (on == read.waits.end()) {
      if (read.sent.contains(h.row)) {
        hide_off_.erase(h.row);
      } else if (auto off = hide_off_.find(h.row); off == hide_off_.end()) {
        hide_off_.emplace(h.row, now);
      } else if (now - off->second > kHideOffWindow) {
        hide_off_.erase(off);
        changed = true;
        continue;  // dropped: a day on no board
      }
    } else {
      hide_off_.erase(h.row);
      if (!on->second && h.back_at) {
        changed = true;
        continue;  // dropped: it came back and no longer waits
      }
      if (on->second && !h.back_at) {
        h.back_at = now;
        changed = true;
      }
    }
    kept.push_back(std::move(h));
  }
  if (!changed) return;
  state_->hidden_plans = std::move(kept);
  (void)saveLocked();  // a failed write is written again by the next change
}

}  // namespace kesh::team
