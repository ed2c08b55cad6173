/*
 * Builds the pieces of text that describe one task in the terminal: where it stands, what progress
 * there is, and its history as told by its recorded events. The builders work on data already
 * loaded and return an empty string when they have nothing to say, so their results can simply be
 * joined. The history sections pick events by Kind, decode the JSON payload into one of the small
 * records below and print nothing for a payload that does not decode. Ages are measured from the
 * `now` that is passed in, so sections given the same value agree with each other.
 */
#include "cli/work/work_sections.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/json_record.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "cli/common/termout.h"
#include "cli/work/work_verb.h"
#include "work/mirror/issue_ended.h"
#include "work/core/questions.h"
#include "work/verbs.h"
#include "work/core/verdicts.h"
#include "worktool/texts.h"

namespace kesh::cli {

namespace {

struct secCreatedData {
  std::string origin;
  std::string origin_machine;
  bool sponsor_mismatch = false;
  std::string origin_provenance;
};
// The quoted names are the keys looked up in the recorded payloads. A field can be renamed freely,
// but a changed key would no longer find what older events hold.
KESH_JSON_RECORD(secCreatedData, KESH_F(origin, "origin"), KESH_F(origin_machine, "origin_machine"),
                 KESH_F(sponsor_mismatch, "sponsor_mismatch"), KESH_F(origin_provenance, "origin_provenance"));

struct secWaitsData {
  std::string step;
  std::vector<std::string> waits_on;
  std::string from_state;
  std::string to_state;
  std::string hold_released_for;
};
KESH_JSON_RECORD(secWaitsData, KESH_F(step, "step"), KESH_F(waits_on, "waits_on"), KESH_F(from_state, "from_state"),
                 KESH_F(to_state, "to_state"), KESH_F(hold_released_for, "hold_released_for"));

struct secRerouteData {
  std::string from, to, from_repository, to_repository, instruction, relayed_by, by_agent, hold_released_for;
};
KESH_JSON_RECORD(secRerouteData, KESH_F(from, "from"), KESH_F(to, "to"), KESH_F(from_repository, "from_repository"),
                 KESH_F(to_repository, "to_repository"), KESH_F(instruction, "instruction"),
                 KESH_F(relayed_by, "relayed_by"), KESH_F(by_agent, "by_agent"),
                 KESH_F(hold_released_for, "hold_released_for"));

struct amendedEvent {
  std::string plan, step;
  std::vector<std::string> changed;
  std::string instruction, relayed_by, by_agent;
};
KESH_JSON_RECORD(amendedEvent, KESH_F(plan, "plan"), KESH_F(step, "step"), KESH_F(changed, "changed"),
                 KESH_F(instruction, "instruction"), KESH_F(relayed_by, "relayed_by"), KESH_F(by_agent, "by_agent"));

// The reason picks the sentence in workFoldLines; `to` is printed only when the wait really moved
// to another task.
struct secBlockMove {
  std::string task, from, to, reason;
};
KESH_JSON_RECORD(secBlockMove, KESH_F(task, "task"), KESH_F(from, "from"), KESH_F(to, "to"),
                 KESH_F(reason, "reason"));

// When sorted_by is set, the words shown are those in reason; otherwise they are those in
// instruction.
struct secFoldedData {
  std::string into, via, instruction, by_agent, relayed_by;
  std::vector<secBlockMove> moved;
  std::vector<std::string> listed_blockers;
  std::string sorted_by, reason;
};
KESH_JSON_RECORD(secFoldedData, KESH_F(into, "into"), KESH_F(via, "via"), KESH_F(instruction, "instruction"),
                 KESH_F(by_agent, "by_agent"), KESH_F(relayed_by, "relayed_by"), KESH_F(moved, "moved"),
                 KESH_F(listed_blockers, "listed_blockers"), KESH_F(sorted_by, "sorted_by"),
                 KESH_F(reason, "reason"));

// Shared by the "absorbed" and "separated" events; only the latter prints its reason.
struct secFromList {
  std::vector<std::string> from;
  std::string reason;
};
KESH_JSON_RECORD(secFromList, KESH_F(from, "from"), KESH_F(reason, "reason"));

template <class T>
std::optional<T> secDecode(const work::Event& e) {
  // An empty payload and a malformed one give the same answer, so one odd event costs its own line
  // and not the whole display.
  if (e.Data.bytes.empty()) return std::nullopt;
  Result<T> v = json::Decode<T>(e.Data.bytes);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::string secAgo(Time t, Time now) { return WorkAge(secondsSince(t, now)); }

// Changes ASCII letters only and passes other bytes through, which leaves UTF-8 text intact. It
// serves to compare URLs, not to show them.
std::string secLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string secTrimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// "%s" with every newline followed by eight blanks.
std::string secIndented(std::string_view s) {
  // Keeps later lines of a text under its first one, which workAddendaLines starts after eight
  // blanks: "a\nb" becomes a, a newline, eight blanks, b.
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '\n') out += "        ";
  }
  return out;
}

}  // namespace

