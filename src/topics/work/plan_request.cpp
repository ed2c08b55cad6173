/*
 * Answers a request for one plan's detail or its documents. Both paths check the request, fetch
 * the plan through readPlan and turn a non-empty status into a failure answer; after that the
 * detail path merges in the published plans, documents and strips, while the documents path
 * derives and resolves the document list. planRequestInputs carries the store, the published plans
 * and two callbacks, so both paths can run without an engine; the last functions fill it from one.
 */
#include "topics/work/plan_request.h"

#include <utility>

#include "base/error.h"
#include "engine/engine.h"
#include "engine/work_bridge.h"
#include "engine/family_needs.h"
#include "planview/plan_detail.h"
#include "platform/words.h"
#include "topics/work/detail_reads.h"
#include "topics/work/plan_docs.h"
#include "topics/work/strips.h"
#include "topics/work/work.h"
#include "work/plans/plan_words.h"
#include "work/plans/plans.h"
#include "work/store.h"

namespace kesh::topics::work {

namespace {

constexpr std::string_view kPlanTimedOut = "the plan read timed out; try again";

std::string planReadFailed(const Error& err) { return "the plan could not be read: " + err.text(); }

}  // namespace

planReadAnswer readPlan(const Context& ctx, kesh::work::Store* store, std::string_view id) {
  planReadAnswer out;
  if (store == nullptr) {
    out.status = "unavailable";
    out.message = "the work service is unavailable on this machine";
    return out;
  }
  kesh::work::PlanStore* plans = store->Capabilities().plans;
  // A store can be present yet offer no plan store; this gets its own sentence, apart from having
  // no store.
  if (plans == nullptr) {
    out.status = "unavailable";
    out.message = std::string("plans live on a ") + std::string(platform::kWords.machine) +
                  "'s own work store in this version.";
    return out;
  }
  Result<kesh::work::PlanView> got = plans->GetPlan(ctx, id);
  if (!got) {
    // A refusal is the store's own answer about the id, so its sentence is passed on as is; other
    // errors count as unavailable and get the read-failed prefix.
    if (const Refusal* r = AsRefusal(got.error())) {
      out.status = "not_found";
      out.message = r->sentence;
    } else {
      out.status = "unavailable";
      out.message = planReadFailed(got.error());
    }
    return out;
  }
  // Checked after the read, so a plan that arrives once the context is done is dropped for the
  // timeout message; a refusal has already returned as not_found.
  if (ctx.IsDone()) {
    out.status = "unavailable";
    out.message = std::string(kPlanTimedOut);
    return out;
  }
  out.view = std::move(*got);
  return out;
}

PlanDetailResult planDetailAt(const Context& ctx, const PlanDetailReq& req, Time now,
                                      const TimeZone& zone, const planRequestInputs& in) {
  if (!Valid(req))
    return PlanDetailFailure(req, "invalid_request",
                                     "a plan detail request needs a request id and a plan id (P-n)");
  planReadAnswer read = readPlan(ctx, in.store, req.subject);
  if (!read.status.empty()) return PlanDetailFailure(req, read.status, std::move(read.message));
  // An empty status comes only with view set, which makes this dereference valid.
  kesh::work::PlanView view = std::move(*read.view);
  // Points into in.published, which the caller's inputs keep alive; stays null before the first
  // build or when the plan has no published row.
  const wire::PlanRow* row = nullptr;
  if (in.published) {
    // The task steps show the same state words as the plans topic.
    view = kesh::work::ApplyStandings(view, in.published->task_standings);
    if (in.published->plans) {
      for (const wire::PlanRow& r : *in.published->plans) {
        if (r.id == view.Plan.ID) {
          row = &r;
          break;
        }
      }
    }
  }
  wire::PlanDetail detail = planview::planDetailOf(view, row, &zone);
  if (in.docsIn) {
    // A failed facts read is not reported: the detail goes with what was found.
    planview::planDocsInAnswer docs = in.docsIn(ctx, view);
    (void)planview::attachPlanDocs(detail, view, docs.in);
  }
  if (in.strips) {
    if (std::optional<planview::stripsFacts> f = in.strips(ctx)) detail.strips = planview::planStripsOf(*f, view, &zone);
  }
  PlanDetailResult res;
  res.request_id = req.request_id;
  res.subject = req.subject;
  res.status = "ok";
  res.fetched_at = now;
  res.detail = std::move(detail);
  return BoundedPlanDetailResult(std::move(res));
}

PlanDocumentsResult planDocumentsAt(const Context& ctx, const PlanDocumentsReq& req, Time now,
                                            const planRequestInputs& in) {
  if (!Valid(req))
    return PlanDocumentsFailure(req, "invalid_request",
                                        "a plan documents request needs a request id and a plan id (P-n)");
  planReadAnswer read = readPlan(ctx, in.store, req.subject);
  if (!read.status.empty()) return PlanDocumentsFailure(req, read.status, std::move(read.message));
  // With no docsIn the answer holds no error, so the request still succeeds on empty inputs.
  planview::planDocsInAnswer docs = in.docsIn ? in.docsIn(ctx, *read.view) : planview::planDocsInAnswer{};
  // Documents are all this request returns, so a failed facts read fails it, where planDetailAt
  // goes on. A finished context replaces the error's text with the timeout sentence.
  if (docs.err) {
    return PlanDocumentsFailure(req, "unavailable",
                                        ctx.IsDone() ? std::string(kPlanTimedOut) : planReadFailed(*docs.err));
  }
  const planview::planDocs derived = planview::derivePlanDocs(*read.view, docs.in);
  PlanDocumentsResult res;
  res.request_id = req.request_id;
  res.subject = req.subject;
  res.status = "ok";
  res.fetched_at = now;
  res.detail = planview::resolveDocs(derived.list, derived.outs.get(), derived.locate, derived.links);
  return BoundedPlanDocumentsResult(std::move(res));
}

planRequestInputs planRequestInputsOf(engine::Engine& e) {
  planRequestInputs in;
  in.store = e.Needs().WorkDetailReader();
  in.published = PlansPublished(e);
  // The callbacks hold a plain pointer to the engine, so these inputs must not outlive it.
  engine::Engine* eng = &e;
  in.docsIn = [eng](const Context& ctx, const kesh::work::PlanView& v) { return planDocsInOf(*eng, ctx, v); };
  in.strips = [eng](const Context& ctx) { return planStripsFacts(*eng, ctx); };
  return in;
}

PlanDetailResult PlanDetail(engine::Engine& e, const Context& ctx, const PlanDetailReq& req) {
  // Plan detail requests are worded in the machine's own zone.
  return planDetailAt(ctx, req, e.clock().Now(), TimeZone::Local(), planRequestInputsOf(e));
}

PlanDocumentsResult PlanDocumentsLane(engine::Engine& e, const Context& ctx,
                                              const PlanDocumentsReq& req) {
  return planDocumentsAt(ctx, req, e.clock().Now(), planRequestInputsOf(e));
}

}  // namespace kesh::topics::work
