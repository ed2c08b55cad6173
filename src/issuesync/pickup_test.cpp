/*
 * Checks how copied GitHub issues become local tasks, and how a claim held here ends once GitHub
 * shows the issue with someone else. The fixture switches repositories on, writes issue copies
 * into the store and runs pickUp over the mirror rows read back from it, with a fake gh answering
 * the forge calls. Results are read from three places: the store, the pickup memory's summary
 * lines, and the messages and logs the test host collects. Time is the fixture's now, which tests
 * move by hand. The claim tests add a task already claimed here, and the plain tests at the end
 * exercise the row, agent and count helpers without the fixture.
 */
#include "issuesync/pickup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "forge/testing/fake_github.h"
#include "issuesync/testdata/gh_world.h"
#include "mirror/pickup_lines.h"
#include "platform/team_machine.h"
#include "supervise/errors.h"
#include "testing/git_repo.h"
#include "work/mirror/issue_body.h"
#include "work/core/issue_id.h"
#include "work/core/repository.h"
#include "forge/gh_run.h"

namespace kesh::issuesync {
namespace {

using outputs::ghfake::FakeGitHub;

const std::string kPickWeb = "remote:github.com/acme/web";
const std::string kPickApi = "remote:github.com/acme/api";
// Appears only in an issue marker and is never given a switch, so an issue naming it has to be
// counted as unmirrored.
const std::string kPickElsewhere = "remote:github.com/acme/elsewhere";
// The round brackets matter: they ask for 64 copies of one letter, while braces would build a
// two-character string from an initializer list.
const std::string kPickKeyA(64, 'a');
const std::string kPickKeyB(64, 'b');
const std::string kPickKeyC(64, 'c');
const std::string kPickKeyD(64, 'd');
const std::string kPickKeyE(64, 'e');
// Compared as a whole with the message the holder's session is sent, so a change of wording in the
// pickup code has to be made here as well.
const std::string kPickAssignedAway =
    "T-1's GitHub issue was assigned away from this machine, so your claim on it ended — someone else has it now; "
    "call `work available`.";

class PickupTest : public testdata::GHWorld {
 public:
  PickupTest() : GHWorld(FromCivil(2026, 6, 3, 9, 0)) {}

  // The base fixture is set up first because the rest uses its env, gh and host.
  void SetUp() override {
    GHWorld::SetUp();
    // git beside the fake gh, for the checkouts the tests make.
    const std::string bin = env.Folder("bin");
    // Takes the first git that exists. The break is needed because a second create_symlink to the
    // same name would throw once the link is there.
    for (const char* git : {"/usr/bin/git", "/usr/local/bin/git", "/bin/git"}) {
      if (std::filesystem::exists(git)) {
        std::filesystem::create_symlink(git, bin + "/git");
        break;
      }
    }
    env.SetPath({gh.dir(), bin});
    // The sign-in lookup is a replaceable function shared by the whole process, so the old one is
    // kept for TearDown. The new one reads signIn at the time of the call, which lets a test
    // change the login between two calls.
    savedSignIn_ = keshSignInLogin();
    keshSignInLogin() = [this] { return signIn; };
    me = platform::MachineID(host->StateDir());
  }
  // Puts the lookup back before the base is torn down; the lambda holds this fixture's address and
  // must not outlive it.
  void TearDown() override {
    keshSignInLogin() = savedSignIn_;
    GHWorld::TearDown();
  }

