/*
 * Checks Resolve against agents and sessions read from test data, with credentials captured into a
 * temporary store. One table test compares outcomes and exact sentences, and a second looks at the
 * reach, pid and credential that addressees carry. The last two tests need no fixture: they cover
 * a Directory with nothing behind it and the splitting of ids. Expected sentences are spelled out
 * in full, so a change of wording in the code must be made here too.
 */
#include "messaging/directory.h"

#include <gtest/gtest.h>

#include "base/json_record.h"
#include "testing/temp_dir.h"

namespace kesh::messaging {
namespace {

// A decode error is recorded with ADD_FAILURE, since the ASSERT macros need a function returning
// void. The test then runs on with an empty T, so later mismatches may merely follow from that
// first failure.
template <class T>
T Fixture(const std::string& name) {
  std::string text = kesh::testing::ReadFile(std::string(KESH_MESSAGING_TESTDATA) + "/" + name);
  Result<T> v = json::Decode<T>(text);
  if (!v) ADD_FAILURE() << name << ": " << v.error().text();
  return v ? *v : T{};
}

// Owns the topics and the store that the Directory under test borrows, so they live until the test
// ends. state_ is declared before creds_ and so is destroyed after it.
class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agents_ = Fixture<wire::Agents>("agents.json");
    sessions_ = Fixture<wire::Sessions>("sessions.json");
    creds_ = NewStore(state_.path());
    // These are native session ids, the key MakeAddressee looks credentials up by. The session of
    // nocred is left without one on purpose, for the reach test below.
    for (std::string native : {"cc-web", "cc-api", "pair-1", "pair-2", "mixed-cc"}) {
      // The environment is replaced before each Capture so that every session gets its own token.
      // The socket's number is "9" followed by the length of the id: "mixed-cc" has eight
      // characters and gives 98.sock, which the reach test expects back as pid 98.
      creds_.Env = platform::MapEnv({{"CLAUDE_CODE_MESSAGING_SOCKET", "/tmp/cc/9" + std::to_string(native.size()) + ".sock"},
                                     {"CLAUDE_CODE_MESSAGING_TOKEN", "t-" + native}});
      creds_.Capture("SessionStart", native, "claude_code", "", Time{});
    }
  }
  Directory Dir() const { return Directory{&agents_, &sessions_, &creds_}; }

  kesh::testing::TempDir state_;
  wire::Agents agents_;
  wire::Sessions sessions_;
  Store creds_;
};

constexpr std::string_view kSetAside =
    "Kesh reaches a Claude Code session the moment it writes; a Codex session is reached by a "
    "queue it reads at its next turn boundary";