// The cast drops the fraction, so 1.9 seconds counts as 1. A time later than now gives a negative
// number; nothing is clamped here.
int64_t secondsSince(Time t, Time now) {
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(now - t).count();
  return s;
}

std::string prTarget(std::string_view url, std::string_view host) {
  std::string_view rest = url;
  if (rest.starts_with("https://")) rest.remove_prefix(8);
  const std::string host_prefix = std::string(host) + "/";
  if (!host.empty() && rest.starts_with(host_prefix)) rest.remove_prefix(host_prefix.size());
  const size_t at = rest.find("/pull/");
  // Without a "/pull/" part, or with nothing in front of it, there is no repository to name, and
  // the URL is returned whole, scheme included.
  if (at == std::string_view::npos || at == 0) return std::string(url);
  return std::string(rest.substr(0, at)) + " #" + std::string(rest.substr(at + 6));
}

std::string prStateWords(const work::DetailPR& pr) {
  // Draft and Checks matter only while the pull request is open; a closed or merged one shows its
  // bare state.
  if (pr.State != "open") return pr.State;
  std::string s = pr.Draft ? "draft" : "open";
  if (pr.Checks == "pending") s += " · checks running";
  if (pr.Checks == "failing") s += " · checks failed";
  if (pr.Checks == "passing") s += " · checks passed";
  return s;
}

// Lays out the block for a run, working or ended. The title is the run's mission if it has one,
// else the agent's name, else "the run". The lines below it are indented to stand under the title.
std::string runBlockLines(const wire::Standing& st, const std::optional<wire::Run>& run, Time now, bool ascii,
                          const work::DetailWorking& w) {
  std::string title = secTrimmed(w.Agent).empty() ? std::string("the run") : secTrimmed(w.Agent) + "'s run";
  if (run && !secTrimmed(run->lineage->mission).empty()) title = secTrimmed(run->lineage->mission);
  std::vector<std::string> right;
  // An ended run shows how long ago it ended. Only a run still going has an ETA and a time since
  // it began its present standing.
  if (w.EndedAt) {
    right.push_back(HumanAge(now - *w.EndedAt));
  } else {
    if (w.ETA && !secTrimmed(w.ETA->line).empty()) right.push_back(secTrimmed(w.ETA->line));
    if (st.since) right.push_back(HumanAge(now - *st.since));
  }
  std::string out = "  Build run   " + title;
  if (!right.empty()) out += "  " + Join(right, " · ");
  out += "\n";
  const std::string line = secTrimmed(w.Line);
  if (!line.empty()) out += "              Now: " + line + (line.ends_with(".") ? "" : ".") + "\n";
  // A plan with something in `why` is not drawn, and neither are its parts.
  if (run && run->plan && run->plan->why.empty()) {
    for (const wire::PlanPart& p : run->plan->parts) {
      // All three states count as finished, including the one where the statement was not seen.
      const bool done = p.state == "done" || p.state == "stated_seen" || p.state == "stated_not_seen";
      // Done is tested before now, so a part that is both gets the finished mark. The ascii marks
      // are three characters wide, the others one.
      std::string_view mark = done ? (ascii ? "[x]" : "✓") : p.now ? (ascii ? "[>]" : "●") : (ascii ? "[ ]" : "○");
      const std::string name = secTrimmed(p.title).empty() ? p.key : secTrimmed(p.title);
      out += "              " + std::string(mark) + " " + name + "\n";
    }
  }
  return out;
}

