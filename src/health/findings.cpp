#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "health/tracker.h"
#include "health/words.h"
#include "wire/card_order.h"

namespace kesh::health {
namespace {

// The card's six times, as a finding carries them.
template <class To, class From>
void CopyTimes(To& to, const From& from) {
  to.read_at = from.read_at;
  to.last_event_at = from.last_event_at;
  to.last_blind_at = from.last_blind_at;
  to.last_tried_at = from.last_tried_at;
  to.expires_at = from.expires_at;
}

wire::Finding Dependency(const wire::Card& c) {
  wire::Finding f;
  f.kind = "dependency";
  f.card_id = c.id;
  f.headline = c.headline;
  f.scale = c.detail;
  f.meanwhile = c.meanwhile;
  f.kesh_action = c.kesh_action;
  f.remediation = c.remediation;
  f.next_attempt_at = c.next_attempt_at;
  CopyTimes(f, c);
  return f;
}

template <class T>
void Append(std::vector<T>& to, std::vector<T> more) {
  for (T& x : more) to.push_back(std::move(x));
}

}  // namespace

Duration MedianOutage(const std::vector<wire::Transition>& kept) {
  std::vector<int64_t> d;
  for (const wire::Transition& t : kept) d.push_back(t.failure.duration_s);
  std::sort(d.begin(), d.end());
  const size_t n = d.size();
  const int64_t s = n % 2 == 1 ? d[n / 2] : (d[n / 2 - 1] + d[n / 2]) / 2;
  return s * kSecond;
}

std::string FlapScale(const std::vector<wire::Transition>& kept, Duration typical) {
  const std::string base =
      fmt::format("{} times since {}", kept.size(), ClockOf(kept.front().failure.at));
  if (kept.size() < 2) return base;
  const Duration gap = (kept.back().failure.at - kept.front().failure.at) /
                       static_cast<int64_t>(kept.size() - 1);
  return "fails about every " + HumanAgo(gap) + " for about " + HumanAgo(typical) + " · " + base;
}

std::string Tracker::FlapMeanwhile(const std::string& id, Duration typical,
                                   const wire::Card& card) const {
  if (!card.meanwhile.empty()) return card.meanwhile;
  if (id == "claude_code") return "limits on the Usage page may be up to " + HumanAgo(typical) + " old";
  if (auto it = last_meanwhile_.find(id); it != last_meanwhile_.end() && !it->second.empty())
    return it->second + " — for about " + HumanAgo(typical) + " at a time";
  return "whatever this card reports is unreliable for about " + HumanAgo(typical) + " at a time";
}

std::vector<wire::Finding> Tracker::FlappingFindings(const std::vector<wire::Card>& cards,
                                                     const Inputs& in) {
  std::vector<wire::Finding> out;
  for (std::string_view sid : wire::kCardOrder) {
    const std::string id(sid);
    const std::vector<wire::Transition>& ring = Ring(id);
    for (const wire::Transition& t : ring) {
      At(in.clk, t.failure.at + kHour);
      At(in.clk, t.failure.at + 4 * kHour);
    }
    Windowed w = Window(ring, in.Now);
    if (w.kept.empty() || w.hour_count <= 2) continue;
    wire::Card card;
    for (const wire::Card& c : cards)
      if (c.id == id) card = c;
    wire::Finding f;
    f.kind = "flapping";
    f.card_id = id;
    const std::string_view headline = FlapHeadline(id);
    f.headline = headline.empty() ? card.title + "'s check keeps failing" : std::string(headline);
    const Duration typical = MedianOutage(w.kept);
    f.scale = FlapScale(w.kept, typical);
    f.meanwhile = FlapMeanwhile(id, typical, card);
    if (id == "claude_code" && in.RefreshEvery != Duration::zero() && !IsZero(in.NextRefreshAt))
      f.next_attempt_at = in.NextRefreshAt;
    if (card.remediation) {
      f.remediation = card.remediation;
    } else if (auto it = last_remediation_.find(id); it != last_remediation_.end()) {
      f.remediation = it->second;
    }
    wire::FindingEvidence ev;
    ev.count = static_cast<int64_t>(w.kept.size());
    ev.since = w.kept.front().failure.at;
    const size_t from = w.kept.size() > 20 ? w.kept.size() - 20 : 0;
    ev.transitions.assign(w.kept.begin() + static_cast<ptrdiff_t>(from), w.kept.end());
    f.evidence = std::move(ev);
    f.kesh_action = "re-asks each time and it recovers";
    f.threshold = "more than twice in an hour";
    CopyTimes(f, card);
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<wire::Finding> Tracker::Findings(const std::vector<wire::Card>& cards, const Inputs& in) {
  std::vector<wire::Finding> flapping = FlappingFindings(cards, in);
  std::vector<wire::Finding> blocked, degraded;
  for (const wire::Card& c : cards) {
    bool flaps = false;
    for (const wire::Finding& f : flapping) flaps = flaps || f.card_id == c.id;
    if (flaps) continue;
    if (c.state == "blocked") blocked.push_back(Dependency(c));
    if (c.state == "degraded") degraded.push_back(Dependency(c));
  }
  std::vector<wire::Finding> list = std::move(blocked);
  Append(list, std::move(degraded));
  Append(list, std::move(flapping));
  Append(list, CappedFindings(in));
  Append(list, StaleChartsFindings(in));
  Append(list, UnplacedFindings(in));
  Append(list, PRDiscoveryFindings(in));
  Append(list, IssueMirrorFindings(in));
  return FoldModelPauses(std::move(list), in);
}

std::vector<wire::Finding> ModelPausedFindings(const Inputs& in) {
  std::vector<wire::Finding> out;
  for (const std::optional<ModelPause>& p : in.ModelPaused) {
    if (!p) continue;
    const std::string_view card = ModelPausedCard(p->Name);
    if (card.empty()) continue;
    wire::Finding f;
    f.kind = "dependency";
    f.card_id = std::string(card);
    f.headline = "Model calls to " + p->Name + " are paused after repeated failures";
    f.scale = fmt::format("{} failures in a row", p->Failures);
    if (!p->LastWhy.empty()) f.scale += " · last: " + p->LastWhy;
    f.scale += " · " + p->Key;
    f.meanwhile = "the scratchpad check, goal and summary lines, the team overview and the limits refresh wait for it";
    f.kesh_action = "tries one call again at " + ClockOf(p->Until);
    f.next_attempt_at = p->Until;
    f.remediation = wire::Remediation{"none", "", ""};
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<wire::Finding> FoldModelPauses(std::vector<wire::Finding> list, const Inputs& in) {
  for (wire::Finding& pause : ModelPausedFindings(in)) {
    auto it = std::find_if(list.begin(), list.end(), [&](const wire::Finding& f) {
      return f.kind == pause.kind && f.card_id == pause.card_id;
    });
    if (it == list.end()) {
      list.push_back(std::move(pause));
      continue;
    }
    const std::string sentence = pause.headline + " (" + pause.scale + "); Kesh " + pause.kesh_action + ".";
    it->meanwhile = it->meanwhile.empty() ? sentence : it->meanwhile + " " + sentence;
    if (!it->next_attempt_at) it->next_attempt_at = pause.next_attempt_at;
  }
  return list;
}

std::vector<wire::Finding> CappedFindings(const Inputs& in) {
  struct Cap {
    const wire::Runtime* rt;
    const wire::Window* w;
    bool deadline;
  };
  std::vector<Cap> caps;
  for (const wire::Runtime& rt : in.Runtimes) {
    const wire::Window* w = wire::BindingCap(rt, in.Now);
    caps.push_back({&rt, w, w && !IsZero(w->resets_at) && w->resets_at > in.Now});
  }
  std::vector<Cap> sorted = caps;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Cap& a, const Cap& b) { return a.rt->id < b.rt->id; });
  auto label = [](const wire::Runtime& rt) { return rt.label.empty() ? rt.id : rt.label; };
  std::vector<wire::Finding> out;
  for (const Cap& c : sorted) {
    if (!c.w) continue;
    const std::string name = label(*c.rt);
    wire::Finding f;
    f.kind = "capped";
    f.card_id = c.rt->id == "claude" ? "claude_code" : c.rt->id;
    if (c.deadline) {
      f.headline = name + " is at its " + c.w->label + " limit until " + WeekdayClockOf(c.w->resets_at);
      f.meanwhile = "agents on " + name + " will stop until then";
    } else {
      f.headline = name + " is at its " + c.w->label + " limit";
      f.meanwhile = "agents on " + name + " will stop until it resets";
    }
    std::string text = "wait for the limit to reset";
    for (const Cap& o : caps) {
      if (o.rt == c.rt || o.w || o.rt->windows.empty()) continue;
      text = "wait, or move the work to " + label(*o.rt);
      break;
    }
    f.remediation = wire::Remediation{"none", text, ""};
    f.kesh_action = "nothing for Kesh to fix";
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<wire::Finding> StaleChartsFindings(const Inputs& in) {
  std::vector<std::string> stale, missing;
  for (const wire::FlowchartRow& r : in.Flowcharts) {
    if (!r.state.empty()) continue;
    if (!r.built_in.empty() && !r.here_chart && r.here_skill.empty()) continue;
    if (r.absent || r.chart.bytes.empty()) {
      missing.push_back(r.agent);
    } else if (r.stale) {
      stale.push_back(r.agent);
    }
  }
  if (stale.empty() && missing.empty()) return {};
  std::vector<std::string> items = stale;
  items.insert(items.end(), missing.begin(), missing.end());
  std::sort(items.begin(), items.end());
  const size_t s = stale.size(), m = missing.size();
  auto charts = [](size_t n) { return n == 1 ? "chart is" : "charts are"; };
  wire::Finding f;
  f.kind = "stale_charts";
  if (s == 0) {
    f.headline = fmt::format("{} {} missing", m, charts(m));
  } else if (m == 0) {
    f.headline = fmt::format("{} {} stale", s, charts(s));
  } else {
    f.headline = fmt::format("{} {} stale and {} {} missing", s, charts(s), m, m == 1 ? "is" : "are");
  }
  f.meanwhile = "the Agent map shows old charts for those agents";
  f.kesh_action = "nothing until you re-author";
  f.remediation = wire::Remediation{"none", "re-author them on the Agent map", "about 45 s each"};
  wire::FindingEvidence ev;
  ev.count = static_cast<int64_t>(items.size());
  ev.items = std::move(items);
  f.evidence = std::move(ev);
  return {f};
}

std::vector<wire::Finding> UnplacedFindings(const Inputs& in) {
  if (in.Unplaced.empty()) return {};
  const size_t n = in.Unplaced.size();
  const UnplacedCheckout& first = in.Unplaced.front();
  wire::Finding f;
  f.kind = "unplaced_checkout";
  f.scale = "git -C " + first.Path + " · " + first.Cause;
  if (n > 1) f.scale += fmt::format(" · and {} more", n - 1);
  std::string cmd = first.Cmd.starts_with("git ") ? first.Cmd.substr(4) : first.Cmd;
  if (first.Cmd.empty()) cmd = "rev-parse --show-toplevel --path-format=absolute --git-common-dir --git-dir";
  Time next = first.NextAttempt, since = first.Since;
  bool all_good = true;
  wire::FindingEvidence ev;
  for (const UnplacedCheckout& u : in.Unplaced) {
    if (u.NextAttempt < next) next = u.NextAttempt;
    if (u.Since < since) since = u.Since;
    all_good = all_good && u.HasLastGood;
    ev.items.push_back(u.Path);
  }
  f.next_attempt_at = next;
  ev.count = static_cast<int64_t>(n);
  ev.since = since;
  f.evidence = std::move(ev);
  f.meanwhile = all_good ? std::string("Kesh is going on what it last knew about ") +
                               (n == 1 ? "that folder" : "those folders") +
                               "; nothing on screen is wrong yet"
                         : "agents working there look undeclared and cannot take or end tasks";
  f.headline = fmt::format("Kesh cannot tell which repository {} {} to", n,
                           n == 1 ? "folder belongs" : "folders belong");
  f.kesh_action = "retrying";
  f.remediation = wire::Remediation{
      "command", "git -C " + first.Path + " " + cmd,
      "if it works in your terminal but not here, the daemon finds a different git — which -a git "
      "shows them"};
  return {f};
}

std::vector<wire::Finding> PRDiscoveryFindings(const Inputs& in) {
  const PRDiscoveryStatus& d = in.PRDiscovery;
  if (d.Unresolved <= 0 && d.Reasons.empty()) return {};
  const size_t repos = d.Repositories.size();
  wire::Finding f;
  f.kind = "pr_discovery_gap";
  f.scale = fmt::format("{} unresolved create {} · {} {}", d.Unresolved,
                        d.Unresolved == 1 ? "result" : "results", repos,
                        repos == 1 ? "repository" : "repositories");
  if (repos > 0) {
    std::vector<std::string> three(d.Repositories.begin(),
                                   d.Repositories.begin() + static_cast<ptrdiff_t>(std::min<size_t>(3, repos)));
    f.scale += " · " + Join(three, ", ");
    if (repos > 3) f.scale += fmt::format(" · {} more", repos - 3);
  }
  f.headline = "Pull request discovery is incomplete";
  f.meanwhile = "The Outputs list may be missing pull requests. " + Join(d.Reasons, "; ");
  f.kesh_action = d.Disabled ? "keeps the last observed facts while forge polling is disabled."
                             : "checks eligible repositories within the shared forge polling budget.";
  f.remediation = wire::Remediation{"none", "", ""};
  return {f};
}

std::vector<wire::Finding> IssueMirrorFindings(const Inputs&) { return {}; }

}  // namespace kesh::health
