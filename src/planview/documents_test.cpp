// A plan's documents derived from plan views, task facts and announcements.
#include "planview/documents.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "forge/pr_records.h"

namespace kesh::planview {
namespace {

// Fixed civil time that the tests count from, so each expected order rests on the offset a test
// adds and not on the clock.
Time DocT0() { return FromCivil(2026, 9, 3, 10, 0, 0); }

// Stand-ins for the bridge's helpers: white-space words that look like
// links or paths, and http(s) links that open as they stand.
docLinks DocTestLinks() {
  docLinks l;
  // Splits on white space and strips brackets, quotes, full stops and commas from the ends, so
  // "(docs/notes.md)." yields "docs/notes.md". A word without a slash is dropped, which keeps
  // plain prose out of the refs.
  l.textRefs = [](std::string_view text) {
    std::vector<std::string> out;
    for (const std::string& w : Fields(text)) {
      std::string t(Trim(w, "()\"'.,"));
      if (t.find('/') != std::string::npos) out.push_back(t);
    }
    return out;
  };
  // An empty result means the ref does not open as it stands. resolveDocs then turns to the locate
  // function, as the relative ref test below shows.
  l.webURL = [](std::string_view ref) {
    return ref.starts_with("https://") || ref.starts_with("http://") ? std::string(ref) : std::string();
  };
  // Narrower than webURL: a plain http ref gives no output link here.
  l.mainOutputURL = [](const outputs::Announced& a) {
    return a.Ref.starts_with("https://") ? a.Ref : std::string();
  };
  return l;
}

// The step's plan is fixed to P-12 even when DocPlan is given another id. The title and the view's
// ID both derive from the key, so "build" becomes "Step build" and "P-12/build".
work::StepView DocStep(std::string key, std::string kind, std::string task = "") {
  work::StepView s;
  s.Step.Plan = "P-12";
  s.Step.Key = std::move(key);
  s.Step.Kind = std::move(kind);
  s.Step.Title = "Step " + s.Step.Key;
  s.Step.TaskID = std::move(task);
  s.ID = "P-12/" + s.Step.Key;
  s.Step.CreatedAt = DocT0();
  return s;
}

// Starts with no steps, exploration or details, so whatever a test finds in the list comes from
// what that test added.
work::PlanView DocPlan(std::string id = "P-12") {
  work::PlanView v;
  v.Plan.ID = std::move(id);
  v.Plan.State = "in_motion";
  return v;
}

// A task worked by one session from start to end, credited to "builder".
void DocWorked(planDocsIn& in, const std::string& task, const std::string& session, Time from, Time to) {
  // The facts must be filled from both ends: the task lists its sessions, and each session lists
  // the attempts it held. Calling this twice with one session, for two tasks, builds a session
  // that moved from one task to the next.
  work::TaskDocFacts& f = in.facts.Tasks[task];
  f.ID = task;
  f.Sessions.push_back(session);
  work::HeldAttempt a;
  a.TaskID = task;
  a.Agent = "builder";
  a.StartedAt = from;
  a.EndedAt = to;
  in.facts.Held[session].push_back(a);
}

// The agent is the same "builder" that DocWorked credits, so an announcement made inside a held
// span belongs to that task unless a test credits someone else.
annRef DocAnn(std::string id, std::string kind, std::string ref, std::string session, Time at,
              std::string title = "") {
  auto a = std::make_shared<outputs::Announced>();
  a->ID = std::move(id);
  a->Kind = std::move(kind);
  a->Ref = std::move(ref);
  a->Session = std::move(session);
  a->Agent = "builder";
  a->At = at;
  a->Title = std::move(title);
  return a;
}

// One line per row, in list order, as kind, role, source, label and ref. The step is added only
// when set, so a plan's own documents show no "@" part.
std::vector<std::string> DocLines(const std::vector<docRow>& rows) {
  std::vector<std::string> out;
  for (const docRow& r : rows) {
    std::string line = r.doc.kind + " " + r.doc.role + " " + r.doc.source + " [" + r.doc.label + "] " + r.doc.ref;
    if (!r.doc.step.empty()) line += " @" + r.doc.step;
    out.push_back(line);
  }
  return out;
}

TEST(PlanDocuments, ExplorationDesignComesFirstAndIsStateless) {
  work::PlanView v = DocPlan();
  work::StepView t = DocStep("build", "task", "T-1");
  v.Steps = {t};
  planDocsIn in;
  in.links = DocTestLinks();
  // The padding checks that the ref is trimmed before it is listed and labelled.
  in.exploration = "  docs/x.md ";
  in.explorationAt = DocT0();
  DocWorked(in, "T-1", "ses_a", DocT0(), DocT0() + kHour);
  // Completed two hours after the exploration, so sorting by time alone would put this document
  // first. The design must still lead.
  in.facts.Tasks["T-1"].Completion = work::TaskDocCompletion{DocT0() + 2 * kHour, {"notes/later.md"}, ""};
  planDocs d = derivePlanDocs(v, in);
  ASSERT_EQ(DocLines(d.list),
            (std::vector<std::string>{"document design exploration [The design] docs/x.md",
                                      "document step completion_output [later.md] notes/later.md @build"}));
  EXPECT_TRUE(d.list[0].stateless);
  EXPECT_EQ(d.list[0].doc.at, DocT0());
  // Resolved with no outputs and no locate function, which must leave the pull request state empty
  // and not fail.
  auto resolved = resolveDocs(d.list, nullptr, {}, in.links);
  EXPECT_EQ(resolved[0].pr_state, "");
}

TEST(PlanDocuments, OwnDesignAndSummaryNamedInStepDetailsBelongToTheirPlanOnly) {
  // The same step text is read for both plans. Only P-12 may claim the files, since their names
  // carry its number; P-13 must end with an empty list.
  for (const std::string plan : {"P-12", "P-13"}) {
    SCOPED_TRACE(plan);
    work::PlanView v = DocPlan(plan);
    work::StepView t = DocStep("build", "task", "T-1");
    // The summary is named before the design, and the design twice. The expected list has the
    // design first and holds it once, so neither text order nor repetition shows through.
    t.Step.Details =
        "Read docs/design/P-12-cache-plan.md and docs/design/P-12-cache-design.html, then docs/design/P-12-cache-design.html again.";
    v.Steps = {t};
    planDocsIn in;
    in.links = DocTestLinks();
    planDocs d = derivePlanDocs(v, in);
    if (plan == "P-12") {
      EXPECT_EQ(DocLines(d.list),
                (std::vector<std::string>{"document design named [The design] docs/design/P-12-cache-design.html",
                                          "document summary named [The plan summary] docs/design/P-12-cache-plan.md"}));
    } else {
      EXPECT_TRUE(d.list.empty());
    }
  }
  EXPECT_EQ(planOwnRole("12", "docs/design/P-12-x-plan.md"), "summary");
  // The number has to match whole: 12 is a prefix of 123, yet P-123 is another plan.
  EXPECT_EQ(planOwnRole("12", "docs/design/P-123-x-plan.md"), "");
  // Files below a subdirectory are not the plan's own, even when the file name fits.
  EXPECT_EQ(planOwnRole("12", "docs/design/sub/P-12-x-design.md"), "");
  // Without a plan number nothing can be owned, whatever the file is called.
  EXPECT_EQ(planOwnRole("", "docs/design/P-12-x-design.md"), "");
}

TEST(PlanDocuments, OwnDocumentTakesTheKeyOfAStepDocument) {
  work::PlanView v = DocPlan();
  v.Steps = {DocStep("build", "task", "T-1")};
  planDocsIn in;
  in.links = DocTestLinks();
  in.exploration = "docs/x.md";
  DocWorked(in, "T-1", "ses_a", DocT0(), DocT0() + kHour);
  // The step finishes with the very ref the exploration names. The plan level row wins and the
  // step's row is left out of the plan list, so the document appears once, as the design.
  in.facts.Tasks["T-1"].Completion = work::TaskDocCompletion{DocT0() + kHour, {"docs/x.md"}, ""};
  planDocs d = derivePlanDocs(v, in);
  EXPECT_EQ(DocLines(d.list), (std::vector<std::string>{"document design exploration [The design] docs/x.md"}));
  // The step's own list still holds it, for the hand-off inputs.
  EXPECT_EQ(d.byTask["T-1"].size(), 1u);
}

TEST(PlanDocuments, SamePullRequestOfTwoStepsIsListedOnceAsTheEarlierStepsMergedRow) {
  work::PlanView v = DocPlan();
  v.Steps = {DocStep("one", "task", "T-1"), DocStep("two", "task", "T-2")};
  planDocsIn in;
  in.links = DocTestLinks();
  DocWorked(in, "T-1", "ses_a", DocT0(), DocT0() + kHour);
  DocWorked(in, "T-2", "ses_b", DocT0(), DocT0() + kHour);
  // Both announcements carry the same time, so time cannot decide which one stays; the step order
  // does.
  const Time at = DocT0() + kMinute;
  in.announced["ses_a"] = {DocAnn("a1", "pull_request", "https://github.com/acme/shop/pull/41", "ses_a", at)};
  // Differs from the first link only in letter case and a trailing slash. Both must reduce to one
  // key, while the row keeps the first step's spelling.
  in.announced["ses_b"] = {DocAnn("b1", "pull_request", "https://github.com/Acme/Shop/pull/41/", "ses_b", at)};
  planDocs d = derivePlanDocs(v, in);
  ASSERT_EQ(DocLines(d.list), (std::vector<std::string>{
                                  "pr step announced [PR #41] https://github.com/acme/shop/pull/41 @one"}));

  // The forge's record under one spelling says open, another says merged.
  auto outs = std::make_shared<outputs::State>();
  outs->PRs.emplace();
  auto open = std::make_shared<outputs::PRState>();
  open->URL = "https://github.com/acme/shop/pull/41";
  open->State = "open";
  // Copied from the open record, then changed, so the two differ only in address spelling and
  // state.
  auto merged = std::make_shared<outputs::PRState>(*open);
  merged->URL = "https://github.com/Acme/Shop/pull/41";
  merged->State = "merged";
  (*outs->PRs)[open->URL] = open;
  (*outs->PRs)[merged->URL] = merged;
  outputs::Publish(*outs);
  auto resolved = resolveDocs(d.list, outs.get(), {}, in.links);
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].url, "https://github.com/acme/shop/pull/41");
  // The record stored under the row's exact spelling says open, but merged wins over it. A lookup
  // by exact address alone would fail here.
  EXPECT_EQ(resolved[0].pr_state, "merged");
  // No link, no state.
  EXPECT_EQ(resolveDocs(d.list, outs.get(), {}, docLinks{})[0].pr_state, "");
}