// Prints the standing on one line, then a Progress group made of the run, its pull requests and
// the hand-off notes. Each entry is collected without a closing newline, because the final Join
// puts them in, and the heading appears only if there is an entry.
std::string standingLines(Time now, const showStanding& s, const work::TaskDetail& d) {
  if (!s.standing) return "";
  const wire::Standing& st = *s.standing;
  std::vector<std::string> parts = {st.word};
  if (!st.line.empty()) parts.push_back(st.line);
  if (st.since) parts.push_back("since " + work::ClockWords(*st.since) + " (" + HumanAge(now - *st.since) + ")");
  std::string out = "  " + Join(parts, " · ") + "\n";
  if (!s.detail) out += "  (standing from the store alone — " + s.why + ")\n";
  // A task not started has no progress to show, so even recorded refs and notes are left out.
  if (st.word == "not started") return out;

  // Gives the reference below something lasting to bind to when there are no artifacts, so neither
  // case copies a list.
  static const std::vector<work::DetailArtifact> kNoArtifacts;
  const std::vector<work::DetailArtifact>& artifacts =
      s.detail && s.detail->Artifacts.Items ? *s.detail->Artifacts.Items : kNoArtifacts;
  std::vector<std::string> progress;
  if (s.detail && s.detail->Working) {
    std::string block = runBlockLines(st, s.run, now, s.ascii, *s.detail->Working);
    // The block ends in a newline and Join adds another, which would leave a blank line after the
    // run.
    if (block.ends_with("\n")) block.pop_back();
    progress.push_back(std::move(block));
  }
  // Pull requests come from one source only, so none is listed twice: the detail's PRs if there
  // are any, else its artifacts, else, with no detail at all, the refs kept on the task.
  if (s.detail && !s.detail->PRs.empty()) {
    // The age shown for a pull request is taken from the artifact with the same URL, compared
    // without regard to case. If several artifacts share a URL, the last one in the list counts;
    // without a match the age is left out.
    std::map<std::string, Time> at;
    for (const work::DetailArtifact& a : artifacts) {
      if (a.Kind == "pr" && !a.URL.empty() && a.At) at[secLower(a.URL)] = *a.At;
    }
    for (const work::DetailPR& pr : s.detail->PRs) {
      std::string l = "  PR          " + prTarget(pr.URL);
      const std::string words = prStateWords(pr);
      if (!words.empty()) l += "  " + words;
      if (auto it = at.find(secLower(pr.URL)); it != at.end()) l += "  " + HumanAge(now - it->second);
      progress.push_back(std::move(l));
    }
  } else if (s.detail) {
    for (const work::DetailArtifact& a : artifacts) {
      if (a.Kind != "pr") continue;
      std::string l = "  PR          " + a.Ref;
      if (!a.PRState.empty()) l += "  " + a.PRState;
      progress.push_back(std::move(l));
    }
  } else {
    for (const work::Ref& r : d.Refs) {
      if (r.Kind != "pull_request") continue;
      std::string ref = r.Repo.empty() ? "#" + r.ID : r.Repo + " #" + r.ID;
      progress.push_back("  PR          " + ref);
    }
  }
  struct handOff {
    Time at;
    std::string note, checkpoint;
  };
  std::vector<handOff> notes;
  // Walked from the back, so the attempt recorded last comes first. An attempt without an end time
  // is passed over, since the line starts with that time.
  for (auto it = d.Attempts.rbegin(); it != d.Attempts.rend(); ++it) {
    if (it->Outcome == "handed_off" && it->EndedAt) notes.push_back({*it->EndedAt, it->Note, it->CheckpointPath});
  }
  size_t shown = notes.size();
  // Three notes are shown in full; from four on, three are shown and the rest counted. Four notes
  // therefore give three lines and "1 hand-off note" earlier.
  if (!s.all && notes.size() >= 4) shown = 3;
  for (size_t i = 0; i < shown; ++i) {
    const handOff& n = notes[i];
    // The offset is that of the note's own moment, so a note from before a clock change keeps the
    // hour it was written at.
    std::string l = "  " + FormatLayout(n.at, "2 Jan 15:04", LocalOffset(n.at)) + "  " +
                    (n.note.empty() ? std::string("handed off") : n.note);
    if (!n.checkpoint.empty()) l += "\n                " + n.checkpoint;
    progress.push_back(std::move(l));
  }
  if (shown < notes.size())
    progress.push_back("  … " + worktool::workCount(static_cast<int64_t>(notes.size() - shown), "hand-off note") +
                       " earlier (--all to show)");
  if (progress.empty()) return out;
  return out + "\nProgress\n" + Join(progress, "\n") + "\n";
}

