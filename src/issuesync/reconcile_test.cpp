/*
 * Runs the reconcile step over a real store fixture and checks what it leaves behind. A test links
 * a task to an issue, lays down a copy of that issue as GitHub would show it, runs one pass, then
 * reads tasks, links and the outbox back by SQL. GitHub's single-issue reads and duplicate
 * questions are replaced by hooks that note what was asked, and the host notes messages and log
 * lines. The budget a pass returns is checked as closely as its writes, because it shows which
 * questions were paid for. The last test goes through PollIssues instead, from a page of JSON to
 * the message in the holder's session.
 */
#include "issuesync/reconcile.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "forge/gh_run.h"
#include "forge/issue_calls.h"
#include "issuesync/pass.h"
#include "issuesync/testdata/gh_world.h"
#include "issuesync/testdata/host.h"
#include "supervise/errors.h"
#include "work/core/repository.h"
#include "work/core/stamp.h"
#include "work/testdata/fixtures.h"
#include "work/testdata/store_fixture.h"

namespace kesh::issuesync {
namespace {

const std::string kReconWeb = "remote:github.com/acme/web";

// The context is a function-local static, so the reference handed out stays valid for the whole
// run and is built on first use.
const Context& reconBg() {
  static const Context c = Context::Background();
  return c;
}

// Judges every task by its own repository's switch, with the agents the
// test declares there.
class ReconDeclaringSteps final : public MirrorSteps {
 public:
  // Accepting any row is enough here because SetUp records a single switch, so no task can be
  // judged by two of them.
  bool judgedBy(const std::vector<work::MirrorRepo>&, std::string_view, std::string_view) override { return true; }
  // The task's own repository decides, and the issue's is used only when the task has none. Both
  // sides go through RepositoryKey before they are compared, so two spellings of one repository
  // still meet. With no matching row the second value is false and the row is empty.
  std::pair<work::MirrorRepo, bool> judgingSwitch(const std::vector<work::MirrorRepo>& rows, std::string_view own,
                                                  std::string_view issue) override {
    const std::string key = work::RepositoryKey(own.empty() ? issue : own);
    for (const work::MirrorRepo& r : rows) {
      if (work::RepositoryKey(r.Key) == key) return {r, true};
    }
    return {{}, false};
  }
  // Each call is counted, which lets a test prove that one pass reads a declaration once however
  // many tasks need it. A repository nobody filled in yields an empty set through operator[], the
  // same answer as one that declares no agents.
  std::set<std::string> declaredIn(const work::MirrorRepo& row) override {
    ++reads;
    return agents[work::RepositoryKey(row.Key)];
  }
  // Looked up by what RepositoryKey returns, while the tests fill it under kReconWeb directly, so
  // that constant has to be in the form RepositoryKey gives back.
  std::map<std::string, std::set<std::string>> agents;
  int reads = 0;
};

// GitHub's answers to reading one issue and to asking what it duplicates.
struct ReconIssueReads {
  // The hooks are process-wide, so the old ones are saved before being replaced. The new ones
  // capture this: the object must stay where it was built for as long as they are installed. They
  // look at the members when called, so a test may change an answer between two passes.
  ReconIssueReads() : savedRead(outputs::ReadIssue()), savedDup(outputs::DuplicateOf()) {
    outputs::ReadIssue() = [this](const Context&, const std::string& repo, int64_t n) -> Result<outputs::IssueRead> {
      // Noted before the error is looked at, so a question that fails still shows up in asked. The
      // tests rely on this to tell a failed question from one never put.
      asked.push_back(fmt::format("read {} #{}", repo, n));
      if (readError) return Fail(*readError);
      return read;
    };
    outputs::DuplicateOf() = [this](const Context&, const std::string& repo, int64_t n) -> Result<int64_t> {
      asked.push_back(fmt::format("duplicate {} #{}", repo, n));
      if (dupError) return Fail(*dupError);
      return duplicateOf;
    };
  }
  // Putting the old hooks back keeps a later test from calling into a destroyed object.
  ~ReconIssueReads() {
    outputs::ReadIssue() = savedRead;
    outputs::DuplicateOf() = savedDup;
  }
  outputs::ReadIssueFn savedRead;
  outputs::DuplicateOfFn savedDup;
  // Left at its default, this is the answer for an issue that could not be found, which ends the
  // task.
  outputs::IssueRead read;
  std::optional<Error> readError;
  // Zero stands for GitHub naming no target: the close is then left waiting and the question is
  // put again later.
  int64_t duplicateOf = 0;
  std::optional<Error> dupError;
  std::vector<std::string> asked;
};

// The sentinel is what marks a call as never having left for GitHub, so its unit of budget is
// given back. A plain error such as the HTTP 502 used below carries no sentinel and does spend its
// unit.
Error ReconBreakerOpen() {
  Error e("gh: calls are paused until 10:00:00");
  e.WithSentinel(supervise::kErrOpen);
  return e;
}

TEST(ReconcileWords, TheClosedMessageSaysHowWhoAndWhen) {
  // The message prints the time on the local clock. The offset is therefore looked up for that day
  // first and the time built again with it, so 09:07 is expected on a machine in any time zone.
  const Time at = FromCivil(2026, 6, 3, 9, 7, 0, 0, LocalOffset(FromCivil(2026, 6, 3, 9, 7)));
  const std::string tail = ". Your claim ended with it; call `work available`.";
  // The cases show which parts drop out. A deleted or moved issue names neither person nor time,
  // even though both are set here. Without At there is no "at", without By no "by", and
  // DuplicateOf adds "of #9" only when it is set. A reason without wording of its own has its
  // underscores turned into spaces, so won_t_do reads "won t do".
  struct Case {
    work::IssueStateChange c;
    std::string want;
  } cases[] = {
      {{.StateReason = "deleted_or_moved", .By = "ada", .At = at},
       "T-4 ended because its issue was deleted or moved on GitHub" + tail},
      {{.StateReason = "duplicate", .By = "ada"}, "T-4 was closed on GitHub by ada as a duplicate" + tail},
      {{.StateReason = "duplicate", .At = at, .DuplicateOf = 9},
       "T-4 was closed on GitHub as a duplicate of #9 at 09:07" + tail},
      {{.StateReason = "won_t_do", .By = "bo"}, "T-4 was closed on GitHub by bo as won t do" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(closedMessage("T-4", c.c), c.want);
  }
}

TEST(ReconcileWords, TheMirrorsOwnAgentLabelsReplaceEveryAgentLabelRead) {
  // "Agent:Zed" goes as well as "agent:b", since the prefix is matched in any case. The other
  // labels keep their order and the given agent labels follow them.
  EXPECT_EQ(withAgentLabels({"kesh", "Agent:Zed", "bug", "agent:b"}, {"agent:builder"}),
            (std::vector<std::string>{"kesh", "bug", "agent:builder"}));
  EXPECT_EQ(withAgentLabels({"agent:b"}, {}), std::vector<std::string>{});
  work::IssueChange c;
  c.Link.AgentLabelsSeen = true;
  c.Link.LabelsSentAt = FromCivil(2026, 6, 3, 9, 0);
  // Equal times count as older: a copy read in the same instant as the label write may not show
  // that write yet. One second later it is taken as newer.
  c.CopySeenAt = c.Link.LabelsSentAt;
  EXPECT_TRUE(labelsOlderThanKesh(c)) << "read at the very time of the write";
  c.CopySeenAt += kSecond;
  EXPECT_FALSE(labelsOlderThanKesh(c));
  c.CopySeenAt = c.Link.LabelsSentAt;
  c.Link.AgentLabelsSeen = false;
  EXPECT_FALSE(labelsOlderThanKesh(c)) << "labels never seen are judged as read";
}

class ReconcileTest : public work::testdata::StoreFixture {
 public:
  ReconcileTest() : StoreFixture(FromCivil(2026, 6, 3, 9, 0)) {}

  // The order matters: the base SetUp comes first because the host is built from the store's
  // mirror and the fixture's directory, and the switch must be on record before Pass can find a
  // row to work on.
  void SetUp() override {
    StoreFixture::SetUp();
    std::filesystem::create_directories(dir.Sub("state"));
    host = std::make_unique<testdata::TestHost>(store->Capabilities().mirror, dir.Sub("state"), dir.path());
    host->work = store.get();
    // Only ses_H is in the registry, so a claim by another session stands for a holder that cannot
    // be told unless the test adds it.
    host->known = {"ses_H"};
    host->mem.steps = &steps;
    // With builder and b declared, a label can move a task from one to the other, while agent:zed
    // names an agent that is not declared.
    steps.agents[kReconWeb] = {"builder", "b"};
    lease.reset();
    ASSERT_TRUE(store->Capabilities().mirror->RecordMirrorSwitch(reconBg(), now, {kReconWeb, "github", kReconWeb, "", "/src/web"}));
    ASSERT_TRUE(store->Capabilities().mirror->RecordMirrorPoll(reconBg(), kReconWeb, {.GateReason = "", .GatedAt = now}));
  }

  // A task for builder linked to issue n as last read an hour ago, with
  // the agent label of builder.
  std::string Linked(const std::string& key, int64_t n, std::vector<std::string> labels = {"agent:builder"}) {
    const std::string id = FileFor(key, kReconWeb);
    lease.reset();
    work::IssueLink l;
    l.Key = kReconWeb;
    l.Number = n;
    l.State = "open";
    // An hour old, while Issue stamps its copy one minute old. The copy is thus newer than what
    // the link has recorded, and the pass has something to take in.
    l.RemoteUpdatedAt = now - kHour;
    l.AgentLabels = std::move(labels);
    l.AgentLabelsSeen = true;
    Status s = store->Capabilities().mirror->LinkIssue(reconBg(), id, l);
    EXPECT_TRUE(s) << s.error().text();
    return id;
  }
  outputs::CachedIssue Issue(int64_t n, std::vector<std::string> labels = {"kesh", "agent:builder"}) {
    // The defaults agree with Linked: open, with builder's agent label. A test therefore changes
    // just the field it is about, and the pass sees no other difference in state or labels.
    outputs::CachedIssue c;
    c.Number = n;
    c.NodeID = fmt::format("I_{}", n);
    c.URL = fmt::format("https://github.com/acme/web/issues/{}", n);
    c.State = "open";
    c.Title = fmt::format("Tidy the build t{}", n);
    c.Body = "Builds will be quicker to read.";
    c.Author = "ann";
    c.Labels = std::move(labels);
    c.UpdatedAt = now - kMinute;
    c.CreatedAt = now - 2 * kHour;
    return c;
  }
  void Copy(const outputs::CachedIssue& c) {
    lease.reset();
    auto n = store->Capabilities().mirror->ApplyIssuePage(reconBg(), kReconWeb, {c}, now);
    // A failed ASSERT in a helper returns from the helper alone, so the test carries on and may
    // show further failures that follow from this one.
    ASSERT_TRUE(n) << n.error().text();
  }
  static outputs::CachedIssue Closed(outputs::CachedIssue c, const std::string& reason, const std::string& by,
                                     Time at) {
    // Only the close is laid over the copy. UpdatedAt stays as Issue set it, so the closed copy is
    // still newer than the link.
    c.State = "closed";
    c.StateReason = reason;
    c.ClosedBy = by;
    c.ClosedAt = at;
    return c;
  }
  void Hold(const std::string& task, const std::string& session = "ses_H", const std::string& agent = "builder") {
    lease.reset();
    work::ClaimReq r;
    r.Task = task;
    r.Repository = kReconWeb;
    r.Session = session;
    r.Agent = agent;
    // Claiming through the store, rather than writing the state by SQL, gives the task a real
    // holder, whose session the pass can later look up and tell.
    r.Capacity = "available";
    auto c = store->Claim(reconBg(), r);
    ASSERT_TRUE(c) << c.error().text();
  }
  // One pass over the switches, the budget left.
  int64_t Pass(int64_t budget = 5) {
    lease.reset();
    // The rows are read afresh for each pass, and the clock is the fixture's now, so a test moves
    // time on between passes simply by adding to now.
    auto rows = store->Capabilities().mirror->MirrorRepos(reconBg(), false);
    EXPECT_TRUE(rows) << rows.error().text();
    // Capture starts just before the reconcile call, so errLines holds the lines of this pass
    // alone. The lines about telling a session land here, while failures of the pass go to
    // host->logs.
    kesh::LogCapture captured_log;
    auto [changed, left] = reconcileIssuesLeft(*host, reconBg(), *store->Capabilities().mirror, rows ? *rows : std::vector<work::MirrorRepo>{},
                                               budget, now);
    errLines = captured_log.Text();
    wrote = changed;
    return left;
  }
  // Rows are joined with a comma and no rows give an empty string. Comparing with a single id or
  // state therefore also proves that exactly one row matched.
  std::string Text(const std::string& sql) { return Join(work::testdata::Column(db(), sql), ","); }
  std::string TaskCol(const std::string& task, const std::string& col) {
    return Text(fmt::format("SELECT {} FROM tasks WHERE id = '{}'", col, task));
  }
  std::string LinkCol(const std::string& task, const std::string& col) {
    return Text(fmt::format("SELECT {} FROM task_issue WHERE task_id = '{}'", col, task));
  }
  std::vector<std::string> Asks() {
    std::vector<std::string> out;
    // Session and words are joined so that one comparison checks both who was told and what. The
    // host goes on collecting across passes, which is why the tests clear sent between cases.
    for (const messaging::AutomatedQuery& q : host->sent) out.push_back(q.Session + ": " + q.Ask);
    return out;
  }
  bool Logged(const std::string& line) {
    for (const std::string& l : host->logs) {
      if (l == line) return true;
    }
    return false;
  }
  // Fails every update of the table from now on, as a broken file would.
  void Break(const std::string& table) {
    // The trigger stops updates but not inserts, and its word "planted" is what the expected log
    // lines end in. A test lifts the fault by dropping broken_ plus the table's name.
    Run(fmt::format("CREATE TRIGGER broken_{0} BEFORE UPDATE ON {0} BEGIN SELECT RAISE(FAIL, 'planted'); END",
                    table));
  }

  // 14:05 on this machine's clock, the day of the test.
  Time LocalFive() {
    const Time guess = FromCivil(2026, 6, 3, 14, 5);
    return FromCivil(2026, 6, 3, 14, 5, 0, 0, LocalOffset(guess));
  }

  // Declared before host, which holds a pointer to it. Members are destroyed in reverse order, so
  // the host is gone before its steps are.
  ReconDeclaringSteps steps;
  ReconIssueReads gh;
  std::unique_ptr<testdata::TestHost> host;
  std::string errLines;
  bool wrote = false;
};

TEST_F(ReconcileTest, AClosedIssueEndsItsTaskAndTellsTheHolderWhen) {
  struct Case {
    // A close with an empty reason counts as completed and names nobody, while not_planned ends
    // the task as failed. The state on the task and the words to the holder come from the same
    // close.
    std::string reason, by, state, words;
  } cases[] = {
      {"completed", "ada", "completed", "was closed on GitHub by ada as completed at 14:05"},
      {"not_planned", "ada", "failed", "was closed on GitHub by ada as not planned at 14:05"},
      {"", "", "completed", "was closed on GitHub as completed at 14:05"},
  };
  // Each case takes a new issue number because the tasks of earlier cases stay in the store.
  int64_t n = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    host->sent.clear();
    const std::string id = Linked(fmt::format("t{}", n), n);
    Hold(id);
    Copy(Closed(Issue(n), c.reason, c.by, LocalFive()));
    EXPECT_EQ(Pass(), 5) << "a close costs no GitHub call";
    EXPECT_TRUE(wrote);
    EXPECT_EQ(TaskCol(id, "state"), c.state);
    EXPECT_EQ(Asks(), std::vector<std::string>{"ses_H: " + id + " " + c.words +
                                               ". Your claim ended with it; call `work available`."});
    // An exact match on the whole capture: telling the holder is the only line such a pass writes
    // there.
    EXPECT_EQ(errLines, fmt::format("kesh: told ses_H that {} changed on GitHub\n", id));
    EXPECT_EQ(LinkCol(id, "state"), "closed");
    // Applied and refreshed: the next pass has nothing to do.
    host->sent.clear();
    Pass();
    EXPECT_FALSE(wrote);
    EXPECT_TRUE(host->sent.empty());
    ++n;
  }
}

TEST_F(ReconcileTest, TheHolderIsToldOnlyInALiveSessionItsRegistryKnows) {
  // Two ways for the telling to fail: ses_gone is missing from the registry, while ses_R is known
  // but refuses the message. In both the task still ends, so a holder that cannot be reached does
  // not hold up the close.
  const std::string unknown = Linked("t1", 1);
  Hold(unknown, "ses_gone");
  const std::string refused = Linked("t2", 2);
  Hold(refused, "ses_R");
  host->known.insert("ses_R");
  host->refuse["ses_R"] = "that session has ended.";
  Copy(Closed(Issue(1), "completed", "ada", LocalFive()));
  Copy(Closed(Issue(2), "completed", "ada", LocalFive()));
  Pass();
  EXPECT_EQ(errLines, fmt::format("kesh: {} changed on GitHub; Kesh has no record of ses_gone to tell\n"
                                  "kesh: {} changed on GitHub; could not tell ses_R: that session has ended.\n",
                                  unknown, refused));
  EXPECT_EQ(TaskCol(unknown, "state"), "completed");
  EXPECT_EQ(TaskCol(refused, "state"), "completed");
}

TEST_F(ReconcileTest, ADuplicateFoldsIntoTheOpenTaskOfItsTargetAndTellsNobody) {
  const std::string target = Linked("t9", 9);
  const std::string id = Linked("t4", 4);
  // The target needs a copy too. A linked task without one would have its issue read first, which
  // would cost a unit and put a "read" line into asked.
  Copy(Issue(9));
  Copy(Closed(Issue(4), "duplicate", "ada", LocalFive()));
  gh.duplicateOf = 9;
  // One unit of five goes on asking what #4 duplicates. Carrying out the fold costs no further
  // call.
  EXPECT_EQ(Pass(), 4);
  EXPECT_EQ(gh.asked, std::vector<std::string>{"duplicate " + kReconWeb + " #4"});
  EXPECT_EQ(TaskCol(id, "state"), "folded");
  EXPECT_EQ(TaskCol(id, "folded_into"), target);
  EXPECT_GE(Count(fmt::format("SELECT COUNT(*) FROM events WHERE task_id = '{}' AND data LIKE "
                              "'%closed on GitHub as a duplicate by ada%'",
                              id)),
            1)
      << "the fold records the closer's login as its instruction";
  EXPECT_TRUE(host->sent.empty());
  EXPECT_EQ(TaskCol(target, "state"), "ready");
}

TEST_F(ReconcileTest, ARefusedFoldEndsTheDuplicateAndNamesItsTarget) {
  Linked("t9", 9);
  const std::string id = Linked("t4", 4);
  Hold(id);  // a held task is never folded
  Copy(Issue(9));
  Copy(Closed(Issue(4), "duplicate", "ada", LocalFive()));
  // The target is known and its task is open, but the claim on #4's task rules out the fold. The
  // task ends as failed instead, and the answer already paid for puts "of #9" into the words.
  gh.duplicateOf = 9;
  Pass();
  EXPECT_EQ(TaskCol(id, "state"), "failed");
  EXPECT_EQ(Asks(), std::vector<std::string>{"ses_H: " + id +
                                             " was closed on GitHub by ada as a duplicate of #9 at 14:05. Your "
                                             "claim ended with it; call `work available`."});
}

TEST_F(ReconcileTest, AnUnnamedDuplicateIsAskedAgainOnlyAfterAnHourAndOnlyWithBudget) {
  const std::string id = Linked("t4", 4);
  Copy(Closed(Issue(4), "duplicate", "ada", LocalFive()));
  gh.duplicateOf = 0;
  // The hour starts with this answer of "no target", which is stamped on the link. The next two
  // steps sit on either side of it: 59 minutes later nothing is asked, and at 61 minutes only the
  // budget decides.
  EXPECT_EQ(Pass(), 4);
  EXPECT_EQ(TaskCol(id, "state"), "ready");
  EXPECT_FALSE(LinkCol(id, "duplicate_asked_at").empty());
  EXPECT_EQ(LinkCol(id, "state"), "open") << "left, so the close is offered again";

  now += 59 * kMinute;
  EXPECT_EQ(Pass(), 5);
  EXPECT_EQ(gh.asked.size(), 1u) << "asked once an hour at most";

  now += 2 * kMinute;
  EXPECT_EQ(Pass(0), 0);
  EXPECT_EQ(gh.asked.size(), 1u) << "no budget, no question";

  // The clock has not moved since the pass without budget, so this question goes out only because
  // that pass left duplicate_asked_at alone. It brings the budget from 1 to 0.
  EXPECT_EQ(Pass(1), 0);
  EXPECT_EQ(gh.asked.size(), 2u);

  // A question that never reached GitHub costs nothing; one that failed there does.
  now += 2 * kHour;
  gh.dupError = ReconBreakerOpen();
  EXPECT_EQ(Pass(1), 1);
  EXPECT_TRUE(Logged("issues: " + kReconWeb + ": asking what #4 duplicates: " + outputs::SafeForgeError(ReconBreakerOpen())))
      << Join(host->logs, "\n");
  // Again at the same time as the pass before: a question that never left for GitHub gives back
  // its unit and does not start a new hour either, or this one would not be put.
  gh.dupError = Error("gh: HTTP 502");
  EXPECT_EQ(Pass(1), 0);
  EXPECT_EQ(TaskCol(id, "state"), "ready");
}

TEST_F(ReconcileTest, ADuplicateOfAnEndedTasksIssueRepointsAndEndsWithTheTargetsClose) {
  const std::string old = Linked("t9", 9);
  lease.reset();
  // Ended directly through the mirror, so #9 has no open task to fold into. That is what sends the
  // pass down the other way, pointing the duplicate's link at #9.
  ASSERT_TRUE(store->Capabilities().mirror->EndByIssue(reconBg(), old, {.Key = kReconWeb, .Number = 9, .State = "closed", .StateReason = "completed"}));
  Copy(Closed(Issue(9), "completed", "bo", LocalFive()));
  const std::string id = Linked("t4", 4);
  Hold(id);
  Copy(Closed(Issue(4), "duplicate", "ada", LocalFive()));
  gh.duplicateOf = 9;
  // One pass does both steps. The link moves from #4 to #9, with 4 kept in superseded_by, and then
  // the close of #9 is applied. The holder therefore hears of bo and "completed", not of ada's
  // duplicate, and the task ends as completed rather than failed.
  Pass();
  EXPECT_EQ(LinkCol(id, "number"), "9");
  EXPECT_EQ(LinkCol(id, "superseded_by"), "4");
  EXPECT_EQ(TaskCol(id, "state"), "completed");
  EXPECT_EQ(Asks(), std::vector<std::string>{"ses_H: " + id +
                                             " was closed on GitHub by bo as completed at 14:05. Your claim ended "
                                             "with it; call `work available`."});
}

TEST_F(ReconcileTest, AGoneOrMovedIssueEndsItsTaskAndACopyFromTheSameRepositoryIsKept) {
  struct Case {
    std::string name;
    outputs::IssueRead read;
    bool ends;
  } cases[] = {
      {"404 or a pull request", {}, true},
      {"transferred", {.Issue = Issue(1), .Found = true, .Repository = "acme/elsewhere"}, true},
      {"same repository", {.Issue = Issue(1), .Found = true, .Repository = "acme/web"}, false},
  };
  int64_t n = 1;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    host->sent.clear();
    const std::string id = Linked(fmt::format("t{}", n), n);
    Hold(id);
    // The cases were built with issue 1, so the number is set here to that of the task just
    // linked. This is why the loop takes the case by plain reference.
    c.read.Issue.Number = n;
    gh.read = c.read;
    // No copy was laid down, so the issue has to be read, bringing 3 to 2. The ended tasks of the
    // earlier cases have no copy either, yet they cost nothing, which shows that they are not read
    // again.
    EXPECT_EQ(Pass(3), 2) << "one read";
    EXPECT_EQ(gh.asked.back(), fmt::format("read {} #{}", kReconWeb, n));
    EXPECT_TRUE(wrote);
    if (c.ends) {
      EXPECT_EQ(TaskCol(id, "state"), "failed");
      EXPECT_EQ(Asks(), std::vector<std::string>{"ses_H: " + id +
                                                 " ended because its issue was deleted or moved on GitHub. Your "
                                                 "claim ended with it; call `work available`."});
    } else {
      EXPECT_EQ(TaskCol(id, "state"), "active");
      EXPECT_TRUE(host->sent.empty());
      EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM issue_cache WHERE number = {}", n)), 1);
    }
    ++n;
  }
}

TEST_F(ReconcileTest, AReadThatNeverReachedGitHubCostsNothingAndReadsComeFirst) {
  // The copy-less task has the later id, but its read is served first.
  const std::string seenFirst = Linked("t1", 1);
  Copy(Closed(Issue(1), "duplicate", "ada", LocalFive()));
  const std::string unread = Linked("t2", 2);
  gh.readError = ReconBreakerOpen();
  EXPECT_EQ(Pass(1), 0) << "the read's unit came back and went to the question about #1";
  EXPECT_TRUE(Logged("issues: " + kReconWeb + ": reading #2: " + outputs::SafeForgeError(ReconBreakerOpen())))
      << Join(host->logs, "\n");
  EXPECT_EQ(gh.asked, (std::vector<std::string>{"read " + kReconWeb + " #2", "duplicate " + kReconWeb + " #1"}));
  EXPECT_EQ(TaskCol(unread, "state"), "ready");

  gh.asked.clear();
  gh.readError = Error("gh: HTTP 502");
  // Two hours make the question about #1 due again, so nothing but the spent budget can keep it
  // from being asked.
  now += 2 * kHour;
  EXPECT_EQ(Pass(1), 0) << "a failed read spends its unit";
  EXPECT_EQ(gh.asked, std::vector<std::string>{"read " + kReconWeb + " #2"}) << "nothing left to ask about #1";
  EXPECT_EQ(TaskCol(seenFirst, "state"), "ready");
}

TEST_F(ReconcileTest, AReopenAfterTheEndFilesANewTaskWithTheOldAssignment) {
  const std::string id = Linked("t4", 4);
  Copy(Closed(Issue(4), "completed", "ada", LocalFive()));
  Pass();
  ASSERT_EQ(TaskCol(id, "state"), "completed");

  now += kHour;
  outputs::CachedIssue again = Issue(4);
  // The footer names the agent and the machine that filed the issue, and the new link must take
  // them into filer_agent and filer_mac, giving "builder/studio".
  again.Body = "Builds will be quicker to read.\n\n---\nFiled by builder · studio · via Kesh";
  again.UpdatedAt = now - kMinute;
  Copy(again);
  Pass();
  EXPECT_TRUE(wrote);
  const std::string fresh = Text(fmt::format("SELECT task_id FROM task_issue WHERE number = 4 AND task_id <> '{}'", id));
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(TaskCol(fresh, "assignment"), "builder");
  EXPECT_EQ(TaskCol(fresh, "state"), "ready");
  EXPECT_EQ(LinkCol(fresh, "agent_labels"), R"(["agent:builder"])");
  EXPECT_EQ(LinkCol(fresh, "filer_agent") + "/" + LinkCol(fresh, "filer_mac"), "builder/studio");
  // The query does not filter by task, so the match also proves that this is the only labels write
  // queued. The idempotency key is made of the new task's id and the issue number, so it differs
  // from any key for the ended task.
  EXPECT_EQ(Text("SELECT task_id || ' ' || op || ' ' || payload || ' ' || idempotency_key FROM issue_outbox WHERE op = "
                 "'labels'"),
            fmt::format(R"({} labels {{"add":["kesh","agent:builder"]}} labels|{}|4)", fresh, fresh));
  EXPECT_TRUE(Logged(fmt::format("issues: {}: #4 reopened; {} is its task now", kReconWeb, fresh)));
  EXPECT_EQ(LinkCol(id, "state"), "open") << "the ended task's link is refreshed";

  // Nothing more on the next pass: the new task holds the issue.
  const int64_t tasks = Count("SELECT COUNT(*) FROM tasks");
  Pass();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), tasks);
}

