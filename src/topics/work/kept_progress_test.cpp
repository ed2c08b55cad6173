/*
 * Checks how much progress a released claim is credited with, and when a changed run makes that
 * credit worth working out again. Most cases describe one session "s" as a Claimed value, which
 * measure turns into a run index, a step shelf and branch commits before it calls keptProgress for
 * task T-1. The remaining tests call joinedPlan, roundShare and keptMoveCounts directly. Times are
 * hours of one fixed day, so windows and shares can be worked out by hand from the case tables.
 */
#include <gtest/gtest.h>

#include "topics/work/internal/lease_fixture.h"
#include "topics/work/lease_runs.h"

namespace kesh::topics::work {
namespace {

using namespace testing;

// hh:mm UTC on 2026-01-05.
Time H(int h, int m = 0) {
  return FromUnix(1'767'571'200) + std::chrono::hours(h) + std::chrono::minutes(m);
}

// Parts start open and without times, and changed_at stays zero, so checklistProgress dates the
// plan by declared. Progress can then come only from the step record or the commits of a case.
wire::RunPlan planOf(std::vector<std::string> keys, Time declared) {
  wire::RunPlan p;
  p.by = "brief";
  p.declared_at = declared;
  p.total = static_cast<int64_t>(keys.size());
  for (auto& k : keys) p.parts.push_back(wire::PlanPart{.key = std::move(k), .state = "open"});
  return p;
}

outputs::DoneRecord tick(std::string key, Time at) {
  return outputs::DoneRecord{.Key = std::move(key), .At = at};
}

// The inputs of one keptProgress call; fields a case leaves out stay empty.
struct Claimed {
  std::optional<wire::RunPlan> plan;  // the root run's
  std::string branch;                 // the root run's observed branch
  outputs::StepRecord rec;
  // Leaves the session without an entry while the shelf itself exists, which is not the same as
  // having no shelf.
  bool noStep = false;
  std::vector<kesh::work::Attempt> attempts;
  std::vector<kesh::work::Attempt> others;  // the session's other claims
  BranchCommits commits;
};

// The other claims go into the index, where they shape the window, but not into the attempts
// passed to keptProgress, as those are the attempts of T-1 alone.
std::optional<kesh::work::SaidProgress> measure(const Claimed& s) {
  wire::Run root = Root("s", "lead", s.branch);
  root.started_at = H(9);
  root.plan = s.plan;
  std::vector<kesh::work::Attempt> all = s.attempts;
  all.insert(all.end(), s.others.begin(), s.others.end());
  leaseRuns lr = Index({root}, {Ses("s", "idle")}, all);
  std::map<std::string, outputs::Ref<outputs::StepRecord>, std::less<>> steps;
  if (!s.noStep) steps["s"] = std::make_shared<const outputs::StepRecord>(s.rec);
  lr.steps = std::move(steps);
  lr.commits = std::make_shared<const BranchCommits>(s.commits);
  return lr.keptProgress("T-1", s.attempts);
}

TEST(KeptProgress, ByChecklistThenByClock) {
  // The usual claim, 10:00 to 11:00. With no other claims its window is the same span.
  const kesh::work::Attempt ten = Try("T-1", 1, "s", "lead", H(10), H(11));
  outputs::StepRecord ticks;
  ticks.Done = {tick("a", H(10, 30)), tick("b", H(10, 50))};
  // The record has no Since and the ETA no First, so the clock reads 10:10 as the start of the
  // record and 12:00 as the first ETA.
  outputs::StepRecord eta;
  eta.At = H(10, 10);
  eta.ETA = outputs::ETARecord{.At = H(12), .StatedAt = H(10, 10)};
  struct Case {
    std::string name;
    Claimed s;
    std::optional<kesh::work::SaidProgress> want;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"two of four ticked",
       {.plan = planOf({"a", "b", "c", "d"}, H(10, 5)), .rec = ticks, .attempts = {ten}},
       kesh::work::SaidProgress{
           .from = "checklist", .share = 0.5, .parts_done = 2, .parts_total = 4, .at = H(11)}});
  {
    // lo is the previous claim's end, 09:40: a tick at lo does not count, a
    // plan declared at lo does.
    outputs::StepRecord r;
    // One minute decides: a at 09:40 is on the open edge and drops out, b at 09:41 counts, which
    // gives 1 of 2.
    r.Done = {tick("a", H(9, 40)), tick("b", H(9, 41))};
    cases.push_back(
        {"a tick at lo does not count, a plan declared at lo does",
         {.plan = planOf({"a", "b"}, H(9, 40)),
          .rec = r,
          .attempts = {ten},
          .others = {Try("T-2", 1, "s", "lead", H(9), H(9, 40))}},
         kesh::work::SaidProgress{
             .from = "checklist", .share = 0.5, .parts_done = 1, .parts_total = 2, .at = H(11)}});
  }
  {
    // The window opens at 09:30 and the plan dates from 09:10, so the tick on a is never weighed.
    // The clock then gives one hour of two.
    outputs::StepRecord r = eta;
    r.Done = {tick("a", H(10, 30))};
    cases.push_back({"a plan declared in an earlier claim falls to the clock",
                     {.plan = planOf({"a", "b"}, H(9, 10)),
                      .rec = r,
                      .attempts = {ten},
                      .others = {Try("T-2", 1, "s", "lead", H(9), H(9, 30))}},
                     kesh::work::SaidProgress{.from = "clock", .share = 0.5, .at = H(11)}});
  }
  // T-2 lies wholly within the claim. The plan and ticks are those of the first case, so the
  // overlap alone takes the 0.5 away.
  cases.push_back({"another task held during the claim gives nothing",
                   {.plan = planOf({"a", "b", "c", "d"}, H(10, 5)),
                    .rec = ticks,
                    .attempts = {ten},
                    .others = {Try("T-2", 1, "s", "lead", H(10, 20), H(10, 40))}},
                   std::nullopt});
  cases.push_back({"clock: half way to the first ETA",
                   {.rec = eta, .attempts = {ten}},
                   kesh::work::SaidProgress{.from = "clock", .share = 0.5, .at = H(11)}});
  // Here first equals end, so the share is set to 1 without a division.
  cases.push_back({"clock: ended at the first ETA",
                   {.rec = eta, .attempts = {Try("T-1", 1, "s", "lead", H(10), H(12))}},
                   kesh::work::SaidProgress{.from = "clock", .share = 1, .at = H(12)}});
  {
    // 0.004 of the way: (end − base) / (first − base) with first 250 s on.
    outputs::StepRecord r = eta;
    r.At = H(10);
    // The claim lasts 1000 s of the 250,000 s to the first ETA, and 0.004 rounds to 0.
    r.ETA = outputs::ETARecord{.At = H(10) + std::chrono::seconds(250'000), .StatedAt = H(10)};
    cases.push_back(
        {"a share that rounds to 0 gives nothing",
         {.rec = r,
          .attempts = {Try("T-1", 1, "s", "lead", H(10), H(10) + std::chrono::seconds(1000))}},
         std::nullopt});
  }
  {
    // 1/3 is 33.3 hundredths and rounds down to 0.33; with the second tick, 2/3 is 66.7 and rounds
    // up to 0.67.
    outputs::StepRecord r;
    r.Done = {tick("a", H(10, 30))};
    cases.push_back(
        {"one of three",
         {.plan = planOf({"a", "b", "c"}, H(10, 5)), .rec = r, .attempts = {ten}},
         kesh::work::SaidProgress{
             .from = "checklist", .share = 0.33, .parts_done = 1, .parts_total = 3, .at = H(11)}});
    // The case above holds its own copy of r, so this tick reaches only the cases that follow.
    r.Done.push_back(tick("c", H(10, 31)));
    cases.push_back(
        {"two of three",
         {.plan = planOf({"a", "b", "c"}, H(10, 5)), .rec = r, .attempts = {ten}},
         kesh::work::SaidProgress{
             .from = "checklist", .share = 0.67, .parts_done = 2, .parts_total = 3, .at = H(11)}});
    // The record also ticks c, which this plan lacks and so ignores. That leaves a alone against
    // three parts.
    cases.push_back(
        {"a key listed twice is done once and counted twice",
         {.plan = planOf({"a", "a", "b"}, H(10, 5)), .rec = r, .attempts = {ten}},
         kesh::work::SaidProgress{
             .from = "checklist", .share = 0.33, .parts_done = 1, .parts_total = 3, .at = H(11)}});
  }
  // The claim is by builder while the root run is lead's. Plan and ticks would otherwise give 0.5.
  cases.push_back({"a helper's claim gives nothing",
                   {.plan = planOf({"a", "b", "c", "d"}, H(10, 5)),
                    .rec = ticks,
                    .attempts = {Try("T-1", 1, "s", "builder", H(10), H(11))}},
                   std::nullopt});
  // joinedPlan has neither a run plan nor a record to parse, and the clock has no ETA to read.
  cases.push_back({"no step shelf entry and no plan gives nothing",
                   {.noStep = true, .attempts = {ten}},
                   std::nullopt});
  {
    kesh::work::Attempt main = ten;
    main.CheckpointBranch = "main";
    // Only the first commit ticks a part: "b wip" names b but marks it unfinished, so the count is
    // 1 of 2.
    BranchCommits commits = {{"feat/r",
                              {observed::CommitParts{.At = H(10, 30), .Values = {"a"}},
                               observed::CommitParts{.At = H(10, 40), .Values = {"b wip"}}}}};
    cases.push_back(
        {"main falls back to the root run's branch for commit ticks",
         {.plan = planOf({"a", "b"}, H(10, 5)),
          .branch = "feat/r",
          .attempts = {main},
          .commits = commits},
         kesh::work::SaidProgress{
             .from = "checklist", .share = 0.5, .parts_done = 1, .parts_total = 2, .at = H(11)}});
    // Same commits and plan, but the checkpoint names a branch that has no commits and isn't the
    // root's. keptCommitTicks then refuses the fallback, and with no ticks and no ETA nothing is
    // left to measure.
    kesh::work::Attempt feature = ten;
    feature.CheckpointBranch = "feat/other";
    cases.push_back({"another feature branch without commits gives no commit ticks",
                     {.plan = planOf({"a", "b"}, H(10, 5)),
                      .branch = "feat/r",
                      .attempts = {feature},
                      .commits = commits},
                     std::nullopt});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(measure(c.s), c.want);
  }
}

TEST(KeptProgress, NeedsAnEndedReadClaimAndAShelf) {
  Claimed s{.plan = planOf({"a", "b"}, H(10, 5)),
            .attempts = {Try("T-1", 1, "s", "lead", H(10), H(11))}};
  s.rec.Done = {tick("a", H(10, 30))};
  // Proves the base case gives progress, so each variant below fails through its one changed
  // field.
  ASSERT_TRUE(measure(s));
  Claimed open = s;
  open.attempts[0].EndedAt = std::nullopt;
  Claimed zero = s;
  zero.attempts[0].EndedAt = Time{};
  // Ends at 09:00, before its start at 10:00.
  Claimed backwards = s;
  backwards.attempts[0].EndedAt = H(9);
  for (const auto* c : {&open, &zero, &backwards}) EXPECT_FALSE(measure(*c));

  wire::Run root = Root("s", "lead");
  root.plan = s.plan;
  leaseRuns lr = Index({root}, {Ses("s", "idle")}, s.attempts, /*unread=*/true);
  // The shelf is set, though empty, so the call gets past the shelf test and stops at the unread
  // claims.
  lr.steps = std::map<std::string, outputs::Ref<outputs::StepRecord>, std::less<>>{};
  EXPECT_FALSE(lr.keptProgress("T-1", s.attempts));  // unread
  lr = Index({root}, {Ses("s", "idle")}, s.attempts);
  EXPECT_FALSE(lr.keptProgress("T-1", s.attempts));  // no shelf
}

// The index holds only a child run of s and no run s itself, so the plan has to come from the
// record's text. Each line of that text becomes a part keyed by its first word.
TEST(JoinedPlan, TheRootRunsPlanElseTheStatedOne) {
  leaseRuns lr = Index({Child("c", "s", "builder", H(10))}, {});
  outputs::StepRecord rec;
  rec.Plan = outputs::PlanRecord{.Text = "schema s\napi a\n", .At = H(10), .By = "stated"};
  auto got = lr.joinedPlan("s", &rec);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->parts.size(), 2u);
  EXPECT_EQ(got->parts[0].key, "schema");
  EXPECT_EQ(got->declared_at, H(10));
  rec.Plan->Text = "";
  EXPECT_FALSE(lr.joinedPlan("s", &rec));
  EXPECT_FALSE(lr.joinedPlan("s", nullptr));
  EXPECT_FALSE(lr.joinedPlan("c", nullptr));  // a child's plan is not the session's
}

TEST(RoundShare, HalfAwayFromZeroCappedAtOne) {
  // 0.125 is exact in binary, so 12.5 is a true tie and shows the rounding going up to 13. The
  // last three pairs cover the cap, zero and a negative share.
  for (const auto& [in, want] : std::vector<std::pair<double, double>>{
           {0.005, 0.01}, {0.004, 0}, {0.125, 0.13}, {1.7, 1}, {0, 0}, {-0.5, 0}}) {
    SCOPED_TRACE(in);
    EXPECT_DOUBLE_EQ(roundShare(in), want);
  }
}

TEST(KeptMoveCounts, OnlyChangesInsideTheClaim) {
  // Plans are all declared at 09:00, so two of them differ only in their parts. With no parts the
  // run gets no plan at all.
  auto run = [](std::string branch, std::vector<wire::PlanPart> parts) {
    wire::Run r = Root("s", "lead", std::move(branch));
    if (!parts.empty()) {
      r.plan = planOf({}, H(9));
      r.plan.Edit().parts = std::move(parts);
    }
    return r;
  };
  // Parts are ticked by "step" unless a case says otherwise, which matters because a new run or a
  // changed branch counts commit ticks only.
  auto part = [](std::string key, Time at, std::string by = "step") {
    return wire::PlanPart{.key = std::move(key), .state = "done", .by = std::move(by), .at = at};
  };
  const Time end = H(11);
  // Against the end at 11:00, the commit on feat/r comes too late and the one on feat/in is in
  // time.
  const BranchCommits commits = {{"feat/r", {observed::CommitParts{.At = H(12)}}},
                                 {"feat/in", {observed::CommitParts{.At = H(10)}}}};
  struct Case {
    std::string name;
    std::optional<wire::Run> old;
    wire::Run now;
    bool want;
  };
  // In the first case a is unchanged and b at 12:00 is past the end, so nothing counts. In the
  // second both 10:30 and 10:31 are in time. The dropped b is found among the old parts that no
  // new part matched.
  for (const auto& c : std::vector<Case>{
           {"a commit tick after the end changes nothing", run("feat/r", {part("a", H(10))}),
            run("feat/r", {part("a", H(10)), part("b", H(12), "commit")}), false},
           {"a part moved before the end counts", run("feat/r", {part("a", H(10, 30))}),
            run("feat/r", {part("a", H(10, 31))}), true},
           {"equal plans never count", run("feat/r", {part("a", H(10))}),
            run("feat/r", {part("a", H(10))}), false},
           {"a part dropped inside counts", run("feat/r", {part("a", H(10)), part("b", H(10))}),
            run("feat/r", {part("a", H(10))}), true},
           {"a new run with a commit inside on its branch", std::nullopt, run("feat/in", {}), true},
           {"a new run whose commits are all after the end", std::nullopt, run("feat/r", {}),
            false},
           {"a plan appearing with a part inside", run("feat/r", {}),
            run("feat/r", {part("a", H(10))}), true},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keptMoveCounts(c.old ? &*c.old : nullptr, c.now, end, &commits), c.want);
  }
}

}  // namespace
}  // namespace kesh::topics::work