std::string workOriginLines(const work::TaskDetail& d) {
  for (const work::Event& e : d.Events) {
    if (e.Kind != "task_created") continue;
    std::optional<secCreatedData> c = secDecode<secCreatedData>(e);
    // The first creation event settles the matter; if it records no origin, the section is empty
    // and later events are not tried.
    if (!c || c->origin.empty()) return "";
    std::string out = "  authenticated as " + c->origin +
                      (c->origin_machine.empty() ? std::string("'s token") : "'s token, from " + c->origin_machine);
    if (!c->origin_provenance.empty()) out += " (" + c->origin_provenance + ")";
    out += "\n";
    // Says only that the two names differ. The task was accepted all the same, and the line tells
    // the reader so.
    if (c->sponsor_mismatch)
      out += "  MISMATCH — the sponsor recorded is " + d.Task.Sponsor + ", but the call was authenticated as " +
             c->origin + ". It was accepted and recorded; nothing was silently believed.\n";
    return out;
  }
  return "";
}

std::string workPlanStepLine(const work::DetailPlanStep& p) {
  std::string out = "  step " + p.Plan + "/" + p.Key + " of plan " + p.Plan;
  if (!secTrimmed(p.PlanTitle).empty()) out += " (" + secTrimmed(p.PlanTitle) + ")";
  return out + "\n";
}

// OpenBlockers decides what is listed; Blockers only adds a step's title and state. The map points
// into `d`, which outlives it.
std::string workBlockedByLines(const work::TaskDetail& d) {
  std::map<std::string, const work::Blocker*> steps;
  for (const work::Blocker& b : d.Blockers)
    if (b.Kind == "step") steps[b.Task] = &b;
  std::vector<std::string> tasks;
  std::string step_lines;
  for (const std::string& id : d.Task.OpenBlockers) {
    // Ids that do not split as a step are tasks and share one line, while each step gets its own
    // below. T-1, P/a, T-2 prints "blocked by T-1, T-2" and then "blocked by P/a".
    if (!work::SplitStepID(id).ok) {
      tasks.push_back(id);
      continue;
    }
    std::string l = "  blocked by " + id;
    if (auto it = steps.find(id); it != steps.end()) {
      if (!secTrimmed(it->second->Title).empty()) l += " (" + secTrimmed(it->second->Title) + ")";
      if (!it->second->State.empty()) l += " — " + it->second->State;
    }
    step_lines += l + "\n";
  }
  std::string out;
  if (!tasks.empty()) out = "  blocked by " + Join(tasks, ", ") + "\n";
  return out + step_lines;
}

std::string workHoldLines(Time now, const work::TaskDetail& d) {
  const work::HoldReading h = d.Hold();
  // A present hold wins over an earlier released one, so at most one of the two sentences is
  // printed.
  if (!h.heldFor.empty()) {
    std::string out = "  held for " + h.heldFor;
    if (h.heldSince) out += " since " + secAgo(*h.heldSince, now) + " ago";
    return out + " · released when that session ends\n";
  }
  if (h.released) {
    std::string out = "  the hold for " + h.released->Session + " was released: that session ended";
    // A default Time stands for an end that is not known; printing its age would give a
    // meaningless figure.
    if (h.released->EndedAt != Time{}) out += " " + secAgo(h.released->EndedAt, now) + " ago";
    if (!h.released->Reason.empty()) out += " (" + h.released->Reason + ")";
    return out + "\n";
  }
  return "";
}

std::string workWaitsLines(Time now, const work::TaskDetail& d) {
  std::string out;
  for (const work::Event& e : d.Events) {
    if (e.Kind != "waits_added") continue;
    std::optional<secWaitsData> w = secDecode<secWaitsData>(e);
    if (!w) continue;
    out += "  waits on " + Join(w->waits_on, ", ") + " since " + secAgo(e.At, now) + " ago, put there by the plan step " +
           w->step;
    // A filled to_state marks that the wait also changed the task's state, and then the former
    // state is shown.
    if (!w->to_state.empty()) out += " (it was " + w->from_state + ")";
    out += "\n";
    if (!w->hold_released_for.empty()) out += "    and the hold for " + w->hold_released_for + " was released\n";
  }
  return out;
}

