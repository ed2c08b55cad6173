#include "worktool/actions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "work/mirror/issue_mirror.h"
#include "work/core/repository.h"
#include "work/asks/rules.h"
#include "workbridge/door.h"
#include "work/testdata/store_fixture.h"
#include "worktool/offers.h"

namespace kesh::worktool {
namespace {

constexpr const char* kRepo = "github.com/octo/app";

class WorkToolActions : public work::testdata::StoreFixture {
 public:
  WorkToolActions() : StoreFixture(FromCivil(2026, 5, 1, 10, 0)) {}

  WorkCaller Caller(const std::string& session = "ses_me") const {
    WorkCaller c;
    c.Session = session;
    c.Agent = "builder";
    c.Repository = kRepo;
    return c;
  }
  workReply Call(const std::string& args, const WorkCaller& c) {
    lease.reset();
    return workToolCall(Context::Background(), cfg, *store, c, "", args);
  }
  workReply Call(const std::string& args) { return Call(args, Caller()); }

  config::Config cfg;
};

TEST_F(WorkToolActions, AvailableClaimHeartbeatComplete) {
  const std::string id = FileFor("k1", kRepo);
  ASSERT_EQ(id, "T-1");

  workReply offered = Call(R"({"action":"available"})");
  ASSERT_FALSE(offered.failed) << offered.text;
  EXPECT_EQ(offered.text,
            "1 task, continuations first:\n  T-1  Tidy the build k1\n"
            "Take one with `work claim <id>`. The first is offered first for a reason.");

  workReply claimed = Call(R"({"action":" Claim ","task":"T-1"})");
  ASSERT_FALSE(claimed.failed) << claimed.text;
  EXPECT_FALSE(claimed.text.empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attempts WHERE task_id = 'T-1' AND session = 'ses_me' AND ended_at IS NULL"),
            1);

  workReply beat = Call(R"({"action":"heartbeat","task":"T-1"})");
  EXPECT_FALSE(beat.failed) << beat.text;
  workReply noFindings = Call(R"({"action":"heartbeat","task":"T-1","findings_done":[9]})");
  EXPECT_TRUE(noFindings.failed) << noFindings.text;

  workReply done = Call(R"({"action":"complete","task":"T-1"})");
  ASSERT_FALSE(done.failed) << done.text;
  EXPECT_EQ(done.text,
            "T-1 is complete, and anything blocked behind it is released. Ask `work available` for what is "
            "next — or stop, stated, if there is nothing.");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE id = 'T-1' AND state = 'completed'"), 1);

  workReply after = Call(R"({"action":"available"})");
  EXPECT_FALSE(after.failed) << after.text;
  EXPECT_NE(after.text.find("Nothing is claimable, so there is nothing to wait for: stop, and say so."),
            std::string::npos)
      << after.text;
}

TEST_F(WorkToolActions, FailRecordsTheTrimmedReason) {
  ASSERT_EQ(FileFor("k1", kRepo), "T-1");
  ASSERT_FALSE(Call(R"({"action":"claim","task":"T-1"})").failed);
  workReply failed = Call(R"({"action":"fail","task":"T-1","reason":"  the API was removed "})");
  ASSERT_FALSE(failed.failed) << failed.text;
  EXPECT_EQ(failed.text.rfind("T-1 is failed, with your reason recorded: the API was removed\nThat is the honest", 0),
            0u)
      << failed.text;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE id = 'T-1' AND state = 'failed'"), 1);
}

TEST_F(WorkToolActions, AClaimOnTaskHeldByAnotherIsTheStoresRefusal) {
  ASSERT_EQ(FileFor("k1", kRepo), "T-1");
  ASSERT_FALSE(Call(R"({"action":"claim","task":"T-1"})").failed);
  lease.reset();
  workBlockReply second =
      workToolBlockCall(Context::Background(), cfg, *store, Caller("ses_other"), R"({"action":"claim","task":"T-1"})");
  EXPECT_TRUE(second.failed);
  EXPECT_FALSE(second.wrote);
  EXPECT_NE(second.text.find("T-1 is already claimed by ses_me"), std::string::npos) << second.text;
}

TEST_F(WorkToolActions, ALinkedTaskOfAnUnmirroredRepositoryIsTheStoresClaim) {
  ASSERT_EQ(FileFor("k1", kRepo), "T-1");
  work::IssueLink l;
  l.Key = kRepo;
  l.Number = 12;
  lease.reset();
  ASSERT_TRUE(store->Capabilities().mirror->LinkIssue(Context::Background(), "T-1", l));
  workReply r = Call(R"({"action":"claim","task":"T-1"})");
  EXPECT_FALSE(r.failed) << r.text;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attempts WHERE ended_at IS NULL"), 1);
}

TEST_F(WorkToolActions, RefusalsTouchNothing) {
  ASSERT_EQ(FileFor("k1", kRepo), "T-1");
  const int64_t events = Count("SELECT COUNT(*) FROM events");
  struct Case {
    const char* args;
    std::string want;
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {R"({"action":"Tidy"})",
       "`tidy` is not a work action. The actions are: available · claim · heartbeat · create · file · withdraw · "
       "ask-human · answer · reroute · fold · handoff · complete · fail · reserve · release · slots."},
      {R"({"action":"create","title":"x"})", "a work item needs an assignment — the agent this work is FOR."},
      {R"({"action":"ask_human","task":"T-1","question":"q?","prepared":{"decision":"x"}})",
       "`prepared` is not passed by hand any more: Mirel stores its reading with `work prepare` and gives you its "
       "id — send that as `reading` (e.g. `reading: R-7`) and leave `prepared` out, so your owner reads Mirel's "
       "words exactly as Mirel wrote them. Nothing was asked."},
      {R"({"action":"prepare","task":"T-1","prepared":{"decision":"x","why":"y"}})",
       "`prepared` has no `why` — its keys are `decision`, `context`, `reason`, `suggested`, each Mirel's words as "
       "written. Nothing was stored."},
      {R"({"action":"prepare","task":"T-1","prepared":[1]})",
       "`prepared` must be an object with the keys decision, context, reason, suggested: ", true},
      {R"({"action":"ask-human","task":"T-1","question":"q?","checkpoint":"/tmp/notes/T-1.md"})",
       "the checkpoint must be a path inside the repository, relative to its root — /tmp/notes/T-1.md is an "
       "absolute path, and an absolute path means nothing to the machine that reads it next."},
      {R"({"action":"handoff","task":"T-1","checkpoint":" "})",
       "a handoff names the checkpoint the next session reads, and none was given. Write one — goal · completed · "
       "decisions made · remaining work · where the code is (branch/commit) · why I stopped. Write it in the "
       "worktree you are working in, commit it with your work, and call this again."},
      {R"({"action":"file","task":"T-1","instruction":"yes"})",
       "T-1 is not a draft — it is filed already and ready now; only a draft can be filed. Nothing changed."},
      {R"({"action":"withdraw","task":"T-1","instruction":"no"})",
       "T-1 is not a draft — it is filed already and ready now; only a draft can be withdrawn. Nothing changed."},
      {R"({"action":"reroute","task":"T-1"})",
       "a reroute needs your owner's words — `instruction`, verbatim, naming T-1. Reroute only on your owner's "
       "explicit word; never on your own judgement. Nothing was moved."},
      {R"({"action":"claim","task":)", "the arguments did not parse as JSON: ", true},
      {R"({"action":"claim","task":7})", "`task` must be a string (this call gave a number there)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    lease.reset();
    workBlockReply r = workToolBlockCall(Context::Background(), cfg, *store, Caller(), c.args);
    EXPECT_TRUE(r.failed);
    EXPECT_FALSE(r.wrote);
    if (c.prefix)
      EXPECT_EQ(r.text.rfind(c.want, 0), 0u) << r.text;
    else
      EXPECT_EQ(r.text, c.want);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), events);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attempts"), 0);
}

TEST_F(WorkToolActions, OnlyASuccessfulChangingCallCountsAsAWrite) {
  ASSERT_EQ(FileFor("k1", kRepo), "T-1");
  auto block = [&](const std::string& args) {
    lease.reset();
    return workToolBlockCall(Context::Background(), cfg, *store, Caller(), args);
  };
  EXPECT_FALSE(block(R"({"action":"available"})").wrote);
  EXPECT_FALSE(block(R"({"action":"claim","task":"T-9"})").wrote);
  EXPECT_TRUE(block(R"({"action":"claim","task":"T-1"})").wrote);
}

TEST_F(WorkToolActions, AskHumanReleasesTheClaimAndListsTheOptionsInOrder) {
  ASSERT_EQ(FileFor("k1", kRepo), "T-1");
  ASSERT_FALSE(Call(R"({"action":"claim","task":"T-1"})").failed);
  workBlockReply asked = workToolBlockCall(
      Context::Background(), cfg, *store, Caller(),
      R"({"action":"ask-human","task":"T-1","question":"Keep the old flag?","kind":"one_of",)"
      R"("options":[{"id":"a","label":"keep it"},{"id":"b","label":"drop it","consequence":"scripts break"}],)"
      R"("recommended":["b"],"prepared":null,"rule_key":"flag: keep"})");
  ASSERT_FALSE(asked.failed) << asked.text;
  EXPECT_TRUE(asked.wrote);
  EXPECT_EQ(asked.text,
            "filed on T-1 as a one_of question, and your claim is released: \"Keep the old flag?\"\n"
            "the options, in your order:\n  a  keep it\n  b  drop it  (you recommend this one)\n"
            "Filed under the rule key \"flag: keep\".\n"
            "It waits for your owner to answer (`kesh work` shows it to them), and it outlives this session — take other work with "
            "`work available`, or stop. Do not sit and wait. If they answer you some other way, record their words "
            "with `work answer` as a relay.");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests WHERE task_id = 'T-1' AND answered_at IS NULL"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attempts WHERE task_id = 'T-1' AND ended_at IS NULL"), 0);

