#include "worktool/relay_actions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "forge/notices.h"
#include "selfreport/testing/tell_world.h"
#include "work/core/questions.h"
#include "work/testdata/store_fixture.h"
#include "workbridge/repository_index.h"
#include "worktool/actions.h"
#include "worktool/testdata/tell_fixture.h"

namespace kesh::worktool {
namespace {

constexpr const char* kRelayAlpha = "remote:github.com/acme/alpha";
constexpr const char* kRelayBeta = "remote:github.com/acme/beta";

class RelayActionsTest : public work::testdata::StoreFixture {
 public:
  RelayActionsTest() : StoreFixture(FromCivil(2026, 6, 1, 9, 0)), world("mac_relay", kRelayAlpha, kRelayBeta) {
    std::filesystem::create_directories(dir.Sub("state"));
    world.cfg.StateDir = dir.Sub("state");
    fenlow = world.Agent("acme-alpha", "fenlow");
  }
  void Configure(work::Options& o) override {
    o.Sponsor = [] { return std::pair<std::string, std::string>("octo-owner", "the test"); };
    o.SessionLive = [this](std::string_view s) { return holdFor.contains(std::string(s)); };
  }

  std::string FileFenlow(const std::string& key, const std::string& repository, bool draft = false,
                         const std::string& by = "ses_filer") {
    lease.reset();
    work::Draft d;
    d.Title = "Wire the client " + key;
    d.Summary = "The client talks to the new endpoint.";
    d.Assignment = "fenlow";
    d.Repository = repository;
    d.BySession = by;
    if (!draft) d.Instruction = "file it";
    if (draft) d.WhySeparate = "The client belongs to fenlow's lane.";
    d.IdempotencyKey = key;
    auto t = store->Create(Context::Background(), d);
    EXPECT_TRUE(t) << t.error().text();
    return t ? t->ID : "";
  }
  // A task of fenlow in alpha that asker claimed and asked about.
  std::string AskedOn(const std::string& asker) {
    const std::string id = FileFenlow("k1", kRelayAlpha);
    work::ClaimReq c;
    c.Task = id;
    c.Repository = kRelayAlpha;
    c.Session = asker;
    c.Agent = "fenlow";
    c.Capacity = "available";
    EXPECT_TRUE(store->Claim(Context::Background(), c));
    work::AskReq q;
    q.Task = id;
    q.Session = asker;
    q.Question = "Which endpoint should the client use?";
    EXPECT_TRUE(store->AskHuman(Context::Background(), q));
    return id;
  }
  WorkCaller Caller(const std::string& session) const {
    WorkCaller c;
    c.Session = session;
    c.Agent = "fenlow";
    c.Repository = kRelayBeta;
    c.Fence = {kRelayAlpha};
    workbridge::RepositoryIndex idx;
    idx.Known = {kRelayAlpha, kRelayBeta};
    idx.Declaring["scribe"] = {kRelayAlpha};
    idx.Declaring["fenlow"] = {kRelayAlpha};
    c.repos = [idx] { return idx; };
    return c;
  }
  workReply Call(const std::string& args, const WorkCaller& c) {
    lease.reset();
    testdata::TellWorldRegistry reg(world);
    return workToolCall(Context::Background(), world.cfg, *store, c, "", args);
  }
  std::string Column(const std::string& sql) {
    auto st = db().Prepare(sql);
    EXPECT_TRUE(st);
    if (!st) return "";
    auto row = st->Step();
    return row && *row ? st->Text(0) : "<none>";
  }

