#pragma once
// The daemon's answers to the app's plan_detail and plan_documents
// requests: one plan read from the work store, laid against the plans topic
// as last published, with its documents. Nothing is cached or changed.
//
// Takes no engine lock beyond the brief one that reaches the store handle;
// safe from the server's detail readers.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/time.h"
#include "base/zone.h"
#include "planview/documents.h"
#include "planview/strips.h"
#include "topics/work/detail_reads.h"
#include "wire/plans/topics_plans.h"
#include "work/core/plan_derive.h"

namespace kesh::engine {
class Engine;
}
namespace kesh::work {
class Store;
}

namespace kesh::topics::work {

// The plan, or the failure's status word and sentence (status empty on
// success). store null: no work store.
struct planReadAnswer {
  std::optional<kesh::work::PlanView> view;
  std::string status;
  std::string message;
};
planReadAnswer readPlan(const Context& ctx, kesh::work::Store* store, std::string_view id);

struct planRequestInputs {
  kesh::work::Store* store = nullptr;                 // null: no work store
  std::shared_ptr<const wire::Plans> published;  // null before the first build
  // The plan's document inputs; empty gives none.
  std::function<planview::planDocsInAnswer(const Context&, const kesh::work::PlanView&)> docsIn;
  // The strip facts of the detail's plan; empty or none: no strips section.
  std::function<std::optional<planview::stripsFacts>(const Context&)> strips;
};

PlanDetailResult planDetailAt(const Context& ctx, const PlanDetailReq& req, Time now,
                                      const TimeZone& zone, const planRequestInputs& in);
PlanDocumentsResult planDocumentsAt(const Context& ctx, const PlanDocumentsReq& req, Time now,
                                            const planRequestInputs& in);

// The two answers over the engine's store, its published plans and the
// machine's own zone.
planRequestInputs planRequestInputsOf(engine::Engine& e);
PlanDetailResult PlanDetail(engine::Engine& e, const Context& ctx, const PlanDetailReq& req);
PlanDocumentsResult PlanDocumentsLane(engine::Engine& e, const Context& ctx,
                                              const PlanDocumentsReq& req);

}  // namespace kesh::topics::work