  workReply beat = Call(R"({"action":"heartbeat","task":"T-1"})");
  EXPECT_TRUE(beat.failed);
  EXPECT_EQ(beat.text,
            "T-1 is waiting on a question you asked — if you already have the answer, record it first with `work "
            "answer`.");
}

TEST_F(WorkToolActions, APreparedReadingReachesTheQuestionThatNamesIt) {
  ASSERT_EQ(FileFor("k1", kRepo), "T-1");
  WorkCaller mirel = Caller("ses_mirel");
  mirel.Agent = "kesh-mirel";
  workReply stored = Call(
      R"({"action":"prepare","task":"T-1","prepared":{"decision":"Whether the old flag stays","context":"Two scripts use it."}})",
      mirel);
  ASSERT_FALSE(stored.failed) << stored.text;
  EXPECT_EQ(stored.text,
            "Stored Mirel's reading R-1 for T-1. Tell the asker to pass `reading: R-1` in ask-human — its words reach "
            "the owner as you wrote them.");

  // Only mirel stores one; a worker's prepare is the store's refusal.
  workReply worker = Call(R"({"action":"prepare","task":"T-1","prepared":{"decision":"x"}})");
  EXPECT_TRUE(worker.failed);
  EXPECT_EQ(worker.text.rfind("only Kesh's mirel stores a reading", 0), 0u) << worker.text;

  ASSERT_FALSE(Call(R"({"action":"claim","task":"T-1"})").failed);
  workReply asked = Call(R"({"action":"ask-human","task":"T-1","question":"Keep the old flag?","reading":"R-1"})");
  ASSERT_FALSE(asked.failed) << asked.text;
  EXPECT_NE(asked.text.find(": \"Keep the old flag?\"\nMirel's reading R-1, stored by kesh-mirel, as filed:\n"
                            "  deciding: Whether the old flag stays\n  context: Two scripts use it.\nIt waits"),
            std::string::npos)
      << asked.text;
  EXPECT_EQ(asked.text.find("the options, in your order"), std::string::npos) << asked.text;
}