  // A real checkout whose .kesh/agent.toml declares the agents.
  std::string Checkout(const std::string& name, const std::vector<std::string>& agents) {
    const std::string co = dir.Sub("co-" + name);
    kesh::testing::InitRepo(co);
    std::filesystem::create_directories(co + "/.kesh");
    std::ofstream f(co + "/.kesh/agent.toml");
    for (const std::string& a : agents) f << "[[agent]]\nname = \"" << a << "\"\n\n";
    return co;
  }
  // The repository mirrors into target; the target's gate is open.
  void Switch(const std::string& key, const std::string& target, const std::string& checkout) {
    lease.reset();
    auto wrote = store->Capabilities().mirror->RecordMirrorSwitch(Context::Background(), now, {key, "github", target, "", checkout});
    ASSERT_TRUE(wrote) << wrote.error().text();
    Poll(target, {.GateReason = "", .GatedAt = now});
  }
  // The dates are 1 and 2 June, before the fixture's clock of 3 June 09:00. The URL names acme/web
  // whatever target the issue is later copied to. Tests about claims overwrite UpdatedAt, since
  // there the order of times decides the result.
  static outputs::CachedIssue Issue(int64_t number, std::vector<std::string> labels, const std::string& body,
                                    std::vector<std::string> assignees = {}) {
    outputs::CachedIssue i;
    i.Number = number;
    i.NodeID = "I_" + std::to_string(number);
    i.URL = "https://github.com/acme/web/issues/" + std::to_string(number);
    i.State = "open";
    i.Title = "Issue " + std::to_string(number);
    i.Body = body;
    i.Author = "ann";
    i.Labels = std::move(labels);
    i.Assignees = std::move(assignees);
    i.UpdatedAt = FromCivil(2026, 6, 2, 0, 0);
    i.CreatedAt = FromCivil(2026, 6, 1, 0, 0);
    return i;
  }
  // Puts the marker after visible words, as an HTML comment. The cap value is the level an issue
  // was filed with; passing "back" gives the marker that the import counts as older.
  static std::string Marked(const std::string& key, const std::string& repo, const std::string& cap = "pickup") {
    return "Words.\n\n<!-- kesh:task key=" + key + " repo=" + repo + " cap=" + cap + " -->";
  }
  // The seen time is the moment the copy was read from GitHub, separate from each issue's own
  // UpdatedAt. The claim tests depend on that difference.
  void Copy(const std::vector<outputs::CachedIssue>& issues, Time seen) {
    lease.reset();
    auto n = store->Capabilities().mirror->ApplyIssuePage(Context::Background(), kPickWeb, issues, seen);
    ASSERT_TRUE(n) << n.error().text();
  }
  std::vector<work::MirrorRepo> Rows() {
    lease.reset();
    auto rows = store->Capabilities().mirror->MirrorRepos(Context::Background(), false);
    EXPECT_TRUE(rows) << rows.error().text();
    return rows ? *rows : std::vector<work::MirrorRepo>{};
  }
  // Reads the rows afresh on each call, so a switch made between two passes is noticed. The budget
  // is what the pass may spend on GitHub listings; zero leaves just the work that needs none.
  bool PickUp(int64_t budget = 3) {
    const std::vector<work::MirrorRepo> rows = Rows();
    return pickUp(*host, Context::Background(), *mirror, rows, budget, now);
  }
  // Gives the empty string both for an issue without a task and for a failed read, but the failed
  // read also fails the test.
  std::string TaskOf(int64_t number) {
    lease.reset();
    auto t = store->Capabilities().mirror->TaskOfIssue(Context::Background(), kPickWeb, number);
    EXPECT_TRUE(t) << t.error().text();
    return t ? *t : "";
  }
  // Returns the first column of the first row. A query that finds no row fails the test, so it
  // also proves that the row exists.
  std::string Text(const std::string& sql) {
    auto st = db().PrepareUncached(sql);
    EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().text());
    if (!st) return "";
    auto row = st->Step();
    EXPECT_TRUE(row && *row) << sql;
    return row && *row ? st->Text(0) : "";
  }
  std::vector<std::string> Lines() { return host->mem.pickupMem.lines({kPickWeb}); }

  FakeGitHub github;
  std::string signIn;
  std::string me;

