/*
 * Works out what a hand-off step can start from and which step took over a failed task, and writes
 * the results into wire and detail structs. For plan rows, waitingHandoffInputs names the tasks
 * whose facts are needed, waitingDocsOf bundles those facts, and attachWaitingInputs builds a
 * small planDocs for the row and asks inputsOf for each entry. For a failed task, attachTaskDocs
 * loads the plan and hands it with stepAmendments to replacedByOf, which leans on the text helpers
 * to read the fail reason and find task ids. All of it works on the arguments given, except for
 * the one plan read in attachTaskDocs.
 */
#include "planview/inputs.h"

#include <algorithm>
#include <utility>

#include <re2/re2.h>

#include "base/json_record.h"
#include "base/strings.h"
#include "work/plans/plan_words.h"

namespace kesh::planview {

namespace {

// Applied after duplicates are dropped and the rows are sorted, so it limits distinct documents
// and cuts the oldest.
constexpr size_t kHandoffInputs = 8;
constexpr std::string_view kCannotBeDone = "cannot be done as written";

// The hyphen counts as part of a word, so T-12 is not found inside T-12-b. An underscore or any
// non-ASCII byte counts as a boundary.
bool inWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// An absent key and a value that does not decode as a JSON string both give an empty string, so
// callers treat the two alike.
std::string inEventText(const work::PlanEvent& e, const std::string& key) {
  auto it = e.Data.find(key);
  if (it == e.Data.end()) return "";
  Result<std::string> s = json::Decode<std::string>(it->second.bytes);
  return s ? std::move(*s) : std::string();
}

bool inAsciiEqualFold(std::string_view a, std::string_view b) {
  // Equal sizes are needed before the loop, which indexes both views with one counter.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// replacedByOf starts from this value and overwrites the line once it finds a step; the reason
// stays in either case.
wire::PlanReplacedBy inNoReplacement(std::string reason) {
  wire::PlanReplacedBy r;
  r.line = "No step replaces it yet.";
  r.reason = std::move(reason);
  return r;
}

}  // namespace

// ---- Hand-off inputs ----

wire::PlanInputs planDocs::inputsOf(const work::StepView& step) const {
  std::vector<docRow> rows;
  int task_steps = 0;
  for (const std::string& key : step.Step.After) {
    auto it = steps.find(key);
    if (it == steps.end() || it->second.Step.Kind != "task") continue;
    // Counted before the document lookup, so a task step without documents still makes the label
    // plural. With a and b before the hand-off and documents from a alone, the label is "From the
    // steps before it".
    ++task_steps;
    auto held = byTask.find(it->second.StepTaskID());
    if (held != byTask.end()) rows.insert(rows.end(), held->second.begin(), held->second.end());
  }
  std::set<std::string> seen;
  // Duplicates go before the cut, so a repeated document does not use up one of the eight places.
  rows = dedupeDocs(std::move(rows), seen);
  newestFirst(rows);
  if (rows.size() > kHandoffInputs) rows.resize(kHandoffInputs);
  wire::PlanInputs in;
  if (rows.empty()) {
    in.inputs_none = "The steps before it produced no document.";
    return in;
  }
  in.inputs = resolveDocs(rows, outs.get(), locate, links);
  // Rows exist here, so at least one task step was counted and the singular label means exactly
  // one.
  in.inputs_label = task_steps <= 1 ? "From the step before it" : "From the steps before it";
  return in;
}

// An id appears twice when two waiting hand-offs follow the same task step; the list is not made
// unique.
std::vector<std::string> waitingHandoffInputs(const std::vector<work::PlanView>& views) {
  std::vector<std::string> ids;
  for (const work::PlanView& v : views) {
    if (v.Plan.State != "in_motion") continue;
    // The keys are views into v.Steps, so the map must not outlive this pass over the view.
    std::map<std::string_view, const work::StepView*> by_key;
    for (const work::StepView& s : v.Steps) by_key.insert_or_assign(s.Step.Key, &s);
    for (const work::StepView& s : v.Steps) {
      if (s.Step.RemovedAt || s.Step.Kind != "handoff" || !s.Ready || s.Step.SuppliedAt) continue;
      for (const std::string& key : s.Step.After) {
        auto it = by_key.find(key);
        if (it == by_key.end() || it->second->Step.RemovedAt || it->second->Step.Kind != "task") continue;
        std::string id = it->second->StepTaskID();
        if (!id.empty()) ids.push_back(std::move(id));
      }
    }
  }
  return ids;
}

waitingDocs waitingDocsOf(work::PlanTaskFacts facts, std::shared_ptr<const outputs::State> outs, docLinks links) {
  waitingDocs w;
  // Must run before the moves below, since it reads both facts and outs.
  if (!facts.Tasks.empty()) w.ann = announcedByTask(facts, announcementsBySession(outs.get()));
  w.facts = std::move(facts);
  w.outs = std::move(outs);
  w.links = std::move(links);
  return w;
}

void attachWaitingInputs(wire::PlanRow& row, const work::PlanView& view, const waitingDocs& docs) {
  // Leaves early so that rows without a hand-off entry do not pay for copying the plan's steps.
  if (std::none_of(row.waiting_on.begin(), row.waiting_on.end(),
                   [](const wire::PlanWaiting& w) { return w.kind == "handoff"; }))
    return;
  std::map<std::string, const work::StepView*, std::less<>> by_id;
  planDocs d;
  for (const work::StepView& s : view.Steps) {
    if (!s.ID.empty()) by_id.emplace(s.ID, &s);
    // Removed steps are left out here because inputsOf does not check RemovedAt itself; it passes
    // over keys it cannot find.
    if (!s.Step.RemovedAt) d.steps.insert_or_assign(s.Step.Key, s);
  }
  d.outs = docs.outs;
  d.links = docs.links;
  for (wire::PlanWaiting& w : row.waiting_on) {
    if (w.kind != "handoff") continue;
    auto it = by_id.find(w.step);
    // An entry whose step is not in this view keeps its inputs untouched, which differs from the
    // "produced no document" sentence.
    if (it == by_id.end()) continue;
    const work::StepView& step = *it->second;
    for (const std::string& key : step.Step.After) {
      auto before = d.steps.find(key);
      if (before == d.steps.end() || before->second.Step.Kind != "task") continue;
      const std::string id = before->second.StepTaskID();
      // Hand-offs in one row can share a task step; its documents are then gathered once and
      // reused.
      if (d.byTask.contains(id)) continue;
      auto [rows, found] = stepTaskDocs(before->second, docs.facts, docs.ann, docs.links);
      if (found) d.byTask.emplace(id, std::move(rows));
    }
    // Comes after the loop because inputsOf reads the byTask entries filled there.
    w.inputs = d.inputsOf(step);
  }
}

// ---- Replaced steps ----

amendmentsMap stepAmendments(const work::PlanView& view) {
  amendmentsMap out;
  for (const work::PlanEvent& e : view.Events) {
    if (e.Kind != "amended") continue;
    std::vector<stepAmendment>& list = out[inEventText(e, "step")];
    // Each non-empty text becomes its own entry with the event's time, so one event can add up to
    // three.
    for (const char* field : {"words", "reason", "instruction"}) {
      std::string words = inEventText(e, field);
      if (!words.empty()) list.push_back({std::move(words), e.At});
    }
  }
  return out;
}

bool namesWord(std::string_view text, std::string_view id) {
  // Without this, find would match an empty id at position 0, and an empty text would count as
  // naming it.
  if (id.empty()) return false;
  // A hit inside a longer word does not end the search. In "T-123 and T-12." the hit at 0 fails on
  // the following 3, and the one at 10 is accepted.
  for (size_t at = text.find(id); at != std::string_view::npos; at = text.find(id, at + 1)) {
    const bool before_ok = at == 0 || !inWordByte(text[at - 1]);
    const size_t end = at + id.size();
    const bool after_ok = end >= text.size() || !inWordByte(text[end]);
    if (before_ok && after_ok) return true;
  }
  return false;
}

// The flag tells a reason that is only the phrase, which gives an empty rest and true, from one
// that does not begin with it.
std::pair<std::string, bool> cutCannotBeDone(std::string_view reason) {
  std::string_view r = TrimSpace(reason);
  if (r.size() < kCannotBeDone.size() || !inAsciiEqualFold(r.substr(0, kCannotBeDone.size()), kCannotBeDone))
    return {"", false};
  std::string_view rest = TrimSpace(r.substr(kCannotBeDone.size()));
  // Repeats until a pass removes nothing, but does not skip spaces between marks: ": - keep" loses
  // the colon, then the leading space stops the loop and "- keep" remains.
  for (bool cut = true; cut;) {
    cut = false;
    for (std::string_view lead : {std::string_view(":"), std::string_view("\u2014"), std::string_view("-"),
                                  std::string_view("\u2013")}) {
      if (rest.starts_with(lead)) {
        rest.remove_prefix(lead.size());
        cut = true;
      }
    }
  }
  return {std::string(TrimSpace(rest)), true};
}

// A full stop ends the sentence only outside brackets and before a space, a newline or the end.
// "the API (v2.) is gone. Use v3." gives "the API (v2.) is gone."
std::string reasonFirstSentence(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  int depth = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '(') {
      ++depth;
    } else if (t[i] == ')') {
      // A stray closing bracket must not push the depth below zero, or no later full stop would
      // count.
      if (depth > 0) --depth;
    } else if (t[i] == '.' && depth == 0 && (i + 1 == t.size() || t[i + 1] == ' ' || t[i + 1] == '\n')) {
      return std::string(t.substr(0, i + 1));
    }
  }
  return std::string(t);
}

