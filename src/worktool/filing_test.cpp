/*
 * Drives create and fold through workToolCall on a real store and checks replies, row counts and
 * who was told. The fixture swaps four process-wide functions for recorders: the runtime choice,
 * the judge, the message to a holder and the log. Tests set the answers those give, make the call
 * and then read what was recorded, which is how they show that no model check was spent. Task ids
 * are written out in the expectations, so the order in which a test files its tasks matters.
 */
#include "worktool/filing.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "relatedwork/judge.h"
#include "testing/temp_dir.h"
#include "selfreport/tell_registry.h"
#include "work/testdata/store_fixture.h"
#include "worktool/actions.h"
#include "worktool/related.h"

namespace kesh::worktool {
namespace {

constexpr const char* kFilingRepo = "github.com/octo/app";

// Puts a replaceable function back as it was when the test ends.
template <typename F>
class filingSwap {
 public:
  // Moves the old function out before the new one goes in. The slot is held by reference, so it
  // must outlive this object.
  filingSwap(F& slot, F with) : slot_(slot), kept_(std::move(slot)) { slot_ = std::move(with); }
  ~filingSwap() { slot_ = std::move(kept_); }

 private:
  F& slot_;
  F kept_;
};

// A store offering only the Store interface, over the same file; it keeps
// the last fold it was asked for.
class plainStore final : public work::Store {
 public:
  // Capabilities is not overridden, so the wrapped store's extra abilities stay hidden. The store
  // is borrowed and must outlive the wrapper.
  explicit plainStore(work::Store& s) : s_(s) {}
  Status Snapshot(const Context& c, work::WorkTopic& o) override { return s_.Snapshot(c, o); }
  Status Get(const Context& c, std::string_view id, work::TaskDetail& o) override {
    return s_.Get(c, id, o);
  }
  Result<work::Detail> ReadDetail(const Context& c, std::string_view id) override {
    return s_.ReadDetail(c, id);
  }
  Result<work::Task> Create(const Context& c, work::Draft d) override {
    return s_.Create(c, std::move(d));
  }
  Result<work::Offers> Available(const Context& c, work::AvailableReq r) override {
    return s_.Available(c, std::move(r));
  }
  Result<work::Claimed> Claim(const Context& c, work::ClaimReq r) override {
    return s_.Claim(c, std::move(r));
  }
  Result<work::HeartbeatReply> Heartbeat(const Context& c, work::HeartbeatReq r) override {
    return s_.Heartbeat(c, std::move(r));
  }
  Result<work::Task> Handoff(const Context& c, work::HandoffReq r) override {
    return s_.Handoff(c, std::move(r));
  }
  Result<work::Task> Complete(const Context& c, work::CompleteReq r) override {
    return s_.Complete(c, std::move(r));
  }
  Result<work::Task> Fail(const Context& c, work::FailReq r) override {
    return s_.Fail(c, std::move(r));
  }
  work::JudgeResult ExpireSweep(const Context& c, Time now) override {
    return s_.ExpireSweep(c, now);
  }
  Result<work::HumanRequest> AskHuman(const Context& c, work::AskReq r) override {
    return s_.AskHuman(c, std::move(r));
  }
  Result<work::Answered> Answer(const Context& c, work::AnswerReq r) override {
    return s_.Answer(c, std::move(r));
  }
  Status RecordAnswerTold(const Context& c, int64_t q, work::AnswerTold t) override {
    return s_.RecordAnswerTold(c, q, std::move(t));
  }
  Status RecordTouched(const Context& c, std::string_view task,
                       const std::vector<std::string>& paths, const std::vector<work::Ref>& refs,
                       std::string_view source, Time at) override {
    return s_.RecordTouched(c, task, paths, refs, source, at);
  }
  Result<std::vector<work::HandedOffBranch>> HandedOffBranches(const Context& c) override {
    return s_.HandedOffBranches(c);
  }
  Result<std::vector<work::Relation>> Relations(const Context& c, std::string_view task) override {
    return s_.Relations(c, task);
  }
  Result<work::Replayed> Replay(const Context& c, std::string_view key) override {
    return s_.Replay(c, key);
  }
  Result<bool> TakeModelAttempt(const Context& c, std::string_view purpose,
                                int64_t ceiling) override {
    return s_.TakeModelAttempt(c, purpose, ceiling);
  }
  Result<std::vector<work::MirelItem>> MirelQueue(const Context& c) override {
    return s_.MirelQueue(c);
  }
  Result<work::Folded> Fold(const Context& c, work::FoldReq r) override {
    // Recorded before the request is moved on, while its task list is still there to copy.
    folds.push_back(r.Tasks);
    return s_.Fold(c, std::move(r));
  }
  Result<work::Rerouted> Reroute(const Context& c, work::RerouteReq r) override {
    return s_.Reroute(c, std::move(r));
  }
  Result<work::Reading> PrepareReading(const Context& c, work::PrepareReq r) override {
    return s_.PrepareReading(c, std::move(r));
  }