 private:
  std::function<std::string()> savedSignIn_;
};

// Runs nine issues through one pass and checks which become tasks, what is stored on their links,
// and which refusals are counted. Web declares a, api declares a and b, and both mirror into web.
TEST_F(PickupTest, TheImportRules) {
  Switch(kPickWeb, kPickWeb, Checkout("web", {"a"}));
  Switch(kPickApi, kPickWeb, Checkout("api", {"a", "b"}));
  // This machine's own create for issue 7's marker is still queued.
  const std::string filed = FileFor("mine", kPickApi);
  lease.reset();
  // The queued create has key E at the end of its idempotency key, the same key as issue 7's
  // marker. Issue 7 is thus this machine's own issue coming back, and importing it would give one
  // piece of work two tasks.
  ASSERT_TRUE(store->Capabilities().mirror->EnqueueOutbox(Context::Background(), nullptr,
                                   {.Task = filed, .Key = kPickApi, .Op = "create", .Payload = "{}",
                                    .IdempotencyKey = "create|" + filed + "|" + kPickKeyE}));
  const std::string footer = "\n\n---\nFiled by b · Ana's laptop · via Kesh\n";
  // Issue 1 carries one agent label in two spellings, which must count as a single agent. Issue 6
  // adds an ordinary label and a footer after its marker, and neither may disturb the match to api
  // and b.
  Copy({Issue(1, {"agent:a", "Agent:A "}, "No marker."),
        Issue(2, {"agent:a", "agent:b"}, "No marker."),
        Issue(3, {"agent:a"}, Marked(kPickKeyA, kPickApi, "back")),
        Issue(4, {"agent:a"}, Marked(kPickKeyB, kPickElsewhere)),
        Issue(5, {"agent:c"}, Marked(kPickKeyC, kPickApi)),
        Issue(6, {"agent:b", "bug"}, Marked(kPickKeyD, kPickApi) + footer),
        Issue(7, {"agent:a"}, Marked(kPickKeyE, kPickApi)),
        Issue(8, {"bug"}, "No label."),
        Issue(9, {"agent:a"}, "<!-- kesh:task key=" + kPickKeyA + " repo=x -->")},
       now);

  EXPECT_TRUE(PickUp());

  struct Case {
    int64_t number;
    bool task;
    const char* repository;
    const char* agent;
  } cases[] = {
      {1, true, "remote:github.com/acme/web", "a"},  // two spellings of one label
      {2, false, "", ""},                            // two agents: passed over uncounted
      {3, false, "", ""},                            // a level below pickup: older
      {4, false, "", ""},                            // not mirrored here: unmirrored
      {5, false, "", ""},                            // not declared: undeclared
      {6, true, "remote:github.com/acme/api", "b"},  // the marker's repository
      {7, false, "", ""},                            // this machine's own queued create
      {8, false, "", ""},                            // no agent label
      {9, false, "", ""},                            // a malformed marker: older
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("#" + std::to_string(c.number));
    const std::string task = TaskOf(c.number);
    ASSERT_EQ(!task.empty(), c.task);
    if (!c.task) continue;
    // Joining the three columns checks them at once; a NULL in one makes the joined text NULL, so
    // a task without an assignment fails here too.
    EXPECT_EQ(Text("SELECT repository || ' ' || assignment || ' ' || state FROM tasks WHERE id = '" + task + "'"),
              std::string(c.repository) + " " + c.agent + " ready");
    lease.reset();
    auto link = store->Capabilities().mirror->IssueOf(Context::Background(), task);
    ASSERT_TRUE(link && link->has_value());
    EXPECT_TRUE((*link)->AgentLabelsSeen);
    // The link stores the folded agent labels alone: issue 1's two spellings become one agent:a,
    // and issue 6's bug label is left out.
    EXPECT_EQ((*link)->AgentLabels, std::vector<std::string>{std::string("agent:") + c.agent});
    EXPECT_EQ((*link)->URL, "https://github.com/acme/web/issues/" + std::to_string(c.number));
    EXPECT_EQ((*link)->LastSyncedAt, now);
  }
  lease.reset();
  // The footer line "Filed by b · Ana's laptop · via Kesh" is split into the filing agent and the
  // machine's name.
  auto six = store->Capabilities().mirror->IssueOf(Context::Background(), TaskOf(6));
  ASSERT_TRUE(six && six->has_value());
  EXPECT_EQ((*six)->FilerAgent, "b");
  EXPECT_EQ((*six)->FilerMac, "Ana's laptop");
  EXPECT_TRUE(Logged("issues: " + kPickWeb + ": #1 is " + TaskOf(1) + " now, for a")) << ::testing::PrintToString(host->logs);

  // Issues 3 and 9 make the two older ones, issue 4 the unmirrored one and issue 5 the undeclared
  // one. Issues 2, 7 and 8 are passed over without adding to a count.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"2 issues opened by an older Kesh are not picked up on this machine",
                                               "1 issue is for a repository this machine does not mirror here",
                                               "1 issue is for an agent not declared here"}));
  EXPECT_TRUE(host->mem.pickupMem.lines({kPickApi}).empty()) << "only targets that are on count";

  // A second pass finds every picked issue linked and makes nothing new.
  const int64_t tasks = Count("SELECT count(*) FROM tasks");
  EXPECT_FALSE(PickUp());
  EXPECT_EQ(Count("SELECT count(*) FROM tasks"), tasks);
}