// A store that fires the owner's standing rules, as the tool server opens it.
class WorkToolRuleActions : public WorkToolActions {
 public:
  void Configure(work::Options& o) override {
    o.SessionLive = [](std::string_view s) { return s == "ses_me"; };
    o.RuleFor = [](const work::RuleFacts& f, work::Rule* r) { return workbridge::ToolRules().For(f, r); };
  }
  void SetUp() override {
    WorkToolActions::SetUp();
    saved_login = workbridge::ToolLogin();
    workbridge::ToolLogin() = [] { return std::string("ana"); };
    cfg.StateDir = state.path();
  }
  void TearDown() override { workbridge::ToolLogin() = saved_login; }

  std::function<std::string()> saved_login;
  kesh::testing::TempDir state;
};

TEST_F(WorkToolRuleActions, ARuleMadeAfterTheStoreOpenedAnswersAtOnceAndTheTaskIsHeld) {
  work::Draft d;
  d.Title = "Ship the app";
  d.Summary = "The app goes out.";
  d.Assignment = "builder";
  d.Repository = kRepo;
  d.BySession = "ses_filer";
  d.Instruction = "file it";
  d.IdempotencyKey = "k1";
  lease.reset();
  ASSERT_TRUE(store->Create(Context::Background(), d));
  ASSERT_FALSE(Call(R"({"action":"claim","task":"T-1"})").failed);

  // The rule is written only now: the ask itself must reload it.
  work::Rules book;
  book.Version = 1;
  book.Owner = "ana";
  const work::RuleFacts facts{"builder", work::RepositoryKey(kRepo), "deploy-target", "one_of", {"prod", "staging"}};
  book.RuleList.push_back(work::Rule{"R1", "ana", facts, work::RepositoryKey(kRepo), {"staging"},
                                     {{"prod", "production"}, {"staging", "staging"}}, now - Duration(1), {}, {}});
  Result<std::string> bytes = work::EncodeRules(book);
  ASSERT_TRUE(bytes) << bytes.error().text();
  kesh::testing::WriteFile(state.Sub("rules.json"), *bytes);
  ASSERT_EQ(::chmod(state.Sub("rules.json").c_str(), 0600), 0);

  workReply asked = Call(
      R"({"action":"ask-human","task":"T-1","question":"Where should this deploy go?","kind":"one_of",)"
      R"("options":[{"id":"prod","label":"production"},{"id":"staging","label":"staging"}],"rule_key":"deploy-target"})");
  ASSERT_FALSE(asked.failed) << asked.text;
  EXPECT_EQ(asked.text.rfind("filed on T-1 as a one_of question — and answered at once by your owner's standing "
                             "rule R1 (deploy-target): ",
                             0),
            0u)
      << asked.text;
  EXPECT_NE(asked.text.find("T-1 is ready again and held for this session."), std::string::npos) << asked.text;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE id = 'T-1' AND reserved_for = 'ses_me'"), 1);
}