  std::vector<std::vector<std::string>> folds;

 private:
  work::Store& s_;
};

class Filing : public work::testdata::StoreFixture {
 public:
  Filing() : StoreFixture(FromCivil(2026, 5, 1, 10, 0)) {}

  // Installed anew for each test, after the base fixture has prepared its part. The replacements
  // capture this object, so they must not stay in place once it is gone.
  void SetUp() override {
    StoreFixture::SetUp();
    runtime_.emplace(relatedRuntime(), [this](const config::Config&, const WorkCaller&) {
      // Counts how often the check got as far as choosing a runtime. A count of zero proves more
      // than an empty prompt list, because the choice comes before the model call.
      ++runtimesAsked;
      return runtimeChoice;
    });
    judge_.emplace(relatedJudge(),
                   [this](const Context&, const runtimes::Choice&, const std::string& prompt,
                          const std::vector<work::Candidate>& shown) -> Result<work::Judgment> {
                     // Prompts pile up over a test, while the shown ids are cleared at each call
                     // and so describe the latest check only.
                     prompts.push_back(prompt);
                     shownIDs.clear();
                     for (const work::Candidate& c : shown) shownIDs.push_back(c.Task.ID);
                     return answer(shown);
                   });
    notify_.emplace(selfreport::NotifyAddendum(),
                    [this](const config::Config&, std::string_view session, std::string_view text) {
                      // Recorded even when delivery is set to fail, so the list holds attempts to
                      // tell a session and not only successes.
                      told.emplace_back(std::string(session), std::string(text));
                      messaging::AutomatedResult r;
                      r.Sent = deliver;
                      if (!deliver) r.Why = "Kesh has no record of that session";
                      return r;
                    });
    log_.emplace(holderNoticeLog(), [this](std::string_view line) { logged += std::string(line); });
    runtimeChoice.Name = "claude";
    // A set path is enough, because the judge itself is replaced. The noRuntime case clears it to
    // reach the reply for a missing runtime.
    runtimeChoice.Exe = "/usr/bin/true";
  }
  void TearDown() override {
    // Put back in the reverse order of SetUp, each reset running the swap's destructor.
    log_.reset();
    notify_.reset();
    judge_.reset();
    runtime_.reset();
  }

  WorkCaller Caller(const std::string& session = "ses_me") const {
    WorkCaller c;
    c.Session = session;
    c.Agent = "builder";
    c.Repository = kFilingRepo;
    return c;
  }
  workReply CallOn(work::Store& s, const std::string& args, const WorkCaller& c) {
    // Drops whatever lease the fixture still holds before the tool uses the store. Tests that call
    // the store directly do the same first.
    lease.reset();
    return workToolCall(Context::Background(), cfg, s, c, "", args);
  }
  workReply Call(const std::string& args, const WorkCaller& c) { return CallOn(*store, args, c); }
  workReply Call(const std::string& args) { return Call(args, Caller()); }

  // Three open tasks, two of them about the import's encoding.
  void SeedClose() {
    // On an empty store these become T-1 to T-3, so the next task filed is T-4, the id many
    // expectations name.
    for (const auto& [key, title, summary] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"c1", "Import reads UTF-8 files",
              "The importer decodes UTF-8 input files and rejects latin1."},
             {"c2", "Import encoding detection",
              "Detect the encoding of imported files before decoding UTF-8."},
             {"c3", "Quarterly invoice layout",
              "Redraw the quarterly invoice page with the new logo."}}) {
      lease.reset();
      work::Draft d;
      d.Title = title;
      d.Summary = summary;
      d.Assignment = "builder";
      d.Repository = kFilingRepo;
      d.BySession = "ses_filer";
      d.IdempotencyKey = key;
      d.Instruction = "file these";  // filed, never drafted
      ASSERT_TRUE(store->Create(Context::Background(), d));
    }
  }
  // Shares its subject and several words with c1 and c2, which makes them the close candidates. It
  // gives neither an instruction nor a reason for being separate, so a store that drafts refuses
  // it.
  static constexpr const char* kImport =
      R"({"action":"create","for":"builder","title":"Import settles on UTF-8 encoding",)"
      R"("summary":"The importer decodes imported files as UTF-8 and reports the encoding it found."})";