// An issue without a marker belongs to the target repository, so the target needs a switch of its
// own and must declare the agent. Agents declared by another member of the same target do not
// help.
TEST_F(PickupTest, AnIssueWithoutAMarkerIsForTheTargetItself) {
  struct Case {
    const char* name;
    bool targetMirrorsItself;
    std::vector<std::string> declaredInTarget;
    bool picked;
    std::vector<std::string> lines;
  } cases[] = {
      {"mirrored and declared", true, {"a"}, true, {}},
      {"declared elsewhere only", true, {"z"}, false, {"1 issue is for an agent not declared here"}},
      {"target not mirrored here", false, {"a"}, false,
       {"1 issue is for a repository this machine does not mirror here"}},
  };
  int n = 0;  // each case its own target and repository, in one work.db
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = "remote:github.com/acme/t" + std::to_string(++n);
    if (c.targetMirrorsItself) Switch(target, target, Checkout("t" + std::to_string(n), c.declaredInTarget));
    // An api repository that declares a mirrors into the target in all three cases. The target
    // therefore has a member even when it does not mirror itself, and that member must not receive
    // the plain issue.
    Switch(kPickApi + std::to_string(n), target, Checkout("api" + std::to_string(n), {"a"}));
    lease.reset();
    ASSERT_TRUE(store->Capabilities().mirror->ApplyIssuePage(Context::Background(), target, {Issue(1, {"agent:a"}, "Plain words.")}, now));
    EXPECT_EQ(PickUp(), c.picked);
    lease.reset();
    auto task = store->Capabilities().mirror->TaskOfIssue(Context::Background(), target, 1);
    ASSERT_TRUE(task);
    EXPECT_EQ(!task->empty(), c.picked);
    EXPECT_EQ(host->mem.pickupMem.lines({work::RepositoryKey(target)}), c.lines);
  }
}

TEST_F(PickupTest, ARetryAfterAFailedLinkLinksTheSameTask) {
  Switch(kPickWeb, kPickWeb, Checkout("web", {"a"}));
  Copy({Issue(1, {"agent:a"}, "Words.")}, now);
  // Makes one link attempt fail after the task was created. The pass leaves task T-1 without an
  // issue, which is the state the next pass has to recover from.
  mirror->failLinks = 1;
  EXPECT_FALSE(PickUp());
  EXPECT_EQ(Count("SELECT count(*) FROM tasks"), 1);
  EXPECT_TRUE(TaskOf(1).empty());
  EXPECT_TRUE(Logged("issues: " + kPickWeb + ": linking T-1 to #1: work: linking the issue: planted"))
      << ::testing::PrintToString(host->logs);

  EXPECT_TRUE(PickUp());
  EXPECT_EQ(Count("SELECT count(*) FROM tasks"), 1) << "the import key answers the first task";
  EXPECT_EQ(TaskOf(1), "T-1");
}

// A pass that is cut short has seen just some of the issues, so its counts would be too low. The
// last complete counts must stay until another import reaches its end.
TEST_F(PickupTest, CountsAreKeptOnlyForAnImportThatRanToItsEnd) {
  Switch(kPickWeb, kPickWeb, Checkout("web", {"a"}));
  Copy({Issue(1, {"agent:zz"}, "Words.")}, now);
  EXPECT_FALSE(PickUp());
  EXPECT_EQ(Lines(), std::vector<std::string>{"1 issue is for an agent not declared here"});

  Copy({Issue(2, {"agent:zz"}, "Words.")}, now);
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  lease.reset();
  auto targets = store->Capabilities().mirror->MirrorTargets(Context::Background());
  ASSERT_TRUE(targets && targets->size() == 1u);
  // Built by hand so that an already cancelled context goes straight into importIssues. The same
  // object then runs again, and the result of 2 shows that nothing counted in the cut run is added
  // to the whole one.
  pickup p{.e = *host, .st = *mirror, .target = (*targets)[0], .members = membersOf(Rows(), kPickWeb), .now = now};
  EXPECT_FALSE(p.importIssues(done));
  EXPECT_EQ(Lines(), std::vector<std::string>{"1 issue is for an agent not declared here"})
      << "a cut import keeps the last whole one's counts";
  EXPECT_FALSE(p.importIssues(Context::Background()));
  EXPECT_EQ(Lines(), std::vector<std::string>{"2 issues are for an agent not declared here"});
}