TEST(PlanDocuments, LabelsAndKinds) {
  struct Case {
    std::string kind, title, ref, want;
  } cases[] = {
      {"pr", "  ", "https://github.com/acme/shop/pull/41", "PR #41"},
      {"pr", "Fix the cart", "https://github.com/acme/shop/pull/41", "Fix the cart"},
      {"file", "", "a/b/c.md/", "c.md"},
      {"document", "", "https://h.example/", "https://h.example/"},
      {"document", "", "https://h.example/notes/day.html", "day.html"},
      {"file", std::string(5000, 't'), "x/y.txt", "y.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    // A blank title counts as none and the label falls back to the ref: the pull request number,
    // or the last path segment after trailing slashes are dropped. A link with no path keeps its
    // whole address. The 5000 character title is passed over for "y.txt".
    EXPECT_EQ(docLabel(c.kind, c.title, c.ref), c.want);
  }
  EXPECT_EQ(planDocOf("a/b/c.md/", "", "named", std::nullopt).doc.label, "c.md");
  docRow web = planDocOf("https://h.example/", "", "named", std::nullopt);
  EXPECT_EQ(web.doc.kind, "document");
  EXPECT_EQ(web.doc.label, "https://h.example/");
  // An issue link is neither a document nor a file, and the empty kind marks it as not listable.
  // The issue output in the next test drops out the same way.
  EXPECT_EQ(planDocOf("https://github.com/acme/shop/issues/9", "", "named", std::nullopt).doc.kind, "");
  EXPECT_EQ(planDocOf("src/main.cpp", "", "named", std::nullopt).doc.kind, "file");
  // The extension is matched without regard to case.
  EXPECT_EQ(planDocOf("out/REPORT.PDF", "", "named", std::nullopt).doc.kind, "document");
}

TEST(PlanDocuments, WhatATaskAnnouncedAndFinishedWith) {
  planDocsIn in;
  DocWorked(in, "T-1", "ses_a", DocT0(), DocT0() + kHour);
  work::TaskDocFacts& f = in.facts.Tasks["T-1"];
  // One output of each sort: an issue link that must vanish, a padded path that must be trimmed,
  // and a pull request. The closing words then name two more refs with punctuation attached.
  f.Completion = work::TaskDocCompletion{
      DocT0() + kHour,
      {"https://github.com/acme/shop/issues/7", " dist/app.tar ", "https://github.com/acme/shop/pull/8"},
      "Wrote it up at https://notes.example/cache, see (docs/notes.md)."};
  // The list is given newest first and the rows keep that order. The middle announcement has a
  // 5000 character ref and must be dropped, leaving two of the three.
  std::vector<annRef> ann = {DocAnn("a3", "report", "reports/load.md", "ses_a", DocT0() + 3 * kMinute, "Load"),
                             DocAnn("a2", "file", std::string(5000, 'f'), "ses_a", DocT0() + 2 * kMinute),
                             DocAnn("a1", "document", "docs/guide.md", "ses_a", DocT0() + kMinute)};
  std::vector<docRow> rows = taskDocuments("T-1", f, ann, DocTestLinks());
  EXPECT_EQ(DocLines(rows), (std::vector<std::string>{
                                "report step announced [Load] reports/load.md",
                                "document step announced [guide.md] docs/guide.md",
                                "file step completion_output [app.tar] dist/app.tar",
                                "pr step completion_output [PR #8] https://github.com/acme/shop/pull/8",
                                "document step named [cache] https://notes.example/cache",
                                "document step named [notes.md] docs/notes.md",
                            }));
  for (const docRow& r : rows) EXPECT_EQ(r.doc.task, "T-1");
  // Without the bridge's picker no ref is picked out of words.
  EXPECT_EQ(taskDocuments("T-1", f, ann, docLinks{}).size(), 4u);
}

TEST(PlanDocuments, AnnouncementsCountForTheTaskTheSessionHeldThen) {
  planDocsIn in;
  DocWorked(in, "T-1", "ses_a", DocT0(), DocT0() + kHour);
  // The same session holds T-1 in the first hour and T-2 in the third, so the session alone cannot
  // tell whose announcement it is; the time must.
  DocWorked(in, "T-2", "ses_a", DocT0() + 2 * kHour, DocT0() + 3 * kHour);
  in.facts.Tasks["T-2"].Sessions = {"ses_a"};
  auto early = DocAnn("a1", "file", "one.txt", "ses_a", DocT0() + kMinute);
  auto late = DocAnn("a2", "file", "two.txt", "ses_a", DocT0() + 2 * kHour + kMinute);
  auto tie = DocAnn("a3", "file", "three.txt", "ses_a", DocT0() + kMinute);
  // Credited to another agent: the session held nothing for it.
  auto other = std::make_shared<outputs::Announced>(*DocAnn("a4", "file", "four.txt", "ses_a", DocT0() + kMinute));
  other->CreditedAgent = "tester";
  in.announced = announcementsBySession(nullptr);
  in.announced["ses_a"] = {early, late, tie, other};
  announcedByTaskMap by = announcedByTask(in.facts, in.announced);
  // Two of the four announcements land here. They share one time, and a3 is expected ahead of a1
  // although it was listed after it.
  ASSERT_EQ(by["T-1"].size(), 2u);
  EXPECT_EQ(by["T-1"][0]->ID, "a3");
  EXPECT_EQ(by["T-1"][1]->ID, "a1");
  ASSERT_EQ(by["T-2"].size(), 1u);
  EXPECT_EQ(by["T-2"][0]->ID, "a2");
}

TEST(PlanDocuments, DetailShowsSixOfNineAndTheNoneSentence) {
  work::PlanView v = DocPlan();
  work::StepView t = DocStep("build", "task", "T-1");
  v.Steps = {t};
  for (int i = 0; i < 9; ++i) {
    work::StepView h = DocStep("hand" + std::to_string(i), "handoff");
    h.Step.SuppliedRef = "docs/in" + std::to_string(i) + ".md";
    // Supplied one minute apart, so "hand8" is the newest and must head the list although it is
    // the last step added.
    h.Step.SuppliedAt = DocT0() + i * kMinute;
    v.Steps.push_back(h);
  }
  planDocsIn in;
  wire::PlanDetail detail;
  attachPlanDocs(detail, v, in);
  ASSERT_EQ(detail.documents.size(), 6u);
  // The count covers all nine documents while the list is cut to six, so a reader can tell that
  // three are not shown.
  EXPECT_EQ(detail.documents_count, 9);
  EXPECT_EQ(detail.documents[0].ref, "docs/in8.md");
  EXPECT_EQ(detail.documents[0].source, "supplied");
  EXPECT_EQ(detail.documents[0].step, "hand8");
  EXPECT_EQ(detail.documents_none, "");

  wire::PlanDetail empty;
  attachPlanDocs(empty, DocPlan(), in);
  EXPECT_TRUE(empty.documents.empty());
  EXPECT_EQ(empty.documents_count, 0);
  // The sentence is set only when there is nothing to list; the filled detail above leaves it
  // empty.
  EXPECT_EQ(empty.documents_none,
            "No document yet: the plan names none, and no step's task has announced or finished with one.");
}

TEST(PlanDocuments, NewestFirstKeepsUntimedRowsInOrderAfterTimedOnes) {
  std::vector<docRow> rows(4);
  rows[0].doc.ref = "a";
  rows[1].doc.ref = "b";
  rows[1].doc.at = DocT0();
  rows[2].doc.ref = "c";
  rows[3].doc.ref = "d";
  rows[3].doc.at = DocT0() + kMinute;
  // The timed rows come first, d a minute after b, and the untimed a and c follow in their given
  // order, which makes "dbac".
  newestFirst(rows);
  std::string order;
  for (const docRow& r : rows) order += r.doc.ref;
  EXPECT_EQ(order, "dbac");
}

TEST(PlanDocuments, RelativeRefsResolveOnlyThroughTheLocateFunction) {
  std::vector<docRow> rows = {planDocOf("docs/a.md", "", "named", std::nullopt),
                              planDocOf("https://h.example/b", "", "named", std::nullopt)};
  int calls = 0;
  locateFn locate = [&](std::string_view ref) {
    ++calls;
    return "file:///trees/main/" + std::string(ref);
  };
  auto with = resolveDocs(rows, nullptr, locate, DocTestLinks());
  EXPECT_EQ(with[0].url, "file:///trees/main/docs/a.md");
  EXPECT_EQ(with[1].url, "https://h.example/b");
  // Two refs but one call: the web link opens as it stands and never reaches the locate function.
  EXPECT_EQ(calls, 1);
  // With an empty locate function the relative ref resolves to no address and nothing is called.
  auto without = resolveDocs(rows, nullptr, {}, DocTestLinks());
  EXPECT_EQ(without[0].url, "");
}

}  // namespace
}  // namespace kesh::planview
