/*
 * Turns a plan view, its task facts and an outputs snapshot into the ordered list of documents
 * shown for the plan. planDocsInFrom gathers the inputs, derivePlanDocs builds rows with kind,
 * ref, role and time but no link, and resolveDocs later adds the link and the pull request state.
 * attachPlanDocs runs the last two for a plan's detail, and PlanDocuments reuses it for the plan
 * command. An empty kind marks a row as no document, and dedupeDocs drops it. A set of seen keys
 * passes through the dedupe calls of one derivation, so their order decides which duplicate
 * survives.
 */
#include "planview/documents.h"

#include <algorithm>
#include <utility>

#include <re2/re2.h>

#include "base/strings.h"
#include "base/url.h"
#include "forge/pr_records.h"
#include "planview/inputs.h"
#include "work/explorations/explore.h"
#include "work/core/held.h"
#include "work/core/refs.h"

namespace kesh::planview {

namespace {

// An empty result means the announcement is not a document; callers use it as their filter, so a
// new announced kind stays out until it is mapped here.
std::string docKindOfAnnounced(std::string_view kind) {
  if (kind == "file" || kind == "report" || kind == "document") return std::string(kind);
  if (kind == "pull_request") return "pr";
  return "";
}

// A zero time becomes no time, which newestFirst places after every dated row.
std::optional<Time> docTimeOrNone(Time t) {
  if (IsZero(t)) return std::nullopt;
  return t;
}

// The last element of a '/' path, trailing slashes ignored; "" is "." and
// "/" is "/".
std::string docPathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  const size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return p.empty() ? "/" : std::string(p);
}

// An http or https address with a host and no user part: one that may be
// opened as it stands.
bool docOpenableWeb(std::string_view ref) {
  std::optional<ParsedURL> u = ParseURL(ref);
  return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty() && !u->has_user;
}

// True for any scheme, unlike docOpenableWeb, so resolveDocs does not take a ref with some other
// scheme for a worktree path.
bool docHasScheme(std::string_view ref) {
  std::optional<ParsedURL> u = ParseURL(ref);
  return u && !u->scheme.empty();
}

// "document", "url", "pr", "issue" or "file", as a bare ref classifies
// with no worktrees.
std::string docClassify(std::string_view ref) {
  // Web addresses are settled before the extension is looked at, so one ending in .md is still
  // "url". A link RefFromURL recognises is "issue" unless its kind is "pull_request".
  if (docOpenableWeb(ref)) {
    if (std::optional<work::Ref> r = work::RefFromURL(ref)) return r->Kind == "pull_request" ? "pr" : "issue";
    return "url";
  }
  const size_t slash = ref.rfind('/');
  const size_t dot = ref.rfind('.');
  // The dot must come after the last slash to start an extension: in "docs/v1.2/readme" the dot is
  // at 7 and the slash at 9, so the ref is a plain "file".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string ext = ToLower(ref.substr(dot));
    if (ext == ".md" || ext == ".html" || ext == ".pdf" || ext == ".docx") return "document";
  }
  return "file";
}

std::vector<std::string> docRefsOf(const docLinks& links, std::string_view text) {
  // textRefs may be unset, and calling an empty std::function throws, so it is tested first.
  if (!links.textRefs || TrimSpace(text).empty()) return {};
  return links.textRefs(text);
}

}  // namespace

// ---- Inputs ----

announcedBySession announcementsBySession(const outputs::State* outs) {
  announcedBySession out;
  if (outs == nullptr || !outs->Announced) return out;
  for (const auto& [id, a] : *outs->Announced) {
    if (!a || a->Session.empty() || docKindOfAnnounced(a->Kind).empty()) continue;
    out[a->Session].push_back(a);
  }
  return out;
}