// The store's verbs alone, without any of the capabilities a store may
// offer besides: no draft decisions, no rule firing.
class PlainWorkStore final : public work::Store {
 public:
  explicit PlainWorkStore(work::Store& s) : s_(s) {}
  Status Snapshot(const Context& c, work::WorkTopic& o) override { return s_.Snapshot(c, o); }
  Status Get(const Context& c, std::string_view id, work::TaskDetail& o) override { return s_.Get(c, id, o); }
  Result<work::Detail> ReadDetail(const Context& c, std::string_view id) override { return s_.ReadDetail(c, id); }
  Result<work::Task> Create(const Context& c, work::Draft d) override { return s_.Create(c, std::move(d)); }
  Result<work::Offers> Available(const Context& c, work::AvailableReq r) override {
    return s_.Available(c, std::move(r));
  }
  Result<work::Claimed> Claim(const Context& c, work::ClaimReq r) override { return s_.Claim(c, std::move(r)); }
  Result<work::HeartbeatReply> Heartbeat(const Context& c, work::HeartbeatReq r) override {
    return s_.Heartbeat(c, std::move(r));
  }
  Result<work::Task> Handoff(const Context& c, work::HandoffReq r) override { return s_.Handoff(c, std::move(r)); }
  Result<work::Task> Complete(const Context& c, work::CompleteReq r) override {
    return s_.Complete(c, std::move(r));
  }
  Result<work::Task> Fail(const Context& c, work::FailReq r) override { return s_.Fail(c, std::move(r)); }
  work::JudgeResult ExpireSweep(const Context& c, Time now) override { return s_.ExpireSweep(c, now); }
  Result<work::HumanRequest> AskHuman(const Context& c, work::AskReq r) override {
    ++asked;
    return s_.AskHuman(c, std::move(r));
  }
  Result<work::Answered> Answer(const Context& c, work::AnswerReq r) override { return s_.Answer(c, std::move(r)); }
  Status RecordAnswerTold(const Context& c, int64_t q, work::AnswerTold t) override {
    return s_.RecordAnswerTold(c, q, std::move(t));
  }
  Status RecordTouched(const Context& c, std::string_view task, const std::vector<std::string>& paths,
                       const std::vector<work::Ref>& refs, std::string_view source, Time at) override {
    return s_.RecordTouched(c, task, paths, refs, source, at);
  }
  Result<std::vector<work::HandedOffBranch>> HandedOffBranches(const Context& c) override {
    return s_.HandedOffBranches(c);
  }
  Result<std::vector<work::Relation>> Relations(const Context& c, std::string_view t) override {
    return s_.Relations(c, t);
  }
  Result<work::Replayed> Replay(const Context& c, std::string_view k) override { return s_.Replay(c, k); }
  Result<bool> TakeModelAttempt(const Context& c, std::string_view p, int64_t ceiling) override {
    return s_.TakeModelAttempt(c, p, ceiling);
  }
  Result<std::vector<work::MirelItem>> MirelQueue(const Context& c) override { return s_.MirelQueue(c); }
  Result<work::Folded> Fold(const Context& c, work::FoldReq r) override { return s_.Fold(c, std::move(r)); }
  Result<work::Rerouted> Reroute(const Context& c, work::RerouteReq r) override {
    return s_.Reroute(c, std::move(r));
  }
  Result<work::Reading> PrepareReading(const Context& c, work::PrepareReq r) override {
    return s_.PrepareReading(c, std::move(r));
  }