  selfreport::testing::TellWorld world;
  std::string fenlow;
  std::set<std::string> holdFor;
};

constexpr const char* kRelayAnswer = R"({"action":"answer","task":"T-1","answer":"use the v2 endpoint"})";

std::string RelayHead(const std::string& relayer) {
  return "recorded on T-1 as a RELAY: these are your owner's words, carried by " + relayer +
         ", never your own decision. T-1 is ready again and the question has cleared from their screen.";
}

TEST_F(RelayActionsTest, AnAnswerHeldForTheAskerIsNotTheRelayersAndSaysWhoWasTold) {
  selfreport::testing::RecordedSends sends;
  sends.answer.Channel = "queue";
  const std::string a = world.Session(fenlow, "/a/checkout");
  const std::string b = world.Session(fenlow, "/a/other");
  holdFor = {a};
  ASSERT_EQ(AskedOn(a), "T-1");
  workReply r = Call(kRelayAnswer, Caller(b));
  ASSERT_FALSE(r.failed) << r.text;
  EXPECT_EQ(r.text, RelayHead(b) + " It is held for " + a + ", the session that asked — not for you. Kesh told the "
                                       "session that asked (" + work::shortSession(a) + ") on its own queue.");
  ASSERT_EQ(sends.got.size(), 1u);
  EXPECT_EQ(Column("SELECT relayed_by_session || '|' || answered_via FROM human_requests WHERE task_id = 'T-1'"),
            b + "|relay");
}

TEST_F(RelayActionsTest, TheAskersOwnRelayIsHeldForItAndTellsNobody) {
  selfreport::testing::RecordedSends sends;
  const std::string a = world.Session(fenlow, "/a/checkout");
  holdFor = {a};
  ASSERT_EQ(AskedOn(a), "T-1");
  workReply r = Call(kRelayAnswer, Caller(a));
  ASSERT_FALSE(r.failed) << r.text;
  EXPECT_EQ(r.text, RelayHead(a) + " It is held for you — claim it to continue.");
  EXPECT_TRUE(sends.got.empty());
}

TEST_F(RelayActionsTest, AnUnheldAnswerWithNobodyRunningIsHeldForTheNextSession) {
  selfreport::testing::RecordedSends sends;
  const std::string a = world.Session(fenlow, "/a/checkout", Duration{0}, true);
  const std::string b = world.Session(fenlow, "/b/checkout");
  ASSERT_EQ(AskedOn(a), "T-1");
  workReply r = Call(kRelayAnswer, Caller(b));
  ASSERT_FALSE(r.failed) << r.text;
  EXPECT_EQ(r.text, RelayHead(b) +
                        " Claim it to continue. Kesh could not reach a running session of fenlow (none is running in "
                        "alpha); it is held for fenlow's next session.");
  auto held = outputs::NewNotices(world.cfg.StateDir).Read();
  ASSERT_TRUE(held) << held.error().text();
  ASSERT_EQ(held->Held.size(), 1u);
  EXPECT_EQ(held->Held[0].Kind, "answer");
  EXPECT_EQ(held->Held[0].AgentID, fenlow);
}

TEST_F(RelayActionsTest, AnAnswerWithNoOpenQuestionIsRefusedAndTellsNobody) {
  selfreport::testing::RecordedSends sends;
  ASSERT_EQ(FileFenlow("k1", kRelayAlpha), "T-1");
  const std::string events = Column("SELECT COUNT(*) FROM events");
  workReply r = Call(kRelayAnswer, Caller("ses_b"));
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.text.find("the work service is unreachable"), std::string::npos) << r.text;
  EXPECT_TRUE(sends.got.empty());
  EXPECT_EQ(Column("SELECT COUNT(*) FROM events"), events);
}

TEST_F(RelayActionsTest, ARerouteIsPlacedOnlyWhereItsAgentIsDeclared) {
  selfreport::testing::RecordedSends sends;
  ASSERT_EQ(FileFenlow("k1", kRelayBeta), "T-1");
  const std::string events = Column("SELECT COUNT(*) FROM events");
  struct Refused {
    const char* name;
    std::string args;
    std::string want;
  };
  const std::vector<Refused> refused = {
      {"declared elsewhere", R"({"action":"reroute","task":"T-1","for":"scribe","instruction":"give it to scribe"})",
       std::string("scribe is not declared in ") + kRelayBeta +
           ", where T-1 would land — an agent is a name IN a repository, and scribe is declared in " + kRelayAlpha +
           ". Say which with `repository`, or reroute it to an agent that is declared in " + kRelayBeta +
           ". Nothing was moved."},
      {"words naming no repository",
       R"({"action":"reroute","task":"T-1","for":"scribe","repository":"zeta","instruction":"x"})",
       "\"zeta\" is not a repository Kesh can place. Write it as the origin (`github.com/Owner/name`), as "
       "`Owner/name` when only one known repository ends that way, or leave `repository` out to file in the "
       "repository this session is working in. Kesh knows of: " +
           std::string(kRelayAlpha) + ", " + kRelayBeta + "."},
      {"a checkpoint outside the repository",
       R"({"action":"reroute","task":"T-1","for":"scribe","repository":"alpha","checkpoint":"/tmp/notes.md","instruction":"x"})",
       "the checkpoint must be a path inside the repository, relative to its root — /tmp/notes.md is an absolute "
       "path, and an absolute path means nothing to the machine that reads it next."},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    workReply r = Call(c.args, Caller("ses_b"));
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.text, c.want);
  }
  EXPECT_EQ(Column("SELECT COUNT(*) FROM events"), events);
  EXPECT_EQ(Column("SELECT assignment || '|' || repository FROM tasks WHERE id = 'T-1'"),
            std::string("fenlow|") + kRelayBeta);

