/*
 * Sends the work tool's claim action through workToolCall against a fake GitHub, then checks the
 * reply's wording, the rows in the store and what is left on the issue. A ClaimMac plays one
 * machine with its own folder and database. The fixture replaces the process-wide machine id and
 * name functions, so the state folder passed to them decides which machine is speaking, while
 * FakeGitHub::Acting sets the login for a scope. Tests prepare the store and the fake's failures
 * first and claim last, since the claim reads both.
 */
#include "worktool/claim_mirrored.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "forge/testing/fake_github.h"
#include "store/db.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "work/mirror/issue_body.h"
#include "work/mirror/issue_mirror.h"
#include "work/store.h"
#include "worktool/actions.h"
#include "worktool/caller.h"

namespace kesh::worktool {
namespace {

using outputs::ghfake::FakeGitHub;

constexpr const char* kLedger = "github.com/o/ledger";
constexpr int64_t kIssue = 512;
// The stores' clocks and the fake's clock both stand here, so an older comment's age is an exact
// offset from this time.
const Time kStart = FromCivil(2026, 7, 1, 9, 0);

// One machine: its own state folder (so its own machine id), its own
// work.db holding T-1 for fenlow, linked to issue #512 with mirroring on.
struct ClaimMac {
  // The folder name also names the database file, and the store's clock is fixed at kStart.
  ClaimMac(const std::string& folder, std::string name_) : name(std::move(name_)) {
    state = dir.Sub(folder);
    work::Options o;
    o.Now = [] { return kStart; };
    auto s = work::SQLite::Open(dir.Sub(folder + "-work.db"), std::move(o));
    EXPECT_TRUE(s) << s.error().text();
    store = std::move(*s);
    cfg.StateDir = state;
  }
  // Gives the new id, or an empty string when the store refuses. It uses EXPECT because a fatal
  // ASSERT returns void and cannot stand in a function with a result.
  std::string File(const std::string& key) {
    work::Draft d;
    d.Title = "Balance the ledger " + key;
    d.Summary = "Totals will add up.";
    d.Assignment = "fenlow";
    d.Repository = kLedger;
    d.BySession = "ses_filer";
    d.IdempotencyKey = key;
    auto t = store->Create(Context::Background(), d);
    EXPECT_TRUE(t) << t.error().text();
    return t ? t->ID : "";
  }
  // With the default argument the poll time stays unset, and a refusal then says GitHub was "not
  // reached yet". A given time such as 14:07 turns that into "not reached since 14:07".
  void MirrorOn(Time polledAt = {}) {
    ASSERT_TRUE(store->Capabilities().mirror->RecordMirrorSwitch(Context::Background(), kStart, {kLedger, "github", kLedger, "", "/src/l"}));
    work::MirrorPoll p;
    p.GateReason = "";
    p.GatedAt = kStart;
    if (polledAt != Time{}) p.PolledAt = polledAt;
    ASSERT_TRUE(store->Capabilities().mirror->RecordMirrorPoll(Context::Background(), kLedger, p));
  }
  void Link(const std::string& task, int64_t number = kIssue) {
    work::IssueLink l;
    l.Key = kLedger;
    l.Number = number;
    l.URL = "https://github.com/o/ledger/issues/" + std::to_string(number);
    l.State = "open";
    ASSERT_TRUE(store->Capabilities().mirror->LinkIssue(Context::Background(), task, l));
  }
  // T-1, mirrored and linked.
  void Seed(Time polledAt = {}, int64_t number = kIssue) {
    // Needs a store without tasks, where the first id is T-1. The claim's JSON and the queries
    // name T-1 literally, so another id would make them look at nothing.
    ASSERT_EQ(File("k1"), "T-1");
    MirrorOn(polledAt);
    Link("T-1", number);
  }
  WorkCaller Caller(const std::string& session = "ses_fenlow") const {
    WorkCaller c;
    c.Session = session;
    c.Agent = "fenlow";
    c.Repository = kLedger;
    return c;
  }
  // A padded id, as agents sometimes send it.
  workReply Claim(const std::string& session = "ses_fenlow", const Context& ctx = Context::Background()) {
    // Goes in as raw JSON through the tool's entry point, so argument parsing, trimming of the id
    // and the final wording are tested along with the claim.
    return workToolCall(ctx, cfg, *store, Caller(session), "", R"({"action":"claim","task":" T-1 "})");
  }
  // A query that fails is reported as a test failure and gives -1, a value no COUNT(*) can match
  // by chance.
  int64_t Count(const std::string& sql) {
    auto c = store->core().conn();
    EXPECT_TRUE(c);
    auto n = (**c).QueryInt64(sql);
    EXPECT_TRUE(n) << sql << ": " << (n ? "" : n.error().text());
    return n ? *n : -1;
  }
  // An attempt is open as long as its ended_at is null.
  int64_t OpenAttempts() { return Count("SELECT COUNT(*) FROM attempts WHERE task_id = 'T-1' AND ended_at IS NULL"); }
  // Counts the releases queued for T-1 and splits them by a flag in the payload text. instr gives
  // a 1-based position, or 0 when the text is absent, so "> 0" picks the rows that release only
  // the claim comment and "= 0" picks the others.
  int64_t Releases(bool commentOnly) {
    return Count(std::string("SELECT COUNT(*) FROM issue_outbox WHERE op = 'unassign' AND task_id = 'T-1' AND "
                             "idempotency_key LIKE 'unassign|T-1|c%' AND instr(payload, '\"comment_only\":true') ") +
                 (commentOnly ? "> 0" : "= 0"));
  }

