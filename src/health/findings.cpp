/*
 * Turns the finished health cards and the build's inputs into one list of findings.
 * Tracker::Findings is the entry: it works out the flapping cards first, gives the other blocked
 * and degraded cards a dependency finding, then appends the findings made straight from the
 * inputs. Model pauses come last, because they may join a finding already in the list. The
 * flapping part also reads the tracker's rings of past transitions and its last known words, and
 * advances the flip clock in in.clk, since failures age without any new event.
 */
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <span>

#include "base/strings.h"
#include "health/tracker.h"
#include "health/words.h"
#include "mirror/sentence.h"
#include "platform/words.h"
#include "wire/card_order.h"
#include "work/core/repository.h"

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

// The finding of a card that is blocked or degraded without flapping. The card's detail becomes
// the scale line; remedy and next attempt carry over unchanged.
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

// more is taken by value and emptied by moving, so callers pass a fresh result or give up their
// own list with std::move.
template <class T>
void Append(std::vector<T>& to, std::vector<T> more) {
  for (T& x : more) to.push_back(std::move(x));
}

}  // namespace

// The middle outage length, so that one very long outage does not pass for the typical one. An
// even count takes the mean of the two middle values in whole seconds: 10, 20, 35 and 300 give (20
// + 35) / 2 = 27. kept must not be empty, as there would be no middle element to index;
// FlappingFindings checks that before it calls.
Duration MedianOutage(const std::vector<wire::Transition>& kept) {
  std::vector<int64_t> d;
  for (const wire::Transition& t : kept) d.push_back(t.failure.duration_s);
  std::sort(d.begin(), d.end());
  const size_t n = d.size();
  const int64_t s = n % 2 == 1 ? d[n / 2] : (d[n / 2 - 1] + d[n / 2]) / 2;
  return s * kSecond;
}

// kept must be in time order and not empty, since its front and back serve as the first and the
// last failure.
std::string FlapScale(const std::vector<wire::Transition>& kept, Duration typical) {
  const std::string base =
      fmt::format("{} times since {}", kept.size(), ClockOf(kept.front().failure.at));
  if (kept.size() < 2) return base;
  // The mean gap: n failures have n - 1 gaps between them, so four failures spread over 45 minutes
  // are 15 minutes apart. A single failure has returned above, which also keeps the divisor from
  // being zero.
  const Duration gap = (kept.back().failure.at - kept.front().failure.at) /
                       static_cast<int64_t>(kept.size() - 1);
  return "fails about every " + HumanAgo(gap) + " for about " + HumanAgo(typical) + " · " + base;
}

// Takes the best words at hand for what is lost while the card flaps: the card's own, then a fixed
// sentence for claude_code, then the last words remembered for this card, then a general one. A
// flapping card may be well at this moment and have no words of its own, which is why the later
// sources are needed.
std::string Tracker::FlapMeanwhile(const std::string& id, Duration typical,
                                   const wire::Card& card) const {
  if (!card.meanwhile.empty()) return card.meanwhile;
  if (id == "claude_code") return "limits " + std::string(platform::kWords.usage_place) + " may be up to " + HumanAgo(typical) + " old";
  if (auto it = last_meanwhile_.find(id); it != last_meanwhile_.end() && !it->second.empty())
    return it->second + " — for about " + HumanAgo(typical) + " at a time";
  return "whatever this card reports is unreliable for about " + HumanAgo(typical) + " at a time";
}