  workReply placed = Call(
      R"({"action":"reroute","task":"T-1","for":"scribe","repository":"alpha","instruction":"give it to scribe"})",
      Caller("ses_b"));
  ASSERT_FALSE(placed.failed) << placed.text;
  const std::string tail = " Recorded as a RELAY of your owner's words, carried by ses_b.";
  ASSERT_GE(placed.text.size(), tail.size());
  EXPECT_EQ(placed.text.substr(placed.text.size() - tail.size()), tail) << placed.text;
  EXPECT_EQ(Column("SELECT assignment || '|' || repository FROM tasks WHERE id = 'T-1'"),
            std::string("scribe|") + kRelayAlpha);
}

TEST_F(RelayActionsTest, FilingADraftOnTheOwnersWordsTellsItsAsker) {
  selfreport::testing::RecordedSends sends;
  const std::string a = world.Session(fenlow, "/a/checkout");
  holdFor = {a};
  const std::string id = FileFenlow("d1", kRelayAlpha, true, a);
  ASSERT_EQ(Column("SELECT state FROM tasks WHERE id = '" + id + "'"), "draft");
  Run("INSERT INTO human_requests (task_id, question, asked_by_session, asked_at) VALUES ('" + id +
      "', 'File it?', '" + a + "', '2026-06-01T08:00:00.000000000Z')");
  WorkCaller here = Caller("ses_b");
  here.Repository = kRelayAlpha;
  workReply r = Call(R"({"action":"file","task":")" + id + R"(","instruction":"yes, file it"})", here);
  ASSERT_FALSE(r.failed) << r.text;
  EXPECT_NE(r.text.find(" Recorded as a RELAY of your owner's words, carried by ses_b. Kesh told the session that "
                        "asked (" + work::shortSession(a) + ") on its own socket."),
            std::string::npos)
      << r.text;
  ASSERT_EQ(sends.got.size(), 1u);
  EXPECT_EQ(sends.got[0].Session, a);
  EXPECT_EQ(Column("SELECT told_how FROM human_requests WHERE task_id = '" + id + "'"), "socket");

  workReply gone = Call(R"({"action":"withdraw","task":")" + id + R"(","instruction":"drop it"})", here);
  EXPECT_TRUE(gone.failed) << gone.text;
}

TEST_F(RelayActionsTest, AvailableSaysWhereTheAgentsWorkWaits) {
  for (const char* k : {"k1", "k2", "k3"}) FileFenlow(k, kRelayAlpha);
  WorkCaller c = Caller("ses_b");
  c.Fence.clear();
  c.Homes = {kRelayAlpha};
  workReply r = Call(R"({"action":"available"})", c);
  ASSERT_FALSE(r.failed) << r.text;
  EXPECT_EQ(r.text.rfind("Nothing is offered here. You are fenlow of alpha, and you are standing in beta.\n"
                         "3 tasks for fenlow are waiting in alpha — open a session there to take them.",
                         0),
            0u)
      << r.text;
}

}  // namespace
}  // namespace kesh::worktool
