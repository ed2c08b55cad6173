// Telling a plan amendment over a real work.db: plan P-1 in motion whose
// task step b was filed as T-1, amended through the store. The holder of the
// task is given the new words (even when it made the amendment), an
// amendment that keeps a task's words tells no holder, and the answers an
// amendment closed are told like any other answer.
#include "worktool/tell_amended.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "selfreport/testing/tell_world.h"
#include "work/plans/plans.h"
#include "work/store.h"
#include "work/testdata/store_fixture.h"
#include "worktool/testdata/tell_fixture.h"

namespace kesh::worktool {
namespace {

using selfreport::testing::RecordedSends;
using selfreport::testing::TellWorld;

// Joins a real store with a TellWorld, which supplies the config and repository names. Messages to
// a task's holder are caught in told, as pairs of session and text in the order they were sent.
class TellAmended : public work::testdata::StoreFixture {
 public:
  TellAmended() : StoreFixture(FromCivil(2026, 6, 1, 9, 0)), world("mac_amended") {
    std::filesystem::create_directories(dir.Sub("state"));
    world.cfg.StateDir = dir.Sub("state");
  }
  void Configure(work::Options& o) override {
    o.Sponsor = [] { return std::pair<std::string, std::string>("octo-owner", "the test"); };
  }
  void SetUp() override {
    StoreFixture::SetUp();
    savedNotify_ = selfreport::NotifyAddendum();
    // Nothing leaves the process: the recorder notes the message and reports it as sent. It
    // captures this fixture, so TearDown has to put the saved function back before the fixture is
    // gone.
    selfreport::NotifyAddendum() = [this](const config::Config&, std::string_view session, std::string_view text) {
      told.emplace_back(std::string(session), std::string(text));
      messaging::AutomatedResult r;
      r.Sent = true;
      return r;
    };
    const Context ctx = Context::Background();
    // The calls from here on take the plan through its stages in order: create it, add step b, ask
    // to start, approve, start. T-1 does not exist until StartPlan files the step.
    auto p = store->Capabilities().plans->CreatePlan(ctx, work::CreatePlanReq{.Title = "Quicker imports", .Repository = world.repo_a,
                                                        .Session = "ses_m", .Agent = "mirel"});
    ASSERT_TRUE(p) << p.error().text();
    auto put = store->Capabilities().plans->PutStep(ctx, work::PutStepReq{.Plan = "P-1", .Key = "b", .Kind = "task",
                                                    .Title = "Read files in chunks",
                                                    .Brief = "Imports read big files without stalling.",
                                                    .Lane = "fenlow", .Session = "ses_m",
                                                    .Roster = std::vector<std::string>{"fenlow"}});
    ASSERT_TRUE(put) << put.error().text();
    work::HumanRequest gate;
    ASSERT_TRUE(store->Capabilities().plans->AskToStart(ctx, work::AskToStartReq{"P-1", "ses_m", "mirel"}, gate));
    work::AnswerReq approve;
    // The approval is addressed to the plan's own start question, not to step b.
    approve.Step = "P-1/set-in-motion";
    approve.Options = {"approve"};
    approve.Via = "app";
    auto approved = store->Answer(ctx, approve);
    ASSERT_TRUE(approved) << approved.error().text();
    work::Started started;
    Status st = store->Capabilities().plans->StartPlan(
        ctx,
        work::StartPlanReq{"P-1", "ses_m", "mirel", std::vector<std::string>{"fenlow"},
                           [this](const Context& c, work::Draft d) { return store->Create(c, std::move(d)); }},
        started);
    ASSERT_TRUE(st) << st.error().text();
    // Confirms that step b was filed, since the tests that follow claim it as T-1.
    ASSERT_EQ(started.Filed, std::vector<std::string>{"P-1/b"});
  }
  void TearDown() override { selfreport::NotifyAddendum() = savedNotify_; }

