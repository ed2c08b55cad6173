/*
 * Runs the store's bounded detail read against a real test store and checks the caps, cuts, orders
 * and refusals of what comes back. The fixture tests file tasks through the store, add rows with
 * SQL where a state is hard to reach by calls, and then go through Read or ReadFails. Helpers that
 * call the store drop the fixture's lease first. The last test needs no store and works on a
 * TaskDetail built by hand.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/utf8.h"
#include "store/db.h"
#include "work/core/detail.h"
#include "work/core/ids.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/store_fixture.h"

namespace kesh::work {
namespace detail_read_tests {
namespace {

// Tasks are filed under this repository and claimed from the same one, so a claim is not turned
// away for standing elsewhere.
const std::string kRepo = "remote:github.com/acme/app";

// The clock starts at a fixed time, and `now` moves only when a test moves it. That lets tests
// compare times for equality.
class ReadDetailTest : public testdata::StoreFixture {
 public:
  ReadDetailTest() : StoreFixture(FromCivil(2026, 5, 2, 10, 0)) {}
  void Configure(Options& o) override {
    o.Sponsor = [] { return std::pair<std::string, std::string>("octo-owner", "the test"); };
    o.Logf = [](std::string_view) {};
  }
  // The counter gives each filed task its own key, so two calls never share one. The first key is
  // key-1, which the title check in the empty-task test relies on.
  std::string File(std::vector<std::string> blockedBy = {}) {
    return FileFor("key-" + std::to_string(++filed), kRepo, blockedBy);
  }
  // A failed ASSERT leaves only this helper, not the calling test, so a test goes on after a claim
  // that did not work.
  void ClaimAs(const std::string& task, const std::string& session) {
    lease.reset();
    ClaimReq r;
    r.Task = task;
    r.Repository = kRepo;
    r.Session = session;
    r.Agent = "builder";
    r.Capacity = "available";
    auto c = store->Claim(Context::Background(), r);
    ASSERT_TRUE(c) << c.error().text();
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
  // read the caller gets an empty Detail, so a test that dereferences a list should assert on it
  // first.
  Detail Read(const std::string& id) {
    lease.reset();
    auto d = store->ReadDetail(Context::Background(), id);
    EXPECT_TRUE(d) << d.error().text();
    return d ? std::move(*d) : Detail{};
  }
  // When the read unexpectedly succeeds, the returned internal error matches none of the
  // sentinels, so the caller's own checks fail as well.
  Error ReadFails(const std::string& id) {
    lease.reset();
    auto d = store->ReadDetail(Context::Background(), id);
    EXPECT_FALSE(d);
    return d ? Error(Code::kInternal, "read") : d.error();
  }
  // Ids count up from 1 and each ref is seen one second after the one before, so the oldest ref is
  // the one with id 1.
  void Refs(const std::string& task, int n) {
    for (int i = 0; i < n; ++i) {
      Run("INSERT INTO task_refs (task_id, kind, repo, id, source, seen_at) VALUES ('" + task +
          "', 'issue', 'acme/app', '" + std::to_string(i + 1) + "', 'text', '" + stamp(now + i * kSecond) + "')");
    }
  }
  // All rows get the same time, so a test that expects an order among them is testing how ties are
  // broken.
  void Addenda(const std::string& task, int n) {
    for (int i = 0; i < n; ++i) {
      Run("INSERT INTO task_addenda (task_id, kind, title, at) VALUES ('" + task + "', 'finding', 'more " +
          std::to_string(i) + "', '" + stamp(now) + "')");
    }
  }
  int filed = 0;
};

TEST_F(ReadDetailTest, AnUnknownTaskIsNotFound) {
  File();
  const Error e = ReadFails("T-99");
  EXPECT_EQ(e.text(), "no such task: T-99");
  // The text carries the task's id and so differs from the sentinel's own; the match has to work
  // through the wrapping.
  EXPECT_TRUE(Is(e, kErrNotFound));
  EXPECT_EQ(DetailErrorStatus(e), "not_found");
}

TEST_F(ReadDetailTest, ATaskWithNothingWritesEveryListEmpty) {
  const std::string t = File();
  // Counted before the read and again after it, to show that reading a detail adds no journal row.
  const int64_t journal = Count("SELECT COUNT(*) FROM journal");
  Detail d = Read(t);
  EXPECT_EQ(d.Task.ID, t);
  EXPECT_EQ(d.Task.Title.Text, "Tidy the build key-1");
  EXPECT_EQ(d.Task.State, "ready");
  EXPECT_FALSE(d.Addenda);
  EXPECT_FALSE(d.Absorbed);
  EXPECT_FALSE(d.LatestQuestion);
  EXPECT_FALSE(d.LatestCompletion);
  const std::string j = json::Encode(d).value();
  // These lists are written even when empty, while the addenda key is left out altogether when
  // there are none.
  for (const char* list : {"artifacts", "blockers", "blocking", "refs", "paths", "touched", "attempts"}) {
    SCOPED_TRACE(list);
    EXPECT_NE(j.find("\"" + std::string(list) + "\":{\"items\":[],\"has_more\":false}"), std::string::npos) << j;
  }
  EXPECT_EQ(j.find("\"addenda\""), std::string::npos);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal"), journal);
}

TEST_F(ReadDetailTest, RefsAreCappedAtTwentyFour) {
  struct Case {
    int refs;
    bool more;
  } cases[] = {{30, true}, {24, false}};
  // 30 refs overflow the cap of 24 and set the flag; exactly 24 fill the list and must not set it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refs);
    const std::string t = File();
    Refs(t, c.refs);
    Detail d = Read(t);
    ASSERT_TRUE(d.Refs.Items);
    EXPECT_EQ(d.Refs.Items->size(), 24u);
    EXPECT_EQ(d.Refs.HasMore, c.more);
    EXPECT_EQ(d.Refs.Items->front().ID, "1");
    // The standing refs are not capped: with 30 refs planted, the list shows 24 and this one holds
    // all 30.
    EXPECT_EQ(d.StandingRefs.size(), static_cast<size_t>(c.refs));
  }
}

TEST_F(ReadDetailTest, PathsAndTouchedComeFromTheirOwnSources) {
  const std::string t = File();
  Run("INSERT INTO task_paths (task_id, path, source, seen_at) VALUES ('" + t + "', 'a/b/c.cpp', 'text', '" +
      stamp(now) + "'), ('" + t + "', 'top.cpp', 'text', '" + stamp(now) + "'), ('" + t +
      "', 'src/x.cpp', 'session', '" + stamp(now) + "')");
  Detail d = Read(t);
  ASSERT_EQ(d.Paths.Items->size(), 2u);
  // All three paths have the same time. The expected order is the reverse of both the order of
  // insertion and the alphabetical one, so neither of those may decide it.
  EXPECT_EQ((*d.Paths.Items)[0].Path, "top.cpp");
  EXPECT_EQ((*d.Paths.Items)[1].Path, "a/b/c.cpp");
  ASSERT_EQ(d.Touched.Items->size(), 1u);
  EXPECT_EQ((*d.Touched.Items)[0].Path, "src/x.cpp");
}

TEST_F(ReadDetailTest, BlockersFillWithStepsOnlyBelowTheCap) {
  struct Case {
    int tasks, steps;
    // Tasks take the 24 places first and steps get what is left: 25 tasks leave none, while 20
    // tasks leave 4 for the 10 steps. Both cases have more blockers than places.
    size_t stepsListed;
  } cases[] = {{25, 3, 0}, {20, 10, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tasks);
    std::vector<std::string> blockers;
    for (int i = 0; i < c.tasks; ++i) blockers.push_back(File());
    const std::string t = File(blockers);
    for (int i = 0; i < c.steps; ++i) {
      Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES ('" + t + "', 'P-1/s" +
          std::to_string(i) + "', 'step')");
    }
    Detail d = Read(t);
    ASSERT_EQ(d.Blockers.Items->size(), 24u);
    EXPECT_TRUE(d.Blockers.HasMore);
    size_t steps = 0;
    for (const DetailBlocker& b : *d.Blockers.Items) steps += b.Kind == "step";
    EXPECT_EQ(steps, c.stepsListed);
    // Checks neighbouring pairs among the task entries only. With 4 steps listed, these are the
    // indexes 0 to 19, and the steps start at 20.
    for (size_t i = 1; i < 24 - steps; ++i) {
      EXPECT_TRUE(IDLess((*d.Blockers.Items)[i - 1].ID, (*d.Blockers.Items)[i].ID)) << i;
    }
    if (steps > 0) {
      EXPECT_EQ((*d.Blockers.Items)[20].ID, "P-1/s0");
      // The test plants no plan P-1, so the step cannot be found. A blocker that cannot be found
      // still counts as open.
      EXPECT_EQ((*d.Blockers.Items)[20].State, "unknown step");
      EXPECT_TRUE((*d.Blockers.Items)[20].Open);
    }
    const auto& first = (*d.Blockers.Items)[0];
    EXPECT_EQ(first.Kind, "task");
    EXPECT_TRUE(first.Open);
  }
}

TEST_F(ReadDetailTest, LongTextsAreCutOnAWholeCharacter) {
  const std::string t = File();
  std::string big = "a";
  while (big.size() < 40000) big += "\xc3\xa9";
  // The loop ends at 40001 bytes, one byte plus 20000 pairs, so this resize splits the last
  // character. That broken tail lies beyond the kept part, and the text read back must still be
  // valid.
  big.resize(40000);
  std::string exact(32768, 'x');
  lease.reset();
  {
    // The statement lives only in this block, so it is finished before the read. Binding the
    // values avoids quoting raw bytes in SQL.
    auto st = db().Prepare("UPDATE tasks SET description = ?, acceptance = ? WHERE id = ?");
    ASSERT_TRUE(st);
    st->BindAll(big, exact, t);
    ASSERT_TRUE(st->Run());
  }
  Detail d = Read(t);
  EXPECT_LE(d.Description.Text.size(), 32768u);
  EXPECT_TRUE(ValidUTF8(d.Description.Text));
  EXPECT_TRUE(d.Description.Truncated);
  EXPECT_EQ(d.Description.FullBytes, 40000);
  EXPECT_EQ(d.Acceptance.Text, exact);
  EXPECT_FALSE(d.Acceptance.Truncated);

  {
    auto st = db().Prepare("UPDATE tasks SET description = ? WHERE id = ?");
    ASSERT_TRUE(st);
    // At 100 bytes this is far under the bound, so the bad byte is not cut away. The read is
    // expected to fail with the too-large sentinel instead of returning it.
    st->BindAll(std::string(99, 'x') + "\xff", t);
    ASSERT_TRUE(st->Run());
  }
  EXPECT_TRUE(Is(ReadFails(t), kErrDetailTooLarge));
}

TEST_F(ReadDetailTest, AddendaAreCountedOnlyAtTheirCap) {
  struct Case {
    int addenda;
    // 24 addenda fill the list with nothing left over; 30 leave 6.
    int64_t more;
  } cases[] = {{24, 0}, {30, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addenda);
    const std::string t = File();
    Addenda(t, c.addenda);
    Detail d = Read(t);
    ASSERT_TRUE(d.Addenda);
    EXPECT_EQ(d.Addenda->Items->size(), 24u);
    EXPECT_EQ(d.Addenda->More, c.more);
    EXPECT_EQ(d.Addenda->HasMore, c.more > 0);
    // With equal times the last one inserted comes first: of 30 addenda, the front one is "more
    // 29".
    EXPECT_EQ(d.Addenda->Items->front().Title, "more " + std::to_string(c.addenda - 1));
  }
}

TEST_F(ReadDetailTest, AbsorbedTasksTakeTheirFoldTime) {
  const std::string into = File(), a = File(), b = File();
  now += kHour;
  // Both rows are updated at `now`, but only the first gets a folded event, dated half an hour
  // earlier. The one without an event falls back to its update time, which makes it the newer of
  // the two and puts it first.
  Run("UPDATE tasks SET state = 'folded', folded_into = '" + into + "', updated_at = '" + stamp(now) +
      "' WHERE id IN ('" + a + "', '" + b + "')");
  const Time folded = now - 30 * kMinute;
  Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES ('" + stamp(folded) + "', 'folded', '" + a +
      "', 'x', '{}')");
  Detail d = Read(into);
  ASSERT_TRUE(d.Absorbed);
  ASSERT_EQ(d.Absorbed->Items->size(), 2u);
  EXPECT_EQ((*d.Absorbed->Items)[0].ID, b);
  EXPECT_EQ((*d.Absorbed->Items)[0].FoldedAt, now);
  EXPECT_EQ((*d.Absorbed->Items)[1].ID, a);
  EXPECT_EQ((*d.Absorbed->Items)[1].FoldedAt, folded);
  EXPECT_FALSE(d.Absorbed->HasMore);
}

TEST_F(ReadDetailTest, AQuestionsOversizedOptionsAreNotRead) {
  const std::string t = File();
  ClaimAs(t, "ses_a");
  lease.reset();
  AskReq r;
  r.Task = t;
  r.Session = "ses_a";
  r.Question = "Which colour? See https://github.com/acme/app/pull/7";
  ASSERT_TRUE(store->AskHuman(Context::Background(), r));
  Detail d = Read(t);
  ASSERT_TRUE(d.LatestQuestion);
  EXPECT_EQ(d.LatestQuestion->Status, "open");
  EXPECT_FALSE(d.LatestQuestion->EvidenceTruncated);
  ASSERT_EQ(d.LatestQuestion->PRs.size(), 1u);
  EXPECT_EQ(d.LatestQuestion->PRs[0].Number, 7);

  // 35000 zero bytes become 70000 hex digits and then spaces, so the column holds a valid but
  // oversized empty array. The question must still come back, with the flag set and an empty list
  // of choices.
  Run("UPDATE human_requests SET options = '[' || replace(hex(zeroblob(35000)), '0', ' ') || ']' WHERE task_id = '" + t + "'");
  d = Read(t);
  EXPECT_TRUE(d.LatestQuestion->EvidenceTruncated);
  ASSERT_TRUE(d.LatestQuestion->ChosenOptions.Items);
  EXPECT_TRUE(d.LatestQuestion->ChosenOptions.Items->empty());
}

TEST_F(ReadDetailTest, TheChosenOptionsInTheirOwnOrder) {
  const std::string t = File();
  ClaimAs(t, "ses_a");
  // The answer names c before a, and the test expects a before c, the order of the offered
  // options. An empty answer text still counts as an answer, because it is not null.
  Run("INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind, options, answer, "
      "answered_at, answered_via, answer_options) VALUES ('" + t + "', 'Which?', 'ses_a', '" + stamp(now) +
      "', 'any_of', '[{\"id\":\"a\",\"label\":\"A\"},{\"id\":\"b\",\"label\":\"B\"},{\"id\":\"c\",\"label\":\"C\"}]', "
      "'', '" + stamp(now) + "', 'cli', '[\"c\",\"a\"]')");
  Detail d = Read(t);
  ASSERT_TRUE(d.LatestQuestion);
  EXPECT_EQ(d.LatestQuestion->Status, "answered");
  ASSERT_TRUE(d.LatestQuestion->Answer);
  ASSERT_EQ(d.LatestQuestion->ChosenOptions.Items->size(), 2u);
  EXPECT_EQ((*d.LatestQuestion->ChosenOptions.Items)[0].ID, "a");
  EXPECT_EQ((*d.LatestQuestion->ChosenOptions.Items)[1].ID, "c");
}

TEST_F(ReadDetailTest, ACompletionShowsSixOutputsAndItsAttemptsNote) {
  const std::string t = File();
  ClaimAs(t, "ses_a");
  lease.reset();
  CompleteReq c;
  c.Task = t;
  c.Session = "ses_a";
  c.Note = "done and dusted";
  // Seven outputs against a limit of six, so the flag for more must be set.
  for (int i = 1; i <= 7; ++i) c.Outputs.push_back("https://github.com/acme/app/pull/" + std::to_string(i));
  auto done = store->Complete(Context::Background(), c);
  ASSERT_TRUE(done) << done.error().text();
  Detail d = Read(t);
  ASSERT_TRUE(d.LatestCompletion);
  EXPECT_EQ(d.LatestCompletion->Attempt, 1);
  EXPECT_EQ(d.LatestCompletion->Note.Text, "done and dusted");
  ASSERT_EQ(d.LatestCompletion->Outputs.Items->size(), 6u);
  EXPECT_TRUE(d.LatestCompletion->Outputs.HasMore);
  const DetailArtifact& first = d.LatestCompletion->Outputs.Items->front();
  EXPECT_EQ(first.Kind, "url");
  EXPECT_EQ(first.Availability, "unresolved");
  EXPECT_EQ(first.Source.Kind, "completion_output");
  EXPECT_EQ(first.Source.EventID, d.LatestCompletion->EventID);
  ASSERT_EQ(d.Attempts.Items->size(), 1u);
  EXPECT_EQ((*d.Attempts.Items)[0].Agent, "builder");

  // Makes the third output 5000 characters long. It is among the six shown, and the test expects
  // the whole read to fail and not just that output to be dropped.
  Run("UPDATE events SET data = json_set(data, '$.outputs[2]', replace(hex(zeroblob(2500)), '0', 'x')) WHERE id = " +
      std::to_string(d.LatestCompletion->EventID));
  EXPECT_TRUE(Is(ReadFails(t), kErrDetailTooLarge));

  // Here the event's data as a whole grows past 70000 characters. The read succeeds, but the
  // outputs and the note come back empty and the flag says why.
  Run("UPDATE events SET data = '{\"pad\":\"' || replace(hex(zeroblob(35000)), '0', 'x') || '\"}' WHERE id = " +
      std::to_string(d.LatestCompletion->EventID));
  d = Read(t);
  EXPECT_TRUE(d.LatestCompletion->EvidenceTruncated);
  EXPECT_TRUE(d.LatestCompletion->Outputs.Items->empty());
  EXPECT_EQ(d.LatestCompletion->Note.FullBytes, 0);
}

TEST_F(ReadDetailTest, AFoldedIntoThatIsNotFoldedIsRefused) {
  const std::string t = File(), other = File();
  // Sets the target but leaves the task's state alone, which gives a pair of values that
  // contradict each other. The error matches no sentinel, so its status word is the fallback.
  Run("UPDATE tasks SET folded_into = '" + other + "' WHERE id = '" + t + "'");
  const Error e = ReadFails(t);
  EXPECT_EQ(e.text(), "the detail reply names a task this one was folded into, and it is not folded");
  EXPECT_EQ(DetailErrorStatus(e), "unavailable");
}

// The last event in the list is the newest. The search skips one whose data is not JSON and one
// without a sorter, and so reaches the declined event. Its `into` is a number, not a string, and
// reads as empty. A newer event with a sorter then takes over.
TEST(TaskDetailSorted, TheNewestEventThatNamesASorter) {
  TaskDetail d;
  auto ev = [](std::string kind, std::string data) {
    Event e;
    e.Kind = std::move(kind);
    e.Data = json::Raw{std::move(data), false};
    return e;
  };
  EXPECT_FALSE(d.Sorted());
  d.Events = {ev("declined", R"({"sorted_by":"mirel","reason":"a copy","into":7})"),
              ev("filed", R"({"note":"x"})"), ev("folded", "not json")};
  auto s = d.Sorted();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->By, "mirel");
  EXPECT_EQ(s->Outcome, "declined");
  EXPECT_EQ(s->Reason, "a copy");
  EXPECT_EQ(s->Into, "");
  d.Events.push_back(ev("filed", R"({"sorted_by":"octo","into":"T-3"})"));
  EXPECT_EQ(d.Sorted()->Outcome, "filed");
  EXPECT_EQ(d.Sorted()->Into, "T-3");
}

}  // namespace
}  // namespace detail_read_tests
}  // namespace kesh::work