// No value means the fact does not apply to this step. A value with an empty step means the task
// could not be done and nothing has replaced it so far.
std::optional<wire::PlanReplacedBy> replacedByOf(const work::PlanView& view, const work::StepView& step,
                                                 const work::TaskDocFacts* facts, const amendmentsMap& amendments) {
  if (step.Step.Kind != "task" || work::StepKindWord(step) != "failed" || facts == nullptr) return std::nullopt;
  const std::string failed = step.StepTaskID();
  auto [rest, began] = cutCannotBeDone(facts->FailReason);
  if (!began || failed.empty()) return std::nullopt;
  wire::PlanReplacedBy out = inNoReplacement(reasonFirstSentence(rest));
  // Gives the reference below something to bind to for steps without amendments, without a copy.
  static const std::vector<stepAmendment> kNoAmendments;
  const work::StepView* best = nullptr;
  for (const work::StepView& s : view.Steps) {
    if (s.Step.RemovedAt || s.Step.Key == step.Step.Key || s.StepTaskID().empty()) continue;
    auto am = amendments.find(s.Step.Key);
    const std::vector<stepAmendment>& own = am == amendments.end() ? kNoAmendments : am->second;
    // With no failure time, every other step passes as later.
    bool later = IsZero(facts->FailedAt) || s.Step.CreatedAt > facts->FailedAt;
    // An older step also qualifies through an amendment made after the failure.
    for (const stepAmendment& a : own) later = later || a.at > facts->FailedAt;
    if (!later) continue;
    bool names = namesWord(s.Step.Details, failed);
    // Once a step qualifies, any of its amendments may name the task, whatever that amendment's
    // own time.
    for (const stepAmendment& a : own) names = names || namesWord(a.words, failed);
    if (s.Task) names = names || namesWord(s.Task->Description, failed);
    if (!names) continue;
    // Strictly later creation wins, so of two steps created at the same moment the first in the
    // view stays.
    if (best == nullptr || s.Step.CreatedAt > best->Step.CreatedAt) best = &s;
  }
  if (best == nullptr) {
    // Fallback for when no step's text names the failed task. It takes the task id from the fail
    // reason and ignores creation times, so a step older than the failure can match.
    static const RE2 kReplacementRE(R"(Replacement:\s*(T-[0-9]+)\b)");
    std::string named;
    if (RE2::PartialMatch(facts->FailReason, kReplacementRE, &named)) {
      for (const work::StepView& s : view.Steps) {
        if (s.Step.RemovedAt || s.Step.Key == step.Step.Key || s.StepTaskID() != named) continue;
        best = &s;
        break;
      }
    }
  }
  if (best != nullptr) {
    out.step = best->Step.Key;
    out.title = std::string(TrimSpace(best->Step.Title));
    out.task = best->StepTaskID();
    out.line = "replaced by " + out.title + " (" + out.task + ")";
    out.card = failed + " \u00b7 replaced by " + out.task;
  }
  return out;
}