  int64_t Tasks() { return Count("SELECT COUNT(*) FROM tasks"); }
  // SUM over no rows is null in SQL. COALESCE turns that into 0, so the count also works before
  // the first check.
  int64_t Attempts() { return Count("SELECT COALESCE(SUM(attempts), 0) FROM model_attempts"); }

  config::Config cfg;
  runtimes::Choice runtimeChoice;
  int runtimesAsked = 0;
  // By default the model answers with no labels at all. Tests replace this before they make the
  // call.
  std::function<Result<work::Judgment>(const std::vector<work::Candidate>&)> answer =
      [](const std::vector<work::Candidate>&) { return work::Judgment{}; };
  std::vector<std::string> prompts;
  std::vector<std::string> shownIDs;
  bool deliver = true;
  std::vector<std::pair<std::string, std::string>> told;
  std::string logged;

 private:
  // Optional, so that the swaps begin in SetUp and end in TearDown instead of living as long as
  // the fixture object.
  std::optional<filingSwap<relatedRuntimeFunc>> runtime_;
  std::optional<filingSwap<relatedJudgeFunc>> judge_;
  std::optional<filingSwap<selfreport::NotifyFunc>> notify_;
  std::optional<filingSwap<std::function<void(std::string_view)>>> log_;
};

TEST(ParseIssueNumber, ReadsTheFormsAndRefusesTheRest) {
  for (const char* ok : {"512", "#512", "gh#512", "GH#512", "  Gh#512 "}) {
    Result<int64_t> n = parseIssueNumber(ok);
    ASSERT_TRUE(n) << ok;
    EXPECT_EQ(*n, 512) << ok;
  }
  // The refusal quotes the trimmed input, so " issue 512 " comes back as "issue 512". "#0" is a
  // number but not above zero, and "gh512" has no "#" to make its letters a prefix.
  const std::vector<std::pair<const char*, const char*>> bad = {
      {"#0", R"(link_to is "#0", and it should be an issue number like "#512".)"},
      {"gh512", R"(link_to is "gh512", and it should be an issue number like "#512".)"},
      {" issue 512 ", R"(link_to is "issue 512", and it should be an issue number like "#512".)"},
      {"#-4", R"(link_to is "#-4", and it should be an issue number like "#512".)"},
      {"##5", R"(link_to is "##5", and it should be an issue number like "#512".)"},
  };
  for (const auto& [in, want] : bad) {
    Result<int64_t> n = parseIssueNumber(in);
    ASSERT_FALSE(n) << in;
    EXPECT_EQ(work::testdata::RefusalSentence(n.error()), want);
  }
}

// Runs without the fixture, whose replacement would otherwise hide the real choice of runtime. The
// match is exact: "Codex" with a capital gets claude, as does a filer with no runtime.
TEST(RelatedRuntime, CodexOnlyForAFilerRunningOnCodex) {
  kesh::testing::TempDir state;
  config::Config cfg;
  cfg.StateDir = state.path();
  for (const auto& [runtime, want] : std::vector<std::pair<std::string, std::string>>{
           {"codex", "codex"}, {"claude", "claude"}, {"Codex", "claude"}, {"", "claude"}}) {
    WorkCaller c;
    c.Filer.Runtime = runtime;
    EXPECT_EQ(relatedRuntime()(cfg, c).Name, want) << runtime;
  }
}

TEST_F(Filing, CreateFilesOnceAndARetryWritesNothing) {
  // The title is padded on purpose; the key is built from its trimmed form.
  const std::string args =
      R"({"action":"create","for":"fenlow","title":" Import settles on UTF-8 ","summary":"Decode as UTF-8."})";
  workReply first = Call(args);
  ASSERT_FALSE(first.failed) << first.text;
  EXPECT_EQ(first.text.rfind("created T-1 for fenlow (sponsor: ", 0), 0u) << first.text;
  const std::string ready =
      "). It is ready, and waits for a session of fenlow. Nothing else is needed from you: the "
      "work now exists "
      "outside this conversation.";
  EXPECT_TRUE(first.text.ends_with(ready)) << first.text;
  // Counts taken after the first call. Equal counts after the retry show that it wrote neither a
  // task nor an event, which the matching reply alone would not prove.
  const int64_t tasks = Tasks();
  const int64_t events = Count("SELECT COUNT(*) FROM events");

  workReply again = Call(args);
  EXPECT_FALSE(again.failed);
  EXPECT_EQ(again.text, first.text);
  EXPECT_EQ(Tasks(), tasks);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), events);
  // The key is the session, the assignee lower-cased and the trimmed title.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE id = 'T-1' AND created_by_session = 'ses_me'"),
            1);
  // Both calls come down to the key "ses_me|fenlow|Import settles on UTF-8", so the different case
  // and spacing of the assignee still reach T-1.
  workReply cased = Call(
      R"({"action":"create","for":" FENLOW","title":"Import settles on UTF-8","summary":"Decode as UTF-8."})");
  EXPECT_EQ(cased.text, first.text);
  EXPECT_EQ(Tasks(), tasks);

  // Another title makes another key, so this is a new task even though the session and assignee
  // are the same.
  workReply blocked = Call(
      R"({"action":"create","for":"fenlow","title":"Export too","summary":"Encode as UTF-8.","blocked_by":["T-1"]})");
  ASSERT_FALSE(blocked.failed) << blocked.text;
  EXPECT_NE(blocked.text.find("It is BLOCKED by T-1 and becomes claimable when they finish"),
            std::string::npos)
      << blocked.text;
}

TEST_F(Filing, BadInputIsRefusedBeforeAnythingIsWritten) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"action":"create","for":"builder","title":"t","summary":"s","link_to":"#0"})",
       R"(link_to is "#0", and it should be an issue number like "#512".)"},
      {R"({"action":"create","for":"builder","title":"t","summary":"s","link_to":"gh512"})",
       R"(link_to is "gh512", and it should be an issue number like "#512".)"},
      {R"({"action":"create","for":"builder","title":"t","summary":"s","link_to":"issue 512"})",
       R"(link_to is "issue 512", and it should be an issue number like "#512".)"},
  };
  for (const auto& [args, want] : cases) {
    workReply r = Call(args);
    EXPECT_TRUE(r.failed) << args;
    EXPECT_EQ(r.text, want);
  }
  // A repository that cannot be placed, and a filing without a summary,
  // get their own sentences.
  workReply nowhere = Call(
      R"({"action":"create","for":"builder","title":"t","summary":"s","repository":"nowhere"})");
  EXPECT_TRUE(nowhere.failed) << nowhere.text;
  EXPECT_FALSE(nowhere.text.empty());
  workReply bare = Call(R"({"action":"create","for":"builder","title":"t"})");
  EXPECT_TRUE(bare.failed) << bare.text;
  // The store's refusal must arrive in its own words. The "unreachable" opening would tell the
  // agent that the service is down when only its input was wrong.
  EXPECT_FALSE(bare.text.starts_with("the work service is unreachable")) << bare.text;
  // git could not place the session's own folder: where the task belongs is
  // unknown, and the refusal says so with git's reason, not "not recorded".
  WorkCaller unplaced = Caller();
  // A caller whose repository is unknown because git failed, with the folder and git's reason
  // kept. The reply must carry both.
  unplaced.Repository.clear();
  unplaced.Cwd = "/home/ada/shop";
  unplaced.RepositoryUnplaced = "git rev-parse: killed";
  workReply unknown = Call(kImport, unplaced);
  EXPECT_TRUE(unknown.failed) << unknown.text;
  EXPECT_EQ(unknown.text,
            "Kesh could not tell which repository /home/ada/shop, where this session works, belongs to (git "
            "rev-parse: killed), so it cannot tell where the task belongs — nothing was written; try again once "
            "git can read that folder, or say which with `repository`.");
  // These totals cover all the calls above: one write by any of them would show here. The runtime
  // count shows that no check was begun either.
  EXPECT_EQ(Tasks(), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), 0);
  EXPECT_EQ(runtimesAsked, 0);
}

