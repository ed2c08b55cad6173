#pragma once
// A plan's documents: the design it was drafted from, its own design and
// summary files, what its task steps' tasks announced or finished with and
// what the owner supplied to its hand-off steps; each labelled, listed once,
// newest first, with the link that opens it and a pull request's last seen
// state.
//
// Pure over the snapshots and functions given: no store of its own, no
// lock; safe from any thread when the functions given are.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "outputs/state/shelves.h"
#include "wire/plans/plan_details.h"
#include "wire/plans/plan_rows.h"
#include "work/core/plan_derive.h"
#include "work/plans/plan_task_facts.h"
#include "work/verbs.h"

namespace kesh::planview {

using annRef = std::shared_ptr<const outputs::Announced>;
// Session id -> its announcements of a document kind, in the store's order.
using announcedBySession = std::map<std::string, std::vector<annRef>, std::less<>>;
// Task id -> the announcements counted for it, newest first.
using announcedByTaskMap = std::map<std::string, std::vector<annRef>, std::less<>>;

// The link a ref with no URL scheme opens in the plan's worktrees, or empty.
// The layer that knows the worktrees supplies it; it locates them once.
using locateFn = std::function<std::string(std::string_view ref)>;

// The helpers of the task-detail bridge, which lives above this component.
// Each may be empty: then no ref is picked out of words and no document gets
// a link, never a guessed one.
struct docLinks {
  // The URLs and file-like paths of a free text, in order.
  std::function<std::vector<std::string>(std::string_view text)> textRefs;
  // The link of an announcement; empty when none.
  std::function<std::string(const outputs::Announced&)> mainOutputURL;
  // The link a ref with a URL scheme opens; empty when it may not be opened.
  std::function<std::string(std::string_view ref)> webURL;
};

// The inputs of one derivation.
struct planDocsIn {
  work::PlanTaskFacts facts;
  std::shared_ptr<const outputs::State> outs;  // may be null
  announcedBySession announced;
  locateFn locate;  // may be empty
  std::string exploration;
  std::optional<Time> explorationAt;
  docLinks links;
};

// A document under derivation.
struct docRow {
  wire::PlanDocument doc;
  annRef ann;              // the announcement it came from, or null
  bool stateless = false;  // the plan's own design and summary
};

// The result of one derivation.
struct planDocs {
  std::map<std::string, std::vector<docRow>, std::less<>> byTask;
  std::vector<docRow> list;
  std::map<std::string, work::StepView, std::less<>> steps;  // live steps by key; a later one wins
  std::shared_ptr<const outputs::State> outs;
  locateFn locate;
  docLinks links;

  // The documents the task steps before a hand-off step produced.
  wire::PlanInputs inputsOf(const work::StepView& step) const;
};

inline constexpr size_t kDocRefBytes = 4096;
inline constexpr size_t kDocTitleBytes = 4096;
inline constexpr size_t kDetailDocuments = 6;
inline constexpr size_t kTaskDetailDocuments = 24;
inline constexpr std::string_view kNoDocumentYet =
    "No document yet: the plan names none, and no step's task has announced or finished with one.";

// Every announcement with a session and a document kind, grouped by session.
announcedBySession announcementsBySession(const outputs::State* outs);
// The task ids of the live task steps, in step order; blanks skipped.
std::vector<std::string> planTaskIDs(const work::PlanView& view);

// Empty facts and no error when the store offers no facts reader or there
// are no ids; otherwise the store's answer. store may be null.
[[nodiscard]] Result<work::PlanTaskFacts> taskFactsOf(const Context& ctx, work::Store* store,
                                                      const std::vector<std::string>& ids);

// The inputs as a given store offers them; the facts read's error comes
// back beside inputs that hold no facts. store and outs may be null.
struct planDocsInAnswer {
  planDocsIn in;
  std::optional<Error> err;
};
planDocsInAnswer planDocsInFrom(const Context& ctx, work::Store* store, const work::PlanView& view,
                                std::shared_ptr<const outputs::State> outs, locateFn locate, docLinks links);

announcedByTaskMap announcedByTask(const work::PlanTaskFacts& facts, const announcedBySession& announced);

planDocs derivePlanDocs(const work::PlanView& view, const planDocsIn& in);
// The rows of one task step's task with Step set, and whether its facts were found.
std::pair<std::vector<docRow>, bool> stepTaskDocs(const work::StepView& step, const work::PlanTaskFacts& facts,
                                                  const announcedByTaskMap& ann, const docLinks& links);
std::vector<docRow> taskDocuments(const std::string& task, const work::TaskDocFacts& facts,
                                  const std::vector<annRef>& ann, const docLinks& links);
// An empty row (no kind) for a ref of no kept kind.
docRow planDocOf(std::string_view ref, std::string_view label, std::string_view source, std::optional<Time> at);
std::string docLabel(std::string_view kind, std::string_view title, std::string_view ref);
// "design", "summary" or empty.
std::string planOwnRole(std::string_view plan_number, std::string_view ref);
// Rows with a ref, a kind and a key not yet seen, in order.
std::vector<docRow> dedupeDocs(std::vector<docRow> rows, std::set<std::string>& seen);
void newestFirst(std::vector<docRow>& rows);
std::vector<wire::PlanDocument> resolveDocs(const std::vector<docRow>& rows, const outputs::State* outs,
                                            const locateFn& locate, const docLinks& links);
// "merged" when any spelling of the pull request was merged, else the
// forge's settled state; empty otherwise or without outs.
std::string docPRState(const wire::PlanDocument& d, const outputs::State* outs);

// Fills the detail's documents, step inputs and replaced-by facts.
planDocs attachPlanDocs(wire::PlanDetail& detail, const work::PlanView& view, const planDocsIn& in);

// For the plan command: every document resolved without worktrees, the
// none sentence, and each hand-off step's inputs.
struct planDocumentsAnswer {
  std::vector<wire::PlanDocument> documents;
  std::string none;
  std::map<std::string, wire::PlanInputs, std::less<>> inputs;
};
planDocumentsAnswer PlanDocuments(const Context& ctx, work::Store* store, const work::PlanView& view,
                                  std::shared_ptr<const outputs::State> outs, const docLinks& links);

}  // namespace kesh::planview