  // Comes before the store so that it is destroyed after it, once the database is closed.
  kesh::testing::TempDir dir;
  std::string state;
  std::string name;
  std::unique_ptr<work::SQLite> store;
  config::Config cfg;
};

class ClaimMirroredTest : public ::testing::Test {
 public:
  ClaimMirroredTest() {
    saved_id_ = machineIDOf();
    saved_name_ = machineNameOf();
    // Folders other than ana's fall to the second id, and likewise to ben's name below. A machine
    // built inside a test therefore speaks as benbox unless the test installs its own mapping.
    machineIDOf() = [this](const std::string& dir) { return dir == ana.state ? "m_00000000000000aa" : "m_00000000000000bb"; };
    machineNameOf() = [this](const std::string& dir) { return dir == ana.state ? ana.name : ben.name; };
    gh.AddIssue(kLedger, kIssue);
    gh.SetNow(kStart);
  }
  // The replacements capture this fixture, and one test installs some that capture its loop's
  // locals. Left in place, they would be called by later tests after those objects are gone.
  ~ClaimMirroredTest() override {
    machineIDOf() = saved_id_;
    machineNameOf() = saved_name_;
  }

  // The full refusal for an unconfirmed claim. Only the reason and the words on when GitHub was
  // last reached vary, so comparing against it pins the whole sentence.
  std::string Refused(const std::string& reason, const std::string& github = "not reached yet") {
    return "T-1 was not claimed: Kesh cannot confirm nobody else has it; GitHub " + github + " (" + reason +
           "). Try again in a minute, or take other work.";
  }

  ClaimMac ana{"ana-state", "anabox"};
  ClaimMac ben{"ben-state", "benbox"};
  FakeGitHub gh;