std::vector<std::string> planTaskIDs(const work::PlanView& view) {
  std::vector<std::string> ids;
  for (const work::StepView& s : view.Steps) {
    // A removed step's task is left out here, so its facts are not asked for on that step's
    // account.
    if (s.Step.RemovedAt || s.Step.Kind != "task") continue;
    std::string id = s.StepTaskID();
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

Result<work::PlanTaskFacts> taskFactsOf(const Context& ctx, work::Store* store, const std::vector<std::string>& ids) {
  work::PlanTaskFacter* facter = store ? store->Capabilities().plan_task_facter : nullptr;
  if (facter == nullptr || ids.empty()) return work::PlanTaskFacts{};
  return facter->PlanTaskFacts(ctx, ids);
}

planDocsInAnswer planDocsInFrom(const Context& ctx, work::Store* store, const work::PlanView& view,
                                std::shared_ptr<const outputs::State> outs, locateFn locate, docLinks links) {
  planDocsInAnswer a;
  // Grouping has to come before the next line, which moves outs away and leaves it null.
  a.in.announced = announcementsBySession(outs.get());
  a.in.outs = std::move(outs);
  a.in.locate = std::move(locate);
  a.in.links = std::move(links);
  Result<work::PlanTaskFacts> facts = taskFactsOf(ctx, store, planTaskIDs(view));
  if (facts) {
    a.in.facts = std::move(*facts);
  } else {
    // The facts stay empty and the other inputs are still filled, so the caller can choose to go
    // on without task documents or to report the error.
    a.err = facts.error();
  }
  const std::string_view exploration = TrimSpace(view.Plan.Exploration);
  if (work::ExploreStore* explore = store ? store->Capabilities().explorations : nullptr;
      explore != nullptr && !exploration.empty()) {
    // An exploration that cannot be read only leaves its design out.
    if (Result<work::ExplorationView> e = explore->GetExploration(ctx, exploration)) {
      a.in.exploration = e->Exploration.HandoffRef;
      a.in.explorationAt = e->Exploration.HandedAt;
    }
  }
  return a;
}

announcedByTaskMap announcedByTask(const work::PlanTaskFacts& facts, const announcedBySession& announced) {
  announcedByTaskMap out;
  if (announced.empty() || facts.Tasks.empty()) return out;
  static const std::vector<work::HeldAttempt> kNoAttempts;
  std::set<std::string> met;
  for (const auto& [task_id, task] : facts.Tasks) {
    for (const std::string& session : task.Sessions) {
      // Several tasks can list one session, but its announcements are handled once. The task is
      // found from who held the work at the announcement's time, not from the task this loop
      // stands on; a second pass would add each announcement twice.
      if (!met.insert(session).second) continue;
      auto anns = announced.find(session);
      if (anns == announced.end()) continue;
      auto held_it = facts.Held.find(session);
      const std::vector<work::HeldAttempt>& held = held_it == facts.Held.end() ? kNoAttempts : held_it->second;
      for (const annRef& a : anns->second) {
        // The credited agent, when there is one, stands in for the announcing agent in the held
        // lookup.
        const std::string& agent = a->CreditedAgent.empty() ? a->Agent : a->CreditedAgent;
        std::optional<work::HeldTask> h = work::HeldAt(held, a->At, agent);
        if (!h) continue;
        auto owner = facts.Tasks.find(h->id);
        if (owner == facts.Tasks.end()) continue;
        const std::vector<std::string>& ss = owner->second.Sessions;
        // The holder must also list this session among its own; otherwise the announcement counts
        // for no task.
        if (std::find(ss.begin(), ss.end(), session) == ss.end()) continue;
        out[h->id].push_back(a);
      }
    }
  }
  for (auto& [id, list] : out) {
    std::stable_sort(list.begin(), list.end(), [](const annRef& x, const annRef& y) {
      // Equal times fall back to the larger ID first, so the order does not depend on which
      // session was met first.
      if (x->At != y->At) return x->At > y->At;
      return x->ID > y->ID;
    });
  }
  return out;
}

// ---- One document ----

std::string docLabel(std::string_view kind, std::string_view title, std::string_view ref) {
  const std::string_view t = TrimSpace(title);
  // A title over the limit is passed over whole, not cut, and the label is then made from the ref.
  if (!t.empty() && t.size() <= kDocTitleBytes) return std::string(t);
  if (kind == "pr") {
    // A pull request whose ref yields the ID 42 is labelled "PR #42"; without an ID it goes on to
    // the path rules below.
    if (std::optional<work::Ref> r = work::RefFromURL(ref); r && !r->ID.empty()) return "PR #" + r->ID;
  }
  std::optional<ParsedURL> u = ParseURL(ref);
  if (!u || u->scheme.empty()) return docPathBase(ref);
  const std::string base = docPathBase(u->path);
  // An address with no path gives "." or "/", which says nothing to a reader, so the whole ref is
  // the label.
  if (base.empty() || base == "." || base == "/") return std::string(ref);
  return base;
}

docRow planDocOf(std::string_view ref, std::string_view label, std::string_view source, std::optional<Time> at) {
  docRow r;
  std::string kind = docClassify(ref);
  // A web page is listed as a document; "issue" then fails the next test and gives back the empty
  // row.
  if (kind == "url") kind = "document";
  if (kind != "pr" && kind != "file" && kind != "document") return r;
  r.doc.kind = kind;
  r.doc.ref = std::string(ref);
  r.doc.source = std::string(source);
  if (at && !IsZero(*at)) r.doc.at = at;
  r.doc.label = label.empty() ? docLabel(kind, "", ref) : std::string(label);
  return r;
}

std::string planOwnRole(std::string_view plan_number, std::string_view ref) {
  // With plan number "12", "docs/design/P-12-login-plan.md" gives "summary" and the same name
  // ending in "-design.md" gives "design". With "13" both give "". Numbers are compared as text,
  // so "012" is not "12". "P-12-plan.md", with nothing between number and role, does not match.
  static const RE2 kPlanOwnRE(R"(^docs/design/P-([0-9]+)-[^/]*-(plan|design)\.(md|html)$)");
  if (plan_number.empty()) return "";
  std::string number, which;
  if (!RE2::FullMatch(re2::StringPiece(ref.data(), ref.size()), kPlanOwnRE, &number, &which, nullptr)) return "";
  if (number != plan_number) return "";
  return which == "plan" ? "summary" : "design";
}

std::vector<docRow> dedupeDocs(std::vector<docRow> rows, std::set<std::string>& seen) {
  std::vector<docRow> out;
  out.reserve(rows.size());
  for (docRow& r : rows) {
    if (r.doc.ref.empty() || r.doc.kind.empty()) continue;
    // Pull requests are compared by the key outputs derives, other refs by their exact text. The
    // first row with a key is kept, so callers put the preferred one earlier.
    std::string key = r.doc.kind == "pr" ? outputs::PRComparisonKey(r.doc.ref) : r.doc.ref;
    if (!seen.insert(std::move(key)).second) continue;
    out.push_back(std::move(r));
  }
  return out;
}

void newestFirst(std::vector<docRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const docRow& a, const docRow& b) {
    // Dated rows run newest first and undated ones follow: times none, 3, 5 become 5, 3, none. Two
    // undated rows compare equal, and the stable sort keeps their order.
    if (a.doc.at && b.doc.at) return *a.doc.at > *b.doc.at;
    return a.doc.at.has_value() && !b.doc.at.has_value();
  });
}