// T-1 in web, claimed here by ses_holder at the fixture's start, with this
// machine's claim comment recorded on its link to #7.
class PickupClaimsTest : public PickupTest {
 public:
  // Lays out the times the claim tests rely on: the claim here begins at start, and Bob's claim
  // comment and assignment follow ten seconds later. The identity is recorded so that an assignee
  // can be compared with this machine's login, and the session is registered so that a message can
  // reach it.
  void SetUp() override {
    PickupTest::SetUp();
    start = now;
    Switch(kPickWeb, kPickWeb, Checkout("web", {"builder"}));
    const std::string task = FileFor("k1", kPickWeb);
    // State and Link look the task up as T-1, so the fixture stops here if the store numbers it
    // otherwise.
    ASSERT_EQ(task, "T-1");
    const Context bg = Context::Background();
    ASSERT_TRUE(store->Capabilities().mirror->LinkIssue(bg, task, {.Key = kPickWeb, .Number = 7, .URL = "u7", .State = "open"}));
    auto claimed = store->Claim(bg, {.Task = task, .Repository = kPickWeb, .Session = "ses_holder", .Agent = "builder"});
    ASSERT_TRUE(claimed) << claimed.error().text();
    ours = {.CommentID = 1001, .Machine = me, .Login = "me", .Name = "here"};
    ASSERT_TRUE(store->Capabilities().mirror->SetIssueClaim(bg, task, ours));
    ASSERT_TRUE(store->Capabilities().mirror->RecordMirrorIdentity(bg, me, "me", now));
    host->sessions["ses_holder"] = {.Native = "n1", .Session = "ses_holder", .Runtime = "claude_code", .PID = 7};
    github.AddIssue(kPickWeb, 7);
    github.SetNow(start + 10 * kSecond);
    // Keeps the ID the fake gave Bob's comment; after a handover the link must carry this ID in
    // place of 1001.
    other = github.Post(kPickWeb, 7, "bob", work::ClaimLine({.Machine = "m_elsewhere", .Login = "bob"}, false));
    github.Assign(kPickWeb, 7, "bob");
  }
  std::string State() { return Text("SELECT state FROM tasks WHERE id = 'T-1'"); }
  // A failed read fails the test and gives an empty link, so the caller's comparisons still have
  // something to look at.
  work::IssueLink Link() {
    lease.reset();
    auto l = store->Capabilities().mirror->IssueOf(Context::Background(), "T-1");
    EXPECT_TRUE(l && l->has_value());
    return l && l->has_value() ? **l : work::IssueLink{};
  }

  Time start;
  work::IssueClaim ours;
  int64_t other = 0;
};

TEST_F(PickupClaimsTest, AClaimAssignedAwayEndsOnlyAfterTheHoldIsOldAndTheCopyNewer) {
  // Bob holds the issue now; the copy read it after the hold began.
  auto copy = Issue(7, {}, "Words.", {"bob"});
  // Issue 7 changed 20 s after the claim and was read at 30 s, so the copy is newer than the hold.
  // The age of the hold is then the one thing that differs between the two passes below.
  copy.UpdatedAt = start + 20 * kSecond;
  Copy({copy}, start + 30 * kSecond);

  now = start + 90 * kSecond;
  EXPECT_FALSE(PickUp());
  EXPECT_EQ(State(), "active") << "a hold of 90 s keeps its claim";
  EXPECT_TRUE(host->sent.empty());
  EXPECT_TRUE(github.Calls().empty()) << "the row is passed over entirely";
  EXPECT_EQ(Link().ClaimCommentID, ours.CommentID);

  // At 90 s the claim was left alone, and at 121 s it ends. One listing is enough: the attempt
  // closes as handed_off, the holder is told once, and the link takes over Bob's claim.
  now = start + 121 * kSecond;
  EXPECT_TRUE(PickUp());
  EXPECT_EQ(State(), "ready");
  EXPECT_EQ(Text("SELECT outcome FROM attempts WHERE task_id = 'T-1'"), "handed_off");
  ASSERT_EQ(host->sent.size(), 1u);
  EXPECT_EQ(host->sent[0].Session, "ses_holder");
  EXPECT_EQ(host->sent[0].Native, "n1");
  EXPECT_EQ(host->sent[0].Ask, kPickAssignedAway);
  const work::IssueLink l = Link();
  EXPECT_EQ(l.ClaimCommentID, other);
  EXPECT_EQ(l.ClaimLogin, "bob");
  EXPECT_EQ(l.ClaimMachine, "m_elsewhere");
  EXPECT_EQ(github.Calls(), std::vector<std::string>{"ListComments"});

  // Read: nothing more until the copy moves again.
  EXPECT_FALSE(PickUp());
  EXPECT_EQ(host->sent.size(), 1u);
}