// Rows go from refusals over the word itself to the choice between sessions. Fields left out of a
// query are empty, so {"scout"} has neither session nor scope. "scout" alone is ambiguous among
// three agents and has no candidates, because sessions are not gathered yet; "pair" is one agent
// with two sessions and so reports both. The scope "0badf00d" is eight hex digits and gets the
// sentence about a missing git remote.
TEST_F(DirectoryTest, Resolve) {
  struct Case {
    Query q;
    std::string_view outcome;
    std::string addressed;  // session id, when addressed
    std::string because;
    std::string last_run;  // session id, or ""
    size_t candidates;
  } cases[] = {
      {{" \t"}, kNoAddressee, "",
       "a message is addressed to an AGENT — name one. `kesh agents` lists them.", "", 0},
      {{"ghost "}, kNoAddressee, "",
       "no agent called \"ghost \" — Kesh knows aider, mixed, nocred, pair, queues, "
       "scout, solo. An agent appears here once a session has said who it is (`kesh session bind "
       "<name>`) or once it is declared in a .kesh/agent.toml.",
       "", 0},
      {{"scout"}, kAmbiguous, "",
       "No workspace was given, and 3 agents are called scout: agt_scout@api, agt_scout@docs, "
       "agt_scout@web-shop. Name one by its id, or ask from its checkout. Nothing was sent.",
       "ses_00000000000c", 0},
      {{"Scout", "ses_000000000001"}, kAddressed, "ses_000000000001",
       "the owner chose session ses_000000000001", "", 1},
      {{"AGT_SCOUT@WEB-SHOP", "", "api"}, kAddressed, "ses_000000000001",
       "one live session is bound to scout", "", 1},
      {{"agt_scout@web-shop", "ses_000000000002"}, kNoAddressee, "",
       "ses_000000000002 is a session of scout in api, not of scout in web-shop, where you are. "
       "Nothing was sent.",
       "", 0},
      {{"scout", "", " web-shop "}, kAddressed, "ses_000000000001",
       "one live session is bound to scout", "", 1},
      {{"scout", "ses_000000000002", "web-shop"}, kNoAddressee, "",
       "ses_000000000002 is a session of scout in api, not of scout in web-shop, where you are. "
       "Nothing was sent.",
       "", 0},
      {{"scout", "", "0badf00d"}, kNoAddressee, "",
       "This checkout has no git remote, so Kesh knows no scout there. scout is known in api "
       "(agt_scout@api), docs (agt_scout@docs), web-shop (agt_scout@web-shop). Name one by its "
       "id, or ask from one of those checkouts.",
       "ses_00000000000c", 0},
      {{"solo", "", "shop"}, kNoAddressee, "",
       "Kesh knows no solo in shop. solo is known in no workspace (agt_solo). Name one by its id, "
       "or ask from that checkout.",
       "ses_000000000003", 0},
      {{"solo"}, kNoAddressee, "",
       "solo has no live session. Kesh knows the agent; nothing of its is running. `kesh run solo` starts one.",
       "ses_000000000003", 0},
      {{"scout", "", "docs"}, kNoAddressee, "",
       "scout in docs has no live session. Kesh knows the agent; nothing of its is running. `kesh run scout` "
       "starts one.",
       "",
       0},
      {{"quiet"}, kNoAddressee, "",
       "quiet has no live session. Kesh knows the agent; nothing of its is running. `kesh run quiet` starts one.",
       "", 0},
      {{"pair"}, kAmbiguous, "",
       "2 live sessions are bound to pair and Kesh will not choose between them. Delivering to "
       "the wrong one puts your question in somebody else's terminal.",
       "", 2},
      {{"pair", "ses_00000000000f"}, kNoAddressee, "",
       "ses_00000000000f is not a live session of pair — it may have ended since the selector was "
       "drawn. Pick again.",
       "", 2},
      {{"pair", "ses_000000000005"}, kAddressed, "ses_000000000005",
       "the owner chose session ses_000000000005", "", 2},
      {{"mixed"}, kAddressed, "ses_000000000006",
       "2 live sessions are bound to mixed, and Kesh set aside 1 Codex session (ses_000000000007 "
       "(mixed)). " + std::string(kSetAside),
       "", 2},
      {{"queues"}, kAmbiguous, "",
       "2 live sessions are bound to queues and Kesh will not choose between them. Delivering to "
       "the wrong one puts your question in somebody else's terminal.",
       "", 2},
      {{"aider"}, kAddressed, "ses_00000000000a", "one live session is bound to aider", "", 1},
  };
  // One Directory serves all rows, as Resolve is const and keeps its working state in locals.
  const Directory dir = Dir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q.Agent + " / " + c.q.Session + " / " + c.q.Scope);
    Resolution r = dir.Resolve(c.q);
    EXPECT_EQ(r.Outcome, c.outcome);
    EXPECT_EQ(r.Because, c.because);
    // An absent addressee or last run is compared as "", so a single check covers both its
    // presence and its session.
    EXPECT_EQ(r.Addressee ? r.Addressee->Session : "", c.addressed);
    EXPECT_EQ(r.LastRun ? r.LastRun->Session : "", c.last_run);
    EXPECT_EQ(r.Candidates.size(), c.candidates);
    // The query is echoed as typed, blanks included; trimming affects only the matching.
    EXPECT_EQ(r.Query.Agent, c.q.Agent);
  }
}