// Goes through the cards in wire::kCardOrder and not in the order of cards, so the flapping
// findings come out in that fixed order.
std::vector<wire::Finding> Tracker::FlappingFindings(const std::vector<wire::Card>& cards,
                                                     const Inputs& in) {
  std::vector<wire::Finding> out;
  for (std::string_view sid : wire::kCardOrder) {
    const std::string id(sid);
    const std::vector<wire::Transition>& ring = Ring(id);
    for (const wire::Transition& t : ring) {
      // The outcome depends on how old each failure is, so it can change with no new event. Both
      // ages are put on the flip clock before the count is tested, so a ring that does not flap
      // now is planned for too.
      At(in.clk, t.failure.at + kHour);
      At(in.clk, t.failure.at + 4 * kHour);
    }
    Windowed w = Window(ring, in.Now);
    // Three failures in the hour are the fewest that count as flapping, in step with the threshold
    // text below. The empty test also protects the median and the front() calls further down.
    if (w.kept.empty() || w.hour_count <= 2) continue;
    wire::Card card;
    // If cards holds no card with this id, card stays as default-made and the fallbacks for
    // meanwhile and remedy step in.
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
    // A next attempt is given for claude_code alone, and only while refreshes run on an interval
    // and a time for the next one is set.
    if (id == "claude_code" && in.RefreshEvery != Duration::zero() && !IsZero(in.NextRefreshAt))
      f.next_attempt_at = in.NextRefreshAt;
    if (card.remediation) {
      f.remediation = card.remediation;
    } else if (auto it = last_remediation_.find(id); it != last_remediation_.end()) {
      // A card that has recovered for the moment may carry no remedy, so the last one remembered
      // for it is shown.
      f.remediation = it->second;
    }
    wire::FindingEvidence ev;
    ev.count = static_cast<int64_t>(w.kept.size());
    ev.since = w.kept.front().failure.at;
    // At most the newest 20 transitions go out as evidence. With 27 kept, from is 7 and entries 7
    // to 26 are copied, while count still says 27.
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
    // A flapping card gets no dependency finding as well, even if it is blocked right now;
    // otherwise one trouble would be listed twice.
    bool flaps = false;
    for (const wire::Finding& f : flapping) flaps = flaps || f.card_id == c.id;
    if (flaps) continue;
    if (c.state == "blocked") blocked.push_back(Dependency(c));
    if (c.state == "degraded") degraded.push_back(Dependency(c));
  }
  // Blocked cards go ahead of degraded ones, and within each group the cards keep the order they
  // came in.
  std::vector<wire::Finding> list = std::move(blocked);
  Append(list, std::move(degraded));
  Append(list, std::move(flapping));
  Append(list, CappedFindings(in));
  Append(list, StaleChartsFindings(in));
  Append(list, UnplacedFindings(in));
  Append(list, PRDiscoveryFindings(in));
  Append(list, mirrorFindings(in));
  Append(list, outboxParkedFindings(in));
  // Folding needs the dependency findings to be in the list already, because a pause looks there
  // for one on its own card.
  return FoldModelPauses(std::move(list), in);
}

// Empty slots are passed over, and so is a paused model whose name ModelPausedCard gives no card
// for, since the finding would have no card to belong to.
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
    // The reason is optional: with one, the scale reads like "3 failures in a row · last: timed
    // out" and then the key; without one, the key follows the count.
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

// Keeps a paused model and a failing card from making two dependency findings for the same card:
// the pause becomes a sentence at the end of the finding that is there. With no such finding it
// enters the list on its own, and a second pause for that card then finds it and folds into it.
std::vector<wire::Finding> FoldModelPauses(std::vector<wire::Finding> list, const Inputs& in) {
  for (wire::Finding& pause : ModelPausedFindings(in)) {
    // The kind has to match as well as the card, so a flapping finding on the same card is left
    // alone and the pause stands beside it.
    auto it = std::find_if(list.begin(), list.end(), [&](const wire::Finding& f) {
      return f.kind == pause.kind && f.card_id == pause.card_id;
    });
    if (it == list.end()) {
      list.push_back(std::move(pause));
      continue;
    }
    const std::string sentence = pause.headline + " (" + pause.scale + "); Kesh " + pause.kesh_action + ".";
    it->meanwhile = it->meanwhile.empty() ? sentence : it->meanwhile + " " + sentence;
    // The finding's own next attempt wins; the time of the pause only fills a gap.
    if (!it->next_attempt_at) it->next_attempt_at = pause.next_attempt_at;
  }
  return list;
}