  int asked = 0;

 private:
  work::Store& s_;
};

TEST_F(WorkToolActions, AStoreWithoutACapabilityAnswersWithoutIt) {
  ASSERT_EQ(FileFor("k1", kRepo), "T-1");
  ASSERT_FALSE(Call(R"({"action":"claim","task":"T-1"})").failed);
  PlainWorkStore plain(*store);
  auto call = [&](const std::string& args) {
    lease.reset();
    return workToolBlockCall(Context::Background(), cfg, plain, Caller(), args);
  };
  struct Case {
    const char* args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"action":"file","task":"T-1","instruction":"yes"})",
       "this Kesh store makes no drafts, so there is nothing to file."},
      {R"({"action":"withdraw","task":"T-1","instruction":"no"})",
       "this Kesh store makes no drafts, so there is nothing to withdraw."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    workBlockReply r = call(c.args);
    EXPECT_TRUE(r.failed);
    EXPECT_FALSE(r.wrote);
    EXPECT_EQ(r.text, c.want);
  }
  EXPECT_EQ(plain.asked, 0);

  // A blank satisfied_by is no satisfied_by; the question is filed.
  workBlockReply asked =
      call(R"({"action":"ask-human","task":"T-1","question":"Which way?","satisfied_by":{"url":"  "}})");
  EXPECT_FALSE(asked.failed) << asked.text;
  EXPECT_TRUE(asked.wrote);
  EXPECT_EQ(plain.asked, 1);
}