TEST_F(ReconcileTest, AReopenWaitsForItsOwnCloseAndYieldsToAnotherOpenTask) {
  const std::string id = Linked("t4", 4);
  Copy(Closed(Issue(4), "completed", "ada", LocalFive()));
  Pass();
  ASSERT_EQ(TaskCol(id, "state"), "completed");
  lease.reset();
  // A close of the mirror's own that is still in the outbox makes the open copy doubtful: it may
  // just show the issue before that close arrived. The pass therefore files nothing and leaves the
  // link closed, so the reopen comes up again.
  auto q = store->Capabilities().mirror->EnqueueOutbox(reconBg(), nullptr,
                                {.Task = id, .Key = kReconWeb, .Op = "close", .Payload = "{}", .IdempotencyKey = "close|4"});
  ASSERT_TRUE(q) << q.error().text();
  now += kHour;
  outputs::CachedIssue again = Issue(4);
  again.UpdatedAt = now - kMinute;
  Copy(again);
  const int64_t tasks = Count("SELECT COUNT(*) FROM tasks");
  Pass();
  EXPECT_FALSE(wrote);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), tasks) << "its own close is still unsettled";
  EXPECT_EQ(LinkCol(id, "state"), "closed");

  // Another open task on the issue: the ended one is only refreshed.
  Run(fmt::format("UPDATE issue_outbox SET done_at = '{}'", FormatRFC3339(now)));
  const std::string other = FileFor("other", kReconWeb);
  Run(fmt::format("INSERT INTO task_issue (task_id, repository_key, number, state, linked_at) VALUES ('{}', '{}', 4, "
                  "'open', '{}')",
                  other, kReconWeb, FormatRFC3339(now)));
  Pass();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), tasks + 1) << "only the one the test filed";
  EXPECT_EQ(LinkCol(id, "state"), "open");
}