// Gives one finding to each runtime for which BindingCap returns a window. rt points into
// in.Runtimes, so a Cap must not outlive in.
std::vector<wire::Finding> CappedFindings(const Inputs& in) {
  struct Cap {
    const wire::Runtime* rt;
    const wire::Window* w;
    bool deadline;
  };
  std::vector<Cap> caps;
  for (const wire::Runtime& rt : in.Runtimes) {
    const wire::Window* w = wire::BindingCap(rt, in.Now);
    // A reset time that is unset or not after in.Now is no deadline. The sentence then says "until
    // it resets" instead of naming a moment that has passed.
    caps.push_back({&rt, w, w && !IsZero(w->resets_at) && w->resets_at > in.Now});
  }
  // The findings go out by runtime id, while caps keeps the order of in.Runtimes. The search for
  // another runtime below uses caps, so it suggests the first free one in that order.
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
    // The runtime id "claude" and its card id "claude_code" differ; for other runtimes the one id
    // serves as both.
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
      // Work is sent only to another runtime that has no binding cap and has at least one window.
      // Without windows there is no reading to show that it has room. If none qualifies, the
      // advice stays at waiting.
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

// Gathers the stale and the missing charts of all agents into at most one finding.
std::vector<wire::Finding> StaleChartsFindings(const Inputs& in) {
  std::vector<std::string> stale, missing;
  for (const wire::FlowchartRow& r : in.Flowcharts) {
    const wire::ChartStanding at = wire::StandingOf(r);
    if (at == wire::ChartStanding::kMissing) {
      missing.push_back(r.agent);
    } else if (at == wire::ChartStanding::kStale) {
      stale.push_back(r.agent);
    }
  }
  if (stale.empty() && missing.empty()) return {};
  std::vector<std::string> items = stale;
  items.insert(items.end(), missing.begin(), missing.end());
  // Stale and missing agents are sorted into one list by name. Only the headline keeps them apart,
  // which is why the two counts are taken from the separate lists.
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
    // The second half leaves out the noun: one stale and two missing give "1 chart is stale and 2
    // are missing".
    f.headline = fmt::format("{} {} stale and {} {} missing", s, charts(s), m, m == 1 ? "is" : "are");
  }
  // A missing chart is not an old one: the map has none to show.
  f.meanwhile = s == 0   ? "the Agent map has no chart to show for those agents"
                : m == 0 ? "the Agent map shows old charts for those agents"
                         : "the Agent map shows old charts or none for those agents";
  f.kesh_action = "nothing until you re-author";
  f.remediation = wire::Remediation{"command", "kesh flowchart author <agent>, for each agent listed",
                                    "about 45 s each; the app's Agent map re-authors them too"};
  wire::FindingEvidence ev;
  ev.count = static_cast<int64_t>(items.size());
  ev.items = std::move(items);
  f.evidence = std::move(ev);
  return {f};
}