TEST_F(PickupClaimsTest, ACopyNotSeenSinceTheHoldBeganWaits) {
  auto copy = Issue(7, {}, "Words.", {"bob"});
  copy.UpdatedAt = start + kSecond;
  // The hold is ten minutes old, so age does not protect it here. A copy seen at the very moment
  // the claim began may show the issue as it was before, and therefore must not end the claim.
  Copy({copy}, start);  // seen at the hold's own start, not after it
  now = start + 10 * kMinute;
  EXPECT_FALSE(PickUp());
  EXPECT_EQ(State(), "active");
  EXPECT_TRUE(host->sent.empty());
}

// An issue with no assignee can be settled from the copy alone, so it is handled even at budget
// zero. One with an assignee needs its comments listed and stays among the claims to read.
TEST_F(PickupClaimsTest, WithoutBudgetOnlyIssuesWithoutAssigneesAreRecorded) {
  const std::string second = FileFor("k2", kPickWeb);
  lease.reset();
  ASSERT_TRUE(store->Capabilities().mirror->LinkIssue(Context::Background(), second, {.Key = kPickWeb, .Number = 8, .URL = "u8", .State = "open"}));
  ASSERT_TRUE(store->Capabilities().mirror->SetIssueClaim(Context::Background(), second, {.CommentID = 55, .Machine = "m_x", .Login = "x"}));
  auto seven = Issue(7, {}, "Words.", {"me"});
  auto eight = Issue(8, {}, "Words.");
  // Both copies are newer than the hold, and the hold is an hour old below, so neither age nor
  // order of times explains why issue 7 is left waiting.
  seven.UpdatedAt = eight.UpdatedAt = start + 20 * kSecond;
  Copy({seven, eight}, start + 30 * kSecond);
  now = start + kHour;

  EXPECT_TRUE(PickUp(0));
  EXPECT_TRUE(github.Calls().empty());
  lease.reset();
  auto reads = store->Capabilities().mirror->ClaimReads(Context::Background(), kPickWeb);
  ASSERT_TRUE(reads);
  ASSERT_EQ(reads->size(), 1u) << "the issue without assignees was read";
  EXPECT_EQ((*reads)[0].Task, "T-1");
  auto link = store->Capabilities().mirror->IssueOf(Context::Background(), second);
  ASSERT_TRUE(link && link->has_value());
  EXPECT_EQ((*link)->ClaimCommentID, 0) << "no assignee: no claim stands";
  EXPECT_EQ(State(), "active") << "our own login is still assigned";
}

// Listing comments costs one unit a page, but a call that never reached GitHub must cost nothing.
// From a budget of 3, the two refusals leave 3, and a failure on the second page leaves 3 - 2 = 1.
TEST_F(PickupClaimsTest, AListingThatNeverRanGivesItsUnitBack) {
  auto copy = Issue(7, {}, "Words.", {"me"});
  copy.UpdatedAt = start + 20 * kSecond;
  Copy({copy}, start + 30 * kSecond);
  struct Case {
    const char* name;
    Error err;
    int64_t pages;
    int64_t left;
  } cases[] = {
      {"breaker open", Wrap(Error(supervise::kErrOpen), "gh: paused"), 1, 3},
      {"not started", Wrap(Error(supervise::kErrNotStarted), "gh: no slot"), 1, 3},
      {"failed on page two", Error("gh: HTTP 502"), 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The replacement reports a page count together with an error, because the charge has to
    // follow the pages that were asked for even when the listing fails.
    outputs::ListComments() = [&](outputs::Ctx, outputs::Repo, int64_t) {
      outputs::CommentList out;
      out.pages = c.pages;
      out.status = std::unexpected(c.err);
      return out;
    };
    lease.reset();
    auto targets = store->Capabilities().mirror->MirrorTargets(Context::Background());
    ASSERT_TRUE(targets && targets->size() == 1u);
    pickup p{.e = *host, .st = *mirror, .target = (*targets)[0], .budget = 3, .now = now, .me = me, .login = "me"};
    EXPECT_FALSE(p.readClaims(Context::Background()));
    EXPECT_EQ(p.budget, c.left);
    EXPECT_TRUE(Logged("issues: " + kPickWeb + ": reading the claims on #7: " + outputs::SafeForgeError(c.err)))
        << ::testing::PrintToString(host->logs);
  }
}

TEST_F(PickupTest, AnOpenGateRecordsTheIdentityAndTheSignInLine) {
  Switch(kPickWeb, kPickWeb, "");
  struct Case {
    // ada and Ada are one login, since case is ignored; bob and Ada differ and give the line.
    const char* github;
    const char* signIn;
    std::vector<std::string> lines;
  } cases[] = {
      {"ada", "Ada", {}},
      {"bob", "Ada", {"Your GitHub login (bob) is not your Kesh sign-in (Ada)"}},
      {"bob", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.github + std::string(" / ") + c.signIn);
    // Lives for one turn of the loop, so each case acts under its own GitHub login.
    FakeGitHub::Acting acting(c.github);
    signIn = c.signIn;
    lease.reset();
    recordIdentity(*host, Context::Background(), *mirror, now);
    auto id = store->Capabilities().mirror->MirrorIdentity(Context::Background());
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, std::make_pair(me, std::string(c.github)));
    EXPECT_EQ(Lines(), c.lines);
    EXPECT_TRUE(host->mem.pickupMem.lines({}).empty()) << "no target on, no line";
  }
  // Signed out: nothing is recorded and the line stands.
  signIn = "Ada";
  FakeGitHub::Acting out("");
  recordIdentity(*host, Context::Background(), *mirror, now);
  // The last case recorded bob, and a pass without a GitHub login must leave that record as it
  // was.
  EXPECT_EQ(store->Capabilities().mirror->MirrorIdentity(Context::Background())->second, "bob");
}