 private:
  std::function<std::string(const std::string&)> saved_id_;
  std::function<std::string(const std::string&)> saved_name_;
};

// Either thread may win, so nothing here expects a fixed winner. The checks take winner and loser
// from which reply failed.
TEST_F(ClaimMirroredTest, TwoMachinesRacingForOneIssueLeaveOneHolder) {
  struct Case {
    const char* name;
    std::string anaLogin, benLogin;
    std::string lostWords;  // the loser's reply, %s for the winner's machine name
  };
  // Two logins let the loser's reply name the other person. With one login on both machines only
  // the machine name tells them apart, so that wording has no %L.
  const std::vector<Case> cases = {
      {"two logins", "ana", "ben", "T-1 is taken by %L on %s."},
      {"one login", "ana", "ana", "T-1 is held on your other machine, %s."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClaimMac a{std::string(c.name) + "-a", "anabox"};
    ClaimMac b{std::string(c.name) + "-b", "benbox"};
    // Both stores link T-1 to this case's own issue.
    const int64_t issue = c.anaLogin == c.benLogin ? 600 : 601;
    // The two cases share one fake, so they use issues 601 and 600. A shared issue would carry the
    // first case's claim into the second.
    a.Seed({}, issue);
    b.Seed({}, issue);
    gh.AddIssue(kLedger, issue);
    // The fixture's mapping knows ana's folder only and would give both of these machines the same
    // id and name.
    machineIDOf() = [&](const std::string& dir) { return dir == a.state ? "m_00000000000000aa" : "m_00000000000000bb"; };
    machineNameOf() = [&](const std::string& dir) { return dir == a.state ? a.name : b.name; };

    // Holds each thread until the other has arrived, so the two claims start together instead of
    // one finishing before the other begins.
    std::latch start(2);
    workReply ra, rb;
    std::thread ta([&] {
      // The login is chosen inside the thread and before the wait, so the claim that follows
      // cannot start without it.
      FakeGitHub::Acting as(c.anaLogin);
      start.arrive_and_wait();
      ra = a.Claim();
    });
    std::thread tb([&] {
      FakeGitHub::Acting as(c.benLogin);
      start.arrive_and_wait();
      rb = b.Claim();
    });
    // Both replies are written by the threads without a lock. They may be read only after the
    // joins.
    ta.join();
    tb.join();

    // Exactly one claim must fail. Equal flags would mean two holders or none, and the choice of
    // winner below would have no meaning, so this check is fatal.
    ASSERT_NE(ra.failed, rb.failed) << ra.text << "\n" << rb.text;
    ClaimMac& winner = ra.failed ? b : a;
    ClaimMac& loser = ra.failed ? a : b;
    const workReply& lost = ra.failed ? ra : rb;
    const std::string winLogin = ra.failed ? c.benLogin : c.anaLogin;
    EXPECT_EQ(winner.OpenAttempts(), 1);
    EXPECT_EQ(winner.Count("SELECT COUNT(*) FROM tasks WHERE id = 'T-1' AND state = 'active'"), 1);
    EXPECT_EQ(loser.Count("SELECT COUNT(*) FROM attempts"), 0);
    EXPECT_EQ(loser.Count("SELECT COUNT(*) FROM tasks WHERE id = 'T-1' AND state = 'ready'"), 1);

    outputs::ghfake::FakeIssue seen = gh.Issue(kLedger, issue);
    // One assignee even when two logins raced: the loser leaves neither an assignment nor a
    // comment on the issue.
    EXPECT_EQ(seen.assignees, std::vector<std::string>{winLogin});
    EXPECT_EQ(seen.labels, std::vector<std::string>{"kesh:in-progress"});
    ASSERT_EQ(seen.comments.size(), 1u);  // the loser's comment is gone
    EXPECT_EQ(seen.comments[0].Author, winLogin);
    EXPECT_NE(seen.comments[0].Body.find("Taken by fenlow on " + winner.name + "."), std::string::npos);

    std::string want = c.lostWords;
    want.replace(want.find("%s"), 2, winner.name);
    // Only the two-login wording contains %L, so its absence is not an error.
    if (size_t at = want.find("%L"); at != std::string::npos) want.replace(at, 2, winLogin);
    EXPECT_EQ(lost.text, want + " Its claim on GitHub came first; nothing was claimed here — call `work available`.");
  }
}

TEST_F(ClaimMirroredTest, OlderClaimsOfTheSameLoginAreReleased) {
  ana.Seed();
  work::IssueClaim old{0, "m_00000000000000cc", "ana", "oldbox"};
  // The clock is set back before the post and forward again after it, which makes the older claim
  // two hours old when the new one arrives.
  gh.SetNow(kStart - 2 * kHour);
  const int64_t oldID = gh.Post(kLedger, kIssue, "ana", work::ClaimLine(old, false) + "\nTaken by fenlow on oldbox.");
  gh.SetNow(kStart);
  FakeGitHub::Acting as("ana");
  workReply r = ana.Claim();
  ASSERT_FALSE(r.failed) << r.text;
  outputs::ghfake::FakeIssue seen = gh.Issue(kLedger, kIssue);
  // The older comment is edited in place and keeps its id. The new claim is a second comment, and
  // its id and login are what the store records for the task.
  ASSERT_EQ(seen.comments.size(), 2u);
  EXPECT_EQ(seen.comments[0].ID, oldID);
  EXPECT_EQ(seen.comments[0].Body,
            work::ClaimLine(old, true) + "\nReleased by Kesh — a later claim by the same login replaced it.");
  EXPECT_EQ(ana.Count("SELECT COUNT(*) FROM task_issue WHERE task_id = 'T-1' AND claim_login = 'ana' AND "
                      "claim_comment_id = " + std::to_string(seen.comments[1].ID)),
            1);
}

// The older claim cannot be marked released because the edit fails, so the new claim is not
// confirmed either. No attempt opens, both comments stay on the issue, and one release of the new
// claim comment is queued.
TEST_F(ClaimMirroredTest, AFailedReleaseOfAnOlderClaimLeavesTheNewOneUnconfirmed) {
  ana.Seed();
  gh.SetNow(kStart - 2 * kHour);
  gh.Post(kLedger, kIssue, "ana", work::ClaimLine({0, "m_00000000000000cc", "ana", "oldbox"}, false));
  gh.SetNow(kStart);
  gh.Fail("EditComment");
  FakeGitHub::Acting as("ana");
  workReply r = ana.Claim();
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.text, Refused("the forge request failed"));
  EXPECT_EQ(ana.Releases(true), 1);
  EXPECT_EQ(ana.OpenAttempts(), 0);
  EXPECT_EQ(gh.Issue(kLedger, kIssue).comments.size(), 2u);
}

// An earlier claim by someone else stops counting once it is old and its login is not assigned.
// Unassigned, a claim of 120 seconds gives way and one of 60 seconds still wins, so the limit lies
// between those; an assigned login wins at 120 seconds too.
TEST_F(ClaimMirroredTest, AnOlderClaimStandsOnlyWhileItsLoginIsAssigned) {
  struct Case {
    const char* name;
    Duration before;
    bool assigned;
    bool anaWins;
  };
  const std::vector<Case> cases = {
      {"old, unassigned", 2 * kMinute, false, true},
      {"old, still assigned", 2 * kMinute, true, false},
      {"racing, unassigned", 60 * kSecond, false, false},
  };
  // Rises with each case and is part of the folder name, so no case meets the comments or the
  // store of the one before.
  int64_t issue = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClaimMac m{std::string("older-") + std::to_string(issue), "anabox"};
    m.Seed({}, issue);
    gh.AddIssue(kLedger, issue);
    gh.SetNow(kStart - c.before);
    gh.Post(kLedger, issue, "ben", work::ClaimLine({0, "m_00000000000000dd", "ben", "benbox"}, false));
    if (c.assigned) gh.Assign(kLedger, issue, "ben");
    gh.SetNow(kStart);
    FakeGitHub::Acting as("ana");
    workReply r = m.Claim();
    EXPECT_EQ(r.failed, !c.anaWins) << r.text;
    if (!c.anaWins) {
      EXPECT_EQ(r.text,
                "T-1 is taken by ben on benbox. Its claim on GitHub came first; nothing was claimed here — call `work "
                "available`.");
    }
    EXPECT_EQ(m.OpenAttempts(), c.anaWins ? 1 : 0);
    ++issue;
  }
}

TEST_F(ClaimMirroredTest, ASignedOutGhSendsNothing) {
  // The reply prints the last poll as a clock time, so the zone is pinned to make 14:07 come out
  // the same on any machine. tzset makes the C library read the new value.
  kesh::testing::ScopedEnv tz("TZ", "UTC");
  tzset();
  ana.Seed(FromCivil(2026, 7, 1, 14, 7));
  ben.Seed();
  FakeGitHub::Acting as("");
  workReply never = ben.Claim();
  workReply polled = ana.Claim();
  EXPECT_TRUE(never.failed);
  const std::string why = "the forge denied access; check GitHub CLI authentication and repository access";
  EXPECT_EQ(never.text, Refused(why));
  EXPECT_EQ(polled.text, Refused(why, "not reached since 14:07"));
  // One call per claim, two in all: the login is asked for first, and its failure ends the claim
  // before anything is sent. With nothing on GitHub to take back, the outbox stays empty, yet the
  // refusal is still recorded as an event.
  EXPECT_EQ(gh.Calls(), (std::vector<std::string>{"ViewerLogin", "ViewerLogin"}));
  EXPECT_EQ(ana.Count("SELECT COUNT(*) FROM issue_outbox"), 0);
  EXPECT_EQ(ana.Count("SELECT COUNT(*) FROM events WHERE task_id = 'T-1' AND instr(data, 'claim_unconfirmed') > 0"), 1);
}

TEST_F(ClaimMirroredTest, WhatGitHubDidNotKeepIsUnconfirmedAndReleased) {
  struct Case {
    const char* name;
    std::function<void(FakeGitHub&)> arrange;
    std::string reason;
    bool commentOnly;
  };
  // The last field says which release is expected. Trouble with the claim comment or its listing
  // queues a release of the comment alone; trouble with the assignment or the label queues the
  // wider one.
  const std::vector<Case> cases = {
      {"dropped assignment", [](FakeGitHub& g) { g.DropAssignments(); },
       "GitHub did not keep ana as the assignee of #512", false},
      {"hidden comment", [](FakeGitHub& g) { g.HideNextComment(); }, "GitHub did not show the claim comment it took",
       true},
      {"failed label", [](FakeGitHub& g) { g.Fail("AddLabels"); }, "the forge request failed", false},
      {"failed listing", [](FakeGitHub& g) { g.Fail("ListComments"); }, "the forge request failed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGitHub fresh;  // this case's own GitHub
    ClaimMac m{std::string("kept-") + c.name, "anabox"};
    m.Seed();
    fresh.AddIssue(kLedger, kIssue);
    fresh.SetNow(kStart);
    c.arrange(fresh);
    FakeGitHub::Acting as("ana");
    workReply r = m.Claim();
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.text, Refused(c.reason));
    EXPECT_EQ(m.Releases(c.commentOnly), 1);
    // Counts rows of any kind, so the release found above must be the only thing queued.
    EXPECT_EQ(m.Count("SELECT COUNT(*) FROM issue_outbox"), 1);
    EXPECT_EQ(m.OpenAttempts(), 0);
    EXPECT_EQ(m.Count("SELECT COUNT(*) FROM tasks WHERE id = 'T-1' AND state = 'ready'"), 1);
  }
}

// The claim's own comment makes 1001. At 100 comments a page, ten listing calls read 1000, so the
// order of claims cannot be settled and the claim is refused with its own wording.
TEST_F(ClaimMirroredTest, AnIssueWithAThousandCommentsCannotBeJudged) {
  ana.Seed();
  for (int i = 0; i < 1000; ++i) gh.Post(kLedger, kIssue, "carol", "+1");
  FakeGitHub::Acting as("ana");
  workReply r = ana.Claim();
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.text,
            "T-1 was not claimed: its GitHub issue #512 has more than 1000 comments, more than Kesh reads, so Kesh "
            "cannot see whose claim came first. Nothing was claimed here; take other work, or ask a person to close "
            "the issue and file it anew.");
  EXPECT_EQ(ana.Releases(true), 1);
  int64_t pages = 0;
  // The comparison adds 1 for a listing call and 0 for any other.
  for (const std::string& call : gh.Calls()) pages += call == "ListComments";
  EXPECT_EQ(pages, 10);
}