struct relatedCase {
  std::string name;
  std::function<void(Filing&)> arrange;
  std::vector<std::string> want;
  std::vector<std::string> absent;
  size_t judged;    // model calls
  // Taken before the model answers, so a model that runs late still uses one up.
  int64_t counted;  // checks taken from the day's count
};

std::function<Result<work::Judgment>(const std::vector<work::Candidate>&)> labelAll(
    std::string word) {
  // The word is captured by value because the returned function is called long after labelAll has
  // ended.
  return [word](const std::vector<work::Candidate>& shown) -> Result<work::Judgment> {
    work::Judgment j;
    for (const work::Candidate& c : shown) j.Labels.push_back({c.Task.ID, word, "neither", ""});
    // Only the first label gets a sentence. One is enough for the expected line, and the other
    // candidates go without.
    if (word == "related" && !j.Labels.empty())
      j.Labels.front().Sentence = "both read the importer's bytes";
    return j;
  };
}

const std::vector<relatedCase>& relatedCases() {
  // Built on first use, so the name generator below can read the cases whenever the tests are
  // registered, whatever the order of static initialisation.
  static const std::vector<relatedCase> cases = {
      {"related",
       [](Filing& f) { f.answer = labelAll("related"); },
       {"\n\nRelated work on the board (Kesh's reading, recorded beside this task):\n  T-",
        " · builder · “Import ", "” — both read the importer's bytes"},
       {"was not judged"},
       1,
       1},
      {"different",
       [](Filing& f) { f.answer = labelAll("different"); },
       {},
       {"Related work", "look close"},
       1,
       1},
      {"noRuntime",
       [](Filing& f) { f.runtimeChoice.Exe.clear(); },
       {"\n\nThese open items look close to it:\n  T-",
        " was not judged against them, because Kesh could not ask the model (no runtime to ask: ",
        "). If one of them is the same work, say so in your report to your owner — a later sweep "
        "of the board will "
        "propose folding the two."},
       {"Related work"},
       0,
       0},
      {"late",
       [](Filing& f) {
         f.answer = [](const std::vector<work::Candidate>&) -> Result<work::Judgment> {
           // Wraps the late error in another one. The reply must still find it and print 60
           // seconds as "1m0s", and the wrapper's own word must not leak into the text.
           return Fail(Wrap(relatedwork::MakeLateError(60 * kSecond), "unjudged"));
         };
       },
       {"because Kesh could not ask the model (the model did not answer within 1m0s)."},
       {"(unjudged: "},
       1,
       1},
      {"spent",
       [](Filing& f) {
         f.lease.reset();
         // Uses up the day's 150 checks, so the filing finds none left and is made without a
         // judgment.
         for (int i = 0; i < 150; ++i)
           ASSERT_TRUE(f.store->TakeModelAttempt(Context::Background(), "related_work", 150));
       },
       {"because Kesh could not ask the model (today's 150 checks are spent)."},
       {},
       0,
       0},
  };
  return cases;
}

