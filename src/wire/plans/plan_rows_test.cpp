/*
 * Checks the JSON of plan rows and folds against exact text, and the two plan helpers against
 * tables of cases. The row tests go from a draft with few fields set to a row in motion with
 * nested parts, which is also decoded and compared with the original. The helper tables
 * concentrate on the edges: zero counts, unknown states, steps listed out of order, predecessors
 * outside the plan and cycles.
 */
#include "wire/plans/plan_rows.h"

#include <gtest/gtest.h>

namespace kesh::wire {
namespace plan_rows_tests {
namespace {

// The second argument adds nanoseconds: At(30, 250000000) is written as 22:13:50.25Z, while a time
// without them shows no fraction.
Time At(int s, int64_t ns = 0) { return FromUnix(1700000000 + s, ns); }

// Returns an empty string after a failed encode, so the test goes on to a failing comparison and
// does not stop at a missing value.
std::string JSON(const auto& v) {
  Result<std::string> s = json::Encode(v);
  EXPECT_TRUE(s) << s.error().text();
  return s.value_or("");
}

// The keys derived and total are written even as false and 0, while the unset times,
// never_started, counts and empty lists leave nothing behind.
TEST(PlanRowRecord, DraftRowWritesItsAlwaysKeys) {
  PlanRow r;
  r.id = "P-1";
  r.title = "Move to v2";
  r.state = "draft";
  r.state_line = "Never started.";
  r.repository = "remote:x";
  r.hash = "h1";
  EXPECT_EQ(JSON(r),
            R"({"id":"P-1","title":"Move to v2","state":"draft","state_line":"Never started.",)"
            R"("repository":"remote:x","derived":false,"total":0,"hash":"h1"})");
}

TEST(PlanRowRecord, InMotionRowWithItsParts) {
  PlanRow r;
  r.id = "P-2";
  r.title = "T";
  r.state = "in_motion";
  r.state_line = "In motion since 14 Nov.";
  r.repository = "remote:x";
  r.started_at = At(0);
  r.replaces = PlanLink{"P-1", "Old", true, "replaced P-1"};
  r.derived = true;
  r.total = 3;
  // Values go by member order: 1 done, 1 in hand, 1 waiting on you, 3 in total. Reordering the
  // members of PlanCounts would shift them without a compile error.
  r.counts = PlanCounts{1, 0, 0, 1, 1, 0, 0, 3};
  r.progress = "1 of 3 done";
  r.paused_steps = 1;
  PlanWaiting w;
  w.step = "review";
  w.kind = "gate";
  w.title = "Review";
  w.since = At(60);
  // The optional must hold a value before the lines below reach into it with an arrow; on an empty
  // optional that is undefined behaviour.
  w.question = Question{};
  w.question->task = "P-2";
  w.question->question = "Go on?";
  w.question->asked_at = At(60);
  w.question->session = "ses_1";
  // The empty strings are url, step, task and pr_state, which are absent from the expected text.
  w.inputs.inputs = {{"doc", "input", "Design", "doc/d.md", "", "", "", At(30, 250000000), "plan", ""}};
  w.inputs.inputs_label = "Reads";
  r.waiting_on = {w};
  PlanWorking k;
  k.agent = "builder";
  k.step = "build";
  k.task = "T-5";
  k.session = "ses_2";
  k.parts_done = 1;
  k.parts_total = 4;
  // Only the state is set, yet the expected text also has an empty line key, so that key is
  // written even when empty.
  k.eta = RunETA{};
  k.eta->state = "none";
  r.working = {k};
  // The unset since leaves no key in the outer object, while the step inside carries its own time.
  r.since_looked = PlanSinceLooked{std::nullopt, "Since you looked: build started", {{"build", "Build", "started", At(90)}}};
  r.coordinator = PlanCoordinator{"watching", "All well.", PlanCoordinatorNeedsYou{"T-5", "merge it"}, "ses_c", std::nullopt};
  r.hash = "h2";
  EXPECT_EQ(JSON(r),
            R"({"id":"P-2","title":"T","state":"in_motion","state_line":"In motion since 14 Nov.",)"
            R"("repository":"remote:x","started_at":"2023-11-14T22:13:20Z",)"
            R"("replaces":{"id":"P-1","title":"Old","never_started":true,"line":"replaced P-1"},)"
            R"("derived":true,"total":3,"counts":{"done":1,"failed":0,"in_hand":1,)"
            R"("waiting_on_you":1,"ready":0,"not_yet":0,"total":3},"progress":"1 of 3 done",)"
            R"("paused_steps":1,"waiting_on":[{"step":"review","kind":"gate","title":"Review",)"
            R"("since":"2023-11-14T22:14:20Z","question":{"task":"P-2","question":"Go on?",)"
            R"("asked_at":"2023-11-14T22:14:20Z","session":"ses_1"},)"
            R"("inputs":[{"kind":"doc","role":"input","label":"Design","ref":"doc/d.md",)"
            R"("at":"2023-11-14T22:13:50.25Z","source":"plan"}],"inputs_label":"Reads"}],)"
            R"("working":[{"agent":"builder","step":"build","task":"T-5","session":"ses_2",)"
            R"("parts_done":1,"parts_total":4,"eta":{"state":"none","line":""}}],)"
            R"("since_looked":{"line":"Since you looked: build started","steps":[{"step":"build",)"
            R"("title":"Build","how":"started","at":"2023-11-14T22:14:50Z"}]},)"
            R"("coordinator":{"state":"watching","line":"All well.","needs_you":{"task":"T-5",)"
            R"("words":"merge it"},"session":"ses_c"},"hash":"h2"})");
  Result<PlanRow> back = json::Decode<PlanRow>(JSON(r));
  ASSERT_TRUE(back) << back.error().text();
  // Equality also needs the omitted keys to read back as their defaults, such as waits_mirel as 0
  // and the coordinator's time as unset.
  EXPECT_EQ(*back, r);  // the inline inputs and the precise time read back
}

// A fold has no optional keys, so even an empty one writes its count and three strings.
TEST(PlanFoldRecord, AllKeysAlways) {
  EXPECT_EQ(JSON(PlanFold{0, "", "", ""}), R"({"count":0,"sentence":"","detail":"","fold":""})");
}

TEST(PlanStatesLine, Table) {
  struct Case {
    std::map<std::string, int64_t, std::less<>> counts;
    std::string want;
  };
  // The cases cover counts of zero, which name nothing; input in another order than the output;
  // the plural, which differs only for drafts; and the unknown word archived, whose 2 plans are
  // not mentioned.
  const Case cases[] = {
      {{}, ""},
      {{{"draft", 0}, {"done", 0}}, ""},
      {{{"in_motion", 2}, {"done", 1}, {"draft", 3}}, "2 in motion · 1 done · 3 drafts"},
      {{{"draft", 1}, {"stopped", 1}, {"done", 1}, {"in_motion", 1}},
       "1 in motion · 1 done · 1 stopped · 1 draft"},
      {{{"stopped", 4}, {"archived", 2}}, "4 stopped"},
      {{{"draft", 2}}, "2 drafts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(PlanStatesLine(c.counts), c.want);
  }
}

TEST(PlanColumns, Table) {
  using After = std::map<std::string, std::vector<std::string>, std::less<>>;
  using Cols = std::map<std::string, int64_t, std::less<>>;
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    After after;
    Cols want;
  };
  // In "largest predecessor" c is listed first, so its column 3 depends on a and b being worked
  // out during its own walk. In "self cycle" the second meeting counts 0, which gives a column 1.
  // In "cycle feeding a step" a gets 2 through b, and c lands one past it at 3. The last case
  // shows that a step named only in the predecessor map gets no column.
  const Case cases[] = {
      {"chain", {"a", "b", "c"}, {{"b", {"a"}}, {"c", {"b"}}}, {{"a", 1}, {"b", 2}, {"c", 3}}},
      {"branch", {"a", "b", "c", "d"}, {{"b", {"a"}}, {"c", {"b"}}, {"d", {"a"}}},
       {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 2}}},
      {"largest predecessor", {"c", "a", "b"}, {{"b", {"a"}}, {"c", {"a", "b"}}},
       {{"a", 1}, {"b", 2}, {"c", 3}}},
      {"predecessor not in the plan", {"a", "b"}, {{"a", {"zz"}}, {"b", {"a", "gone"}}},
       {{"a", 1}, {"b", 2}}},
      {"two-step cycle", {"a", "b"}, {{"a", {"b"}}, {"b", {"a"}}}, {{"a", 2}, {"b", 1}}},
      {"self cycle", {"a"}, {{"a", {"a"}}}, {{"a", 1}}},
      {"cycle feeding a step", {"a", "b", "c"}, {{"a", {"b"}}, {"b", {"a"}}, {"c", {"a"}}},
       {{"a", 2}, {"b", 1}, {"c", 3}}},
      {"no steps", {}, {{"a", {"b"}}}, {}},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since the cases share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlanColumns(c.steps, c.after), c.want);
  }
}

}  // namespace
}  // namespace plan_rows_tests
}  // namespace kesh::wire