TEST_F(ClaimMirroredTest, TheStoresRefusalAfterGitHubConfirmedIsTheReply) {
  ana.Seed();
  // The hook runs while the claim is adding its label on GitHub. Another session takes T-1 in the
  // store at that moment, so the store's claim that follows finds it held.
  gh.OnAddLabels([&] {
    work::ClaimReq other;
    other.Task = "T-1";
    other.Session = "ses_other";
    other.Agent = "fenlow";
    other.Repository = kLedger;
    ASSERT_TRUE(ana.store->Claim(Context::Background(), other));
  });
  FakeGitHub::Acting as("ana");
  workReply r = ana.Claim();
  EXPECT_TRUE(r.failed);
  EXPECT_NE(r.text.find("T-1 is already claimed by ses_other"), std::string::npos) << r.text;
  EXPECT_EQ(ana.Count("SELECT COUNT(*) FROM attempts WHERE session = 'ses_fenlow'"), 0);
  // An attempt is open here, so only the claim line is released.
  EXPECT_EQ(ana.Releases(true), 1);
}

TEST_F(ClaimMirroredTest, AnEndedCallIsNotClaimedLocally) {
  ana.Seed();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Ends the call's context in the middle of its GitHub work. The claim must not go on to the
  // store, and the release must still be queued although the context is already over.
  gh.OnAddLabels([cancel = cancel] { cancel(); });
  FakeGitHub::Acting as("ana");
  workReply r = ana.Claim("ses_fenlow", ctx);
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.text, Refused("the forge request failed"));
  EXPECT_EQ(ana.OpenAttempts(), 0);
  EXPECT_EQ(ana.Releases(false), 1);
}