std::string relayedByText(std::string_view session, std::string_view agent) {
  // A session of blanks only counts as unnamed; any other is shown untrimmed.
  std::string out = TrimSpace(session).empty() ? std::string("an unnamed session") : std::string(session);
  if (!agent.empty()) out += " (" + std::string(agent) + ")";
  return out;
}

std::string workRerouteLines(Time now, const work::TaskDetail& d) {
  std::string out;
  for (const work::Event& e : d.Events) {
    if (e.Kind != "rerouted") continue;
    std::optional<secRerouteData> r = secDecode<secRerouteData>(e);
    if (!r) continue;
    std::string from = r->from, to = r->to;
    // The repositories are named only when the address changed. From ostra to kiln within one
    // repository reads "ostra → kiln"; across two, each name is followed by "in" and its
    // repository.
    if (!work::SameAddress(r->from_repository, r->to_repository)) {
      auto where = [](const std::string& v, const std::string& repo) {
        const std::string t = secTrimmed(repo);
        return v + " in " + (t.empty() ? std::string("no recorded repository") : t);
      };
      from = where(r->from, r->from_repository);
      to = where(r->to, r->to_repository);
    }
    out += "  rerouted " + secAgo(e.At, now) + " ago: " + from + " → " + to + ", passed on by " +
           relayedByText(r->relayed_by, r->by_agent) + ": " + Quote(r->instruction) + "\n";
    if (!r->hold_released_for.empty())
      out += "    and released the hold for " + r->hold_released_for + "; the answer went with the task\n";
  }
  return out;
}

std::string workAmendedLines(Time now, const work::TaskDetail& d) {
  std::string out;
  for (const work::Event& e : d.Events) {
    if (e.Kind != "amended") continue;
    std::optional<amendedEvent> a = secDecode<amendedEvent>(e);
    if (!a) continue;
    std::vector<std::string> changed;
    // The field is recorded as acceptance but called the done-when line in the text; other field
    // names are printed as they are.
    for (const std::string& c : a->changed) changed.push_back(c == "acceptance" ? "done-when line" : c);
    std::string fields = Join(changed, ", ");
    // Covers an event that lists no changed fields, which would leave a gap between the dashes.
    if (TrimSpace(fields).empty()) fields = "its words";
    // Both halves are needed to name a step; with either one empty the line says the step is no
    // longer named.
    const std::string source =
        !a->plan.empty() && !a->step.empty() ? a->plan + "/" + a->step : std::string("a plan step no longer named");
    out += "  amended " + secAgo(e.At, now) + " ago from " + source + " — " + fields + " — passed on by " +
           relayedByText(a->relayed_by, a->by_agent) + ": " + Quote(a->instruction) + "\n";
  }
  return out;
}

// Tells a fold from either side: "folded" events say where this task went, "absorbed" events say
// which tasks came into this one. Both follow the order of the events.
std::string workFoldLines(Time now, const work::TaskDetail& d) {
  std::string out;
  for (const work::Event& e : d.Events) {
    if (e.Kind == "folded") {
      std::optional<secFoldedData> f = secDecode<secFoldedData>(e);
      if (!f) continue;
      std::string who;
      if (f->via == "agent") {
        who = TrimSpace(f->relayed_by).empty() ? std::string("an unnamed session") : f->relayed_by;
        if (!f->by_agent.empty()) who += " (" + f->by_agent + ")";
      } else if (f->via == "release") {
        who = "the release step";
      } else {
        // A way without a word of its own is shown as it was recorded.
        const std::string way = f->via == "app" ? std::string("Kesh app") : f->via == "cli" ? "terminal" : f->via;
        who = "you, in the " + way;
      }
      std::string words = f->instruction;
      // A fold decided by a sorter credits both: the name stays as worked out above, the sorter is
      // added, and the quoted words become the sorter's reason.
      if (!f->sorted_by.empty()) {
        who += ", on " + f->sorted_by + "'s words";
        words = f->reason;
      }
      out += "  folded into " + f->into + " " + secAgo(e.At, now) + " ago, by " + who + ": " + Quote(words) + "\n";
      for (const secBlockMove& m : f->moved) {
        // For these two reasons the wait is gone and m.to is not shown. Any other reason, an empty
        // one included, reads as a wait that moved to m.to.
        if (m.reason == "circle") {
          out += "    " + m.task + "'s wait on it was dropped: waiting on " + f->into + " would make a circle\n";
        } else if (m.reason == "survivor") {
          out += "    " + m.task + " no longer waits on it\n";
        } else {
          out += "    " + m.task + " now waits on " + m.to + "\n";
        }
      }
      if (!f->listed_blockers.empty())
        out += "    it was waiting on " + Join(f->listed_blockers, ", ") + " — listed on " + f->into +
               ", not imposed\n";
    } else if (e.Kind == "absorbed") {
      std::optional<secFromList> a = secDecode<secFromList>(e);
      // Without any task names the line would begin with nothing, so such an event is passed over.
      if (!a || a->from.empty()) continue;
      out += "  " + Join(a->from, ", ") + " folded into this " + secAgo(e.At, now) + " ago\n";
    }
  }
  return out;
}

