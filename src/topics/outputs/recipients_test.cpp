/*
 * Tests the choice of recipients on hand-built states, with no engine, disk or network. Small
 * builders make a merge transition, a discovery row, a ledger and a registry, and each test passes
 * these straight to the functions under test. Most cases share one repository and one pull
 * request, so a case differs from its neighbours in the one field it is about.
 */
#include "topics/outputs/recipients.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "outputs/state/records.h"
#include "registry/model.h"

namespace kesh::topics::outputs {
namespace {

namespace out = kesh::outputs;

const Time kRecT0 = FromUnix(1'800'000'000);
// Serves both as a record's RepositoryID and as the outer key of the declared agents, so
// RepositoryKey has to leave it as it is for the branch tests to find their agent.
constexpr const char* kRecRepo = "remote:github.com/octo/app";
constexpr const char* kRecPR = "https://github.com/octo/app/pull/42";

out::PendingPRTransition Merged(std::string url = kRecPR) {
  out::PendingPRTransition p;
  p.URL = std::move(url);
  p.T.From = "open";
  p.T.To = "merged";
  p.T.At = kRecT0;
  return p;
}

// Stores the row under the link exactly as given, which lets a test file it under a spelling that
// is not canonical.
out::State WithDiscovery(const std::string& url, out::PRDiscovery d) {
  out::State s;
  s.PRDiscoveries.emplace();
  (*s.PRDiscoveries)[url] = std::make_shared<const out::PRDiscovery>(std::move(d));
  return s;
}

// By default the head is in the same repository; another id makes it a fork, and an empty one
// leaves the head repository unknown.
out::PRDiscovery Disc(std::string head, std::string headRepo = kRecRepo) {
  out::PRDiscovery d;
  d.RepositoryID = kRecRepo;
  d.HeadRepositoryID = std::move(headRepo);
  d.Head = std::move(head);
  return d;
}

// A ledger answering one pull request's tasks, or failing.
class RecLedger : public kesh::work::RefLedger {
 public:
  Result<bool> RecordRefState(const Context&, std::string_view, kesh::work::RefStateChange) override { return false; }
  Result<kesh::work::AttemptedTask> TaskAttemptedAt(const Context&, std::string_view, Time, const kesh::work::Ref&) override {
    return kesh::work::AttemptedTask{};
  }
  Result<std::vector<kesh::work::RefTask>> TasksByRef(const Context&, const kesh::work::Ref& ref) override {
    // Recorded before the failure check, so asked also counts reads that fail.
    asked.push_back(ref);
    if (fail) return Fail(Code::kIoError, "disk on fire");
    return tasks;
  }
  std::vector<kesh::work::Ref> asked;
  std::vector<kesh::work::RefTask> tasks;
  bool fail = false;
};

TEST(TasksNaming, OnlyPullRequestLinksAreAskedAndFailuresAreWrapped) {
  RecLedger ledger;
  // Covers the three kinds of holder: a lease with spaces around it that must be trimmed, a
  // reservation, and a task with neither, which holdersOf drops.
  ledger.tasks = {{.ID = "T-1", .LeasedTo = " ses_a "}, {.ID = "T-2", .ReservedFor = "ses_b"}, {.ID = "T-3"}};
  for (const char* url : {"https://github.com/octo/app/issues/7", "not a link at all"}) {
    SCOPED_TRACE(url);
    prNaming n = tasksNamingURL(&ledger, url);
    EXPECT_FALSE(n.ref);
    EXPECT_TRUE(n.tasks.empty());
    EXPECT_FALSE(n.err);
  }
  // The ledger would have returned three tasks for any reference, so this shows that the links
  // were turned away before it was asked.
  EXPECT_TRUE(ledger.asked.empty());
  EXPECT_FALSE(tasksNamingURL(nullptr, kRecPR).ref);

  prNaming n = tasksNamingURL(&ledger, kRecPR);
  ASSERT_TRUE(n.ref);
  EXPECT_EQ(n.ref->Kind, "pull_request");
  EXPECT_EQ(n.tasks.size(), 3u);
  std::vector<opener> held = holdersOf(n.tasks);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].op.Session, "ses_a");
  EXPECT_EQ(held[1].op.Session, "ses_b");