  // Makes the session the holder of T-1; without a claim there is nobody to tell. A failed
  // assertion here ends this helper but not the test that called it, which then fails at its own
  // checks.
  void Hold(const std::string& session) {
    lease.reset();
    work::ClaimReq c{.Task = "T-1", .Repository = world.repo_a, .Session = session, .Agent = "fenlow",
                     .Capacity = "available"};
    auto claimed = store->Claim(Context::Background(), c);
    ASSERT_TRUE(claimed) << claimed.error().text();
  }
  // b's acceptance and brief changed on the owner's words, carried by `by`.
  work::PlanView Amend(const std::string& by) {
    lease.reset();
    work::AmendPlanReq r{.Plan = "P-1", .Words = "tighten b", .Session = by, .Agent = "mirel"};
    // Only the brief and the acceptance are given. The brief shows up in the told text as two
    // changed parts, summary and description, and the acceptance as the done-when line.
    r.Step = work::PutStepReq{.Plan = "P-1", .Key = "b", .Brief = "Imports read 1 GB files in under a second.",
                              .Acceptance = "done when a 1 GB import takes under a second"};
    auto v = store->Capabilities().plans->AmendPlan(Context::Background(), r);
    EXPECT_TRUE(v) << v.error().text();
    // On failure an empty view is returned, so the test goes on to a failed expectation and does
    // not read a value that is not there.
    return v ? *v : work::PlanView{};
  }
  std::string Tell(const work::PlanView& v) {
    lease.reset();
    return tellAmended(Context::Background(), world.cfg, *store, v);
  }

  TellWorld world;
  std::vector<std::pair<std::string, std::string>> told;