// A message can fail to go in two ways: the session is unknown, so nothing is tried, or the send
// is tried and refused. Both are written to the process log and leave the host's own log empty.
TEST_F(PickupTest, TellingASessionSaysOnStandardErrorWhatDidNotGo) {
  kesh::LogCapture captured_log;
  tellIssueChange(*host, "T-4", "ses_gone", "words", now);
  EXPECT_EQ(captured_log.Text(),
            "kesh: T-4 changed on GitHub; Kesh has no record of ses_gone to tell\n");
  EXPECT_TRUE(host->sent.empty());

  host->sessions["ses_s"] = {.Native = "n", .Session = "ses_s", .Runtime = "codex"};
  host->sendResult = {.Sent = false, .Why = "the session is not reachable."};
  captured_log.Clear();
  tellIssueChange(*host, "T-4", "ses_s", "T-4 moved.", now);
  EXPECT_EQ(captured_log.Text(),
            "kesh: T-4 changed on GitHub; could not tell ses_s: the session is not reachable.\n");
  // The test host notes the attempt even though the result says it was not sent, so the words can
  // still be checked.
  ASSERT_EQ(host->sent.size(), 1u);
  EXPECT_EQ(host->sent[0].Ask, "T-4 moved.");
  EXPECT_TRUE(host->logs.empty());
}

TEST_F(PickupTest, TeamFactsComeFromTheStore) {
  Switch(kPickWeb, kPickWeb, Checkout("web", {"a"}));
  Copy({Issue(1, {"agent:a"}, "Words.")}, now);
  ASSERT_TRUE(PickUp());
  auto facts = teamMirrorFacts(*host);
  ASSERT_TRUE(facts);
  ASSERT_EQ(facts->count("T-1"), 1u);
  EXPECT_EQ(facts->at("T-1").Number, 1);

  // A host built without a store has no facts to give; the call must fail and not answer with an
  // empty map.
  testdata::TestHost bare(nullptr, host->StateDir(), host->HomeDir());
  EXPECT_FALSE(teamMirrorFacts(bare));
}

work::MirrorRepo PickupRow(const std::string& key, const std::string& store, const std::string& target,
                     const std::string& reason = "") {
  work::MirrorRepo r;
  r.Key = key;
  r.Store = store;
  r.TargetKey = target;
  r.FileReason = reason;
  return r;
}