  ledger.fail = true;
  std::vector<prNaming> all = tasksNaming(&ledger, {Merged()});
  ASSERT_EQ(all.size(), 1u);
  ASSERT_TRUE(all[0].err);
  EXPECT_EQ(all[0].err->text(), "reading which tasks name it: disk on fire");
  // The reference survives the failed read, so the failure can still be tied to its pull request.
  EXPECT_TRUE(all[0].ref);
}

TEST(CoordinatorsOf, MatchesByBranchPROrByOwnBranchOnly) {
  // Its branch differs from the head feat/y and its link spells the host with capitals, so it can
  // match only through the comparison key of the link.
  const coordinatorTie byPR{.plan = "P-3", .repository = kRecRepo, .branch = "feat/x",
                            .branchPR = "https://GitHub.com/octo/app/pull/42", .session = "ses_c1"};
  const coordinatorTie byBranch{.plan = "P-4", .repository = kRecRepo, .branch = "feat/y", .session = "ses_c2"};
  // Matches by link as well but names ses_c1 a second time, so it must be dropped in favour of
  // plan P-3.
  const coordinatorTie again{.plan = "P-5", .repository = kRecRepo, .branchPR = kRecPR, .session = "ses_c1"};
  // Has the right branch name in the wrong repository, so ses_c3 is expected in no case.
  const coordinatorTie other{.plan = "P-6", .repository = "remote:github.com/octo/else", .branch = "feat/y",
                             .session = "ses_c3"};
  struct Case {
    const char* name;
    out::PRDiscovery d;
    std::string to;
    std::vector<std::string> sessions;
  };
  // ses_c1 stays for a fork or an unknown head because a match by link needs no discovery row;
  // ses_c2 rests on the row and drops out. A close without a merge yields nobody.
  const std::vector<Case> cases = {
      {"own branch", Disc("feat/y"), "merged", {"ses_c1", "ses_c2"}},
      {"fork", Disc("feat/y", "remote:github.com/fork/app"), "merged", {"ses_c1"}},
      {"no head repository", Disc("feat/y", ""), "merged", {"ses_c1"}},
      {"not merged", Disc("feat/y"), "closed", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out::State s = WithDiscovery(kRecPR, c.d);
    out::PendingPRTransition p = Merged();
    p.T.To = c.to;
    std::vector<opener> got = coordinatorsOf(&s, {byPR, byBranch, again, other}, p);
    std::vector<std::string> ids;
    for (const opener& o : got) ids.push_back(o.op.Session);
    EXPECT_EQ(ids, c.sessions);
    if (!got.empty()) {
      ASSERT_TRUE(got[0].tie);
      EXPECT_EQ(got[0].tie->plan, "P-3");
      // Emptied because the link decided the match, although the tie was passed in with feat/x.
      EXPECT_EQ(got[0].tie->branch, "");
    }
    if (got.size() > 1) {
      EXPECT_EQ(got[1].tie->branch, "feat/y");
    }
  }
  // With no ties the function returns before it looks at the state, so a null one is fine here.
  EXPECT_TRUE(coordinatorsOf(nullptr, {}, Merged()).empty());
}

TEST(BranchCandidate, ReasonsAndPrefix) {
  struct Case {
    const char* name;
    std::optional<out::PRDiscovery> d;
    bool hasOpener;
    std::string to, prefix, why;
  };
  // The cases with a known opener or a plain close expect an empty why: there the branch is not
  // looked at, so there is nothing to explain.
  const std::vector<Case> cases = {
      {"prefixed", Disc("builder/fix"), false, "merged", "builder", ""},
      {"opener known", Disc("builder/fix"), true, "merged", "", ""},
      {"closed", Disc("builder/fix"), false, "closed", "", ""},
      {"no row", std::nullopt, false, "merged", "", "no discovery row"},
      {"fork", Disc("builder/fix", "remote:github.com/fork/app"), false, "merged", "",
       "the head repository is not the repository"},
      {"no slash", Disc("main"), false, "merged", "", "the branch has no agent prefix"},
      {"empty prefix", Disc("/fix"), false, "merged", "", "the branch has no agent prefix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is stored under another spelling of the link.
    out::State s = c.d ? WithDiscovery("https://github.com/Octo/App/pull/042", *c.d) : out::State{};
    out::PendingPRTransition p = Merged();
    p.T.To = c.to;
    // The canonical link is not a key of the map, so finding the row here depends on the walk in
    // discoveryOf.
    branchTell b = branchCandidate(&s, c.hasOpener, p);
    EXPECT_EQ(b.url, kRecPR);
    EXPECT_EQ(b.prefix, c.prefix);
    EXPECT_EQ(b.why, c.why);
    // The record is handed on exactly when there is a prefix, which is what sessions() relies on.
    EXPECT_EQ(static_cast<bool>(b.d), !c.prefix.empty());
  }
}

// A registry of declared agents and their sessions, all in the app checkout.
struct RecRegistry {
  registry::State st;
  void Agent(const std::string& id, const std::string& name) {
    registry::Agent a;
    a.ID = id;
    a.Name = name;
    st.Agents[id] = std::make_shared<const registry::Agent>(a);
  }
  void Session(const std::string& id, const std::string& agent, Time started, bool ended = false,
               const std::string& native = "") {
    registry::Session s;
    s.ID = id;
    s.AgentID = agent;
    s.NativeID = native;
    s.Runtime = "claude_code";
    s.Cwd = "/src/app";
    s.StartedAt = started;
    s.LastEventAt = started;
    // Ends a minute after its start, so any non-zero EndedAt here also lies after StartedAt.
    if (ended) s.EndedAt = started + kMinute;
    st.Sessions[id] = std::make_shared<const registry::Session>(s);
  }
};

// Just the time is set; the sessions are then judged by their own records and this clock.
registry::Inputs RecInputs() {
  registry::Inputs in;
  in.Now = kRecT0;
  return in;
}

// Stands in for the folder lookup, so /src/app need not exist as a checkout.
std::string RecRepoOf(const std::string& folder) { return folder == "/src/app" ? kRecRepo : ""; }

TEST(BranchTellSessions, CapsTheNewestLiveAndPutsToldFirst) {
  RecRegistry r;
  r.Agent("agt_builder", "builder");
  r.Agent("agt_other", "other");
  // Start times run backwards: ses_b1 is the newest at one hour old and ses_b5 the oldest at five.
  for (int i = 1; i <= 5; ++i) r.Session("ses_b" + std::to_string(i), "agt_builder", kRecT0 - i * kHour);
  // Newer than all five but ended, so it may appear only when it was told before.
  r.Session("ses_b9", "agt_builder", kRecT0 - 30 * kMinute, true);
  // The latest start of all, but under another agent, so it must be neither chosen nor counted in
  // the line.
  r.Session("ses_o1", "agt_other", kRecT0);
  const DeclaredAgents declared = {{kRecRepo, {{"builder", {"agt_builder"}}}}};
  out::State s = WithDiscovery(kRecPR, Disc("builder/fix"));

  struct Case {
    const char* name;
    std::set<std::string> told;
    std::vector<std::string> want;
    std::string line;
  };
  // With none told, three of five live sessions fit and two are left out. With ses_b4 and ses_b5
  // told, one place remains for three others, again leaving two. A told ses_b9 takes a place
  // though ended, so two of five fit and three are left out.
  const std::vector<Case> cases = {
      {"none told", {}, {"ses_b1", "ses_b2", "ses_b3"},
       std::string("kesh: ") + kRecPR + " — 2 more live builder session(s) not told (cap 3)\n"},
      {"two told", {"ses_b4", "ses_b5"}, {"ses_b4", "ses_b5", "ses_b1"},
       std::string("kesh: ") + kRecPR + " — 2 more live builder session(s) not told (cap 3)\n"},
      {"ended told", {"ses_b9"}, {"ses_b9", "ses_b1", "ses_b2"},
       std::string("kesh: ") + kRecPR + " — 3 more live builder session(s) not told (cap 3)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    branchTell b = branchCandidate(&s, false, Merged());
    std::vector<std::string> said;
    std::vector<opener> got =
        b.sessions(&r.st, declared, [&](const std::string& id) { return c.told.contains(id); }, RecInputs(),
                   [&](std::string_view l) { said.emplace_back(l); }, RecRepoOf);
    std::vector<std::string> ids;
    for (const opener& o : got) {
      ids.push_back(o.id);
      EXPECT_EQ(o.live, o.id != "ses_b9") << o.id;
      EXPECT_TRUE(o.rs);
    }
    // The told part is compared as a set, since its order follows the lane; the live part after it
    // must match in order.
    std::vector<std::string> told(c.want.begin(), c.want.begin() + c.told.size());
    EXPECT_EQ(std::set<std::string>(told.begin(), told.end()), c.told);
    EXPECT_EQ(std::vector<std::string>(ids.begin() + c.told.size(), ids.end()),
              std::vector<std::string>(c.want.begin() + c.told.size(), c.want.end()));
    EXPECT_EQ(said, std::vector<std::string>{c.line});
    EXPECT_EQ(b.agent, "builder");
  }
}

// Also passes empty functions for told and say, which sessions() has to check before calling.
TEST(BranchTellSessions, EqualStartsGoBySessionIDAndTwoDeclaredAgentsTellNobody) {
  RecRegistry r;
  r.Agent("agt_builder", "builder");
  // Four sessions with the same start against a cap of three: by id, ses_a, ses_c and ses_m stay
  // and ses_z is cut.
  for (const char* id : {"ses_z", "ses_a", "ses_m", "ses_c"}) r.Session(id, "agt_builder", kRecT0 - kHour);
  out::State s = WithDiscovery(kRecPR, Disc("builder/fix"));
  branchTell b = branchCandidate(&s, false, Merged());
  std::vector<opener> got =
      b.sessions(&r.st, {{kRecRepo, {{"builder", {"agt_builder"}}}}}, {}, RecInputs(), {}, RecRepoOf);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, "ses_a");
  EXPECT_EQ(got[1].id, "ses_c");
  EXPECT_EQ(got[2].id, "ses_m");

  branchTell two = branchCandidate(&s, false, Merged());
  EXPECT_TRUE(two.sessions(&r.st, {{kRecRepo, {{"builder", {"agt_builder", "agt_builder@x"}}}}}, {}, RecInputs(),
                           {}, RecRepoOf)
                  .empty());
  EXPECT_EQ(two.why, "the prefix builder names 2 declared agents");
  // The agent is set only once the prefix names a single one, so it stays empty after a refusal.
  EXPECT_EQ(two.agent, "");
  branchTell none = branchCandidate(&s, false, Merged());
  EXPECT_TRUE(none.sessions(&r.st, {}, {}, RecInputs(), {}, RecRepoOf).empty());
  EXPECT_EQ(none.why, "the prefix builder names 0 declared agents");
}

TEST(ResolveOpeners, NativeIDsPreferTheLiveSessionAndUnknownIDsStay) {
  RecRegistry r;
  // For nat-1 the ended session started later, yet the running one must win. For nat-2 both have
  // ended, so the later start decides.
  r.Session("ses_old", "agt_builder", kRecT0 - 2 * kHour, true, "nat-1");
  r.Session("ses_new", "agt_builder", kRecT0 - 3 * kHour, false, "nat-1");
  r.Session("ses_x1", "agt_builder", kRecT0 - 3 * kHour, true, "nat-2");
  r.Session("ses_x2", "agt_builder", kRecT0 - 2 * kHour, true, "nat-2");
  const std::map<std::string, std::string> byNative = sessionsByNative(r.st);
  EXPECT_EQ(byNative.at("nat-1"), "ses_new");
  EXPECT_EQ(byNative.at("nat-2"), "ses_x2");

  // The four entries are a native id alone, an unknown session, a known session whose native id
  // leads elsewhere, and a session and native id both unknown.
  std::vector<opener> openers(4);
  openers[0].op.Native = "nat-1";
  openers[1].op.Session = "ses_gone";
  openers[2].op.Session = "ses_old";
  openers[2].op.Native = "nat-1";
  openers[3].op.Session = "ses_gone";
  openers[3].op.Native = "nat-unknown";
  std::vector<opener> holders(1);
  holders[0].op.Session = "ses_new";
  // Two lists go through one call, as openers and task holders can be resolved against the same
  // state together.
  resolveOpenersIn(&r.st, RecInputs(), {&openers, &holders});
  EXPECT_EQ(openers[0].id, "ses_new");
  EXPECT_TRUE(openers[0].live);
  EXPECT_EQ(openers[1].id, "ses_gone");
  EXPECT_FALSE(openers[1].rs);
  EXPECT_FALSE(openers[1].live);
  // The session id is in the registry, so it stands even though it has ended and nat-1 would lead
  // to the running ses_new.
  EXPECT_EQ(openers[2].id, "ses_old");
  EXPECT_FALSE(openers[2].live);
  // When neither id is found the original session id is kept, with no session behind it.
  EXPECT_EQ(openers[3].id, "ses_gone");
  EXPECT_FALSE(openers[3].rs);
  EXPECT_EQ(holders[0].id, "ses_new");
  EXPECT_TRUE(holders[0].live);
}

}  // namespace
}  // namespace kesh::topics::outputs