// A question a pull request's merge answers is asked through the store the
// program opens, and waits on that pull request.
TEST_F(WorkToolActions, AQuestionAPullRequestAnswersIsAsked) {
  ASSERT_EQ(FileFor("k1", kRepo), "T-1");
  ASSERT_FALSE(Call(R"({"action":"claim","task":"T-1"})").failed);
  workReply asked = Call(
      R"({"action":"ask-human","task":"T-1","question":"Tell me when the fix is in.",)"
      R"("satisfied_by":{"url":"https://github.com/octo/app/pull/12"}})");
  ASSERT_FALSE(asked.failed) << asked.text;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests WHERE task_id = 'T-1' AND answer IS NULL AND "
                  "satisfied_by_url = 'https://github.com/octo/app/pull/12' AND satisfied_by_number = '12'"),
            1);
}

TEST(WorkToolMutates, OnlyReadingActionsAndUndecodableArgumentsChangeNothing) {
  struct Case {
    const char* args;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", false},
      {R"({})", false},
      {R"({"action":""})", false},
      {R"({"action":"available"})", false},
      {R"({"action":" SLOTS "})", false},
      {R"({"action":"claim"})", true},
      {R"({"action":"tidy"})", true},
      {"not json", false},
      {R"({"action":3})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(workToolMutates(c.args), c.want);
  }
}

TEST(OffersText, EachOfferLineAndTheEmptyForms) {
  work::Offers none;
  EXPECT_EQ(offersText(kRepo, nullptr, none),
            "there is no work ready for you right now.\n"
            "Nothing is claimable, so there is nothing to wait for: stop, and say so.");

  work::Offers held;
  held.Reason = "  nothing for builder.  ";
  held.Held = {"T-4 is held for ses_x."};
  EXPECT_EQ(offersText(kRepo, nullptr, held),
            "nothing for builder.\nT-4 is held for ses_x.\n"
            "None of that is yours to take: claim nothing, stop, and say what is holding it. The session it is "
            "held for will continue it — or its own ending releases it and it comes back to the pool.");

  work::Offers some;
  work::Offer cont;
  cont.Task.ID = "T-1";
  cont.Task.Title = "Fix x";
  cont.Task.Repository = kRepo;
  cont.Continuation = true;
  cont.Checkpoint = "notes/T-1.md";
  cont.CheckpointBranch = "fix/x";
  cont.CheckpointSHA = "0123456789ab";
  work::Offer away;
  away.Task.ID = "T-2";
  away.Task.Title = "Tidy y";
  away.Task.Repository = "github.com/octo/lib";
  away.Note = "a note";
  some.Offers = {cont, away};
  auto short_name = [](std::string_view id) { return "lib:" + std::string(id.substr(id.rfind('/') + 1)); };
  EXPECT_EQ(offersText(kRepo, short_name, some),
            "2 tasks, continuations first:\n"
            "  T-1  Fix x  [continuation]\n"
            "      checkpoint: notes/T-1.md — on fix/x@0123456789ab — read it before you start.\n"
            "  T-2  Tidy y\n"
            "      in lib:lib — your workspace holds it; it is not where you are standing.\n"
            "      a note\n"
            "Take one with `work claim <id>`. The first is offered first for a reason.");
}

}  // namespace
}  // namespace kesh::worktool
