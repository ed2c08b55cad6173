/*
 * Settles which plan a run works under and joins it with the run's progress. planFor finds the
 * keys the run's step records are filed under, asks runplan::Declared whether anything was
 * declared, then takes the first plan it finds in the brief, the records or the page, in that
 * order. A chosen source that can't be parsed gives a not-read record instead of passing to the
 * next one. Parse results, failures too, stay in the runPlanState, so the same state must come
 * back for the same run.
 */
#include "planview/run_plan.h"

#include <utility>

#include "runplan/progress.h"

namespace kesh::planview {

namespace {

// Null covers a missing state, a state without steps and an unknown key alike.
const outputs::StepRecord* rpStepUnder(const outputs::State* outs, const std::string& key) {
  if (outs == nullptr || !outs->Steps) return nullptr;
  auto it = outs->Steps->find(key);
  return it == outs->Steps->end() ? nullptr : it->second.get();
}

// Keeps the order of the keys, which decides whose plan wins in planFor; keys without a record are
// skipped.
runplan::Steps rpRecords(const outputs::State* outs, const std::vector<std::string>& keys) {
  runplan::Steps steps;
  for (const std::string& k : keys) {
    if (const outputs::StepRecord* r = rpStepUnder(outs, k)) steps.push_back(r);
  }
  return steps;
}

wire::RunPlan rpNotRead(std::string by, Time at, const Error& err, bool final) {
  wire::RunPlan p = runplan::NotRead(std::move(by), at, err);
  p.final = final;
  return p;
}

// The source's parse failure as the declared rule reads it: none for a
// parsed plan, "no plan block" without a source.
std::optional<Error> rpFailure(const std::optional<declaredPlan>& d) {
  if (!d) return Error(runplan::ErrNoBlock);
  return d->err;
}

}  // namespace

std::optional<declaredPlan> runPlanState::pagePlan(const outputs::Announced* a) {
  if (a == nullptr) return std::nullopt;
  // Text and time must both match: the same block announced again at a new time is parsed anew.
  if (page && page->text == a->PlanBlock && page->at == a->PlanBlockAt) return page;
  declaredPlan d;
  d.text = a->PlanBlock;
  d.at = a->PlanBlockAt;
  if (Result<runplan::Plan> p = runplan::ParsePageBlock(a->PlanBlock, a->PlanBlockCut)) {
    d.plan = std::move(*p);
  } else {
    // The failure is kept like a plan, so a bad block isn't parsed again on each pass.
    d.err = p.error();
  }
  page = d;
  return d;
}

rootPagesMap rootPages(const outputs::State* outs) {
  rootPagesMap out;
  if (outs == nullptr || !outs->Announced) return out;
  for (const auto& [id, a] : *outs->Announced) {
    if (!a || a->PlanBlock.empty() || a->ByHelper || a->Session.empty()) continue;
    if (a->Kind != "document" && a->Kind != "report") continue;
    auto it = out.find(a->Session);
    if (it == out.end()) {
      out.emplace(a->Session, a);
    } else if (a->At > it->second->At) {
      // Pages announced at the same moment don't displace each other; the first in map order
      // stays.
      it->second = a;
    }
  }
  return out;
}

std::shared_ptr<const rootPagesMap> pageCache::rootPagesOf(const std::shared_ptr<const outputs::State>& outs) {
  if (!outs) return nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  // Compares the pointers, not the contents. Holding of_ keeps the last state alive, so a new
  // state can't turn up at its address and pass for it.
  if (!pages_ || of_ != outs) {
    pages_ = std::make_shared<const rootPagesMap>(rootPages(outs.get()));
    of_ = outs;
  }
  // The map is const and shared, so a caller may go on reading it after the lock is released and
  // after a rebuild.
  return pages_;
}

runRecordKeys recordKeys(const outputs::State* outs, std::string_view id, std::string_view parent,
                         const runPlanState& st) {
  runRecordKeys r;
  r.keys.emplace_back(id);
  // A top-level run has its own id as its one key and no spawn record, hence no brief in planFor.
  if (parent.empty()) return r;
  // These ids are followed through pathKey instead of the spawn table, so spawn stays null for
  // them.
  if (id.starts_with("codex-child:") || id.starts_with("codex-launch:")) {
    if (!st.pathKey.empty()) r.keys.push_back(st.pathKey);
    return r;
  }
  if (outs == nullptr || !outs->Spawns) return r;
  auto it = outs->Spawns->find(id);
  if (it == outs->Spawns->end() || !it->second) return r;
  r.spawn = it->second.get();
  const std::string& thread = !st.thread.empty() ? st.thread : r.spawn->Thread;
  // A thread equal to the id would list one record twice, and planFor would collect its ticks
  // twice.
  if (!thread.empty() && thread != id) r.keys.push_back(thread);
  return r;
}

std::optional<wire::RunPlan> planFor(const outputs::State* outs, const planRun& run, runPlanState& st,
                                     const wire::Observed* obs, Time now, bool final, const TimeZone& zone) {
  const runRecordKeys rk = recordKeys(outs, run.ID, run.Parent, st);
  // The first thread seen sticks: recordKeys prefers it on later passes over what the spawn record
  // says.
  if (rk.spawn != nullptr && !rk.spawn->Thread.empty() && st.thread.empty()) st.thread = rk.spawn->Thread;
  const bool top = run.Parent.empty();

  std::optional<Error> source_failure = Error(runplan::ErrNoBlock);
  if (rk.spawn != nullptr) {
    // Parsed once per state; later passes reuse the plan or the error.
    if (!st.brief) {
      briefPlan b;
      if (Result<runplan::Plan> p = runplan::ParseBlock(rk.spawn->Brief)) {
        b.plan = std::move(*p);
      } else {
        b.err = p.error();
      }
      st.brief = std::move(b);
    }
    // A brief without a block is no failure, as the records may still hold a plan. A block that is
    // there but broken ends the search.
    if (st.brief->err && !Is(*st.brief->err, runplan::ErrNoBlock))
      return rpNotRead("brief", rk.spawn->At, *st.brief->err, final);
    if (!top) source_failure = st.brief->err;
  }
  std::optional<declaredPlan> page;
  if (top) {
    // The page is read for top-level runs alone; for a child, page stays empty and the page branch
    // below can't be taken.
    page = st.pagePlan(run.Page.get());
    source_failure = rpFailure(page);
  }
  const runplan::Steps records = rpRecords(outs, rk.keys);
  if (!runplan::Declared(source_failure ? &*source_failure : nullptr, records)) {
    const bool background = rk.spawn != nullptr && rk.spawn->Background;
    // Strictly longer than 600 seconds: at 600 there is no record yet, at 601 there is. A child
    // that doesn't run in the background gets none, however long it takes.
    if (!final && run.Live && now - run.StartedAt > kNoPlanAfter && (top || background)) {
      wire::RunPlan p;
      p.why = "no plan declared";
      p.final = final;
      return p;
    }
    return std::nullopt;
  }

  runplan::Inputs in;
  if (rk.spawn != nullptr && st.brief && st.brief->plan) {
    in.Plan = *st.brief->plan;
    in.By = "brief";
    in.DeclaredAt = rk.spawn->At;
  } else if (const int at = [&] {
               // The first record with a plan wins, so one under the run's own id comes before one
               // under its thread or path key.
               for (size_t i = 0; i < records.size(); ++i)
                 if (records[i]->Plan) return static_cast<int>(i);
               return -1;
             }();
             at >= 0) {
    const outputs::PlanRecord& rec = *records[static_cast<size_t>(at)]->Plan;
    // Parsed again when either text or time differs, as with the page.
    if (!st.declared || st.declared->text != rec.Text || st.declared->at != rec.At) {
      declaredPlan d;
      d.text = rec.Text;
      d.at = rec.At;
      if (Result<runplan::Plan> p = runplan::ParseText(rec.Text)) {
        d.plan = std::move(*p);
      } else {
        d.err = p.error();
      }
      st.declared = std::move(d);
    }
    if (st.declared->err) return rpNotRead(rec.By, rec.At, *st.declared->err, final);
    in.Plan = *st.declared->plan;
    in.By = rec.By;
    in.DeclaredAt = rec.At;
    in.ChangedAt = rec.ChangedAt;
  } else if (page && run.Page) {
    if (page->err) return rpNotRead("page", run.Page->PlanFirstAt, *page->err, final);
    in.Plan = *page->plan;
    in.By = "page";
    in.DeclaredAt = run.Page->PlanFirstAt;
    // Equal times mean the block is still the first one, so no change time is set.
    if (run.Page->PlanBlockAt != run.Page->PlanFirstAt) in.ChangedAt = run.Page->PlanBlockAt;
  } else {
    return std::nullopt;
  }
  // Ticks come from all the run's records, also when the plan came from the brief or the page.
  for (const outputs::StepRecord* r : records) in.Ticks.insert(in.Ticks.end(), r->Done.begin(), r->Done.end());
  // Needs the parts of the chosen plan, so it can't run before a source is settled.
  const runplan::Hand hand = runplan::InHand(records, in.Plan.Parts);
  in.InHand = hand.Key;
  in.InHandAt = hand.At;
  in.Commits = st.parts;
  in.FromObserved(obs);
  in.Final = final;
  in.Loc = zone;
  return runplan::Join(in);
}

bool rootDeclared(const outputs::State* outs, std::string_view id, const outputs::Announced* page,
                  runPlanState& st) {
  // Goes through the same kept page as planFor, so asking here first costs no second parse. A null
  // page counts as having no plan block.
  const std::optional<Error> failure = rpFailure(st.pagePlan(page));
  runplan::Steps records;
  if (const outputs::StepRecord* r = rpStepUnder(outs, std::string(id))) records.push_back(r);
  return runplan::Declared(failure ? &*failure : nullptr, records);
}

}  // namespace kesh::planview