TEST_F(ReconcileTest, ADraftLinkedToAnIssueIsOnlyRefreshed) {
  const std::string id = Linked("t4", 4);
  // Set by SQL after linking, so the task is a draft with a normal open link. The pass must follow
  // the issue on the link, first closed and then open, without touching the task's state.
  Run(fmt::format("UPDATE tasks SET state = 'draft' WHERE id = '{}'", id));
  Copy(Closed(Issue(4), "completed", "ada", LocalFive()));
  Pass();
  EXPECT_EQ(TaskCol(id, "state"), "draft");
  EXPECT_EQ(LinkCol(id, "state"), "closed");
  now += kHour;
  outputs::CachedIssue again = Issue(4);
  again.UpdatedAt = now - kMinute;
  Copy(again);
  const int64_t tasks = Count("SELECT COUNT(*) FROM tasks");
  Pass();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), tasks) << "a draft is never reopened";
  EXPECT_EQ(TaskCol(id, "state"), "draft");
}

TEST_F(ReconcileTest, AgentLabelsMoveParkOrOfferTheTask) {
  struct Case {
    // Only a single, declared agent moves the task. In "two agents" the label Agent:Builder counts
    // in spite of its capitals, and zed is single but not declared. Those cases park the task with
    // its old assignment kept, and in each case the holder's attempt ends.
    std::string name;
    std::vector<std::string> labels;
    std::string assignment, labelState, ask;
  } cases[] = {
      {"another declared agent", {"kesh", "agent:b"}, "b", "",
       "{} moved to b because its agent label was changed on GitHub; your attempt ended with it — call `work "
       "available`."},
      {"two agents", {"agent:b", "Agent:Builder"}, "builder", "parked",
       "{} is offered to nobody now: its agent label on GitHub no longer names one agent; your attempt ended with it "
       "— call `work available`."},
      {"no agent", {"kesh"}, "builder", "parked",
       "{} is offered to nobody now: its agent label on GitHub no longer names one agent; your attempt ended with it "
       "— call `work available`."},
      {"an undeclared agent", {"agent:zed"}, "builder", "parked",
       "{} is offered to nobody now: its agent label on GitHub no longer names one agent; your attempt ended with it "
       "— call `work available`."},
  };
  int64_t n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host->sent.clear();
    const std::string id = Linked(fmt::format("t{}", n), n);
    Hold(id);
    Copy(Issue(n, c.labels));
    Pass();
    EXPECT_TRUE(wrote);
    EXPECT_EQ(TaskCol(id, "assignment"), c.assignment);
    EXPECT_EQ(TaskCol(id, "state"), "ready") << "the holder's attempt ended";
    EXPECT_EQ(LinkCol(id, "label_state"), c.labelState);
    // The pattern comes from the table at run time, so it needs fmt::runtime: fmt checks literal
    // patterns when compiling and would reject this one.
    EXPECT_EQ(Asks(), std::vector<std::string>{"ses_H: " + fmt::format(fmt::runtime(c.ask), id)});
    ++n;
  }
}

