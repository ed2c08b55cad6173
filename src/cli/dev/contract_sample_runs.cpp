// The "runs" sample: twenty runs of several kinds, each with its checkout
// observation composed, its plan block parsed and joined, and its ETA
// worded by the daemon's own operations; the authority tallied from the
// rows.

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/zone.h"
#include "cli/dev/contract_sample.h"
#include "observed/git.h"
#include "observed/observer.h"
#include "outputs/state/steps.h"
#include "runplan/block.h"
#include "runplan/eta.h"
#include "runplan/progress.h"

namespace kesh::cli {
namespace sample_runs {
namespace {

// Builds a fixed runs topic of twenty rows, with run times given as offsets from one frozen
// instant. Small helpers turn short literals into commits, tests, ticks, ETAs and plan parts; each
// row then composes its checkout observation, joins its plan against that observation if it has
// one, and moves the observation into the run last. Root runs that are still going and have a
// compact spec share SampleRootWithPlan, while ended runs, helpers and rows without a plan are
// mostly written out field by field. Helpers name their parent by session id, so those ids must
// agree between rows. SampleRuns collects the rows, stops at the first that fails, and tallies at
// the end.
const Time kNowRuns = FromCivil(2026, 8, 27, 19, 12, 0);
// now plus a signed offset.
Time At(Duration d) { return kNowRuns + d; }
// At() reads kNowRuns, so this must stay below it: objects at namespace scope in one file are
// initialized in the order they are defined. The value is 19:11:40.
const Time kReadAt = At(-20 * kSecond);

constexpr std::string_view kScope = "@skeld-kesh";
constexpr std::string_view kWorktrees = "/Users/owner/src/kesh-worktrees/";
constexpr std::string_view kRepoID = "remote:github.com/skeld/kesh";
constexpr std::string_view kSiteID = "remote:github.com/skeld/kesh-site";

// "pellam" becomes "agt_pellam@skeld-kesh".
std::string AgentID(std::string_view name) { return "agt_" + std::string(name) + std::string(kScope); }

// Slashes in the branch become dashes, so each worktree is one folder directly under kWorktrees:
// "lodden/tick-17" gives a folder named lodden-tick-17. The branch field of an observation keeps
// the slash.
std::string Worktree(std::string_view branch) {
  std::string dir(branch);
  std::replace(dir.begin(), dir.end(), '/', '-');
  return std::string(kWorktrees) + dir;
}

std::vector<wire::RowRepository> SampleRepo() {
  return {wire::RowRepository{std::string(kRepoID), "kesh", "started_in", FromCivil(2026, 9, 3, 9, 12)}};
}
std::vector<wire::RowRepository> BothRepos() {
  return {wire::RowRepository{std::string(kRepoID), "kesh", "started_in", FromCivil(2026, 9, 3, 9, 5)},
          wire::RowRepository{std::string(kSiteID), "kesh-site", "worked_in", FromCivil(2026, 9, 3, 9, 20)}};
}

// The sample's test commands.
constexpr std::string_view kAppMessagesTest = "swift test --filter MessagesPresentationTests 2>&1 | tail -5";
constexpr std::string_view kHealthToLog = "go test ./internal/health/... > /tmp/kesh-health-test.log 2>&1";
constexpr std::string_view kHealthTail20 = "go test ./internal/health/... 2>&1 | tail -20";
constexpr std::string_view kTestA = "go test ./internal/engine/... 2>&1 | tail -3";
constexpr std::string_view kTestB = "go test ./... 2>&1 | tail -5";
constexpr std::string_view kWholeTail3 = "go test ./... 2>&1 | tail -3";
constexpr std::string_view kPlanPkg = "go test ./internal/plan/... 2>&1 | tail -3";
constexpr std::string_view kRunPlanPkg = "go test ./internal/runplan/... 2>&1 | tail -3";

constexpr std::string_view kNoAgentFix =
    "this session names no agent — `identify` names it, or declare it in .kesh/agent.toml";
constexpr std::string_view kGenericFix =
    "this run was launched as `general-purpose`, a generic type, so Kesh has no name for it — give the "
    "agent a charter in `.claude/agents/` and launch it with that `subagent_type`";
constexpr std::string_view kInsideTurn = "a sub-agent that runs inside its parent's turn reports no cost of its own";
constexpr std::string_view kLaunchedLive = "the session that launched it is working and has not moved on";

// The compact spec of one root run.
struct SampleRoot {
  // The specs are filled by position in brace lists, so a field added or moved here shifts the
  // values in each of them.
  std::string id;
  std::string agent;
  // Becomes both the row's step and the text of the step record from which the part in hand is
  // resolved.
  std::string step;
  std::string branch;
  Time started;
  // Sets both the dirty flag and the file count of the observation; zero means a clean checkout.
  int64_t dirty = 0;
  std::optional<wire::ObservedTest> test;
  wire::Tokens tokens;
  std::optional<outputs::ETARecord> eta;
  // When set, the row stops being live but its state stays "running", and the ETA line is worded
  // with the wait in mind.
  bool waiting = false;
};

// The values tie a commit to plan parts: a bare key such as "3" for a finished part, or "4 wip"
// for one still under way. Without values the commit still counts as ahead but names no part.
observed::CommitParts Commit(std::string_view sha, std::string_view subject, Duration at,
                             std::vector<std::string> values = {}) {
  return observed::CommitParts{std::string(sha), std::string(subject), At(at), std::move(values)};
}

wire::ObservedTest Passed(std::string_view command, Duration at) {
  return wire::ObservedTest{std::string(command), At(at), "passed"};
}

// Takes commits newest first and keeps the first cap of them, with only the hash and subject. The
// full number has to be stored separately: 25 commits with a cap of 20 would give 20 rows here and
// an ahead_count of 25 in SampleRootWithPlan.
std::vector<wire::ObservedCommit> Ahead(const std::vector<observed::CommitParts>& commits, size_t cap) {
  std::vector<wire::ObservedCommit> out;
  for (size_t i = 0; i < commits.size() && i < cap; ++i) out.push_back({commits[i].SHA, commits[i].Subject});
  return out;
}

// Plan parts from lines; a refusal is a fault of the sample.
Result<std::vector<runplan::Part>> SampleParts(const std::vector<std::string>& lines) {
  // The first word of each line is the part's key and the rest its title, so "staging staging runs
  // the newest release" has the key "staging".
  Result<runplan::Plan> plan = runplan::ParseBody(Join(std::span<const std::string>(lines), "\n"));
  if (!plan) return Fail(Error(plan.error().text()));
  return plan->Parts;
}

// Expects an observation that has already been composed, and reads it through a pointer, so
// callers must not move it into the run until this has returned. The inputs are taken by value,
// which leaves the caller's copy as it was.
wire::RunPlan SamplePlan(const wire::Observed& obs, runplan::Inputs in) {
  in.Loc = TimeZone::UTC();
  in.FromObserved(&obs);
  in.Final = obs.final;
  return runplan::Join(in);
}

// Takes the observation by value and hands it back, so a row can move its draft in and take the
// composed one out in a single expression.
wire::Observed Composed(wire::Observed o) {
  observed::Compose(o, TimeZone::UTC());
  return o;
}

// Turns a spec and its plan inputs into a running root row. The observation comes first because
// the plan is joined against it, then the part in hand is resolved because both the plan and the
// ETA line need its key. An ended run cannot be built here, since state and liveness are fixed to
// a run still going.
wire::Run SampleRootWithPlan(const SampleRoot& root, runplan::Inputs in, Time read_at) {
  wire::Observed obs;
  obs.dir_by = "command";
  obs.read_at = read_at;
  obs.dir = Worktree(root.branch);
  obs.branch = root.branch;
  obs.ahead = Ahead(in.Commits, 20);
  // Counted from all the commits, not from the capped list above.
  obs.ahead_count = static_cast<int64_t>(in.Commits.size());
  obs.dirty = root.dirty > 0;
  obs.dirty_files = root.dirty;
  obs.last_test = root.test;
  obs = Composed(std::move(obs));

  // A step record is made only to feed the plan and ETA operations; of it, the row itself shows
  // just the text and the worded ETA.
  outputs::StepRecord step;
  step.Part = in.InHand;
  step.Text = root.step;
  step.At = in.InHandAt;
  step.ETA = root.eta;
  // The stated key is a proposal and the resolved one replaces it in the inputs. Row6 and Row13
  // state no key, so for them the result rests on the step's text and the parts; Row13's text
  // repeats the whole line of its second part.
  const runplan::Hand hand = runplan::InHand({&step}, in.Plan.Parts);
  in.InHand = hand.Key;
  in.InHandAt = hand.At;

  wire::Run r;
  // Three cases: a plan with parts is joined; a run without one gets the reason once it is more
  // than ten minutes old at the reading; a younger run gets no plan field. Started 14 minutes ago,
  // a run is 13m40s old at kReadAt and gets the reason; started 9 minutes ago, it is 8m40s old and
  // does not.
  if (!in.Plan.Parts.empty()) {
    r.plan = SamplePlan(obs, in);
  } else if (read_at - root.started > 10 * kMinute) {
    r.plan = wire::RunPlan{};
    r.plan.Edit().why = "no plan declared";
  }
  r.agent_by = "binding";
  r.mission_by = "unknown";
  r.step_by = "stated";
  r.state = "running";
  r.live = true;
  r.live_by = "its session is working";
  r.tokens_known = true;
  r.runtime = "claude_code";
  r.id = root.id;
  r.agent = root.agent;
  r.agent_id = AgentID(root.agent);
  r.step = root.step;
  r.started_at = root.started;
  r.tokens = root.tokens;
  r.last_seen = read_at;
  r.repositories = SampleRepo();
  // The observation is moved only now, after the plan has been joined against it.
  r.observed = std::move(obs);
  // Overrides the live values set above, so it must come after them.
  if (root.waiting) {
    r.live = false;
    r.live_by = "its session is waiting";
  }
  // ETAFor gets the resolved key, not the stated one, so the ETA is matched against the part
  // really in hand.
  r.eta = runplan::ETALine(&step, runplan::ETAFor(&step, hand.Key), root.waiting, read_at, TimeZone::UTC());
  return r;
}

// All three times are offsets from now: when it is due, when that was stated, and the first due
// time given. Row5 passes +28, -4 and +13 minutes, an estimate that has moved by 15; Row7 passes
// +23 twice, one that has not moved.
outputs::ETARecord ETA(Duration at, Duration stated, Duration first, std::string_view for_part) {
  return outputs::ETARecord{At(at), At(stated), At(first), "stated", std::string(for_part)};
}

// Marks a part finished by statement instead of by a commit; the key has to match a part's key for
// the two to meet.
outputs::DoneRecord Tick(std::string_view key, std::string_view note, Duration at) {
  return outputs::DoneRecord{std::string(key), std::string(note), "", At(at), "stated"};
}

// Despite the name, by is not fixed to "stated": other rows pass "page", "brief" and "launcher".
// Commits, ticks and the part in hand are left for the caller to fill.
runplan::Inputs Stated(std::vector<runplan::Part> parts, std::string_view by, Duration declared) {
  runplan::Inputs in;
  in.Plan.Parts = std::move(parts);
  in.By = by;
  in.DeclaredAt = At(declared);
  return in;
}

// The brief as a row shows it: the first 240 characters of a longer one.
void SetBrief(wire::Run& r, std::string_view brief) {
  // Counts characters, not bytes, so a brief of exactly 240 is kept whole and carries no truncated
  // flag.
  if (RuneCount(brief) > 240) {
    size_t end = 0;
    // Adds up the byte length of the first 240 characters, so the cut falls between two characters
    // and cannot split a multi-byte one. The count above guarantees that there are enough of them
    // to decode.
    for (int n = 0; n < 240; ++n) end += static_cast<size_t>(DecodeRune(brief.substr(end)).size);
    r.lineage.Edit().brief = std::string(brief.substr(0, end));
    r.lineage.Edit().brief_truncated = true;
  } else {
    r.lineage.Set(&wire::RunLineage::brief, std::string(brief));
  }
}

// --- the literal rows --------------------------------------------------------

const std::vector<observed::CommitParts>& Row1Commits() {
  static const std::vector<observed::CommitParts> commits = {
      Commit("9c41e2d7", "km-4b21e7: the withdrawal reasons read as sentences", -25 * kMinute),
      Commit("5a0f3b18", "km-4b21e7: MessageAddressee names the runtime it refuses", -50 * kMinute),
      Commit("e27d6c40", "km-4b21e7: tests for the three withdrawal branches", -80 * kMinute),
  };
  return commits;
}

// The step is one observed from a tool call, not one the agent stated, and the test passed. The
// row has no plan field although the run is two hours old, because it does not go through
// SampleRootWithPlan.
wire::Run Row1() {
  wire::Run r;
  r.agent_id = AgentID("pellam");
  r.id = "ses_d1ecf774de0b";
  r.agent = "pellam";
  r.agent_by = "binding";
  r.lineage.Edit().mission = "km-4b21e7";
  r.mission_by = "claim";
  r.step = "Edit · MessagesView.swift";
  r.step_by = "observed_tool";
  r.started_at = At(-2 * kHour);
  r.state = "running";
  r.live = true;
  r.live_by = "its session is working";
  r.last_seen = At(-30 * kSecond);
  r.tokens = {41207, 9884, 1840233, 92014};
  r.tokens_known = true;
  r.outputs = 2;
  r.runtime = "claude_code";
  r.native_id = "3f6a2c1e-8b4d-4e7f-9a2c-5d1b7e0f4a86";
  r.repositories = SampleRepo();
  wire::Observed o;
  o.read_at = kReadAt;
  o.dir = Worktree("pellam/2026-08-27-km-4b21e7");
  o.dir_by = "command";
  o.branch = "pellam/2026-08-27-km-4b21e7";
  o.ahead = Ahead(Row1Commits(), 20);
  o.ahead_count = 3;
  o.last_test = Passed(kAppMessagesTest, -7 * kMinute);
  r.observed = Composed(std::move(o));
  return r;
}

// A run in two repositories with two changed files and no commits ahead. It is also the parent of
// Row17 and of the helper built by SampleCodexHelperWithPlan, which name its session id.
wire::Run Row2() {
  wire::Run r;
  r.agent_id = AgentID("lodden");
  r.id = "ses_9b3c07f4a115";
  r.agent = "lodden";
  r.agent_by = "identify";
  r.lineage.Edit().mission = "km-337ac3";
  r.mission_by = "claim";
  r.step = "triaging the auth-loop crash";
  r.step_by = "stated";
  r.started_at = At(-72 * kMinute);
  r.state = "running";
  r.live = true;
  r.live_by = "its session is working";
  r.last_seen = At(-2 * kMinute);
  r.tokens = {18442, 6110, 512900, 21008};
  r.tokens_known = true;
  r.runtime = "codex";
  r.native_id = "019c7b2e-4f10-7a63-9d88-1c5a0b26e3f1";
  r.repositories = BothRepos();
  wire::Observed o;
  o.read_at = kReadAt;
  o.dir = Worktree("lodden/tick-17");
  o.dir_by = "command";
  o.branch = "lodden/tick-17";
  o.dirty = true;
  o.dirty_files = 2;
  // Its output went to a file, so no result could be read from it.
  o.last_test = wire::ObservedTest{std::string(kHealthToLog), At(-10 * kMinute), "ran"};
  r.observed = Composed(std::move(o));
  return r;
}

// An ended session with no agent, mission or step, so all three sources are "unknown" and the row
// carries the fix that tells the owner how to name it. It has no observation or repositories
// either. Row4 names it as parent.
wire::Run Row3() {
  wire::Run r;
  r.id = "ses_2f70bd18c9aa";
  r.agent_by = r.mission_by = r.step_by = "unknown";
  r.started_at = At(-9 * kHour);
  r.ended_at = At(-8 * kHour);
  r.state = "done";
  r.live_by = "its session is ended";
  r.last_seen = At(-8 * kHour);
  r.tokens = {2210, 640, 0, 0};
  r.tokens_known = true;
  r.fix = kNoAgentFix;
  r.runtime = "claude_code";
  r.native_id = "8d2e4f6a-1b3c-4d5e-8f7a-9b0c1d2e3f4a";
  return r;
}

// A finished helper that ran inside Row3: its 8h40m to 8h20m ago lies within the parent's 9h to
// 8h.
wire::Run Row4() {
  wire::Run r;
  r.agent_id = AgentID("lodden");
  r.lineage.Edit().transcript_session = "claude-child:a157469f91f0a2c85";
  r.id = "toolu_01TriageOpenIssues7hKd2mQ";
  r.lineage.Edit().parent = "ses_2f70bd18c9aa";
  r.lineage.Edit().parent_agent = "";
  r.agent = "lodden";
  r.agent_by = "spawn_call";
  r.mission_by = "unknown";
  r.step = "triage the open issues";
  r.step_by = "spawn_call";
  r.lineage.Edit().brief = "Triage the open GitHub issues and file one task for each real bug.";
  r.started_at = At(-8 * kHour - 40 * kMinute);
  r.ended_at = At(-8 * kHour - 20 * kMinute);
  r.state = "done";
  r.live_by = "it finished";
  r.last_seen = At(-8 * kHour);
  // Stands in place of token figures: tokens_known is not set on this row, and this says why.
  r.lineage.Edit().tokens_unknown_because = kInsideTurn;
  r.runtime = "claude_code";
  return r;
}

// A quiet session: the state is "running" while live is left unset, so a reader must not infer one
// from the other.
wire::Run Row15() {
  wire::Run r;
  r.id = "ses_6c1e9a4f2d70";
  r.agent_by = r.mission_by = r.step_by = "unknown";
  r.started_at = At(-50 * kMinute);
  r.state = "running";
  r.live_by = "its session is quiet";
  r.open_waiting = true;
  r.last_seen = At(-22 * kMinute);
  r.tokens = {4120, 1630, 120440, 8020};
  r.tokens_known = true;
  r.fix = kNoAgentFix;
  r.runtime = "claude_code";
  r.native_id = "b7c9d1e3-5f7a-4b9c-8d1e-3f5a7b9c1d2e";
  r.repositories = SampleRepo();
  wire::Observed o;
  // Taken 20 seconds after the run was last seen and marked final, so the row shows the checkout
  // as it was then and not as it is at kReadAt.
  o.read_at = At(-21 * kMinute - 40 * kSecond);
  o.final = true;
  o.dir = "/Users/owner/src/kesh";
  o.dir_by = "cwd";
  o.branch = "main";
  r.observed = Composed(std::move(o));
  return r;
}

// A helper working in Row1's own worktree, so its folder, branch and commits repeat Row1's. The
// agent_id is the parent's agent while the agent field holds the type it was launched as.
wire::Run Row16() {
  wire::Run r;
  r.agent_id = AgentID("pellam");
  r.id = "toolu_01ExploreWithdrawal4Ld9sVb";
  r.lineage.Edit().parent = "ses_d1ecf774de0b";
  r.agent = "Explore";
  r.agent_by = "spawn_call";
  r.lineage.Edit().mission = "km-4b21e7";
  r.mission_by = "declared_edge";
  r.step = "find where the withdrawal reasons are worded";
  r.step_by = "spawn_call";
  // This brief is longer than 240 characters, so it takes the cutting branch of SetBrief and is
  // flagged as truncated.
  SetBrief(r,
           "Read Sources/KeshApp/Messages/MessagesView.swift and every file it includes, find each "
           "place a withdrawal reason is put into words for the owner, and report back with the file, "
           "the line and the sentence as it reads today, grouped by the branch of the withdrawal that "
           "produces it, so the next commit can move all of them into one table.");
  r.started_at = At(-14 * kMinute);
  r.state = "running";
  r.live = true;
  r.live_by = kLaunchedLive;
  r.last_seen = At(-30 * kSecond);
  r.lineage.Edit().tokens_unknown_because = kInsideTurn;
  r.runtime = "claude_code";
  r.repositories = SampleRepo();
  wire::Observed o;
  o.read_at = kReadAt;
  o.dir = Worktree("pellam/2026-08-27-km-4b21e7");
  o.dir_by = "launcher";
  o.branch = "pellam/2026-08-27-km-4b21e7";
  o.ahead = Ahead(Row1Commits(), 20);
  o.ahead_count = 3;
  // Set although the run is still "running", so handing back and ending are separate facts about a
  // run.
  o.handed_back = "yes";
  r.observed = Composed(std::move(o));
  return r;
}

// A finished helper of Row2, in the same tick-17 worktree. Its last test failed, and its
// observation was taken 20 seconds after it ended.
wire::Run Row17() {
  wire::Run r;
  r.agent_id = AgentID("lodden");
  r.id = "toolu_01ExploreCrashReports8Qz3";
  r.lineage.Edit().parent = "ses_9b3c07f4a115";
  r.agent = "Explore";
  r.agent_by = "spawn_call";
  r.lineage.Edit().mission = "km-337ac3";
  r.mission_by = "declared_edge";
  r.step = "read the crash reports since Friday";
  r.step_by = "spawn_call";
  r.started_at = At(-40 * kMinute);
  r.ended_at = At(-31 * kMinute);
  r.state = "done";
  r.live_by = "it finished";
  r.last_seen = At(-31 * kMinute);
  r.lineage.Edit().tokens_unknown_because = kInsideTurn;
  r.runtime = "codex";
  r.repositories = BothRepos();
  wire::Observed o;
  o.read_at = At(-30 * kMinute - 40 * kSecond);
  o.final = true;
  o.dir = Worktree("lodden/tick-17");
  o.dir_by = "cwd";
  o.branch = "lodden/tick-17";
  o.ahead = {{"b83d0e1a", "tick 17: the crash reports since Friday"}};
  o.ahead_count = 1;
  o.handed_back = "not_readable";
  // Six minutes into the run and three before its end, so the failure belongs to this run.
  o.last_test = wire::ObservedTest{std::string(kHealthTail20), At(-34 * kMinute), "failed"};
  r.observed = Composed(std::move(o));
  return r;
}

// --- rows with a plan ----------------------------------------------------------

Result<wire::Run> Row5() {
  KESH_ASSIGN_OR_RETURN(std::vector<runplan::Part> parts,
                        SampleParts({"1 every row says which repositories it belongs to",
                                     "2 Kesh keeps every repository a session worked in", "3 the scopes topic",
                                     "4 the routine-report rule moves into the daemon",
                                     "5 the app stops doing its own counting",
                                     "tests all three suites, plus a race-detector run"}));
  // Declared ten minutes after the run started at -3h.
  runplan::Inputs in = Stated(std::move(parts), "stated", -2 * kHour - 50 * kMinute);
  in.InHand = "4";
  in.InHandAt = At(-12 * kMinute);
  // Newest first. Parts 1, 2 and 3 each end with a commit that names the bare key; part 3 has a
  // "wip" commit before that, and part 4 has only a "wip" one. The newest commit names no part.
  in.Commits = {
      Commit("b11524c9", "fix review notes", -5 * kMinute),
      Commit("9f0e1d2a", "T-202 PR 2: the routine-report rule, first half", -10 * kMinute, {"4 wip"}),
      Commit("3ef6c1b4", "T-202 PR 2: the scopes topic", -40 * kMinute, {"3"}),
      Commit("7c83ae81", "T-202 PR 2: the scopes topic, the store half", -60 * kMinute, {"3 wip"}),
      Commit("2dca6930", "T-202 PR 2: every repository a session worked in", -90 * kMinute, {"2"}),
      Commit("a1b2c3d4", "T-202 PR 2: every row says its repositories", -2 * kHour, {"1"}),
  };
  // The ETA is for part "4", the same key as InHand, and was stated 4 minutes ago, well after that
  // part was taken up.
  SampleRoot root{"ses_4a7e1c90b3d2", "ostra", "building PR 2 of the workspace picker",
                  "ostra/2026-09-22-T-202-pr2", At(-3 * kHour), 2, Passed(kTestA, -8 * kMinute),
                  {30412, 11207, 2210448, 80311}, ETA(28 * kMinute, -4 * kMinute, 13 * kMinute, "4"), false};
  return SampleRootWithPlan(root, std::move(in), kReadAt);
}

// Parts are finished in two ways here: "notes" by a commit, and "build", "tests" and "staging" by
// ticks. That leaves "gate1" and "install" open.
Result<wire::Run> Row6() {
  KESH_ASSIGN_OR_RETURN(std::vector<runplan::Part> parts,
                        SampleParts({"tests both suites green", "build one universal Kesh.app",
                                     "staging staging runs the newest release", "notes release notes written",
                                     "gate1 the owner's yes to promote", "install installed into /Applications"}));
  runplan::Inputs in = Stated(std::move(parts), "stated", -48 * kMinute);
  // A time without a key: the step "packaging the app" names no part outright, so InHand has to
  // decide.
  in.InHandAt = At(-10 * kMinute);
  in.Commits = {Commit("c4d5e6f7", "release notes for the next version", -3 * kMinute, {"notes"})};
  // The ticks follow the order of time, not of the plan, which lists "tests" before "build". The
  // "tests" tick comes one minute after the passing test at -10 minutes.
  in.Ticks = {Tick("build", "one universal Kesh.app", -20 * kMinute),
              Tick("tests", "both suites green", -9 * kMinute),
              Tick("staging", "staging runs the newest release", -5 * kMinute)};
  SampleRoot root{"ses_7d2b9e41c6a0", "hollin", "packaging the app", "hollin/2026-09-22-release",
                  At(-50 * kMinute), 0, Passed(kTestB, -10 * kMinute), {8120, 2304, 402118, 19040},
                  std::nullopt, false};
  return SampleRootWithPlan(root, std::move(in), kReadAt);
}

Result<wire::Run> Row7() {
  KESH_ASSIGN_OR_RETURN(std::vector<runplan::Part> parts,
                        SampleParts({"angle the angle approved", "outline the outline approved", "draft the full draft",
                                     "read the owner reads it in their own words", "front front matter",
                                     "index the index row", "build the pinned build"}));
  runplan::Inputs in = Stated(std::move(parts), "stated", -2 * kHour - 20 * kMinute);
  // The plan was declared 2h20m ago and replaced 50 minutes ago, so the commit and all three ticks
  // below are older than the plan they are joined to.
  in.ChangedAt = At(-50 * kMinute);
  in.InHand = "read";
  in.InHandAt = At(-47 * kMinute);
  in.Commits = {Commit("e1f2a3b4", "the full draft", -51 * kMinute, {"draft"})};
  // The "sources" tick has no matching part in the current plan, which exercises a tick whose part
  // was dropped.
  in.Ticks = {Tick("angle", "approved at G1", -1 * kHour - 50 * kMinute),
              Tick("outline", "approved at G2", -1 * kHour - 20 * kMinute),
              Tick("sources", "a part the new plan dropped", -1 * kHour - 10 * kMinute)};
  SampleRoot root{"ses_c3a18f5e7b29", "drossel", "drafting the post", "drossel/2026-09-22-post",
                  At(-2 * kHour - 30 * kMinute), 1, std::nullopt, {12040, 9311, 610220, 30114},
                  ETA(23 * kMinute, -47 * kMinute, 23 * kMinute, "read"), false};
  return SampleRootWithPlan(root, std::move(in), kReadAt);
}

// Written out in full because SampleRootWithPlan makes only running rows, while this one has ended
// and its observation is final. The one commit list feeds both the ahead rows and the plan, so the
// two cannot disagree.
Result<wire::Run> SampleEndedRootWithPlan() {
  const std::vector<observed::CommitParts> commits = {
      Commit("5f6a7b8c", "T-176: review notes", -2 * kHour - 7 * kMinute, {"review"}),
      Commit("4e5f6a7b", "T-176: tests for the last two faults", -2 * kHour - 14 * kMinute, {"4"}),
      Commit("3d4e5f6a", "T-176: tests for the first two faults", -2 * kHour - 30 * kMinute, {"4 wip"}),
      Commit("2c3d4e5f", "T-176: the re-pointing", -2 * kHour - 37 * kMinute, {"3"}),
      Commit("1b2c3d4e", "T-176: the install says only what is true", -3 * kHour - 2 * kMinute, {"2"}),
      Commit("0a1b2c3d", "T-176: the four faults, diagnosed", -3 * kHour - 22 * kMinute, {"1"}),
  };
  wire::Observed o;
  o.read_at = At(-2 * kHour);
  o.final = true;
  o.dir = Worktree("tumbrel/2026-09-22-T-176");
  o.dir_by = "command";
  o.branch = "tumbrel/2026-09-22-T-176";
  o.ahead = Ahead(commits, 20);
  // Written by hand and has to equal the size of the commit list above.
  o.ahead_count = 6;
  o.last_test = Passed(kWholeTail3, -2 * kHour - 3 * kMinute);
  o = Composed(std::move(o));

  KESH_ASSIGN_OR_RETURN(std::vector<runplan::Part> parts,
                        SampleParts({"1 diagnose the four faults", "2 the install says only what is true",
                                     "3 the re-pointing", "4 tests for each fault", "review simplify and code-review",
                                     "suite the full suite once"}));
  runplan::Inputs in = Stated(std::move(parts), "stated", -3 * kHour - 30 * kMinute);
  in.Commits = commits;
  // A minute after the passing test.
  in.Ticks = {Tick("suite", "the full suite, green", -2 * kHour - 2 * kMinute)};

  wire::Run r;
  r.agent_id = AgentID("tumbrel");
  r.id = "ses_5b90e2d4a871";
  r.agent = "tumbrel";
  r.agent_by = "binding";
  r.mission_by = "unknown";
  r.step = "reviewing the integrate batch";
  r.step_by = "stated";
  r.started_at = At(-4 * kHour);
  r.ended_at = At(-2 * kHour);
  r.state = "done";
  r.live_by = "its session is ended";
  r.last_seen = At(-2 * kHour);
  r.tokens = {52011, 20440, 3302117, 120330};
  r.tokens_known = true;
  r.runtime = "claude_code";
  r.repositories = SampleRepo();
  // The plan reads the observation, so this line must stay before the one that moves it into the
  // run.
  r.plan = SamplePlan(o, std::move(in));
  r.observed = std::move(o);
  return r;
}

// Passes inputs with no parts, so SampleRootWithPlan either gives the reason for having no plan or
// leaves the field out, by the run's age.
wire::Run RootWithoutPlan(SampleRoot root, Duration step_at = Duration::zero()) {
  runplan::Inputs in;
  // Zero means that no time was given, so a step taken up at exactly now cannot be expressed with
  // this helper.
  if (step_at != Duration::zero()) in.InHandAt = At(step_at);
  return SampleRootWithPlan(root, std::move(in), kReadAt);
}

// The plan comes from a page, and part P1 is finished by the one commit. No key is stated for the
// part in hand, only a step text that reads the same as the line for P2.
Result<wire::Run> Row13() {
  KESH_ASSIGN_OR_RETURN(std::vector<runplan::Part> parts,
                        SampleParts({"P1 guidance and the paste", "P2 the wire piece", "P3 the key match",
                                     "P4 the reminder"}));
  runplan::Inputs in = Stated(std::move(parts), "page", -40 * kMinute);
  in.InHandAt = At(-5 * kMinute);
  in.Commits = {Commit("d4e5f6a7", "T-436 P1: the guidance and the paste", -25 * kMinute, {"P1"})};
  SampleRoot root{"ses_9c2e5a7d1f38", "tumbrel", "P2 the wire piece", "tumbrel/2026-10-02-T-436",
                  At(-45 * kMinute), 1, std::nullopt, {9120, 5230, 520114, 22410}, std::nullopt, false};
  return SampleRootWithPlan(root, std::move(in), kReadAt);
}

Result<wire::Run> SampleLongPlanRoot() {
  // Keys and titles are paired by index, so the two lists must keep the same length, 16 each, and
  // the same order.
  const std::vector<std::string> keys = {"s1", "s2", "s3", "s4", "s5", "w1", "w2", "t1",
                                         "t2", "c1", "c2", "c3", "c4", "q1", "q2", "pr"};
  const std::vector<std::string> titles = {
      "the store schema", "the step table", "edges as rows", "event log", "derived states", "the wire shape",
      "golden sample", "the MCP tool", "start path", "kesh plan list", "kesh plan show", "answer and supply",
      "stop", "snapshot tests", "review fixes", "the pull request"};
  std::vector<std::string> lines;
  for (size_t i = 0; i < keys.size(); ++i) lines.push_back(keys[i] + " " + titles[i]);
  KESH_ASSIGN_OR_RETURN(std::vector<runplan::Part> parts, SampleParts(lines));
  runplan::Inputs in = Stated(std::move(parts), "stated", -9 * kHour);
  // The tenth key, right after the nine that the commits close; the step text of the root below is
  // its title.
  in.InHand = "c1";
  in.InHandAt = At(-12 * kMinute);
  // Nine commits close the first nine parts, the newest first.
  for (int i = 8; i >= 0; --i) {
    // Each i gives a distinct eight-digit hash, from 5e10a000 for 0 to 5e112888 for 8. The times
    // run from 5 hours ago for i = 0 to 1 hour ago for i = 8, so counting down puts the newest
    // first, as the other rows do.
    in.Commits.push_back(Commit(fmt::format("{:x}", 1578147840 + 4369 * i), "T-540: " + titles[i],
                                -5 * kHour + i * 30 * kMinute, {keys[i]}));
  }
  SampleRoot root{"ses_6c1d8e2f4a07", "venna", "kesh plan list", "venna/2026-09-22-T-540",
                  At(-9 * kHour - 10 * kMinute), 0, Passed(kPlanPkg, -29 * kMinute),
                  {41022, 18330, 2904417, 98012}, std::nullopt, false};
  return SampleRootWithPlan(root, std::move(in), kReadAt);
}

// A helper of Row5 whose plan is read out of its own brief, so the parts and the brief shown on
// the row come from one text. Unlike Row16 it has a worktree of its own.
Result<wire::Run> SampleHandedBackHelper() {
  const std::string brief =
      "Build the daemon half in your own worktree, one commit per part, and report back.\n"
      "<kesh-plan>\n1 the runplan package\n2 the trailer on the git log\n3 the step flags\n"
      "golden the golden regenerated\n</kesh-plan>";
  Result<runplan::Plan> plan = runplan::ParseBlock(brief);
  if (!plan) return Fail(Error(plan.error().text()));
  runplan::Inputs in = Stated(plan->Parts, "brief", -25 * kMinute);
  // Parts 1 and 2 are finished, 3 is under way and "golden" is untouched, although handed_back is
  // "yes" below.
  in.Commits = {Commit("2c3d4e5a", "the step flags, first half", -4 * kMinute, {"3 wip"}),
                Commit("1b2c3d4a", "the trailer on the git log", -11 * kMinute, {"2"}),
                Commit("0a1b2c3a", "the runplan package", -19 * kMinute, {"1"})};
  wire::Observed o;
  o.read_at = kReadAt;
  o.dir = Worktree("ostra/2026-09-22-T-217-daemon");
  o.dir_by = "command";
  o.branch = "ostra/2026-09-22-T-217-daemon";
  o.ahead = Ahead(in.Commits, 20);
  o.ahead_count = 3;
  o.handed_back = "yes";
  o.last_test = Passed(kRunPlanPkg, -6 * kMinute);
  o = Composed(std::move(o));

  wire::Run r;
  r.agent_id = AgentID("ostra");
  r.id = "toolu_01DaemonHalfHelper2Wc8Rn";
  r.lineage.Edit().parent = "ses_4a7e1c90b3d2";
  r.agent = "general-purpose";
  r.agent_by = "unknown";
  r.mission_by = "unknown";
  r.step = "the daemon half";
  r.step_by = "spawn_call";
  // At about 200 characters the brief fits, so the row keeps it whole, plan block included.
  SetBrief(r, brief);
  r.started_at = At(-25 * kMinute);
  r.state = "running";
  r.live = true;
  r.live_by = kLaunchedLive;
  r.last_seen = kReadAt;
  r.lineage.Edit().tokens_unknown_because = kInsideTurn;
  // The agent field holds a generic type with an "unknown" source, which is the case this fix
  // describes.
  r.fix = kGenericFix;
  r.runtime = "claude_code";
  r.repositories = SampleRepo();
  r.plan = SamplePlan(o, std::move(in));
  r.observed = std::move(o);
  return r;
}

// A helper of Row2 with a two-part plan given by its launcher. Its newest commit names no part, so
// it counts as ahead without moving the plan on.
Result<wire::Run> SampleCodexHelperWithPlan() {
  KESH_ASSIGN_OR_RETURN(std::vector<runplan::Part> parts,
                        SampleParts({"1 cluster the open issues", "2 file the routed work"}));
  runplan::Inputs in = Stated(std::move(parts), "launcher", -12 * kMinute);
  in.Commits = {Commit("8b9c0d1e", "tick 18: the routed work, drafted", -3 * kMinute),
                Commit("7a8b9c0d", "tick 18: the open issues, clustered", -6 * kMinute, {"1"})};
  wire::Observed o;
  o.read_at = kReadAt;
  o.dir = Worktree("lodden/tick-18");
  o.dir_by = "command";
  o.branch = "lodden/tick-18";
  o.ahead = Ahead(in.Commits, 20);
  o.ahead_count = 2;
  o.handed_back = "not_readable";
  o = Composed(std::move(o));

  wire::Run r;
  r.agent_id = AgentID("lodden");
  r.lineage.Edit().transcript_session = "codex-child:019c7b2e-5a21-7c40-8e11-2d6b1f37a904";
  // The id is copied from the transcript session, so that must be set first.
  r.id = r.lineage->transcript_session;
  r.lineage.Edit().parent = "ses_9b3c07f4a115";
  r.agent = "worker";
  r.agent_by = "declared_edge";
  r.mission_by = "unknown";
  r.step_by = "unknown";
  r.started_at = At(-13 * kMinute);
  // With no completion seen the state is "unknown", and live is left unset. The run was last seen
  // 3 minutes ago, at the time of its newest commit.
  r.state = "unknown";
  r.live_by = "no completion or recent child activity recorded";
  r.last_seen = At(-3 * kMinute);
  r.tokens = {3120, 1406, 88210, 4012};
  r.tokens_known = true;
  r.runtime = "codex";
  r.repositories = BothRepos();
  r.plan = SamplePlan(o, std::move(in));
  r.observed = std::move(o);
  return r;
}

// A helper whose brief holds a plan block that cannot be accepted, because the key 2 appears
// twice. The parse error becomes the content of the plan field through NotRead.
Result<wire::Run> SampleNotReadHelper() {
  const std::string brief =
      "Build the tokens, then the page, in your own worktree, and report back.\n"
      "<kesh-plan>\n1 the tokens\n2 the page\n2 the preview\n</kesh-plan>";
  Result<runplan::Plan> plan = runplan::ParseBlock(brief);
  // Here a successful parse is the failure. An error saying that there is no block is refused too,
  // since the row must show a broken block and not a missing one. The error is looked at only when
  // the parse failed, thanks to the short circuit.
  if (plan || Is(plan.error(), runplan::ErrNoBlock)) {
    return Fail(Error("the not-read helper's brief must hold a block that breaks a rule"));
  }
  wire::Observed o;
  o.read_at = kReadAt;
  o.dir = Worktree("varrin/2026-09-22-download");
  o.dir_by = "command";
  o.branch = "varrin/2026-09-22-download";
  o.dirty = true;
  o.dirty_files = 3;
  o.handed_back = "no";
  o = Composed(std::move(o));

  wire::Run r;
  r.agent_id = AgentID("varrin");
  r.id = "toolu_01TokensAndPage5Jx7Tq";
  // The parent is the download-page run that SampleRuns adds inline. Both use the same branch and
  // report three changed files, so edit them together.
  r.lineage.Edit().parent = "ses_0b6d3a9f5e12";
  r.agent = "general-purpose";
  r.agent_by = "unknown";
  r.mission_by = "unknown";
  r.step = "the tokens and the page";
  r.step_by = "spawn_call";
  SetBrief(r, brief);
  r.started_at = At(-6 * kMinute);
  r.state = "running";
  r.live = true;
  r.live_by = kLaunchedLive;
  r.last_seen = kReadAt;
  r.lineage.Edit().tokens_unknown_because = kInsideTurn;
  r.fix = kGenericFix;
  r.runtime = "claude_code";
  r.repositories = SampleRepo();
  r.observed = std::move(o);
  // Dated to the launch, the same six minutes ago as started_at, because the brief was given then.
  r.plan = runplan::NotRead("brief", At(-6 * kMinute), plan.error());
  return r;
}

}  // namespace
}  // namespace sample_runs

Result<wire::Runs> SampleRuns() {
  using namespace sample_runs;
  wire::Runs topic;
  // Lets plain rows and rows that can fail go through one path: a failed row hands its error to
  // KESH_TRY, which ends SampleRuns, and a good one is moved into the topic.
  auto add = [&](Result<wire::Run> r) -> ::kesh::Status {
    if (!r) return Fail(std::move(r).error());
    topic.runs.push_back(std::move(*r));
    return Ok();
  };
  KESH_TRY(add(Row1()));
  KESH_TRY(add(Row2()));
  KESH_TRY(add(Row3()));
  KESH_TRY(add(Row4()));
  KESH_TRY(add(Row5()));
  KESH_TRY(add(Row6()));
  KESH_TRY(add(Row7()));
  KESH_TRY(add(SampleEndedRootWithPlan()));
  // Started 14 minutes ago, so it is past the ten-minute mark and its plan field says that no plan
  // was declared.
  KESH_TRY(add(RootWithoutPlan({"ses_e81f4b27c09d", "ravnmark", "drafting ADR-005", "ravnmark/2026-09-22-adr-005",
                                At(-14 * kMinute), 1, std::nullopt, {5120, 3380, 190442, 11090}, std::nullopt,
                                false})));
  // Only 8 minutes old, so it has no plan field. Its session id is the parent named by
  // SampleNotReadHelper.
  KESH_TRY(add(RootWithoutPlan({"ses_0b6d3a9f5e12", "varrin", "the download page, tokens first",
                                "varrin/2026-09-22-download", At(-8 * kMinute), 3, std::nullopt,
                                {7302, 4410, 250118, 14002}, std::nullopt, false})));
  // The estimate was due 5 minutes ago and has not been renewed, so the ETA line has to word an
  // overdue one. The step time of -8 minutes matches the moment the estimate was stated.
  KESH_TRY(add(RootWithoutPlan({"ses_5b8e2d71c4a3", "quenby", "checking the install guide against the build",
                                "quenby/2026-09-22-install-guide", At(-9 * kMinute), 0, std::nullopt,
                                {3104, 1207, 88410, 6012}, ETA(-5 * kMinute, -8 * kMinute, -5 * kMinute, ""),
                                false},
                               -8 * kMinute)));
  // The only root with waiting set: it is not live, although its estimate is still 38 minutes
  // ahead.
  KESH_TRY(add(RootWithoutPlan({"ses_8d4f1a6c2e97", "korvel", "asking which wording the owner wants",
                                "korvel/2026-09-22-wording", At(-7 * kMinute), 0, std::nullopt,
                                {2210, 980, 64120, 4410}, ETA(38 * kMinute, -6 * kMinute, 38 * kMinute, ""), true},
                               -6 * kMinute)));
  KESH_TRY(add(Row13()));
  KESH_TRY(add(SampleLongPlanRoot()));
  // These three cannot fail, so they skip the check. Their numbers are their places in the list,
  // as with the other numbered rows.
  topic.runs.push_back(Row15());
  topic.runs.push_back(Row16());
  topic.runs.push_back(Row17());
  KESH_TRY(add(SampleHandedBackHelper()));
  KESH_TRY(add(SampleCodexHelperWithPlan()));
  KESH_TRY(add(SampleNotReadHelper()));

  // Must come after the last row is added, since it works from the rows present at that moment.
  topic.Tally();
  // A literal larger than both the window and the twenty rows here, so total and rows differ; only
  // rows follows the list when one is added.
  topic.total = 280;
  topic.rows = static_cast<int64_t>(topic.runs.size());
  topic.window = 200;
  topic.rule =
      "every run that is working or was never seen to finish, whatever its age, plus the run that launched "
      "each one; then the most recent of the rest";
  return topic;
}

}  // namespace kesh::cli