std::string docPRState(const wire::PlanDocument& d, const outputs::State* outs) {
  if (d.kind != "pr" || d.url.empty() || outs == nullptr) return "";
  // Only "merged" is taken from this map; an open or closed state found here is passed over and
  // the forge's answer below decides.
  if (outs->PRs) {
    for (const std::string& spelling : outputs::PRSpellings(*outs, d.url)) {
      auto it = outs->PRs->find(spelling);
      if (it != outs->PRs->end() && it->second && it->second->State == "merged") return "merged";
    }
  }
  if (outputs::Ref<outputs::PRState> a = outputs::ForgeAnswer(outs, d.url)) {
    if (a->State == "open" || a->State == "closed" || a->State == "merged") return a->State;
  }
  return "";
}

std::vector<wire::PlanDocument> resolveDocs(const std::vector<docRow>& rows, const outputs::State* outs,
                                            const locateFn& locate, const docLinks& links) {
  std::vector<wire::PlanDocument> out;
  out.reserve(rows.size());
  for (const docRow& r : rows) {
    wire::PlanDocument d = r.doc;
    d.url.clear();
    // The first matching source decides alone: an announcement's own link, then the web link, then
    // the worktrees. A missing helper or an empty answer leaves the url empty and does not try the
    // next source.
    if (r.ann) {
      if (links.mainOutputURL) d.url = links.mainOutputURL(*r.ann);
    } else if (docHasScheme(d.ref)) {
      if (links.webURL) d.url = links.webURL(d.ref);
    } else if (locate) {
      d.url = locate(d.ref);
    }
    // Must follow the url step, because docPRState looks up by d.url and returns nothing when it
    // is empty.
    d.pr_state = r.stateless ? "" : docPRState(d, outs);
    out.push_back(std::move(d));
  }
  return out;
}

// ---- A task's documents ----