TEST_F(ReconcileTest, PuttingTheAssignedAgentsLabelBackOffersTheTaskAgain) {
  const std::string id = Linked("t1", 1);
  Copy(Issue(1, {"kesh"}));
  Pass();
  ASSERT_EQ(LinkCol(id, "label_state"), "parked");
  // Parking also records the labels as read, here none. The label put back is then a change
  // against "[]", which is how the next pass notices it.
  ASSERT_EQ(LinkCol(id, "agent_labels"), "[]");
  now += kHour;
  outputs::CachedIssue back = Issue(1, {"kesh", "agent:builder"});
  back.UpdatedAt = now - kMinute;
  Copy(back);
  Pass();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(LinkCol(id, "label_state"), "");
  EXPECT_EQ(LinkCol(id, "agent_labels"), R"(["agent:builder"])");
  EXPECT_EQ(TaskCol(id, "assignment"), "builder");
}

TEST_F(ReconcileTest, LabelsAreNotJudgedWhenTheyMayBeTheMirrorsOwnOrNobodyDeclares) {
  // Read before the mirror's own label write: the link's labels stand.
  const std::string older = Linked("t1", 1);
  Copy(Issue(1, {"kesh", "agent:zed"}));
  // Sent one second after the copy was read, so the copy may predate the write. Its agent:zed is
  // ignored and builder's label stays on the link, while the rest of the copy is still taken in.
  Run(fmt::format("UPDATE task_issue SET labels_sent_at = '{}' WHERE task_id = '{}'", FormatRFC3339(now + kSecond),
                  older));
  // A labels write not sent yet.
  const std::string pending = Linked("t2", 2);
  Copy(Issue(2, {"agent:zed"}));
  lease.reset();
  ASSERT_TRUE(store->Capabilities().mirror->EnqueueOutbox(
      reconBg(), nullptr, {.Task = pending, .Key = kReconWeb, .Op = "labels", .Payload = "{}", .IdempotencyKey = "labels|x"}));
  // Both tasks were linked at the same clock time and began with the same value, so this one
  // reading serves to show that the first link moved on and the second did not.
  const std::string remote = LinkCol(pending, "remote_updated_at");
  Pass();
  EXPECT_EQ(LinkCol(older, "label_state"), "");
  EXPECT_EQ(LinkCol(older, "agent_labels"), R"(["agent:builder"])");
  EXPECT_NE(LinkCol(older, "remote_updated_at"), remote) << "refreshed with the link's own labels";
  EXPECT_EQ(LinkCol(pending, "label_state"), "");
  EXPECT_EQ(LinkCol(pending, "remote_updated_at"), remote) << "a pending labels write keeps the change unrefreshed";
  EXPECT_EQ(TaskCol(older, "assignment") + TaskCol(pending, "assignment"), "builderbuilder");

  // A repository that declares nothing: not judged, said once per pass.
  steps.agents[kReconWeb] = {};
  const std::string a = Linked("t3", 3);
  const std::string b = Linked("t5", 5);
  Copy(Issue(3, {"agent:b"}));
  Copy(Issue(5, {"agent:b"}));
  host->logs.clear();
  const int reads = steps.reads;
  Pass();
  EXPECT_EQ(TaskCol(a, "assignment"), "builder");
  EXPECT_EQ(TaskCol(b, "assignment"), "builder");
  const std::string line =
      fmt::format("issues: {}: {}: no declared agents could be read; agent labels on its tasks are not judged", kReconWeb, kReconWeb);
  EXPECT_EQ(std::count(host->logs.begin(), host->logs.end(), line), 1) << Join(host->logs, "\n");
  EXPECT_EQ(steps.reads - reads, 1) << "the declaration is read once a pass, not once a task";
}