// ---- The task detail ----

void attachTaskDocs(const Context& ctx, work::Detail* detail, const work::TaskDocFacts* facts,
                    const std::vector<annRef>& announced, work::PlanStore* plans, const outputs::State* outs,
                    const locateFn& locate, const docLinks& links) {
  if (detail == nullptr) return;
  // Stands in for missing facts, so documents can still be derived from the announcements alone.
  work::TaskDocFacts none;
  none.ID = detail->Task.ID;
  const work::TaskDocFacts& f = facts != nullptr ? *facts : none;
  std::vector<docRow> rows = taskDocuments(f.ID.empty() ? detail->Task.ID : f.ID, f, announced, links);
  // With no rows, the documents already in the detail stay as they are.
  if (!rows.empty()) {
    if (rows.size() > kTaskDetailDocuments) rows.resize(kTaskDetailDocuments);
    detail->Documents.clear();
    for (wire::PlanDocument& d : resolveDocs(rows, outs, locate, links)) {
      detail->Documents.push_back(work::PlanDocument{d.kind, d.role, d.label, d.ref, d.url, d.step, d.task, d.at,
                                                     d.source, d.pr_state});
    }
  }
  // The plan is read only for a failed task that belongs to a step, which spares other details the
  // store call.
  if (!detail->PlanStep || plans == nullptr || detail->Task.State != "failed") return;
  // A plan that cannot be read leaves the detail without the fact.
  Result<work::PlanView> view = plans->GetPlan(ctx, detail->PlanStep->Plan);
  if (!view) return;
  auto [step, found] = view->Step(detail->PlanStep->Key);
  if (!found) return;
  std::optional<wire::PlanReplacedBy> r = replacedByOf(*view, step, facts, stepAmendments(*view));
  if (!r) return;
  detail->PlanStep->ReplacedBy = work::PlanReplacedBy{r->step, r->title, r->task, r->line, r->card};
}

}  // namespace kesh::planview