 private:
  selfreport::NotifyFunc savedNotify_;
};

TEST_F(TellAmended, TheHolderIsGivenTheNewWordsEvenWhenItAmended) {
  Hold("ses_holder");
  const work::PlanView v = Amend("ses_holder");
  // The returned sentence is for whoever made the amendment; the text given to the holder is in
  // told. Here both are the same session, and it is told all the same.
  EXPECT_EQ(Tell(v), "ses_holder, which holds it, was told.");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, "ses_holder");
  EXPECT_EQ(told[0].second,
            "T-1 (P-1/b), which you hold, was amended by its plan on your owner's words: «tighten b». Its summary, "
            "description, done-when line changed. Its done-when line now reads: «done when a 1 GB import takes under a second». "
            "Hold the rest of your work to the new words; `kesh work show T-1` prints them in full.");
}

TEST_F(TellAmended, NobodyToTellGivesNoSentence) {
  // Amended, but nobody holds the task.
  EXPECT_EQ(Tell(Amend("ses_m")), "");
  // Nothing amended and nothing closed.
  Hold("ses_holder");
  lease.reset();
  auto plain = store->Capabilities().plans->GetPlan(Context::Background(), "P-1");
  ASSERT_TRUE(plain);
  // The plan still carries the amended event from the call above. Moving AmendedAfter to the last
  // event's ID makes that event count as old, so the new holder is not told about it.
  plain->AmendedAfter = plain->Events.back().ID;
  EXPECT_EQ(Tell(*plain), "");
  EXPECT_TRUE(told.empty());
}

TEST_F(TellAmended, KeptWordsFirstTellNoHolderButTheClosedAnswersAreStillTold) {
  Hold("ses_holder");
  // Sends to the asking session are recorded here, apart from told. That lets the test show that
  // the answer went out while the holder heard nothing.
  RecordedSends sends;
  const std::string fenlow = world.Agent("acme-widgets", "fenlow");
  const std::string asker = world.Session(fenlow, "/a/checkout");
  testdata::TellWorldRegistry reg(world);
  work::PlanView v;
  // The view is built by hand because it needs a particular order of events. Event 9 is not above
  // 10 and is skipped, and event 11 keeps its words and ends the search, so the T-1 in event 12 is
  // not used.
  v.AmendedAfter = 10;
  auto event = [](int64_t id, const char* key, const char* task) {
    work::PlanEvent e;
    e.ID = id;
    e.Kind = "amended";
    // The name is wrapped in quotes to make it a JSON string; planEventString would treat bare
    // text as absent.
    e.Data[key] = json::Raw::Trusted(std::string("\"") + task + "\"");
    return e;
  };
  // The event before this amendment and the later one both name T-1: only
  // the first of this amendment's own events decides.
  v.Events = {event(9, "task_amended", "T-1"), event(11, "task_keeps_words", "T-7"),
              event(12, "task_amended", "T-1")};
  work::Answered a;
  a.Task.ID = "T-1";
  a.Task.Assignment = "fenlow";
  a.Task.Repository = world.repo_a;
  a.Task.State = "claimed";
  a.Repository = world.repo_a;
  a.Question.TaskID = "T-1";
  // The session that asked is the one to be told the answer, even though T-1 is held by
  // ses_holder.
  a.Question.AskedBySession = asker;
  a.Question.Question = "Which endpoint?";
  a.Question.Answer = "closed by the amendment";
  a.Question.AnsweredAt = world.now;
  a.Question.AnsweredVia = "app";
  v.Closed = {a};
  // With no sentence about a holder, the answer's sentence stands alone, without a leading space.
  EXPECT_EQ(Tell(v), "Kesh told the session that asked (" + work::shortSession(asker) + ") on its own socket.");
  EXPECT_TRUE(told.empty());
  ASSERT_EQ(sends.got.size(), 1u);
  EXPECT_EQ(sends.got[0].Session, asker);
}

TEST(AmendedTellText, Table) {
  auto detail = [](std::string data, bool step, std::string acceptance) {
    work::TaskDetail d;
    d.Task.ID = "T-4";
    d.Task.Acceptance = std::move(acceptance);
    if (step) d.PlanStep = work::DetailPlanStep{.Plan = "P-2", .Key = "x"};
    work::Event older;
    older.Kind = "amended";
    older.Data = json::Raw::Trusted(R"({"instruction":"older words","changed":["title"]})");
    work::Event newest;
    newest.Kind = "amended";
    newest.Data = json::Raw::Trusted(std::move(data));
    work::Event claimed;
    claimed.Kind = "claimed";
    // The newest amended event sits between an older one and a claim, so the text is right only if
    // the search runs from the end, passes over other kinds and stops at the first match.
    d.Events = {older, newest, claimed};
    return d;
  };
  // Every case ends with this sentence, whatever could be read from the event.
  const std::string hold = " Hold the rest of your work to the new words; `kesh work show T-4` prints them in full.";
  struct Case {
    std::string name;
    work::TaskDetail d;
    std::string want;
  };
  // The first case shows the acceptance trimmed of its outer blanks and named as the done-when
  // line. In the second, an acceptance of one blank adds no sentence. In the third, [1,2] is valid
  // JSON but not a record, so the owner's words and the changed parts are left out, and "older
  // words" from the earlier event must not take their place.
  const Case cases[] = {
      {"the newest amended event, every part",
       detail(R"({"instruction":"say why","changed":["summary","acceptance"],"relayed_by":"ses_m"})", true,
              "  done when it says why "),
       "T-4 (P-2/x), which you hold, was amended by its plan on your owner's words: «say why». Its summary, done-when "
       "line changed. Its done-when line now reads: «done when it says why»." + hold},
      {"no plan step, no words, no acceptance", detail(R"({"changed":["title"]})", false, " "),
       "T-4, which you hold, was amended by its plan. Its title changed." + hold},
      {"an event that does not decode", detail("[1,2]", true, ""),
       "T-4 (P-2/x), which you hold, was amended by its plan." + hold},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(amendedTellText(c.d), c.want);
  }
}

}  // namespace
}  // namespace kesh::worktool