TEST_F(ReconcileTest, AStaleInProgressLabelOnUntakenWorkIsQueuedForRemoval) {
  struct Case {
    std::string name, label;
    bool held;
    std::vector<std::string> assignees;
    int64_t queued;
  } cases[] = {
      {"untaken", "kesh:in-progress", false, {}, 1},
      {"another case", "KESH:in-progress", false, {}, 0},
      {"held", "kesh:in-progress", true, {}, 0},
      {"assigned", "kesh:in-progress", false, {"ann"}, 0},
  };
  int64_t n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = Linked(fmt::format("t{}", n), n);
    if (c.held) Hold(id);
    outputs::CachedIssue i = Issue(n, {"kesh", "agent:builder", c.label});
    i.Assignees = c.assignees;
    Copy(i);
    Pass();
    // SQLite's LIKE ignores case for ASCII letters, so a queued removal of KESH:in-progress would
    // be counted too, and the 0 for that case really means that nothing was queued.
    EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM issue_outbox WHERE task_id = '{}' AND op = 'labels' AND "
                                "payload LIKE '%kesh:in-progress%'",
                                id)),
              c.queued);
    ++n;
  }
}

TEST_F(ReconcileTest, EditedWordsRewriteTheTask) {
  const std::string id = Linked("t1", 1);
  Copy(Issue(1));
  Pass();  // the words as first read
  now += kHour;
  outputs::CachedIssue edited = Issue(1);
  edited.UpdatedAt = now - kMinute;
  edited.Title = "Make the build quicker to read";
  edited.Body = "Half the lines are noise.";
  Copy(edited);
  Pass();
  EXPECT_EQ(TaskCol(id, "title"), "Make the build quicker to read");
  EXPECT_EQ(TaskCol(id, "description"), "Half the lines are noise.");
}

