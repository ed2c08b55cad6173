/*
 * Turns plan views into the plain text a person reads in a terminal. planListText writes one row
 * per plan and planShowText the full page, both from small helpers that return an empty string
 * when there is nothing to say, which callers test before adding separators. Nothing is stored or
 * changed, and the current time is passed in, so all ages in one output are measured from the same
 * moment. Tables go through TabWriter, so cells must keep their tab positions.
 */
#include "plantool/plan_texts.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/text/term_text.h"
#include "forge/pr_address.h"
#include "work/core/records.h"
#include "work/core/repository.h"
#include "work/plans/plans.h"

namespace kesh::plantool {

namespace {

std::string ageSince(Time t, Time now) {
  // Fractions of a second are cut off, so 90.9 seconds count as 90. A time later than now passes a
  // negative number on to WorkAge.
  return WorkAge(std::chrono::duration_cast<std::chrono::seconds>(now - t).count());
}

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// A text member of the event's data, trimmed; none for another kind.
std::optional<std::string> eventText(const work::PlanEvent& e, const std::string& key) {
  auto it = e.Data.find(key);
  if (it == e.Data.end()) return std::nullopt;
  auto s = json::Decode<std::string>(it->second.bytes);
  if (!s) return std::nullopt;
  // A member that is present but blank gives an empty string, not none, so callers that test for
  // presence still treat it as there.
  return trimmed(*s);
}

// The text members of a list member of the event's data.
std::vector<std::string> eventList(const work::PlanEvent& e, const std::string& key) {
  std::vector<std::string> out;
  auto it = e.Data.find(key);
  if (it == e.Data.end()) return out;
  auto doc = json::Document::Parse(it->second.bytes);
  if (!doc || !doc->root().IsArray()) return out;
  doc->root().ForEachElement([&](json::Value v) {
    // Items that are not strings are skipped. Each string is copied out, because the parsed
    // document goes away when the function returns.
    if (auto s = v.String()) out.emplace_back(*s);
    return true;
  });
  return out;
}

std::string prNumbers(const std::vector<std::string>& urls) {
  std::vector<std::string> nums;
  nums.reserve(urls.size());
  // Shortens full addresses to numbers: pull requests 12 and 15 become "#12, #15".
  for (const std::string& u : urls) nums.push_back("#" + outputs::PRNumberOfURL(u));
  return Join(nums, ", ");
}

}  // namespace

// The offset is taken for t itself, so a date on the other side of a clock change still shows its
// own local day. The layout gives day and short month without a year, like "5 Mar". Also handed to
// StoppedWhen as its date formatter.
std::string planDay(Time t) { return FormatLayout(t, "2 Jan", LocalOffset(t)); }

std::string planStateText(const work::PlanView& v, Time now) {
  // The order matters: a stopped plan says so even if Done is set, and a finished plan says "done"
  // although its state may still be in_motion. Any other state reads as a draft.
  if (v.Plan.State == "stopped") return "stopped";
  if (v.Done) return "done";
  if (v.Plan.State == "in_motion") {
    if (v.Plan.StartedAt) return "in motion since " + ageSince(*v.Plan.StartedAt, now) + " ago";
    return "in motion";
  }
  return "draft";
}

std::string planCountText(const work::PlanView& v) {
  // A count of ended steps is shown for a derived plan that was started, as in "2 of 5 ended".
  // Otherwise just the size is given, for example "4 steps · never started".
  if (!v.Derived || v.NeverStarted) {
    std::string out = v.Total == 1 ? std::string("1 step") : fmt::format("{} steps", v.Total);
    if (v.NeverStarted) out += " · never started";
    return out;
  }
  return fmt::format("{} of {} ended", v.Ended, v.Total);
}

std::string planLinkText(const work::PlanView& v) {
  std::string out;
  // Both lines can appear, for a plan that replaced one and was later replaced itself.
  if (v.ReplacedBy) out += "  replaced by: " + v.ReplacedBy->ID + " — " + v.ReplacedBy->Title + "\n";
  if (v.Replaces) {
    std::string why = v.Replaces->StoppedWhen(planDay);
    if (why.empty()) why = "stopped";
    out += "  replaces: " + v.Replaces->ID + " (" + why + ")\n";
  }
  return out;
}

std::string stepWho(const work::StepView& s) {
  const std::string& kind = s.Step.Kind;
  if (kind == "gate" || kind == "handoff") return "you";
  if (kind == "task" || kind == "launch") {
    std::string lane = trimmed(s.Step.Lane);
    return lane.empty() ? std::string("nobody yet") : lane;
  }
  if (kind == "check") return "a merge";
  // What is left, such as a milestone, has no one to act on it.
  return "—";
}

std::vector<std::string> planWaitingOn(const work::PlanView& v, const work::Coordinated& coordinated) {
  std::vector<std::string> out;
  if (v.Plan.State == "stopped" || v.Done) return out;
  // Drops repeats while keeping the order of first appearance, so a gate added ahead of the loop
  // is not named again if it is also among the steps.
  auto add = [&](std::string text) {
    for (const std::string& have : out)
      if (have == text) return;
    out.push_back(std::move(text));
  };
  if (const auto gate = work::PlanStartGate(v); gate && !gate->Next.empty()) add("you (" + gate->ID + ")");
  for (const work::StepView& s : v.Steps) {
    if (s.Ended || s.Step.RemovedAt) continue;
    const bool hasNext = !s.Next.empty();
    // In a coordinated plan, a launch that has a lane and a next action waits on the coordinator,
    // unless PlanMainMerge names a merge; then it waits on the owner. The callback is tested
    // before it is called because it may be empty.
    if (s.Step.Kind == "launch" && hasNext && !trimmed(s.Step.Lane).empty() && coordinated &&
        coordinated(v.Plan.ID)) {
      const std::string merge = work::PlanMainMerge(v, s);
      add(merge.empty() ? "the coordinator (" + s.ID + ")" : "you (merge " + merge + ")");
    } else if (hasNext) {
      // For the remaining steps, a next action means that the owner has something to do.
      add("you (" + s.ID + ")");
    } else if (s.Step.Kind == "task" && s.Task) {
      const std::string word = work::StepKindWord(s);
      // A task step is named once it is ready or in hand; one still held up by earlier steps is
      // left out, since nobody can act on it yet.
      if (word == "ready" || word == "in_hand") {
        std::string lane = trimmed(s.Step.Lane);
        add((lane.empty() ? std::string("nobody yet") : lane) + " (" + s.ID + ")");
      }
    }
  }
  return out;
}

std::string planNextText(const work::PlanView& v, const work::LaneLive& live, const work::Coordinated& coordinated) {
  // Both the list and the page take this sentence from PlanNextStep, so they agree; planShowText
  // calls it directly because it needs the step as well.
  return work::PlanNextStep(v, live, coordinated).Sentence;
}

std::string planListText(const std::vector<work::PlanView>& plans, Time now, const work::LaneLive& live,
                         const work::Coordinated& coordinated) {
  if (plans.empty()) return "no project plans here — a plan is drafted by the project-manager agent through its `plan` tool.\n";
  TabWriter w;
  for (const work::PlanView& v : plans) {
    // A replacement takes the place of the state, so a stopped plan that was rebuilt points to its
    // successor.
    const std::string state = v.ReplacedBy ? "replaced by " + v.ReplacedBy->ID : planStateText(v, now);
    std::string row = v.Plan.ID + "\t" + Ellipsis(v.Plan.Title, 48) + "\t" + state + "\t" + planCountText(v);
    const std::vector<std::string> waiting = planWaitingOn(v, coordinated);
    // The tab is written even when nobody is waited on, so that "next:" stays in the sixth column.
    row += waiting.empty() ? std::string("\t") : "\twaiting on " + Join(waiting, ", ");
    const std::string next = planNextText(v, live, coordinated);
    if (!next.empty()) row += "\tnext: " + next;
    row += "\n";
    w.Write(row);
  }
  return w.Take();
}

std::string stepPointerText(const work::StepView& s, Time now) {
  const std::string& kind = s.Step.Kind;
  if (kind == "gate") {
    std::string text;
    // The question as it was actually asked wins over the wording stored on the step, which serves
    // until there is one.
    if (s.Question && !TrimSpace(s.Question->Question).empty()) text = s.Question->Question;
    else text = s.Step.Question;
    if (TrimSpace(text).empty()) return "";
    return Quote(Ellipsis(text, 60));
  }
  if (kind == "task") {
    const std::string id = s.StepTaskID();
    if (id.empty()) return "";
    // The state is added once the task has ended; an open task shows its id alone.
    if (s.Task && work::IsEndedState(s.Task->State)) return id + " " + s.Task->State;
    return id;
  }
  if (kind == "launch") {
    if (!s.Step.ObservedAt) return "";
    const std::string age = ageSince(*s.Step.ObservedAt, now);
    // With a helper recorded, the text names the helper run, the lane it is credited to and the
    // session it was seen in; otherwise just the session.
    if (!s.Step.ObservedHelper.empty())
      return "seen helper run " + s.Step.ObservedHelper + " credited to " + trimmed(s.Step.Lane) + ", in " +
             s.Step.ObservedSession + ", " + age + " ago";
    return "seen " + s.Step.ObservedSession + ", " + age + " ago";
  }
  if (kind == "handoff") {
    if (!s.Step.SuppliedRef.empty()) {
      std::string out = s.Step.SuppliedRef;
      // The supply time is shown only together with the supplier, so a reference without a name
      // stands alone.
      if (!s.Step.SuppliedBy.empty()) {
        out += " (supplied by " + s.Step.SuppliedBy;
        if (s.Step.SuppliedAt) out += ", " + ageSince(*s.Step.SuppliedAt, now) + " ago";
        out += ")";
      }
      return out;
    }
    if (!TrimSpace(s.Step.Expected).empty()) return "expects " + Quote(Ellipsis(s.Step.Expected, 60));
    return "";
  }
  if (kind == "milestone") {
    if (!s.Step.ReachedAt) return "";
    return ageSince(*s.Step.ReachedAt, now) + " ago";
  }
  return "";
}

std::string planBranchText(const work::PlanView& v) {
  if (v.Branch.empty()) return "";
  std::string out = "  branch: " + v.Branch + " · ";
  const size_t n = v.BranchMerged.size();
  // The plural follows the count: "1 pull request merged into it: #4" or "2 pull requests merged
  // into it: #4, #7".
  if (n > 0) out += fmt::format("{} pull request{} merged into it: {}", n, n == 1 ? "" : "s", prNumbers(v.BranchMerged));
  else out += "no pull request merged into it yet";
  if (!v.BranchPR.empty()) out += " · pull request to main: #" + outputs::PRNumberOfURL(v.BranchPR);
  return out + "\n";
}

std::string planEventText(const work::PlanEvent& e) {
  // Each part is added only if the event carries it, so one function serves all kinds. An
  // edge_added event for step b with after [a] by actor mirel reads "edge added b: a · mirel".
  std::string out = ReplaceAll(e.Kind, "_", " ");
  if (auto step = eventText(e, "step")) out += " " + *step;
  if (auto helper = eventText(e, "helper")) out += " · helper " + *helper;
  const std::string after = Join(eventList(e, "after"), ", ");
  const std::string removed = Join(eventList(e, "removed"), ", ");
  if (e.Kind == "edge_added" && !after.empty()) out += ": " + after;
  if (e.Kind == "edge_removed" && !removed.empty()) out += ": " + removed;
  // An amendment can add and drop predecessors at once, so each list gets its own wording here
  // instead of the single colon used for edge events.
  if (e.Kind == "amended") {
    if (!after.empty()) out += " · after " + after;
    if (!removed.empty()) out += " · no longer after " + removed;
  }
  if (const std::vector<std::string> options = eventList(e, "options"); !options.empty())
    out += " — " + Join(options, ", ");
  if (auto v = eventText(e, "task")) out += " → " + *v;
  if (auto v = eventText(e, "old_task")) out += " (was " + *v + ")";
  if (auto v = eventText(e, "task_amended")) out += " · " + *v + " carries the words";
  if (auto v = eventText(e, "task_keeps_words")) out += " · " + *v + " keeps its own words";
  if (auto v = eventText(e, "ref")) out += ": " + *v;
  if (auto v = eventText(e, "close_task")) out += " (close to " + *v + ")";
  std::string who = e.Actor;
  // The first of these members found replaces the actor, so the line names the person who answered
  // or stopped rather than whoever recorded the event.
  for (const char* key : {"answered_by", "stopped_by", "by"}) {
    if (auto v = eventText(e, key)) {
      who = *v;
      break;
    }
  }
  if (!who.empty()) out += " · " + who;
  // At most one quotation is printed, taken from the first member present in this order.
  for (const char* key : {"instruction", "answer", "reason", "words"}) {
    if (auto v = eventText(e, key)) {
      out += " · «" + *v + "»";
      break;
    }
  }
  return out;
}

std::string planServedText(const PlanServerMap* servers, const work::PlanView& v) {
  if (v.Plan.State != "in_motion" || v.Done) return "";
  // A null map means the readings could not be had, which is different from a map without this
  // plan: that one leaves the entry empty and prints "none" for both roles.
  if (servers == nullptr)
    return "  served by: Kesh cannot tell — a reading it needs (the daemon's sessions and runs, the plans' claims, "
           "or the step records) could not be had\n";
  planview::PlanServer entry;
  if (auto it = servers->find(v.Plan.ID); it != servers->end()) entry = it->second;
  std::string coordinator = entry.Coordinator.empty() ? std::string("none")
                                                      : entry.Coordinator + " (" + entry.CoordinatorState + ")";
  // Live sessions are added even after "none", so work on the plan stays visible when no
  // coordinator is recorded.
  if (!entry.Live.empty()) coordinator += " · live on it: " + Join(entry.Live, ", ");
  const std::string mirel = entry.Mirel.empty() ? std::string("none") : Join(entry.Mirel, ", ");
  return "  coordinator: " + coordinator + "\n  mirel: " + mirel + "\n";
}

std::string planDocsText::section() const {
  // With no documents but a `none` sentence, the heading is still printed with that sentence below
  // it; with neither, the section disappears.
  if (docs.empty() && none.empty()) return "";
  std::string out = "DOCUMENTS\n";
  if (docs.empty()) return out + "  " + none + "\n";
  // A max of zero or less means no limit, and testing that first keeps a negative number out of
  // the unsigned cast. With max 5 and 8 documents, 5 are listed and the last line says "… and 3
  // more".
  const size_t shown = max > 0 && static_cast<size_t>(max) < docs.size() ? static_cast<size_t>(max) : docs.size();
  TabWriter w;
  for (size_t i = 0; i < shown; ++i) {
    const wire::PlanDocument& d = docs[i];
    std::string where;
    if (!d.step.empty()) where += " · " + d.step;
    if (!d.task.empty()) where += " · " + d.task;
    w.Write("  " + d.kind + "\t" + d.label + "\t" + d.ref + where + "\n");
  }
  out += w.Take();
  if (shown < docs.size())
    out += fmt::format("  … and {} more — read them with kesh plan show {}\n", docs.size() - shown, plan);
  return out;
}

std::string planDocsText::nextInputs(const work::StepView& s) const {
  if (s.Step.Kind != "handoff") return "";
  auto it = inputs.find(s.Step.Key);
  if (it == inputs.end()) return "";
  const wire::PlanInputs& in = it->second;
  // An entry without inputs prints its own explanation, while a step missing from the map prints
  // nothing.
  if (in.inputs.empty()) return " · " + in.inputs_none;
  std::vector<std::string> refs;
  refs.reserve(in.inputs.size());
  for (const wire::PlanDocument& d : in.inputs) refs.push_back(d.ref);
  return " · " + in.inputs_label + ": " + Join(refs, ", ");
}

std::string stepOwnerCommand(const work::StepView& s) {
  // A step without a next action, or one already ended, offers no command, so a command appears
  // only where the owner can use it now. Gates and handoffs are the two kinds that have one.
  if (s.Next.empty() || s.Ended) return "";
  if (s.Step.Kind == "gate") return "kesh plan answer " + s.ID + " approve";
  if (s.Step.Kind == "handoff") return "kesh plan supply " + s.ID + " <path-or-link>";
  return "";
}

std::string planShowText(const work::PlanView& v, Time now, const work::LaneLive& live,
                         const work::Coordinated& coordinated, const std::vector<std::string>& mirel_items,
                         const planDocsText& docs, std::string_view served) {
  std::string out = v.Plan.ID + "  " + v.Plan.Title + "  " + planStateText(v, now);
  // The count follows only for a derived view; otherwise the header line stops at the state.
  if (v.Derived) out += " · " + planCountText(v);
  if (!v.Plan.Repository.empty()) out += " · " + work::ShortRepositoryName(v.Plan.Repository, {});
  out += "\n";
  out += planLinkText(v);
  if (!TrimSpace(v.Plan.Goal).empty()) out += "  goal: " + trimmed(v.Plan.Goal) + "\n";
  if (!TrimSpace(v.Plan.DoneWhen).empty()) out += "  done when: " + trimmed(v.Plan.DoneWhen) + "\n";
  if (v.Plan.State == "stopped" && !TrimSpace(v.Plan.StopReason).empty())
    out += "  stopped: «" + trimmed(v.Plan.StopReason) + "»\n";
  // The set-in-motion gate gets its own line above the table, with the owner's answer once given
  // and the command to answer while it is open.
  if (v.SetInMotion) {
    const work::StepView& g = *v.SetInMotion;
    out += "  set in motion: " + g.State;
    if (g.Question && g.Question->Answered() && !TrimSpace(g.Question->Answer).empty())
      out += " — «" + trimmed(g.Question->Answer) + "»";
    if (const std::string cmd = stepOwnerCommand(g); !cmd.empty()) out += "   →  " + cmd;
    out += "\n";
  }
  out += planBranchText(v);
  out += served;
  out += docs.section();
  if (v.Steps.empty()) {
    out += "  no steps yet\n";
  } else {
    TabWriter w;
    for (size_t i = 0; i < v.Steps.size(); ++i) {
      const work::StepView& s = v.Steps[i];
      // Size shares the key's cell and pointer and command share the state's, so each row has the
      // same five cells whatever the step carries.
      std::string key = s.Step.Key;
      if (!s.Step.Size.empty()) key += " · " + s.Step.Size;
      std::string state = s.State;
      if (const std::string ptr = stepPointerText(s, now); !ptr.empty()) state += " — " + ptr;
      if (const std::string cmd = stepOwnerCommand(s); !cmd.empty()) state += "   →  " + cmd;
      w.Write(fmt::format("  {}\t{}\t{}\t{}\t{}\n", i + 1, key, s.Step.Kind, stepWho(s), state));
    }
    out += w.Take();
  }
  for (const std::string& words : work::OrderingWords(v)) out += "  " + words + "\n";
  if (!mirel_items.empty()) out += "  for mirel to sort: " + Join(mirel_items, ", ") + " — `kesh work` lists them\n";
  const work::NextStep next = work::PlanNextStep(v, live, coordinated);
  // The inputs are added only when the next action belongs to a step, and nextInputs leaves them
  // out unless that step is a handoff.
  if (!next.Sentence.empty()) out += "  next: " + next.Sentence + (next.Step ? docs.nextInputs(*next.Step) : "") + "\n";
  if (!v.Events.empty()) {
    out += "\nHISTORY\n";
    // Events are printed in the order the view holds them, each with its age measured from the
    // same `now` as the rest of the page.
    for (const work::PlanEvent& e : v.Events) out += "  " + ageSince(e.At, now) + " ago  " + planEventText(e) + "\n";
  }
  return out;
}

}  // namespace kesh::plantool