// The parameter is an index into relatedCases, not the case itself.
class RelatedCheck : public Filing, public ::testing::WithParamInterface<size_t> {};

TEST_P(RelatedCheck, ShapesTheReplyAndNeverStopsTheFiling) {
  const relatedCase& c = relatedCases()[GetParam()];
  SeedClose();
  c.arrange(*this);
  // Read after arrange, so the 150 attempts of the spent case are not taken for this filing's own.
  const int64_t before = Attempts();
  workReply r = Call(kImport);
  ASSERT_FALSE(r.failed) << r.text;
  // The same opening is expected in every case: whatever the check came to, the task is filed.
  EXPECT_TRUE(r.text.starts_with("created T-4 for builder")) << r.text;
  for (const std::string& w : c.want)
    EXPECT_NE(r.text.find(w), std::string::npos) << w << "\n" << r.text;
  for (const std::string& w : c.absent)
    EXPECT_EQ(r.text.find(w), std::string::npos) << w << "\n" << r.text;
  EXPECT_EQ(prompts.size(), c.judged);
  EXPECT_EQ(Attempts() - before, c.counted);
  if (c.judged > 0) {
    // At least the two import tasks must have been shown. Whether the invoice task came along is
    // left open.
    EXPECT_GE(shownIDs.size(), 2u);
    EXPECT_NE(prompts.front().find("Import settles on UTF-8 encoding"), std::string::npos);
  }
}

// The range leaves out its end, so 0 to 5 gives the indices 0 to 4 for the five cases. A case
// added to the table runs only when the end is raised too.
INSTANTIATE_TEST_SUITE_P(Cases, RelatedCheck, ::testing::Range<size_t>(0, 5),
                         [](const ::testing::TestParamInfo<size_t>& i) {
                           return relatedCases()[i.param].name;
                         });

TEST_F(Filing, TheJudgmentIsKeptWithTheFiling) {
  SeedClose();
  answer = [](const std::vector<work::Candidate>& shown) -> Result<work::Judgment> {
    work::Judgment j;
    for (const work::Candidate& c : shown)
      j.Labels.push_back({c.Task.ID, "related", "neither", "same bytes"});
    return j;
  };
  workReply r = Call(kImport);
  ASSERT_FALSE(r.failed) << r.text;
  // The new task may stand on either side of a stored relation, so both columns are searched.
  EXPECT_GE(Count("SELECT COUNT(*) FROM task_relations WHERE a = 'T-4' OR b = 'T-4'"), 1) << r.text;
}