TEST_F(ReconcileTest, EveryFailureIsLoggedAndLeavesTheChangeForTheNextPass) {
  struct Case {
    // The pattern uses {0} because the first line names the task twice, and a plain {} would ask
    // for a second argument.
    std::string name, table, line;  // line: after the task id
    std::function<void(const std::string& id, int64_t n)> change;
    std::function<void(const std::string& id)> applied;
  } cases[] = {
      {"ending a closed issue's task", "tasks", "ending {0}: work: moving {0} to completed: planted",
       [&](const std::string& id, int64_t n) {
         Hold(id);
         Copy(Closed(Issue(n), "completed", "ada", LocalFive()));
       },
       [&](const std::string& id) {
         EXPECT_EQ(TaskCol(id, "state"), "completed");
         EXPECT_EQ(host->sent.size(), 1u) << "told once, when it ended";
       }},
      {"taking the words", "task_issue", "writing the words of {0}: planted",
       [&](const std::string&, int64_t n) { Copy(Issue(n)); },
       [&](const std::string& id) { EXPECT_EQ(LinkCol(id, "words_title"), "Tidy the build t2"); }},
      {"recording what was read", "task_issue", "recording what was read of {0}: planted",
       [&](const std::string& id, int64_t n) {
         Copy(Issue(n));
         // The first pass gets the words recorded, so that the later copy differs in its time
         // alone. Otherwise the planted fault would strike while writing the words, and the line
         // about recording what was read would not appear.
         Pass();
         ASSERT_FALSE(LinkCol(id, "words_title").empty());
         now += kHour;
         outputs::CachedIssue later = Issue(n);
         later.UpdatedAt = now - kMinute;
         Copy(later);
       },
       [&](const std::string& id) { EXPECT_EQ(LinkCol(id, "remote_updated_at"), work::stamp(now - kMinute)); }},
      {"recording labels to park", "task_issue", "recording the labels of {0}: planted",
       [&](const std::string&, int64_t n) { Copy(Issue(n, {"kesh"})); },
       [&](const std::string& id) { EXPECT_EQ(LinkCol(id, "label_state"), "parked"); }},
  };
  int64_t n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host->sent.clear();
    host->logs.clear();
    const std::string id = Linked(fmt::format("t{}", n), n);
    c.change(id, n);
    // Broken only after the change is prepared, because claiming the task and the extra pass above
    // update these same tables themselves.
    Break(c.table);
    Pass();
    const std::string want = fmt::format("issues: {}: {}", kReconWeb, fmt::format(fmt::runtime(c.line), id));
    EXPECT_TRUE(std::any_of(host->logs.begin(), host->logs.end(),
                            [&](const std::string& l) { return l.find(want) != std::string::npos; }))
        << want << " not among:\n" << Join(host->logs, "\n");
    // With the end not written, the holder must hear nothing. It is told in the pass that does end
    // the task, which the first case checks by counting one message after the fault is lifted.
    EXPECT_TRUE(host->sent.empty());
    Run(fmt::format("DROP TRIGGER broken_{}", c.table));
    Pass();
    c.applied(id);
    ++n;
  }
}