std::vector<docRow> taskDocuments(const std::string& task, const work::TaskDocFacts& facts,
                                  const std::vector<annRef>& ann, const docLinks& links) {
  std::vector<docRow> rows;
  // Announcements go in first, then completion outputs, then refs named in words. dedupeDocs keeps
  // the first, so a document both announced and named keeps its announced title and link.
  for (const annRef& a : ann) {
    if (!a || a->Ref.size() > kDocRefBytes) continue;
    const std::string kind = docKindOfAnnounced(a->Kind);
    if (kind.empty()) continue;
    docRow r;
    r.doc.kind = kind;
    r.doc.label = docLabel(kind, a->Title, a->Ref);
    r.doc.ref = a->Ref;
    r.doc.at = docTimeOrNone(a->At);
    r.doc.source = "announced";
    r.ann = a;
    rows.push_back(std::move(r));
  }
  if (facts.Completion) {
    for (const std::string& out : facts.Completion->Outputs) {
      // A blank output still classifies as "file", but its empty ref makes dedupeDocs drop it.
      docRow r = planDocOf(TrimSpace(out), "", "completion_output", facts.Completion->At);
      if (!r.doc.kind.empty()) rows.push_back(std::move(r));
    }
  }
  auto named = [&](std::string_view text, Time at) {
    for (const std::string& ref : docRefsOf(links, text)) {
      docRow r = planDocOf(ref, "", "named", at);
      // A pull request merely mentioned in a question or note is not taken as the task's document.
      if (r.doc.kind == "document" || r.doc.kind == "file") rows.push_back(std::move(r));
    }
  };
  if (facts.Question) named(facts.Question->Text, facts.Question->AskedAt);
  if (facts.Completion) named(facts.Completion->Note, facts.Completion->At);
  for (docRow& r : rows) {
    r.doc.role = "step";
    r.doc.task = task;
  }
  // This set covers one task, so two tasks may each hold the same document in byTask;
  // derivePlanDocs removes repeats across tasks for the plan's list.
  std::set<std::string> seen;
  return dedupeDocs(std::move(rows), seen);
}

std::pair<std::vector<docRow>, bool> stepTaskDocs(const work::StepView& step, const work::PlanTaskFacts& facts,
                                                  const announcedByTaskMap& ann, const docLinks& links) {
  const std::string id = step.StepTaskID();
  if (id.empty()) return {{}, false};
  auto f = facts.Tasks.find(id);
  // False means the task has no facts, which differs from true with no rows: the latter still gets
  // an entry in byTask.
  if (f == facts.Tasks.end()) return {{}, false};
  static const std::vector<annRef> kNone;
  auto a = ann.find(id);
  std::vector<docRow> rows = taskDocuments(id, f->second, a == ann.end() ? kNone : a->second, links);
  for (docRow& r : rows) r.doc.step = step.Step.Key;
  return {std::move(rows), true};
}

// ---- A plan's documents ----

planDocs derivePlanDocs(const work::PlanView& view, const planDocsIn& in) {
  planDocs out;
  out.outs = in.outs;
  out.locate = in.locate;
  out.links = in.links;
  const announcedByTaskMap ann = announcedByTask(in.facts, in.announced);
  std::vector<docRow> own, summary, step_docs;
  // Placed first in own, so if a step also names this file as the plan's design, the exploration's
  // row and time win.
  if (const std::string_view e = TrimSpace(in.exploration); !e.empty()) {
    docRow r = planDocOf(e, "The design", "exploration", in.explorationAt);
    r.doc.role = "design";
    r.stateless = true;
    own.push_back(std::move(r));
  }
  // "P-12" becomes "12", the form planOwnRole compares with the number in a file name.
  const std::string number(TrimPrefix(view.Plan.ID, "P-"));
  for (const work::StepView& s : view.Steps) {
    if (s.Step.RemovedAt) continue;
    out.steps.insert_or_assign(s.Step.Key, s);
    if (s.Step.Kind == "task") {
      // Of all refs in a step's details, only the plan's own design and summary files are kept;
      // the rest are ignored.
      for (const std::string& ref : docRefsOf(in.links, s.Step.Details)) {
        const std::string role = planOwnRole(number, ref);
        if (role.empty()) continue;
        const bool design = role == "design";
        docRow r = planDocOf(ref, design ? "The design" : "The plan summary", "named", std::nullopt);
        r.doc.role = role;
        r.stateless = true;
        (design ? own : summary).push_back(std::move(r));
      }
      auto [rows, found] = stepTaskDocs(s, in.facts, ann, in.links);
      if (found) {
        // Copied rather than moved, because the next line moves these same rows into byTask.
        step_docs.insert(step_docs.end(), rows.begin(), rows.end());
        out.byTask.insert_or_assign(s.StepTaskID(), std::move(rows));
      }
    } else if (s.Step.Kind == "handoff") {
      const std::string_view ref = TrimSpace(s.Step.SuppliedRef);
      // A hand-off step adds a document once it has both a supplied time and a ref that is not
      // blank.
      if (s.Step.SuppliedAt && !ref.empty()) {
        docRow r = planDocOf(ref, "", "supplied", s.Step.SuppliedAt);
        r.doc.role = "step";
        r.doc.step = s.Step.Key;
        step_docs.push_back(std::move(r));
      }
    }
  }
  std::set<std::string> seen;
  // Designs come before summaries, and both are deduplicated before the step rows, so a step that
  // produced the plan's own design does not list it again.
  own.insert(own.end(), std::make_move_iterator(summary.begin()), std::make_move_iterator(summary.end()));
  out.list = dedupeDocs(std::move(own), seen);
  // Sorting comes before deduplication so that the newest copy survives: one ref dated 3 and 5 is
  // kept with 5.
  newestFirst(step_docs);
  std::vector<docRow> steps = dedupeDocs(std::move(step_docs), seen);
  out.list.insert(out.list.end(), std::make_move_iterator(steps.begin()), std::make_move_iterator(steps.end()));
  return out;
}