// One finding stands for all unplaced checkouts. The first entry supplies the path, the cause and
// the command; the whole list supplies the times, the count and the evidence.
std::vector<wire::Finding> UnplacedFindings(const Inputs& in) {
  if (in.Unplaced.empty()) return {};
  const size_t n = in.Unplaced.size();
  const UnplacedCheckout& first = in.Unplaced.front();
  wire::Finding f;
  f.kind = "unplaced_checkout";
  f.scale = "git -C " + first.Path + " · " + first.Cause;
  if (n > 1) f.scale += fmt::format(" · and {} more", n - 1);
  // The leading "git " is cut because the remedy puts "git -C <path>" in front: "git status" for
  // /w becomes "git -C /w status". If no command was recorded, a rev-parse that asks for the
  // repository's folders takes its place.
  std::string cmd = first.Cmd.starts_with("git ") ? first.Cmd.substr(4) : first.Cmd;
  if (first.Cmd.empty()) cmd = "rev-parse --show-toplevel --path-format=absolute --git-common-dir --git-dir";
  Time next = first.NextAttempt, since = first.Since;
  bool all_good = true;
  wire::FindingEvidence ev;
  for (const UnplacedCheckout& u : in.Unplaced) {
    // Across the list the soonest next attempt and the earliest start are kept, so the finding
    // speaks for the entry that has waited longest and the one retried first.
    if (u.NextAttempt < next) next = u.NextAttempt;
    if (u.Since < since) since = u.Since;
    all_good = all_good && u.HasLastGood;
    ev.items.push_back(u.Path);
  }
  f.next_attempt_at = next;
  ev.count = static_cast<int64_t>(n);
  ev.since = since;
  f.evidence = std::move(ev);
  // One checkout without a last good answer is enough for the graver sentence, since nothing
  // remembered can stand in for that folder.
  f.meanwhile = all_good ? std::string("Kesh is going on what it last knew about ") +
                               (n == 1 ? "that folder" : "those folders") +
                               "; nothing Kesh shows is wrong yet"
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
  // Either an unresolved result or a reason raises the finding, so the scale can read "0
  // unresolved create results" when only a reason is there.
  if (d.Unresolved <= 0 && d.Reasons.empty()) return {};
  const size_t repos = d.Repositories.size();
  wire::Finding f;
  f.kind = "pr_discovery_gap";
  f.scale = fmt::format("{} unresolved create {} · {} {}", d.Unresolved,
                        d.Unresolved == 1 ? "result" : "results", repos,
                        repos == 1 ? "repository" : "repositories");
  if (repos > 0) {
    // Names at most three repositories: with five, the scale lists three and adds "2 more".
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
  // A missing GitHub CLI is the owner's to install: say so where "you:" is.
  for (const std::string& r : d.Reasons) {
    // The match is on the wording of the reason. Rewording "GitHub CLI (gh)" where the reasons are
    // written would quietly lose this remedy and leave "none".
    if (r.find("GitHub CLI (gh)") != std::string::npos) {
      f.remediation = wire::Remediation{"action", "install gh with " + std::string(platform::kWords.install_gh),
                                        "then `gh auth login`; Kesh starts using it within a few minutes"};
      break;
    }
  }
  return {f};
}

namespace {

constexpr size_t kShownAtMost = 6;

// More than six: the first six and "and N more" for the rest.
std::vector<std::string> CutToSix(std::vector<std::string> lines) {
  // Eight lines become seven: the first six and "and 2 more". An empty list stays empty, which
  // mirrorFindings relies on when it asks whether any task is parked.
  if (lines.size() <= kShownAtMost) return lines;
  const size_t beyond = lines.size() - kShownAtMost;
  lines.resize(kShownAtMost);
  lines.push_back(fmt::format("and {} more", beyond));
  return lines;
}

// Whether now, in local time, falls on that calendar date.
bool sameDay(int64_t year, int month, int day, Time now) {
  const Civil c = ToCivil(now, LocalOffset(now));
  return c.year == year && c.month == month && c.day == day;
}

// The words for GitHub's last answer: "never polled", "last answer at
// 14:05" today, else "last answer on 5 Mar at 14:05".
std::string lastAnswer(Time polled_at, Time now) {
  if (IsZero(polled_at)) return "never polled";
  // The offset is the one in force at polled_at, not now, so an answer from before a clock change
  // keeps the local date it had then.
  const int off = LocalOffset(polled_at);
  const Civil c = ToCivil(polled_at, off);
  // A zero now cannot tell whether the answer came today, so the date is written out.
  if (!IsZero(now) && sameDay(c.year, c.month, c.day, now)) return "last answer at " + ClockOf(polled_at);
  return "last answer on " + FormatLayout(polled_at, "2 Jan", off) + " at " + ClockOf(polled_at);
}

// The line of one task offered to no agent because of its issue's labels.
std::string parkedLine(const std::string& task, const std::vector<std::string>& labels) {
  if (labels.empty()) return task + " is offered to nobody: its issue has no agent label.";
  if (labels.size() == 1)
    return task + " is offered to nobody: its issue names an agent this repository does not declare: " +
           labels[0] + ".";
  // The words stay "two agents" for three or more.
  return task + " is offered to nobody: its issue names two agents: " + Join(labels, ", ") + ".";
}

// A reason word's line; words without one of their own say the mirror is off.
std::string ReasonLine(std::string_view reason) {
  std::string line = mirror::Sentence(reason);
  return line.empty() ? std::string("mirroring is off here.") : line;
}

// Each verb must read well before "<task>'s issue". assign and unassign share one wording, so a
// task with both parked says it once. An op not listed reads as "update".
std::string OpWords(std::string_view op) {
  if (op == "create") return "open";
  if (op == "reword") return "rewrite";
  if (op == "close") return "close";
  if (op == "comment") return "comment on";
  if (op == "labels") return "set the labels of";
  if (op == "assign" || op == "unassign") return "change the assignee of";
  return "update";
}

wire::Finding MirrorKind() {
  wire::Finding f;
  f.kind = "issue_mirror";
  f.remediation = wire::Remediation{"none", "", ""};
  return f;
}

void AddLines(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

}  // namespace

// Folds the mirror's troubles into at most one finding. Mirror lines decide the headline if there
// are any, then parked tasks, then pickup lines; the kinds that lose the headline are still added
// to meanwhile.
std::vector<wire::Finding> mirrorFindings(const Inputs& in) {
  std::vector<std::string> known;
  for (const MirrorStatus& s : in.IssueMirror) known.push_back(s.Repository);
  const work::KnownNames names_of = work::KnownNamesOf(known);

  const MirrorStatus* all_scope = nullptr;
  // A notice that covers every workspace makes the lines for single repositories pointless, so the
  // first such status replaces them all.
  for (const MirrorStatus& s : in.IssueMirror) {
    if (s.ScopeAll && !s.Notice.empty()) {
      all_scope = &s;
      break;
    }
  }

  std::vector<std::string> lines, notices, names, name_keys;
  bool off = false, unreachable = false;
  if (all_scope) {
    lines.push_back("workspaces.json: " + all_scope->Notice);
    off = true;
  } else {
    for (const MirrorStatus& s : in.IssueMirror) {
      const std::string name = work::ShortRepositoryNameAmong(s.Repository, names_of);
      // A notice ends this repository's turn: its reasons and poll error are not looked at, and
      // the notice itself is shown only beside other trouble.
      if (!s.Notice.empty()) {
        notices.push_back(name + ": " + s.Notice);
        continue;
      }
      std::string line;
      // A file reason comes before a gate reason. An empty or "pending" gate does not count as
      // off, so then only a poll error matters, and without one the repository adds no line.
      if (!s.FileReason.empty()) {
        line = ReasonLine(s.FileReason);
        off = true;
      } else if (s.GateReason.empty() || s.GateReason == "pending") {
        if (s.PollError.empty()) continue;
        line = s.PollError + "; " + lastAnswer(s.PolledAt, in.Now) + ".";
        unreachable = true;
      } else {
        line = ReasonLine(s.GateReason);
        off = true;
      }
      // Names are gathered once for each repository key. Two statuses of the same repository give
      // two lines but count as one repository in the scale.
      const std::string key = work::RepositoryKey(s.Repository);
      if (std::find(name_keys.begin(), name_keys.end(), key) == name_keys.end()) {
        name_keys.push_back(key);
        names.push_back(name);
      }
      lines.push_back(name + ": " + line);
    }
  }

  std::vector<std::string> parked;
  for (const ParkedLabel& p : in.ParkedLabels) parked.push_back(parkedLine(p.Task, p.Labels));
  parked = CutToSix(std::move(parked));

  if (lines.empty() && parked.empty() && in.PickupLines.empty()) return {};  // notices alone raise none

  wire::Finding f = MirrorKind();
  std::vector<std::string> meanwhile;
  if (lines.empty() && parked.empty()) {
    // The login headline needs this to be the only pickup line and to begin with exactly these
    // words. A second line, or other wording where the line is written, brings the general
    // headline.
    const bool login = in.PickupLines.size() == 1 && in.PickupLines[0].starts_with("Your GitHub login (");
    f.headline = login ? "Your GitHub login is not your Kesh sign-in"
                       : "Some GitHub issues are not picked up on " + std::string(platform::kWords.this_machine);
    f.scale = std::string(platform::kWords.this_machine);
    AddLines(meanwhile, in.PickupLines);
    AddLines(meanwhile, notices);
    f.kesh_action = "picks up only issues it can claim safely here, and counts the rest on every poll";
  } else if (lines.empty()) {
    const size_t n = in.ParkedLabels.size();
    f.headline = "Some mirrored tasks are offered to nobody";
    f.scale = fmt::format("{} {}", n, n == 1 ? "task" : "tasks");
    AddLines(meanwhile, parked);
    AddLines(meanwhile, in.PickupLines);
    AddLines(meanwhile, notices);
    f.kesh_action = "offers them to no agent until their issue names one declared agent, and checks again on the next poll";
  } else {
    // Different repositories can set off and unreachable in the same pass, so this case has to
    // explain both in its action.
    if (off && unreachable) {
      f.headline = "Issue mirroring is off where it is set on, and cannot reach GitHub elsewhere";
      f.kesh_action =
          "mirrors nothing where it is off and checks again on the next scan. Where GitHub cannot be reached, it "
          "keeps the last copy and asks again on the next poll.";
    } else if (off) {
      f.headline = "Issue mirroring is off where it is set on";
      f.kesh_action = "mirrors nothing there and checks again on the next scan";
    } else {
      f.headline = "Issue mirroring cannot reach GitHub";
      f.kesh_action = "keeps the last copy and asks GitHub again on the next poll";
    }
    // names is empty only on the every-workspace path, since each repository line above has put
    // its key and name in.
    if (!names.empty()) {
      const size_t n = names.size();
      std::string shown;
      // The cut is made by hand because CutToSix adds the rest as a list item, which would read ",
      // and 2 more" after the join.
      if (n > kShownAtMost) {
        shown = Join(std::span<const std::string>(names.data(), kShownAtMost), ", ") +
                fmt::format(" and {} more", n - kShownAtMost);
      } else {
        shown = Join(names, ", ");
      }
      f.scale = fmt::format("{} {} · {}", n, n == 1 ? "repository" : "repositories", shown);
    } else {
      f.scale = "every workspace · " + (all_scope ? all_scope->NoticePath : std::string());
    }
    std::vector<std::string> first = lines;
    // Notices go behind the lines, so the cut to six drops them first. The parked tasks were cut
    // separately above, and the pickup lines are not cut.
    AddLines(first, notices);
    meanwhile = CutToSix(std::move(first));
    AddLines(meanwhile, parked);
    AddLines(meanwhile, in.PickupLines);
  }
  f.meanwhile = Join(meanwhile, "\n");
  return {std::move(f)};
}

// One finding for each task with parked sends, in ascending order of task id, with the task id in
// card_id. Rows that name no task are left out.
std::vector<wire::Finding> outboxParkedFindings(const Inputs& in) {
  std::vector<std::string> known;
  for (const ParkedRow& r : in.ParkedOutbox) known.push_back(r.Repository);
  const work::KnownNames names_of = work::KnownNamesOf(known);

  std::map<std::string, std::vector<const ParkedRow*>> by_task;  // ascending task ids
  // The map holds pointers into in.ParkedOutbox, which is not changed here, so they stay good
  // until the function returns.
  for (const ParkedRow& r : in.ParkedOutbox)
    if (!r.Task.empty()) by_task[r.Task].push_back(&r);

  std::vector<wire::Finding> out;
  for (auto& [task, rows] : by_task) {
    // Oldest first, so the verbs are named in the order in which the sends were parked, and the
    // search from the back starts at the newest.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ParkedRow* a, const ParkedRow* b) { return a->ParkedAt < b->ParkedAt; });
    std::vector<std::string> words;
    bool close = false, create = false;
    for (const ParkedRow* r : rows) {
      std::string w = OpWords(r->Op);
      if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(std::move(w));
      close = close || r->Op == "close";
      create = create || r->Op == "create";
    }
    // The newest row that was tried speaks for the task, as it can tell of a real attempt. If none
    // was tried, the newest row does. With Tries of 2, 1 and 0 from oldest to newest, the middle
    // row is chosen.
    const ParkedRow* chosen = rows.back();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      if ((*it)->Tries > 0) {
        chosen = *it;
        break;
      }
    }
    const std::string ops = JoinAnd(words);
    const std::string repo = work::ShortRepositoryNameAmong(chosen->Repository, names_of);
    std::string_view why = TrimSpace(chosen->LastError);
    // One closing full stop is removed because the sentence brings its own; "timed out." would
    // otherwise end in two.
    if (why.ends_with('.')) why.remove_suffix(1);
    const std::string reason = why.empty() ? std::string("no reason was recorded") : std::string(why);

    wire::Finding f;
    f.kind = "issue_outbox_parked";
    f.card_id = task;
    // Saying that the issue is still open needs a parked close and no parked create: with the
    // create parked as well, the issue may not exist on GitHub.
    f.headline = close && !create ? task + " has ended here, but its issue is still open on GitHub"
                                  : task + " could not be sent to GitHub";
    // Tries above zero on the chosen row means that sending was attempted and given up. Zero means
    // that no row of this task was tried, hence "did not" and no mention of a last error.
    f.meanwhile = chosen->Tries > 0
                      ? fmt::format("Kesh stopped trying to {} {}'s issue in {}. The last error was: {}. ", ops,
                                    task, repo, reason)
                      : fmt::format("Kesh did not {} {}'s issue in {}: {}. ", ops, task, repo, reason);
    f.meanwhile += "The task still works on " + std::string(platform::kWords.this_machine) +
                   "; teammates see only what reached GitHub.";
    // The count covers all rows of the task, also those that share a verb: two parked comments are
    // "2 sends" but one "comment on".
    f.scale = fmt::format("{} · {} {} parked", repo, rows.size(), rows.size() == 1 ? "send" : "sends");
    f.kesh_action = "has stopped retrying these sends; the task itself is unchanged";
    f.remediation = wire::Remediation{"none", "", ""};
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace kesh::health