// The whole pass: a close read from GitHub's page reaches the task in the
// same pass, after the sender.
class ReconcilePassTest : public testdata::GHWorld {
 public:
  ReconcilePassTest() : GHWorld(FromCivil(2026, 6, 3, 15, 0)) {}
};

TEST_F(ReconcilePassTest, ACloseReadInThePassEndsTheTaskAndTellsTheHolder) {
  const std::string key = "remote:github.com/acme/web";
  Mirror(key);
  Poll(key, {.ETag = "\"t\"", .Since = "2026-06-02T00:00:00Z", .PolledAt = now - kHour, .FullReadAt = now - kHour});
  Poll(key, {.GateReason = "", .GatedAt = now - kMinute});
  const std::string id = FileFor("t4", key);
  lease.reset();
  work::IssueLink l;
  l.Key = key;
  l.Number = 4;
  l.State = "open";
  // Older than the issue's updated_at below, which is one minute before now, so the page brings
  // news for this link.
  l.RemoteUpdatedAt = now - 2 * kHour;
  l.AgentLabels = {"agent:builder"};
  l.AgentLabelsSeen = true;
  ASSERT_TRUE(store->Capabilities().mirror->LinkIssue(Context::Background(), id, l));
  work::ClaimReq r{.Task = id, .Repository = key, .Session = "ses_H", .Agent = "builder", .Capacity = "available"};
  ASSERT_TRUE(store->Claim(Context::Background(), r));
  host->work = store.get();
  host->known = {"ses_H"};

  const Time closedAt = FromCivil(2026, 6, 3, 14, 5, 0, 0, LocalOffset(FromCivil(2026, 6, 3, 14, 5)));
  const std::string issue =
      R"({"number":4,"node_id":"I_4","html_url":"https://github.com/acme/web/issues/4","state":"closed",)"
      R"("state_reason":"completed","title":"Tidy the build t4","body":"b","user":{"login":"ann"},)"
      R"("labels":[{"name":"kesh"},{"name":"agent:builder"}],"assignees":[],"updated_at":")" +
      FormatRFC3339(now - kMinute) + R"(","created_at":"2026-06-01T00:00:00Z","comments":0,"closed_at":")" +
      FormatRFC3339(closedAt) + R"(","closed_by":{"login":"ada"}})";
  gh.Answer({.out = testdata::GHPage("[" + issue + "]", "ETag: \"n\"\r\n")});
  lease.reset();
  kesh::LogCapture captured_log;
  const bool wrote = PollIssues(*host, Context::Background(), now, PassSettings{3, 5 * kMinute, ""});
  const std::string err = captured_log.Text();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(Join(work::testdata::Column(db(), "SELECT state FROM tasks WHERE id = '" + id + "'"), ""), "completed");
  ASSERT_EQ(host->sent.size(), 1u) << Join(host->logs, "\n");
  EXPECT_EQ(host->sent[0].Session, "ses_H");
  EXPECT_EQ(host->sent[0].Ask, id + " was closed on GitHub by ada as completed at 14:05. Your claim ended with it; "
                                    "call `work available`.");
  // The logger's own lines carry a date; the tell's line does not.
  const std::string told = "kesh: told ses_H that " + id + " changed on GitHub\n";
  // The whole pass may log other lines as well, so the capture is searched rather than compared.
  // The line must stand at the start of the text or right after a line break, which rules out a
  // prefix in front of it.
  EXPECT_TRUE(err.starts_with(told) || err.find("\n" + told) != std::string::npos) << err;
}

}  // namespace
}  // namespace kesh::issuesync