TEST_F(ClaimMirroredTest, ALosingCommentThatCannotBeDeletedIsLoggedAndReleased) {
  ana.Seed();
  // Ben's claim is on the issue before ana's, so hers loses and has to be deleted.
  gh.Post(kLedger, kIssue, "ben", work::ClaimLine({0, "m_00000000000000bb", "ben", "benbox"}, false));
  gh.Fail("DeleteComment");
  LogCapture log;
  FakeGitHub::Acting as("ana");
  workReply r = ana.Claim();
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.text.rfind("T-1 is taken by ben on benbox.", 0), 0u) << r.text;
  // A failed delete does not change the reply about who holds the task. It shows in the log, which
  // names the comment left behind, and as a queued release.
  EXPECT_TRUE(log.Contains("work: deleting T-1's losing claim comment 1001: the forge request failed"))
      << (log.Messages().empty() ? "" : log.Messages()[0]);
  EXPECT_EQ(ana.Releases(true), 1);
}

TEST_F(ClaimMirroredTest, TasksThatAreNotTheMirrorsBusinessSendNothing) {
  struct Case {
    const char* name;
    std::function<void(ClaimMac&)> arrange;
    std::string reply;  // how the store's own claim begins its answer
  };
  // Each case leaves T-1 in a state where the store answers alone. The reply must start with the
  // store's words, and neither a GitHub call nor an outbox row may follow.
  const std::vector<Case> cases = {
      {"no link",
       [](ClaimMac& m) {
         ASSERT_EQ(m.File("k1"), "T-1");
         m.MirrorOn();
       },
       "claimed T-1 as attempt 1."},
      {"no mirroring", [](ClaimMac& m) {
         ASSERT_EQ(m.File("k1"), "T-1");
         m.Link("T-1");
       },
       "claimed T-1 as attempt 1."},
      {"held by this session",
       [](ClaimMac& m) {
         m.Seed();
         work::ClaimReq req;
         req.Task = "T-1";
         req.Session = "ses_fenlow";
         req.Agent = "fenlow";
         req.Repository = kLedger;
         ASSERT_TRUE(m.store->Claim(Context::Background(), req));
       },
       "you already hold T-1"},
      {"parked",
       [](ClaimMac& m) {
         m.Seed();
         ASSERT_TRUE(m.store->Capabilities().mirror->MarkLabelState(Context::Background(), "T-1", "parked"));
       },
       "T-1 is offered to nobody"},
      {"reserved for another session",
       [](ClaimMac& m) {
         m.Seed();
         auto conn = m.store->core().conn();
         ASSERT_TRUE(conn);
         ASSERT_TRUE((**conn).Exec("UPDATE tasks SET reserved_for = 'ses_next' WHERE id = 'T-1'"));
       },
       "T-1 is held for ses_next"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClaimMac m{std::string("plain-") + c.name, "anabox"};
    c.arrange(m);
    // A fatal assertion inside arrange leaves only that lambda, so the test has to stop here
    // itself.
    if (::testing::Test::HasFatalFailure()) return;
    // The fake is shared by the cases, so calls are cleared before each claim.
    gh.ClearCalls();
    FakeGitHub::Acting as("ana");
    workReply r = m.Claim();
    EXPECT_EQ(r.text.rfind(c.reply, 0), 0u) << r.text;
    EXPECT_EQ(gh.Calls(), std::vector<std::string>{});
    EXPECT_EQ(m.Count("SELECT COUNT(*) FROM issue_outbox"), 0);
  }
}

}  // namespace
}  // namespace kesh::worktool
