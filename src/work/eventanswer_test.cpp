/*
 * Tests the path of a declared pull request from the asking of a question to its answer by a
 * merge. The first tests call the check and the candidate list directly, without a store. The
 * fixture tests then file a task, claim it and ask a question in that order, feed in a changed
 * pull request state, and read both the returned value and the database rows. The last test covers
 * the lists of pull requests and questions that are still open.
 */
#include "work/core/eventanswer.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/db.h"
#include "work/core/refstate.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/store_fixture.h"

namespace kesh::work {
namespace {

// Rows with a refusal expect an error, rows with a URL expect a checked declaration, and rows with
// neither expect success holding nothing. The "url wins" row gives a conflicting repo and number
// to show that they are ignored.
TEST(SatisfiedByCheck, Cases) {
  const std::string noURL =
      "satisfied_by names the pull request by its `url`, or by its `number` and `repo` together "
      "(`github.com/Owner/name`, or `Owner/name` on GitHub) — Kesh does not guess which repository a bare "
      "number is in.";
  struct Case {
    std::string name;
    std::optional<SatisfiedBy> given;
    std::string kind;
    std::string wantURL;      // empty with no refusal: nothing declared
    std::string wantRefusal;  // a prefix
  } cases[] = {
      {"absent", std::nullopt, "words", "", ""},
      {"all empty", SatisfiedBy{" ", " ", " ", " "}, "words", "", ""},
      {"only merged", SatisfiedBy{"", "", "", "merged"}, "words", "", noURL},
      {"closed", SatisfiedBy{"https://github.com/a/b/pull/1", "", "", "Closed"}, "words", "",
       "satisfied_by can only name a pull request MERGING — \"Closed\" is not a state that answers a question "
       "for you. Leave it out and your owner answers it."},
      {"one_of", SatisfiedBy{"https://github.com/a/b/pull/1", "", "", ""}, "one_of", "",
       "satisfied_by is for a `words` question:"},
      {"repo and number", SatisfiedBy{"", "acme/shop", "#42", ""}, "words", "https://github.com/acme/shop/pull/42", ""},
      {"own host", SatisfiedBy{"", "/git.example.org/acme/shop/", "42", "MERGED"}, "words",
       "https://git.example.org/acme/shop/pull/42", ""},
      {"four parts", SatisfiedBy{"", "a/b/c/d", "42", ""}, "words", "",
       "satisfied_by's `repo` is `github.com/Owner/name`, or `Owner/name` on GitHub — \"a/b/c/d\" is neither."},
      {"bad number", SatisfiedBy{"", "acme/shop", "42a", ""}, "words", "",
       "satisfied_by's `number` is the pull request's number, digits only — \"42a\" is not one."},
      {"url wins", SatisfiedBy{"https://github.com/acme/shop/pull/7", "other/repo", "9", ""}, "words",
       "https://github.com/acme/shop/pull/7", ""},
      {"issue link", SatisfiedBy{"https://github.com/acme/shop/issues/42", "", "", ""}, "words", "",
       "satisfied_by's `url` must be a pull request's own link — \"https://github.com/acme/shop/issues/42\""},
      {"files link", SatisfiedBy{"https://github.com/acme/shop/pull/42/files", "", "", ""}, "words", "",
       "satisfied_by's `url` must be a pull request's own link — "},
      {"pulls and case", SatisfiedBy{"HTTPS://GitHub.com/Acme/Shop/pulls/42#x", "", "", ""}, "words",
       "https://github.com/Acme/Shop/pull/42", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = normalizeSatisfiedBy("T-4", c.given, c.kind);
    if (!c.wantRefusal.empty()) {
      ASSERT_FALSE(got);
      const Refusal* r = AsRefusal(got.error());
      ASSERT_NE(r, nullptr) << got.error().text();
      // Compared as a prefix because several rows spell out just the start of the sentence.
      EXPECT_TRUE(r->sentence.starts_with(c.wantRefusal)) << r->sentence;
      EXPECT_EQ(r->task, "T-4");
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    // Two layers are tested here: `got` says that the check succeeded, `*got` that something was
    // declared. A blank declaration passes the first and is empty in the second.
    if (c.wantURL.empty()) {
      EXPECT_FALSE(*got);
      continue;
    }
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->declared.URL, c.wantURL);
    EXPECT_EQ((*got)->declared.State, "merged");
    EXPECT_EQ((*got)->ref.Kind, "pull_request");
    EXPECT_EQ((*got)->declared.Number, (*got)->ref.ID);
  }
}

// The ref and the declared repo are lower-cased even though the link is written Acme/Shop, which
// lets later comparisons ignore how the link was typed.
TEST(SatisfiedByCheck, RefIsLowerCasedRepoAndNumber) {
  auto got = normalizeSatisfiedBy("T-1", SatisfiedBy{"https://github.com/Acme/Shop/pull/42", "", "", ""}, "words");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->ref.Repo, "github.com/acme/shop");
  EXPECT_EQ((*got)->declared.Repo, "github.com/acme/shop");
  EXPECT_EQ((*got)->ref.ID, "42");
}


// The declaration and the text spell the repository differently but count as one pull request. It
// stays second, where the text has it, and keeps the text's spelling. The bracket, comma and curly
// quotes around the links must not end up in the URLs, and the issue link is left out.
TEST(QuestionPRCandidates, DeclaredOneKeptOnceAtItsPlace) {
  const std::string q =
      "Should the release wait for (https://github.com/acme/shop/pull/41), “https://github.com/Acme/Shop/pull/42”? "
      "See https://github.com/acme/shop/issues/3 too.";
  auto got = QuestionPRCandidates(q, SatisfiedBy{"https://github.com/acme/shop/pull/42", "", "", "merged"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].URL, "https://github.com/acme/shop/pull/41");
  EXPECT_FALSE(got[0].Declared);
  EXPECT_EQ(got[1].URL, "https://github.com/Acme/Shop/pull/42");
  EXPECT_EQ(got[1].Number, 42);
  EXPECT_TRUE(got[1].Declared);
  EXPECT_EQ(json::Encode(got[1]).value_or(""), R"({"url":"https://github.com/Acme/Shop/pull/42","number":42,"declared":true})");
}

// Eight links are in the text and six are kept. A declared pull request that the text lacks still
// gets a place: 99 takes the sixth, so 6 drops out along with 7 and 8.
TEST(QuestionPRCandidates, AtMostSixWithTheDeclaredOne) {
  std::string q = "Which of these first:";
  for (int i = 1; i <= 8; ++i) q += " https://github.com/acme/shop/pull/" + std::to_string(i) + ",";
  std::vector<int64_t> plain, declared;
  for (const QuestionPR& p : QuestionPRCandidates(q, std::nullopt)) plain.push_back(p.Number);
  EXPECT_EQ(plain, (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
  // The sign carries the Declared flag, so one list comparison checks number, order and flag
  // together.
  for (const QuestionPR& p : QuestionPRCandidates(q, SatisfiedBy{"https://github.com/acme/shop/pull/99", "", "", "merged"}))
    declared.push_back(p.Declared ? -p.Number : p.Number);
  EXPECT_EQ(declared, (std::vector<int64_t>{1, 2, 3, 4, 5, -99}));
}

// The store's starting time, kept apart from the merge time in Merge() so that a test can tell
// which of the two was stored.
Time MergeT0() { return FromCivil(2025, 3, 4, 9, 0); }

// Helpers for a store with a named sponsor and captured log lines. Those that call the store reset
// `lease` first, and the tests that call it directly do the same; keep to this when adding a call.
class MergeAnswerTest : public testdata::StoreFixture {
 public:
  MergeAnswerTest() : StoreFixture(MergeT0()) {}
  void Configure(Options& o) override {
    o.Sponsor = [] { return std::pair<std::string, std::string>("acme-owner", "the test"); };
    o.Logf = [this](std::string_view line) { logged.emplace_back(line); };
  }
  // A fresh idempotency key per call keeps several tasks in one test apart. Failure is reported
  // with EXPECT and an empty id, since ASSERT cannot be used in a function that returns a value.
  std::string File(const std::string& title = "Ship the release") {
    lease.reset();
    Draft d;
    d.Title = title;
    d.Summary = "The release goes out.";
    d.Assignment = "builder";
    d.Repository = "github.com/acme/shop";
    d.BySession = "ses_filer";
    d.Instruction = "file it";
    d.IdempotencyKey = "key-" + std::to_string(++filed);
    auto t = store->Create(Context::Background(), d);
    EXPECT_TRUE(t) << t.error().text();
    return t ? t->ID : "";
  }
  // The default session is the one Ask uses, so a task claimed under another name is not held by
  // the asker. A failed ASSERT leaves this helper but not the calling test.
  void Claim(const std::string& task, const std::string& session = "ses_a") {
    lease.reset();
    ClaimReq r;
    r.Task = task;
    r.Repository = "github.com/acme/shop";
    r.Session = session;
    r.Agent = "builder";
    r.Capacity = "available";
    auto c = store->Claim(Context::Background(), r);
    ASSERT_TRUE(c) << c.error().text();
  }
  // Hands back the Result unchecked so that a test can also look at a refusal.
  Result<HumanRequest> Ask(const std::string& task, std::optional<SatisfiedBy> sb,
                           const std::string& question = "Should the release wait?") {
    lease.reset();
    AskReq r;
    r.Task = task;
    r.Session = "ses_a";
    r.Question = question;
    r.SatisfiedBy = std::move(sb);
    return store->AskHuman(Context::Background(), r);
  }
  // A task held by ses_a and waiting on a question declared on the PR.
  std::string Waiting(const std::string& pr = "42") {
    const std::string id = File();
    Claim(id);
    auto q = Ask(id, SatisfiedBy{"", "acme/shop", pr, ""});
    EXPECT_TRUE(q) << q.error().text();
    return id;
  }
  // Reads the first column of the first row; further rows are ignored, so the query should pick
  // out one. Having no row is a test failure, not an empty value.
  std::string Text(const std::string& sql) {
    auto st = db().PrepareUncached(sql);
    EXPECT_TRUE(st) << sql;
    if (!st) return "";
    auto row = st->Step();
    EXPECT_TRUE(row && *row) << sql;
    return row && *row ? st->Text(0) : "";
  }
  Result<std::optional<Answered>> AnswerBy(const std::string& subject, const RefStateChange& c) {
    lease.reset();
    return store->Capabilities().event_answerer->AnswerByEvent(Context::Background(), subject, c);
  }
  // `repo` changes the ref alone, while the URL stays on acme/shop. A row with another repository
  // therefore shows that matching goes by the ref. The blanks around the SHA are deliberate: the
  // stored value is expected without them.
  static RefStateChange Merge(std::string id, std::string to = "merged", std::string repo = "github.com/acme/shop") {
    RefStateChange c;
    c.Ref.Kind = "pull_request";
    c.Ref.Repo = std::move(repo);
    c.Ref.ID = std::move(id);
    c.URL = "https://github.com/acme/shop/pull/" + c.Ref.ID;
    c.To = std::move(to);
    c.At = FromCivil(2025, 3, 4, 10, 15, 30);
    c.SHA = " 1a2b3c4d5e6f7a8b9c0d1a2b3c4d5e6f7a8b9c0d ";
    c.ObservedBy = "GitHub";
    return c;
  }

  int filed = 0;
  std::vector<std::string> logged;
};

// A blank URL, a padded repo and "#42" must come out as the same four canonical values in the
// returned question, its row and the asked_human event. The task also gains a ref to the pull
// request, with the source "text".
TEST_F(MergeAnswerTest, AskingWithADeclarationStoresItEverywhere) {
  const std::string id = File();
  Claim(id);
  auto q = Ask(id, SatisfiedBy{" ", " acme/shop ", "#42", ""},
               "Should the release wait for https://github.com/acme/shop/pull/42?");
  ASSERT_TRUE(q) << q.error().text();
  ASSERT_TRUE(q->SatisfiedBy);
  EXPECT_EQ(*q->SatisfiedBy, (SatisfiedBy{"https://github.com/acme/shop/pull/42", "github.com/acme/shop", "42", "merged"}));
  EXPECT_EQ(Text("SELECT satisfied_by_url || '|' || satisfied_by_repo || '|' || satisfied_by_number || '|' || "
                 "satisfied_by_state FROM human_requests WHERE id = " + std::to_string(q->ID)),
            "https://github.com/acme/shop/pull/42|github.com/acme/shop|42|merged");
  EXPECT_EQ(Text("SELECT json_extract(data, '$.satisfied_by') FROM events WHERE kind = 'asked_human'"),
            R"({"url":"https://github.com/acme/shop/pull/42","repo":"github.com/acme/shop","number":"42","state":"merged"})");
  EXPECT_EQ(Text("SELECT kind || '|' || repo || '|' || id || '|' || source FROM task_refs WHERE task_id = '" + id + "'"),
            "pull_request|github.com/acme/shop|42|text");
  auto prs = QuestionPRCandidates(q->Question, q->SatisfiedBy);
  // The pull request is both in the text and declared, yet is listed once.
  ASSERT_EQ(prs.size(), 1u);
  EXPECT_TRUE(prs[0].Declared);
  EXPECT_EQ(prs[0].URL, "https://github.com/acme/shop/pull/42");

  // A refused declaration leaves no question behind.
  const std::string other = File("Another");
  Claim(other, "ses_a");
  auto refused = Ask(other, SatisfiedBy{"https://github.com/acme/shop/pull/42/files", "", "", ""});
  ASSERT_FALSE(refused);
  ASSERT_NE(AsRefusal(refused.error()), nullptr) << refused.error().text();
  EXPECT_EQ(AsRefusal(refused.error())->task, other);
  // The refusal has to come before anything is written, so not even an undeclared question may
  // remain.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests WHERE task_id = '" + other + "'"), 0);
}

// The subject is padded and the repository is in mixed case, yet both still match the stored
// lower-case values. The answer line shortens what the event keeps in full: 10:15:30 becomes
// 10:15, and the SHA its first seven characters.
TEST_F(MergeAnswerTest, TheDeclaredMergeAnswersTheOldestQuestion) {
  const std::string id = Waiting();
  auto got = AnswerBy(" " + id + " ", Merge("42", "merged", " GitHub.com/Acme/Shop "));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(*got);
  const std::string line = "PR #42 merged at 2025-03-04 10:15 UTC (1a2b3c4) — seen by Kesh on GitHub";
  EXPECT_EQ((*got)->Task.State, "ready");
  EXPECT_EQ((*got)->Question.Answer, line);
  EXPECT_EQ((*got)->Question.AnsweredVia, "event");
  ASSERT_TRUE((*got)->Question.Event);
  EXPECT_EQ((*got)->Question.Event->SHA, "1a2b3c4d5e6f7a8b9c0d1a2b3c4d5e6f7a8b9c0d");
  EXPECT_EQ((*got)->Question.Event->At, FromCivil(2025, 3, 4, 10, 15, 30));
  // The question is stamped with the store's clock, 09:00, while the merge's own time, 10:15:30,
  // is kept in the event.
  EXPECT_EQ(Text("SELECT answered_at FROM human_requests"), stamp(MergeT0()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'answered'"), 1);
  EXPECT_EQ(Text("SELECT actor FROM events WHERE kind = 'answered'"), "the daemon's forge poll");
  // answered_by is empty between the two bars: the merge is recorded through `via` and `event`,
  // not as a person's answer.
  EXPECT_EQ(Text("SELECT json_extract(data, '$.answer') || '|' || json_extract(data, '$.via') || '|' || "
                 "json_extract(data, '$.answered_by') || '|' || json_extract(data, '$.event') FROM events WHERE kind = 'answered'"),
            line + R"(|event||{"url":"https://github.com/acme/shop/pull/42","state":"merged",)"
                   R"("at":"2025-03-04T10:15:30.000000000Z","sha":"1a2b3c4d5e6f7a8b9c0d1a2b3c4d5e6f7a8b9c0d"})");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.answer_by_event'"), 1);

  // Answered already: the task is ready, so the same merge answers nothing.
  auto again = AnswerBy(id, Merge("42"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(*again);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'answered'"), 1);
}

// In these rows the call succeeds and answers nothing, so a change that does not fit is no error.
// The number is compared as text: "042" does not match "42".
TEST_F(MergeAnswerTest, WhatAMergeDoesNotAnswer) {
  struct Case {
    std::string name;
    // A function rather than an id, so that a row's task is planted when the loop reaches it and
    // not while the table is built.
    std::function<std::string()> plant;  // the subject
    RefStateChange change;
    std::string state;  // the task's state after, when a task
  };
  const std::vector<Case> cases = {
      {"a change to closed", [&] { return Waiting(); }, Merge("42", "closed"), "waiting_for_human"},
      {"another pull request", [&] { return Waiting(); }, Merge("43"), "waiting_for_human"},
      {"another repository", [&] { return Waiting(); }, Merge("42", "merged", "github.com/acme/other"), "waiting_for_human"},
      {"the number written otherwise", [&] { return Waiting(); }, Merge("042"), "waiting_for_human"},
      {"a task the owner answered", [&] {
         // The declaration matches the merge here, but the owner got there first; the answer must
         // not be replaced and the task stays ready.
         const std::string id = Waiting();
         lease.reset();
         AnswerReq a;
         a.Task = id;
         a.Via = "app";
         a.Answer = "No, go ahead.";
         EXPECT_TRUE(store->Answer(Context::Background(), a));
         return id;
       }, Merge("42"), "ready"},
      {"an undeclared question", [&] {
         const std::string id = File();
         Claim(id);
         EXPECT_TRUE(Ask(id, std::nullopt));
         return id;
       }, Merge("42"), "waiting_for_human"},
      {"the newer question declared it", [&] {
         // The older question waits on 41 and the newer on 42. The oldest open question decides,
         // so merging 42 must not skip ahead to the newer one.
         const std::string id = Waiting("41");
         Run("INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind, satisfied_by_url, "
             "satisfied_by_repo, satisfied_by_number, satisfied_by_state) VALUES ('" + id + "', 'And this?', 'ses_a', '" +
             stamp(MergeT0()) + "', 'words', 'https://github.com/acme/shop/pull/42', 'github.com/acme/shop', '42', 'merged')");
         return id;
       }, Merge("42"), "waiting_for_human"},
      {"an empty subject", [&] { Waiting(); return std::string(" "); }, Merge("42"), ""},
      {"an empty id", [&] { return Waiting(); }, Merge(" "), "waiting_for_human"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string subject = c.plant();
    // The rows share one database and their tasks pile up, so the count is compared before and
    // after instead of with a fixed number.
    const int64_t answered = Count("SELECT COUNT(*) FROM human_requests WHERE answer IS NOT NULL");
    auto got = AnswerBy(subject, c.change);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_FALSE(*got);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests WHERE answer IS NOT NULL"), answered);
    // The blank subject names no task, so there is no state to look up.
    if (!c.state.empty()) {
      EXPECT_EQ(Text("SELECT state FROM tasks WHERE id = '" + subject + "'"), c.state);
    }
  }
  // An unknown task is an error, unlike the rows above, which succeed with nothing.
  auto missing = AnswerBy("T-99", Merge("42"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotFound)) << missing.error().text();
}

// Two questions are open and the merge fits the older, so exactly one stays unanswered. The task
// would otherwise leave its waiting state for "ready"; the unfinished blocker makes it "blocked"
// instead.
TEST_F(MergeAnswerTest, TheOlderDeclaredQuestionIsAnsweredAndABlockerKeepsTheTaskBlocked) {
  const std::string blocker = File("First");
  const std::string id = Waiting("41");
  Run("INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind) VALUES ('" + id +
      "', 'And this?', 'ses_a', '" + stamp(MergeT0()) + "', 'words')");
  Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES ('" + id + "', '" + blocker + "', 'task')");
  auto got = AnswerBy(id, Merge("41"));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->Task.State, "blocked");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests WHERE answer IS NULL"), 1);
  // The event names what still holds the task, as a JSON array of ids.
  EXPECT_EQ(Text("SELECT json_extract(data, '$.still_blocked_by') FROM events WHERE kind = 'answered'"),
            "[\"" + blocker + "\"]");
}

// The trigger makes the insert of the answered event fail. The answer and the state change must be
// undone with it, or the question would be closed with no event to show for it.
TEST_F(MergeAnswerTest, AFailedSettleLeavesTheQuestionOpen) {
  const std::string id = Waiting();
  Run("CREATE TRIGGER no_answer BEFORE INSERT ON events WHEN NEW.kind = 'answered' BEGIN SELECT RAISE(ABORT, 'not "
      "now'); END");
  auto got = AnswerBy(id, Merge("42"));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("not now"), std::string::npos) << got.error().text();
  // Checks both columns, as a half-undone write could leave the event's time without an answer.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests WHERE answer IS NULL AND event_at IS NULL"), 1);
  EXPECT_EQ(Text("SELECT state FROM tasks WHERE id = '" + id + "'"), "waiting_for_human");
}

// Subjects with a slash name a plan's step or a round, not a task. Neither exists here, yet the
// result is an empty success where the unknown task T-99 gives an error.
TEST_F(MergeAnswerTest, StepAndRoundSubjectsWithNoQuestionAnswerNothingAndWriteNothing) {
  for (const std::string subject : {"P-1/build", "E-2/round-1-pr"}) {
    SCOPED_TRACE(subject);
    // Counted before the call because the claim is that nothing is added, not that the journal is
    // empty.
    const int64_t journal = Count("SELECT COUNT(*) FROM journal");
    auto got = AnswerBy(subject, Merge("42"));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_FALSE(*got);
    EXPECT_TRUE(logged.empty());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM journal"), journal);
  }
}

// Builds one source for each rule of the two lists: a shared pull request, an answered question, a
// running and a stopped plan, and a handed-off task. The pull request list drops duplicates; the
// question list has one entry per open question.
TEST_F(MergeAnswerTest, TheWatchListsTakeOpenDeclarationsAndHandedOffPullRequests) {
  const std::string a = Waiting("42");
  const std::string b = File("Second");
  Claim(b);
  // Same pull request as the first task's, spelled differently and with a fragment. It adds a
  // question but no second pull request.
  ASSERT_TRUE(Ask(b, SatisfiedBy{"https://GITHUB.com/Acme/Shop/pull/42#top", "", "", ""}));
  const std::string answered = Waiting("43");
  // value_or turns an error into an empty optional, so this one assertion fails both on an error
  // and on a merge that answered nothing.
  ASSERT_TRUE(AnswerBy(answered, Merge("43")).value_or(std::nullopt));
  const std::string t = stamp(MergeT0());
  Run("INSERT INTO plans (id, title, state, repository, created_at, updated_at) VALUES ('P-1', 'Go', 'in_motion', "
      "'github.com/acme/shop', '" + t + "', '" + t + "'), ('P-2', 'Old', 'stopped', 'github.com/acme/shop', '" + t +
      "', '" + t + "')");
  // Both plans get the same question. P-2 is stopped, so its copy must not show up in the question
  // list.
  for (const char* plan : {"P-1", "P-2"}) {
    Run(std::string("INSERT INTO human_requests (task_id, step_plan, step_key, question, asked_by_session, asked_at, "
                    "kind, satisfied_by_url, satisfied_by_repo, satisfied_by_number, satisfied_by_state) VALUES (NULL, '") +
        plan + "', 'ship', 'Ready?', 'ses_c', '" + t + "', 'words', 'https://git.example.org/acme/shop/pull/50', "
        "'git.example.org/acme/shop', '50', 'merged')");
  }
  // Handed off on a branch whose pull request the session reported; one
  // more pull request the task only names in its words, and one without a host.
  const std::string h = File("Handed");
  Claim(h, "ses_h");
  lease.reset();
  // The last field carries the link the session reported; it is written Acme/Shop and expected in
  // lower case in the list.
  HandoffReq r{h, "ses_h", "notes/next.md", "feature/x", "abc", "opened https://git.example.org/Acme/Shop/pull/7"};
  ASSERT_TRUE(store->Handoff(Context::Background(), r));
  // Neither row may be listed: 8 has a repo without a host, and 9 comes from the task's text
  // instead of the session.
  Run("INSERT INTO task_refs (task_id, kind, repo, id, source, seen_at) VALUES ('" + h +
      "', 'pull_request', 'acme/shop', '8', 'session', '" + t + "'), ('" + h +
      "', 'pull_request', 'github.com/acme/shop', '9', 'text', '" + t + "')");
  lease.reset();

  auto prs = store->Capabilities().declared_prs->OpenDeclaredPRs(Context::Background());
  ASSERT_TRUE(prs) << prs.error().text();
  // 42 appears once for two questions, and 43 is gone because its question was answered above.
  EXPECT_EQ(*prs, (std::vector<std::string>{"https://github.com/acme/shop/pull/42",
                                            "https://git.example.org/acme/shop/pull/50",
                                            "https://git.example.org/acme/shop/pull/7"}));
  auto qs = store->Capabilities().declared_prs->OpenDeclaredQuestions(Context::Background());
  ASSERT_TRUE(qs) << qs.error().text();
  std::vector<std::string> seen;
  for (const DeclaredQuestion& q : *qs) seen.push_back(q.Subject() + " " + q.SatisfiedBy.URL + " " + q.SatisfiedBy.Number);
  // The second entry keeps the spelling Acme/Shop while its host is lower-cased and "#top" is
  // dropped. A step's subject is the plan and step key joined by a slash.
  EXPECT_EQ(seen, (std::vector<std::string>{a + " https://github.com/acme/shop/pull/42 42",
                                            b + " https://github.com/Acme/Shop/pull/42 42",
                                            "P-1/ship https://git.example.org/acme/shop/pull/50 50"}));
  // A step's question belongs to no task, so code that reads this list must go by Subject() and
  // not by Task.
  EXPECT_TRUE((*qs)[2].Task.empty());
}

}  // namespace
}  // namespace kesh::work