// Reach is settled for every candidate, not just for the addressed one, so it can be checked on
// ambiguous results as well.
TEST_F(DirectoryTest, AddresseesCarryReachAndCredential) {
  const Directory dir = Dir();
  Resolution pair = dir.Resolve({"pair"});
  ASSERT_EQ(pair.Candidates.size(), 2u);
  EXPECT_EQ(pair.Candidates[0].Session, "ses_000000000004");  // sorted, not topic order
  EXPECT_EQ(pair.Candidates[1].Session, "ses_000000000005");

  Resolution mixed = dir.Resolve({"mixed"});
  ASSERT_TRUE(mixed.Addressee);
  const Addressee& cc = *mixed.Addressee;
  EXPECT_TRUE(cc.Reachable);
  ASSERT_TRUE(cc.credential());
  EXPECT_EQ(cc.credential()->Token.Reveal(), "t-mixed-cc");
  EXPECT_EQ(cc.PID, 98) << "the credential's pid";
  EXPECT_EQ(cc.Where(), "mixed · session ses_000000000006 · pid 98");
  // The Codex session that was set aside stays in Candidates, second because its id sorts after
  // the addressed one.
  const Addressee& cx = mixed.Candidates[1];
  EXPECT_EQ(cx.Runtime, "codex");
  EXPECT_EQ(cx.Native, "019a0000-0000-7000-8000-000000000001");
  EXPECT_TRUE(cx.Reachable);
  // A Codex session does not take its pid from a credential, so this is the one in the session
  // record.
  EXPECT_EQ(cx.PID, 222);

  Resolution queues = dir.Resolve({"queues"});
  // Both sessions run Codex, so the outcome is ambiguous even though only the first has a thread
  // id and can be reached.
  EXPECT_TRUE(queues.Candidates[0].Reachable);
  EXPECT_FALSE(queues.Candidates[1].Reachable);
  EXPECT_EQ(queues.Candidates[1].Unreachable, kNoThreadSentence);

  // A lone live session is addressed even when its runtime has no channel; the caller learns that
  // from Reachable.
  Resolution aider = dir.Resolve({"aider"});
  EXPECT_FALSE(aider.Addressee->Reachable);
  EXPECT_EQ(aider.Addressee->Unreachable,
            "the session runs aider, and Kesh has no messaging channel it can use for that "
            "runtime");

  Resolution nocred = dir.Resolve({"nocred"});
  EXPECT_FALSE(nocred.Addressee->Reachable);
  EXPECT_EQ(nocred.Addressee->Unreachable, kNoCredentialSentence);
  EXPECT_EQ(nocred.Addressee->AgentID, "agt_nocred");

  Resolution solo = dir.Resolve({"solo"});
  ASSERT_TRUE(solo.LastRun);
  // solo has no running session, so the time is the end of its last one, not its start.
  EXPECT_EQ(solo.LastRun->At, FromCivil(2026, 1, 1, 9, 30));

  // Without a credential store no Claude Code session is reachable.
  Directory bare{&agents_, &sessions_, nullptr};
  // The full id singles out one agent with one live session, so there is an addressee to inspect
  // even without a store.
  EXPECT_FALSE(bare.Resolve({"agt_scout@web-shop"}).Addressee->Reachable);
}

// All pointers are null here, which must read as empty topics. The temporary Directory is gone
// after the first statement, but the Resolution owns its strings and stays valid.
TEST(Directory, NothingPublishedYet) {
  Resolution r = Directory{}.Resolve({"scout"});
  EXPECT_EQ(r.Outcome, kNoAddressee);
  EXPECT_EQ(r.Because,
            "no agent called \"scout\" — Kesh knows no agents at all yet. An agent appears here "
            "once a session has said who it is (`kesh session bind <name>`) or once it is "
            "declared in a .kesh/agent.toml.");
}

// Pins the edges of the id format: the prefix is matched with exact case, so "AGT_scout" has no
// name, though MatchAgents ignores case when comparing whole ids. "agt_@x@y" shows that the split
// is at the first "@".
TEST(Directory, NamesAndScopesInIDs) {
  struct Case {
    std::string id, name, scope;
  } cases[] = {
      {"agt_scout@web-shop", "scout", "web-shop"}, {"agt_scout", "scout", ""},
      {"scout", "", ""},                           {"AGT_scout", "", ""},
      {"agt_", "", ""},                            {"agt_@x@y", "", "x@y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(NameInID(c.id), c.name);
    EXPECT_EQ(ScopeInID(c.id), c.scope);
  }
  Addressee a;
  a.Session = "ses_1";
  // PID is 0 by default, which leaves the pid part out, and an empty agent reads as "ad-hoc".
  EXPECT_EQ(a.Where(), "ad-hoc · session ses_1");
  EXPECT_EQ(InWorkspace("scout", ""), "scout with no workspace");
}

}  // namespace
}  // namespace kesh::messaging