// A repository's switch may judge an agent label when both it and the issue's repository mirror to
// GitHub into the same target, neither with a file reason. Each refusing case breaks one part of
// that. Keys are compared after folding case and trimming, and of two rows with one key the later
// one decides.
TEST(PickupJudge, TheTaskRepositorysSwitchJudgesOnlyWhenItMirrorsIntoTheIssuesTarget) {
  const std::string web = "remote:github.com/acme/web", api = "remote:github.com/acme/api";
  struct Case {
    const char* name;
    std::vector<work::MirrorRepo> rows;
    std::string own;
    bool judged;
  } cases[] = {
      {"both into web", {PickupRow(web, "github", web), PickupRow(api, "github", web)}, api, true},
      {"own empty is the issue's", {PickupRow(web, "github", web)}, "", true},
      {"keys in another case", {PickupRow("Remote:GitHub.com/acme/WEB", "github", web), PickupRow(api, "github", " " + web)},
       "REMOTE:github.com/acme/api", true},
      {"own into another target", {PickupRow(web, "github", web), PickupRow(api, "github", api)}, api, false},
      {"own not mirrored", {PickupRow(web, "github", web), PickupRow(api, "", web)}, api, false},
      {"own with a file reason", {PickupRow(web, "github", web), PickupRow(api, "github", web, "not-github")}, api, false},
      {"issue switch with a file reason", {PickupRow(web, "github", web, "not-github"), PickupRow(api, "github", web)}, api,
       false},
      {"issue switch without target", {PickupRow(web, "github", ""), PickupRow(api, "github", "")}, api, false},
      {"no issue switch", {PickupRow(api, "github", web)}, api, false},
      {"no own switch", {PickupRow(web, "github", web)}, api, false},
      {"the later row counts", {PickupRow(web, "github", web), PickupRow(api, "github", web), PickupRow(api, "", "")}, api, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [row, ok] = judgedBy(c.rows, c.own, web);
    EXPECT_EQ(ok, c.judged);
    if (ok) {
      // The row keeps the spelling it was given, so both sides are folded before they are
      // compared.
      EXPECT_EQ(work::RepositoryKey(row.Key), work::RepositoryKey(c.own.empty() ? web : c.own));
    } else {
      EXPECT_EQ(row, work::MirrorRepo{});
    }
  }
  // Three rows go in and two come out: the second target differs in case and a trailing space
  // alone, while the third row mirrors into api.
  EXPECT_EQ(membersOf({PickupRow(web, "github", web), PickupRow(api, "github", "Remote:github.com/acme/web "),
                       PickupRow("remote:github.com/acme/x", "github", api)},
                      web)
                .size(),
            2u);
}

TEST(PickupDeclared, AgentsAreReadOncePerRepositoryAndAnEmptySetIsKept) {
  kesh::testing::TempDir tmp;
  const std::string co = tmp.Sub("co");
  std::filesystem::create_directories(co + "/.kesh");
  // The temporary stream closes at the end of the statement, so the file can be read at once. The
  // name " Builder " must come back trimmed and in lower case.
  std::ofstream(co + "/.kesh/agent.toml") << "[[agent]]\nname = \" Builder \"\n";
  declaredMemo memo;
  work::MirrorRepo row = PickupRow("remote:github.com/acme/web", "github", "remote:github.com/acme/web");
  row.MainCheckout = co;
  EXPECT_EQ(memo.of(row), std::set<std::string>{"builder"});
  // With the file gone, the right answer can come only from the memo, and the new spelling of the
  // key must lead to the same entry.
  std::filesystem::remove(co + "/.kesh/agent.toml");
  row.Key = "REMOTE:github.com/acme/web";
  EXPECT_EQ(memo.of(row), std::set<std::string>{"builder"}) << "memoised by the repository key";

  work::MirrorRepo bare = PickupRow("remote:github.com/acme/bare", "github", "");
  EXPECT_TRUE(memo.of(bare).empty());
  bare.MainCheckout = co;
  EXPECT_TRUE(memo.of(bare).empty()) << "the empty set is memoised too";
}

TEST(PickupMemory, LinesSumOnlyTheTargetsThatAreOn) {
  pickupMemory m;
  m.set("a", {.older = 1, .unmirrored = 0, .undeclared = 2});
  m.set("b", {.older = 2, .unmirrored = 1, .undeclared = 0});
  m.set("c", {.older = 5, .unmirrored = 5, .undeclared = 5});
  m.setLogin("Your GitHub login (bob) is not your Kesh sign-in (Ada)");
  // Older is 1 + 2 = 3, unmirrored 0 + 1 = 1 and undeclared 2 + 0 = 2. The fives of c stay out
  // because c is not among the targets asked for.
  EXPECT_EQ(m.lines({"a", "b"}),
            (std::vector<std::string>{mirror::PickupOlderLine(3), mirror::PickupUnmirroredLine(1),
                                      mirror::PickupUndeclaredLine(2),
                                      "Your GitHub login (bob) is not your Kesh sign-in (Ada)"}));
  // Setting a target again replaces its counts; were they added, the old lines for a would still
  // appear. The login line belongs to no target, but it too is held back when no target is on.
  m.set("a", {});
  EXPECT_EQ(m.lines({"a"}), std::vector<std::string>{"Your GitHub login (bob) is not your Kesh sign-in (Ada)"});
  EXPECT_TRUE(m.lines({}).empty());
}

}  // namespace
}  // namespace kesh::issuesync