TEST_F(Filing, NoCheckIsSpentWhereNoneIsWorthIt) {
  // Nothing close on the board.
  workReply lone = Call(kImport);
  ASSERT_FALSE(lone.failed) << lone.text;
  EXPECT_EQ(lone.text.find("look close"), std::string::npos);
  EXPECT_EQ(runtimesAsked, 0);

  // The first filing took T-1, so the seeded tasks are T-2 to T-4 here and the T-2 named below is
  // the first import task.
  SeedClose();
  const std::vector<std::string> cases = {
      // Words added to an open task.
      R"({"action":"create","for":"builder","title":"Also UTF-16","summary":"And UTF-16 import files.","add_to":"T-2"})",
      // A shape fault: separate_from without its reason.
      R"({"action":"create","for":"builder","title":"Import UTF-8 again","summary":"The importer decodes UTF-8.",)"
      R"("separate_from":["T-2"]})",
  };
  for (const std::string& args : cases) {
    SCOPED_TRACE(args);
    (void)Call(args);
  }
  // Covers the filing on the empty board and both calls in the loop. The replies of the latter are
  // ignored, as only the lack of a check matters.
  EXPECT_EQ(runtimesAsked, 0);
  EXPECT_TRUE(prompts.empty());
  EXPECT_EQ(Attempts(), 0);
}

// Every session counts as live here, the only difference from Filing. With it the store drafts a
// filing that lacks the owner's words instead of filing it at once.
class DraftingFiling : public Filing {
 public:
  void Configure(work::Options& o) override {
    o.SessionLive = [](std::string_view) { return true; };
  }
};

TEST_F(DraftingFiling, AWouldBeDraftWithoutItsReasonSpendsNoCheck) {
  SeedClose();
  // The request gives no reason for a separate task, so the store would refuse the draft whatever
  // the model said. The refusal must come without asking a runtime.
  workReply r = Call(kImport);
  EXPECT_TRUE(r.failed) << r.text;
  EXPECT_EQ(runtimesAsked, 0);
  EXPECT_TRUE(prompts.empty());
  EXPECT_EQ(Attempts(), 0);
}

TEST_F(DraftingFiling, ADraftIsToldAsOneAndADeclinedKeyIsRefused) {
  SeedClose();
  answer = [](const std::vector<work::Candidate>& shown) -> Result<work::Judgment> {
    work::Judgment j;
    for (const work::Candidate& c : shown)
      j.Labels.push_back({c.Task.ID, "related", "neither", ""});
    return j;
  };
  const std::string args =
      R"({"action":"create","for":"builder","title":"Import settles on UTF-8 encoding","summary":)"
      R"("The importer decodes imported files as UTF-8.","why_separate":"It is the decision, not the code.",)"
      R"("instruction":""})";
  // This call gives its reason, so it is judged and becomes draft T-4 after the three seeded
  // tasks. The reply then lists the close tasks for the owner to see.
  workReply drafted = Call(args);
  ASSERT_FALSE(drafted.failed) << drafted.text;
  EXPECT_TRUE(drafted.text.starts_with("Drafted T-4 for builder. It is a draft: it is not filed"))
      << drafted.text;
  EXPECT_NE(drafted.text.find("ask on the board with `ask-human` on T-4 and go on."),
            std::string::npos);
  EXPECT_NE(drafted.text.find("\n\nKesh judged these open tasks close to it:\n  T-"),
            std::string::npos)
      << drafted.text;
  EXPECT_TRUE(
      drafted.text.ends_with("\nName them when you ask your owner; they may want it added to one."))
      << drafted.text;
  EXPECT_EQ(drafted.text.find("RELAY"), std::string::npos);

  // The same call again answers the same without a second check.
  const size_t checks = prompts.size();
  workReply again = Call(args);
  EXPECT_FALSE(again.failed);
  EXPECT_TRUE(again.text.starts_with("Drafted T-4 for builder.")) << again.text;
  EXPECT_EQ(prompts.size(), checks);

  lease.reset();
  // The owner's refusal goes straight to the store, which moves T-4 from draft to declined without
  // a tool call.
  work::DraftDecision no;
  no.Task = "T-4";
  no.Instruction = "no, leave it";
  no.Session = "ses_me";
  no.Agent = "builder";
  no.Repository = kFilingRepo;
  ASSERT_TRUE(store->Capabilities().draft_decider->WithdrawDraft(Context::Background(), no));
  // Counted after the withdrawal, which may write events of its own, so that only the refused
  // retry is measured.
  const int64_t events = Count("SELECT COUNT(*) FROM events");
  // The arguments are the same as before and so is the key, which now leads to the declined draft.
  // The reply asks for a new title because the title is part of the key.
  workReply declined = Call(args);
  EXPECT_TRUE(declined.failed);
  EXPECT_EQ(declined.text,
            "T-4 was declined — your owner said not to file it, so it is not filed and this create "
            "changed nothing. "
            "If your owner changes their mind and wants it filed after all, create it again under "
            "a new title, with "
            "their words in `instruction`.");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), events);
}