std::string workSeparatedLines(Time now, const work::TaskDetail& d) {
  std::string out;
  for (const work::Event& e : d.Events) {
    if (e.Kind != "separated") continue;
    std::optional<secFromList> s = secDecode<secFromList>(e);
    if (!s) continue;
    out += "  filed apart from " + Join(s->from, ", ") + " " + secAgo(e.At, now) + " ago: " + Quote(s->reason) + "\n";
  }
  return out;
}

std::string workAddendaLines(Time now, const work::TaskDetail& d) {
  if (d.Addenda.empty()) return "";
  std::string out = "\nADDED SINCE IT WAS FILED (" + std::to_string(d.Addenda.size()) + ")\n";
  // The heading counts all the addenda, while only the bounded part is printed; `older` is the
  // number held back and is reported at the end with the command for the task.
  auto [shown, older] = work::BoundAddenda(d.Addenda);
  for (const work::Addendum& a : shown) {
    std::string by;
    // A fold with no agent gets no "by" at all. Any other addendum without one is put down to a
    // session with no agent.
    if (!(a.Kind == "fold" && a.ByAgent.empty())) {
      by = " by " + (TrimSpace(a.ByAgent).empty() ? std::string("a session with no agent") : a.ByAgent);
      if (!a.BySession.empty()) by += " (" + a.BySession + ")";
    }
    const std::string verb = a.Kind == "fold" ? "folded in" : a.Kind == "finding" ? "found" : "added";
    out += "  " + Quote(a.Title) + "\n        " + verb + by + ", " + secAgo(a.At, now) + " ago";
    // A fold leaves out where it was discovered, but still names the task it came from below.
    if (!a.DiscoveredFrom.empty() && a.Kind != "fold") out += ", while working " + a.DiscoveredFrom;
    if (!a.FromTask.empty()) out += ", from " + a.FromTask;
    out += "\n";
    // The three texts keep this order, and a blank one takes no line.
    for (const std::string* part : {&a.Summary, &a.Description, &a.Acceptance}) {
      if (!TrimSpace(*part).empty()) out += "        " + secIndented(*part) + "\n";
    }
  }
  if (older > 0) out += "  " + std::to_string(older) + " more — kesh work show " + d.Task.ID + "\n";
  return out;
}

std::string workCompletedByMergeLine(const work::TaskDetail& d) {
  // Only the last completion counts. If a task was completed by a merge and later completed again
  // some other way, the search stops at the later one and prints nothing.
  for (auto it = d.Events.rbegin(); it != d.Events.rend(); ++it) {
    if (it->Kind != "completed") continue;
    std::optional<work::mergeFact> m = work::MergeFactOf(it->Data.bytes);
    if (!m) return "";
    return "  completed by Kesh on the merge: " + m->Reason + "\n";
  }
  return "";
}

std::string workSortedLine(const std::optional<work::SortedBy>& s) {
  if (!s) return "";
  if (s->Outcome == "filed") return "  sorted by " + s->By + ": filed — «" + s->Reason + "»\n";
  if (s->Outcome == "declined") return "  declined by " + s->By + ": «" + s->Reason + "»\n";
  // An outcome other than these two gives no line.
  return "";
}

}  // namespace kesh::cli