planDocs attachPlanDocs(wire::PlanDetail& detail, const work::PlanView& view, const planDocsIn& in) {
  planDocs docs = derivePlanDocs(view, in);
  if (!docs.list.empty()) {
    // Only the rows shown are resolved, while the count covers the full list: nine documents give
    // six entries and a count of 9.
    const size_t n = std::min(docs.list.size(), kDetailDocuments);
    const std::vector<docRow> first(docs.list.begin(), docs.list.begin() + static_cast<ptrdiff_t>(n));
    detail.documents = resolveDocs(first, docs.outs.get(), docs.locate, docs.links);
    detail.documents_count = static_cast<int64_t>(docs.list.size());
  } else {
    detail.documents_none = std::string(kNoDocumentYet);
  }
  std::optional<amendmentsMap> amendments;
  for (wire::PlanStepRow& row : detail.steps) {
    auto it = docs.steps.find(row.key);
    // A row whose key has no live step keeps its fields as they were.
    if (it == docs.steps.end()) continue;
    const work::StepView& step = it->second;
    if (step.Step.Kind == "task") {
      // Worked out at the first task row and reused for the rest, so a detail without one does not
      // pay for it.
      if (!amendments) amendments = stepAmendments(view);
      auto f = in.facts.Tasks.find(step.StepTaskID());
      row.replaced_by = replacedByOf(view, step, f == in.facts.Tasks.end() ? nullptr : &f->second, *amendments);
    } else if (step.Step.Kind == "handoff") {
      row.inputs = docs.inputsOf(step);
    }
  }
  return docs;
}

planDocumentsAnswer PlanDocuments(const Context& ctx, work::Store* store, const work::PlanView& view,
                                  std::shared_ptr<const outputs::State> outs, const docLinks& links) {
  wire::PlanDetail detail;
  // The scratch detail holds rows for live hand-off steps alone, which is enough for
  // attachPlanDocs to fill their inputs.
  for (const work::StepView& s : view.Steps) {
    if (s.Step.RemovedAt || s.Step.Kind != "handoff") continue;
    wire::PlanStepRow row;
    row.key = s.Step.Key;
    detail.steps.push_back(std::move(row));
  }
  // The plan command goes on without the facts when their read fails.
  planDocsInAnswer in = planDocsInFrom(ctx, store, view, std::move(outs), {}, links);
  planDocs docs = attachPlanDocs(detail, view, in.in);
  planDocumentsAnswer a;
  // The full list is resolved again here because attachPlanDocs stops at kDetailDocuments. With no
  // locate function, a ref that has no scheme and no announcement ends up without a link.
  a.documents = resolveDocs(docs.list, docs.outs.get(), {}, docs.links);
  a.none = detail.documents_none;
  for (wire::PlanStepRow& row : detail.steps) a.inputs.insert_or_assign(row.key, std::move(row.inputs));
  return a;
}

}  // namespace kesh::planview