TEST_F(Filing, AKeyThatMadeATaskIsNotReusedToAddWords) {
  SeedClose();
  // An explicit key, so the retry below is tied to this task by "k9" and not by its title.
  workReply made = Call(
      R"({"action":"create","for":"builder","title":"Tidy","summary":"s","idempotency_key":"k9"})");
  ASSERT_FALSE(made.failed) << made.text;
  workReply retry = Call(
      R"({"action":"create","for":"builder","title":"Tidy","summary":"s","idempotency_key":"k9","add_to":"T-1"})");
  EXPECT_TRUE(retry.failed);
  // The key already stands for T-4, so the words meant for T-1 are refused, and the empty addenda
  // table shows that they were not stored anyway.
  EXPECT_EQ(retry.text, work::AddToAfterFiled("T-4", "T-1"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_addenda"), 0);
}

TEST_F(Filing, LinkedAndRelayedFilingsSaySo) {
  // The instruction is padded, and its trimmed form still counts as the owner's words. Without a
  // link the reply must not mention an issue.
  workReply relayed = Call(
      R"({"action":"create","for":"builder","title":"Tidy","summary":"s","instruction":"  file it now  "})");
  ASSERT_FALSE(relayed.failed) << relayed.text;
  EXPECT_TRUE(relayed.text.ends_with(
      " Filed at once on your owner's words, recorded as a RELAY carried by ses_me."))
      << relayed.text;
  EXPECT_EQ(relayed.text.find("It is filed as issue"), std::string::npos);
  // The store's copy of the repository's issues holds none, so a link is
  // refused in the store's own words and nothing is written.
  const int64_t tasks = Tasks();
  workReply linked = Call(
      R"({"action":"create","for":"builder","title":"Linked","summary":"s","link_to":"gh#7"})");
  EXPECT_TRUE(linked.failed) << linked.text;
  EXPECT_FALSE(linked.text.starts_with("the work service is unreachable")) << linked.text;
  EXPECT_EQ(Tasks(), tasks);
}

TEST_F(Filing, ACreditedHelperIsNamedOnSuccessOnly) {
  // A helper credited within the session. Its own name, not the assignee's, ends the reply.
  WorkCaller helper = Caller();
  helper.Agent = "scout";
  helper.Credited = true;
  workReply ok =
      Call(R"({"action":"create","for":"builder","title":"Tidy","summary":"s"})", helper);
  ASSERT_FALSE(ok.failed) << ok.text;
  EXPECT_TRUE(ok.text.ends_with("\nfiled as scout — a helper of this session")) << ok.text;
  // Refused for its issue number before fileDraft runs. Naming the helper here would claim that
  // something was filed.
  workReply refused =
      Call(R"({"action":"create","for":"builder","title":"Tidy","link_to":"#0"})", helper);
  EXPECT_TRUE(refused.failed);
  EXPECT_EQ(refused.text.find("filed as"), std::string::npos);
}

TEST_F(Filing, AStoreWithoutTheCapabilitiesStillFiles) {
  SeedClose();
  // The wrapper hides the related-work check, so neither the key lookup nor the judge runs. Four
  // tasks at the end, three seeded and one new, show that Create itself recognised the repeated
  // key.
  plainStore plain(*store);
  workReply r = CallOn(plain, kImport, Caller());
  ASSERT_FALSE(r.failed) << r.text;
  EXPECT_TRUE(r.text.starts_with("created T-4 for builder")) << r.text;
  EXPECT_EQ(runtimesAsked, 0);
  workReply again = CallOn(plain, kImport, Caller());
  EXPECT_EQ(again.text.rfind("created T-4 for builder", 0), 0u) << again.text;
  EXPECT_EQ(Tasks(), 4);
}

TEST_F(Filing, TheHolderOfATaskThatGainsWordsIsTold) {
  SeedClose();
  lease.reset();
  // Another session takes T-1 first, because a notice goes out only to a session that holds the
  // task.
  work::ClaimReq claim;
  claim.Task = "T-1";
  claim.Session = "ses_other";
  claim.Agent = "builder";
  claim.Repository = kFilingRepo;
  ASSERT_TRUE(store->Claim(Context::Background(), claim));
  const std::string add =
      R"({"action":"create","for":"builder","title":"Also UTF-16","summary":"And UTF-16 files.","add_to":"T-1"})";

  workReply r = Call(add);
  ASSERT_FALSE(r.failed) << r.text;
  EXPECT_TRUE(r.text.starts_with(
      "added to T-1 (builder, active): your title, summary and description are on its "
      "card under “Added since it was filed”"))
      << r.text;
  EXPECT_TRUE(r.text.ends_with(" ses_other, which holds it, was told.")) << r.text;
  // One message, sent to the holder and not to the session that added the words.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, "ses_other");
  EXPECT_EQ(told[0].second,
            "T-1 gained an addendum from builder: Also UTF-16\n\nIts words are on the task now — "
            "read them before you "
            "finish (`work` → the task's detail, or `kesh work show T-1`).");

  // A retry finds the words already there and tells nobody again.
  workReply again = Call(add);
  EXPECT_EQ(again.text,
            "already added to T-1 (builder) — nothing was added twice, and no new task was made.");
  EXPECT_EQ(told.size(), 1u);

  // The holder's own words tell nobody.
  workReply own = Call(
      R"({"action":"create","for":"builder","title":"Mine","summary":"More words.","add_to":"T-1"})",
      Caller("ses_other"));
  ASSERT_FALSE(own.failed) << own.text;
  EXPECT_TRUE(own.text.ends_with("No new task was made.")) << own.text;
  EXPECT_EQ(told.size(), 1u);

  // From here on the message fails. The words are already stored, so the call still succeeds; the
  // reply explains what the holder missed and the log keeps a line about it.
  deliver = false;
  workReply lost = Call(
      R"({"action":"create","for":"builder","title":"Lost","summary":"Words.","add_to":"T-1"})");
  ASSERT_FALSE(lost.failed) << lost.text;
  EXPECT_TRUE(lost.text.ends_with(
      " ses_other, which holds it, could not be told about the addendum: Kesh has no "
      "record of that session — it is on the task (`kesh work show T-1`)."))
      << lost.text;
  EXPECT_EQ(logged,
            "kesh: ses_other holds T-1 and was not told about the addendum: Kesh has no record of "
            "that session\n");
  // Three addenda: "Also UTF-16", "Mine" and "Lost". The retry in between added none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_addenda WHERE task_id = 'T-1'"), 3);
}

TEST_F(Filing, FoldPutsTheTaskFirstOnceAndTellsTheHolder) {
  // The ids are checked as they are made, because the fold requests below name them literally.
  for (int i = 1; i <= 5; ++i)
    ASSERT_EQ(FileFor("f" + std::to_string(i), kFilingRepo), "T-" + std::to_string(i));
  plainStore plain(*store);
  // T-3 is given both alone and in the list, and it must reach the store once. Nobody holds T-1,
  // so no notice is sent.
  workReply once = CallOn(
      plain, R"({"action":"fold","into":"T-1","task":"T-3","tasks":["T-3","T-4"]})", Caller());
  ASSERT_FALSE(once.failed) << once.text;
  ASSERT_EQ(plain.folds.size(), 1u);
  EXPECT_EQ(plain.folds[0], (std::vector<std::string>{"T-3", "T-4"}));
  EXPECT_EQ(once.text.find("RELAY"), std::string::npos) << once.text;
  EXPECT_EQ(once.text.find("which holds it"), std::string::npos) << once.text;
  EXPECT_TRUE(told.empty());

  lease.reset();
  work::ClaimReq claim;
  claim.Task = "T-2";
  claim.Session = "ses_other";
  claim.Agent = "builder";
  claim.Repository = kFilingRepo;
  // With T-2 held by another session, folding into it has someone to tell.
  ASSERT_TRUE(store->Claim(Context::Background(), claim));
  workReply first = CallOn(
      plain,
      R"({"action":"fold","into":"T-2","task":" T-5 ","tasks":["T-1"],"instruction":"fold them"})",
      Caller());
  ASSERT_FALSE(first.failed) << first.text;
  ASSERT_EQ(plain.folds.size(), 2u);
  // The single task is trimmed and put ahead of the list, since the list does not name it.
  EXPECT_EQ(plain.folds[1], (std::vector<std::string>{"T-5", "T-1"}));
  EXPECT_NE(first.text.find(" Recorded as a RELAY of your owner's words, carried by ses_me."),
            std::string::npos)
      << first.text;
  EXPECT_TRUE(first.text.ends_with(" ses_other, which holds it, was told.")) << first.text;
  ASSERT_EQ(told.size(), 1u);
  // The message names the folded tasks in the order they were sent, T-5 before T-1.
  EXPECT_EQ(
      told[0].second,
      "T-5, T-1 was folded into T-2, which you hold. Their words are on T-2 now as addenda, and "
      "their answers "
      "and checkpoints are linked there — read them before you finish (`kesh work show T-2`).");
}

}  // namespace
}  // namespace kesh::worktool
