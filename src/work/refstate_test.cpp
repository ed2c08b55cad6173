/*
 * Checks the life of a ref's state change: its wording as one line, its decoding from JSON, its
 * recording as an event, and its use in a task's offer and in two lookups. The RefStateLine tests
 * work on plain values, while the RefStateTest ones plant tasks, attempts and refs by raw SQL and
 * then call the store's ref_ledger. Record writes the events that buildOffer later turns back into
 * a line. The helpers that call the ledger drop the fixture's lease first, and a new direct ledger
 * call here should do the same.
 */
#include "work/internal.h"
#include "work/core/refstate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/db.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/store_fixture.h"

namespace kesh::work {
namespace {

// Handed to the fixture and stamped on planted tasks and refs; the change times in the tests lie
// an hour or more after it.
Time RefT0() { return FromCivil(2025, 3, 4, 9, 0); }

Ref MakeRef(std::string kind, std::string repo, std::string id) {
  Ref r;
  r.Kind = std::move(kind);
  r.Repo = std::move(repo);
  r.ID = std::move(id);
  return r;
}

// The repo is fixed to one already in lower case, so a test of case folding has to overwrite
// Ref.Repo afterwards.
RefStateChange Change(std::string kind, std::string id, std::string to, Time at, std::string sha = "",
                      std::string by = "GitHub") {
  RefStateChange c;
  c.Ref = MakeRef(std::move(kind), "github.com/acme/shop", std::move(id));
  c.To = std::move(to);
  c.At = at;
  c.SHA = std::move(sha);
  c.ObservedBy = std::move(by);
  return c;
}

// Each row bends one part of the sentence. The time loses its seconds (10:15:30 reads 10:15), a
// long SHA is cut to seven characters, and " abc " is trimmed and shown whole. A pull request that
// is closed gets "without merging", and an issue going to open reads "reopened". A blank observer
// drops the "seen by" tail, and an empty id drops the number.
TEST(RefStateLine, Phrases) {
  const Time at = FromCivil(2025, 3, 4, 10, 15, 30);
  struct Case {
    RefStateChange c;
    std::string want;
  } cases[] = {
      {Change("pull_request", "42", "merged", at, "1a2b3c4d5e6f7a8b9c0d1a2b3c4d5e6f7a8b9c0d"),
       "PR #42 merged at 2025-03-04 10:15 UTC (1a2b3c4) — seen by Kesh on GitHub"},
      {Change("pull_request", "42", "closed", at), "PR #42 closed without merging at 2025-03-04 10:15 UTC — seen by Kesh on GitHub"},
      {Change("issue", "7", "open", at, "", " "), "issue #7 reopened at 2025-03-04 10:15 UTC"},
      {Change("pull_request", "42", "merged", at, " abc ", "the forge"),
       "PR #42 merged at 2025-03-04 10:15 UTC (abc) — seen by Kesh on the forge"},
      {Change("pull_request", "", "draft", at, "", ""), "PR draft at 2025-03-04 10:15 UTC"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.c.Line(), c.want);
}

// The fourth field wins over the fifth. Both are trimmed first, so a field of spaces counts as
// absent and falls through to the next.
TEST(RefStateLine, Holder) {
  EXPECT_EQ((RefTask{"T-1", "", "", " s1 ", "s2"}).Holder(), "s1");
  EXPECT_EQ((RefTask{"T-1", "", "", " ", " s2 "}).Holder(), "s2");
  EXPECT_EQ((RefTask{"T-1", "", "", "", ""}).Holder(), "");
}

// The issue link and the bare #12 are passed over, since neither says it is a pull request. The
// two pull links differ just in case, so they fold to one lower-case repo and count once.
TEST(RefStateLine, PRRefsInKeepsPullRequestsOnce) {
  auto got = PRRefsIn({"see https://github.com/acme/shop/issues/3 and #12",
                       "https://github.com/Acme/Shop/pull/9 again https://github.com/acme/shop/pull/9"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kind, "pull_request");
  EXPECT_EQ(got[0].Repo, "github.com/acme/shop");
  EXPECT_EQ(got[0].ID, "9");
}

// An empty state or a time that does not parse rejects the whole record. A missing repo does not,
// as the accepted row shows. The offset is applied and the fraction kept: 10:00:00.5 at +01:00
// becomes 09:00:00.5 UTC.
TEST(RefStateLine, DecodeNeedsStateAndTime) {
  EXPECT_FALSE(decodeRefState("not json"));
  EXPECT_FALSE(decodeRefState(R"({"ref":{"kind":"pull_request","id":"1"},"to":"","at":"2025-03-04T10:00:00Z"})"));
  EXPECT_FALSE(decodeRefState(R"({"ref":{"kind":"pull_request","id":"1"},"to":"merged","at":"yesterday"})"));
  auto ok = decodeRefState(R"({"ref":{"kind":"pull_request","id":"1"},"to":"merged","at":"2025-03-04T10:00:00.5+01:00"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->At, FromCivil(2025, 3, 4, 9, 0) + std::chrono::milliseconds(500));
}

class RefStateTest : public testdata::StoreFixture {
 public:
  RefStateTest() : StoreFixture(RefT0()) {}
  // Plants a ready task. The reserved_for column is named just when a value is given, so other
  // tasks keep the column's default. Ids are spliced into the SQL text and must hold no single
  // quote.
  void Plant(const std::string& id, const std::string& reserved = "") {
    Run("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, updated_at"
        + std::string(reserved.empty() ? "" : ", reserved_for") + ") VALUES ('" + id + "', 'title " + id +
        "', 'builder', 'me', 'ready', 's0', '" + stamp(RefT0()) + "', '" + stamp(RefT0()) + "'" +
        (reserved.empty() ? "" : ", '" + reserved + "'") + ")");
  }
  // Without an end, ended_at and outcome are both NULL, which is how a running attempt looks; with
  // one, the outcome is 'failed'.
  void Attempt(const std::string& task, int n, const std::string& session, Time start, std::optional<Time> end) {
    Run("INSERT INTO attempts (task_id, n, session, agent, started_at, ended_at, outcome) VALUES ('" + task + "', " +
        std::to_string(n) + ", '" + session + "', 'builder', '" + stamp(start) + "', " +
        (end ? "'" + stamp(*end) + "', 'failed'" : std::string("NULL, NULL")) + ")");
  }
  void RefRow(const std::string& task, const std::string& id, const std::string& source) {
    Run("INSERT INTO task_refs (task_id, kind, repo, id, source, seen_at) VALUES ('" + task +
        "', 'pull_request', 'github.com/acme/shop', '" + id + "', '" + source + "', '" + stamp(RefT0()) + "')");
  }
  // The value is true when the change was written and false when the same change was already
  // there; a refusal or failure comes back as the error.
  Result<bool> Record(const std::string& task, const RefStateChange& c) {
    lease.reset();
    return store->Capabilities().ref_ledger->RecordRefState(Context::Background(), task, c);
  }
};

TEST_F(RefStateTest, RecordsEachChangeOnce) {
  Plant("T-1");
  const Time at = FromCivil(2025, 3, 4, 10, 15, 30);
  RefStateChange c = Change("pull_request", "42", "merged", at, "1a2b3c4d5e6f7a8b9c0d1a2b3c4d5e6f7a8b9c0d");
  // Padding and capitals must not reach the event: the JSON below holds the trimmed, lower-case
  // repo, while the URL keeps its spelling.
  c.Ref.Repo = " GitHub.com/Acme/Shop ";
  c.Ref.Source = "session";
  c.URL = "https://github.com/Acme/Shop/pull/42";
  auto first = Record("T-1", c);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(*first);
  auto again = Record("T-1", c);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(*again);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'ref_state_changed'"), 1);
  auto st = db().PrepareUncached("SELECT actor, data FROM events WHERE kind = 'ref_state_changed'");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Step().value_or(false));
  EXPECT_EQ(st->Text(0), "the daemon's forge poll");
  // Pins the stored text byte for byte, key order included. The ref's source is left out, and its
  // unset seen_at is written as the zero time.
  EXPECT_EQ(st->Text(1),
            R"({"at":"2025-03-04T10:15:30.000000000Z","from":"","observed_by":"GitHub",)"
            R"("ref":{"kind":"pull_request","repo":"github.com/acme/shop","id":"42","seen_at":"0001-01-01T00:00:00Z"},)"
            R"("sha":"1a2b3c4d5e6f7a8b9c0d1a2b3c4d5e6f7a8b9c0d","to":"merged","url":"https://github.com/Acme/Shop/pull/42"})");
  // The statement is still standing on a row, so it is let go before the lease and before the next
  // writes.
  st = {};
  lease.reset();

  // State and time are both part of what makes a change new. "closed" at the same instant counts,
  // and so does "merged" one second later, which gives 1 + 1 + 1 = 3 events.
  RefStateChange other = c;
  other.To = "closed";
  EXPECT_TRUE(Record("T-1", other).value_or(false));
  RefStateChange later = c;
  later.At = at + std::chrono::seconds(1);
  EXPECT_TRUE(Record("T-1", later).value_or(false));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'ref_state_changed'"), 3);
}

// Blank arguments are refusals with a sentence for the caller, and the refusal carries the task id
// once one was given. An unknown task is a plain error, for which AsRefusal yields null.
TEST_F(RefStateTest, RefusalsAndMissingTaskWriteNothing) {
  Plant("T-1");
  const Time at = FromCivil(2025, 3, 4, 10, 15);
  struct Case {
    std::string task;
    RefStateChange c;
    std::string sentence;  // empty: an error, not a refusal
    std::string refusedTask;
  } cases[] = {
      {" ", Change("pull_request", "42", "merged", at),
       "recording a ref's change of state needs the task it is recorded on.", ""},
      {"T-1", Change("pull_request", " ", "merged", at),
       "a ref's change of state names the ref and the state it reached.", "T-1"},
      {"T-1", Change("pull_request", "42", " ", at),
       "a ref's change of state names the ref and the state it reached.", "T-1"},
      {"T-9", Change("pull_request", "42", "merged", at), "", ""},
  };
  for (const Case& c : cases) {
    auto r = Record(c.task, c.c);
    ASSERT_FALSE(r) << c.task;
    const Refusal* ref = AsRefusal(r.error());
    if (c.sentence.empty()) {
      EXPECT_EQ(ref, nullptr);
      EXPECT_NE(r.error().text().find("no such task"), std::string::npos) << r.error().text();
    } else {
      ASSERT_NE(ref, nullptr) << r.error().text();
      EXPECT_EQ(ref->sentence, c.sentence);
      EXPECT_EQ(ref->task, c.refusedTask);
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), 0);
}

TEST_F(RefStateTest, OfferCarriesOnlyAUsableNewestLine) {
  Plant("T-1");
  const Time at = FromCivil(2025, 3, 4, 10, 15);
  // Returns "?" when the offer cannot be built, so a failure cannot pass for the empty line that
  // two checks expect.
  auto offerLine = [&] {
    auto o = ::kesh::work::internal::SQLiteAccess::TasksOf(*store).buildOffer(db(), "T-1");
    EXPECT_TRUE(o) << o.error().text();
    return o ? o->RefState : std::string("?");
  };
  EXPECT_EQ(offerLine(), "");
  ASSERT_TRUE(Record("T-1", Change("pull_request", "42", "closed", at)).value_or(false));
  ASSERT_TRUE(Record("T-1", Change("pull_request", "42", "merged", at + std::chrono::minutes(5), "1a2b3c4d")).value_or(false));
  EXPECT_EQ(offerLine(), "PR #42 merged at 2025-03-04 10:20 UTC (1a2b3c4) — seen by Kesh on GitHub");
  // This later row has the time "soon", which does not decode. The offer then goes blank instead
  // of falling back to the older merged line.
  Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES ('" + stamp(at) +
      "', 'ref_state_changed', 'T-1', 'x', '{\"ref\":{\"kind\":\"pull_request\",\"id\":\"42\"},\"to\":\"open\",\"at\":\"soon\"}')");
  EXPECT_EQ(offerLine(), "");
}

// Ids sort by number, so T-2 precedes T-10, and T-x, which has none, comes last. T-3 is held
// through its reservation and T-10 through its running second attempt, while T-2's ended attempt
// leaves no holder. T-4 points at another pull request and stays out.
TEST_F(RefStateTest, TasksByRefInNumberOrderWithHolders) {
  for (const char* id : {"T-10", "T-2", "T-x"}) Plant(id);
  Plant("T-3", "s-held");
  Plant("T-4");
  for (const char* id : {"T-10", "T-2", "T-x", "T-3"}) RefRow(id, "42", "text");
  RefRow("T-4", "43", "text");
  Attempt("T-10", 1, "s-old", RefT0(), RefT0() + std::chrono::minutes(1));
  Attempt("T-10", 2, "s-new", RefT0(), std::nullopt);
  Attempt("T-2", 1, "s-done", RefT0(), RefT0() + std::chrono::minutes(1));
  lease.reset();
  auto got = store->Capabilities().ref_ledger->TasksByRef(Context::Background(), MakeRef("pull_request", " GitHub.com/Acme/Shop", " 42 "));
  ASSERT_TRUE(got) << got.error().text();
  std::vector<std::string> seen;
  for (const RefTask& t : *got) seen.push_back(t.ID + "=" + t.Holder());
  EXPECT_EQ(seen, (std::vector<std::string>{"T-2=", "T-3=s-held", "T-10=s-new", "T-x="}));
  EXPECT_EQ((*got)[0].Title, "title T-2");
  EXPECT_EQ((*got)[0].State, "ready");
  // A blank id gives an empty list, not an error.
  auto none = store->Capabilities().ref_ledger->TasksByRef(Context::Background(), MakeRef("pull_request", "github.com/acme/shop", " "));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// All cases ask about minute 10. s-two has attempts on T-2 and T-3 that both cover it, so the
// answer is empty rather than a guess; s-late starts at minute 11, too late. The flag tells
// whether the task's ref row came from the session: T-1 has source "session" and gets true, T-4
// has "text" and gets false.
TEST_F(RefStateTest, TaskAttemptedAtNeedsExactlyOneTask) {
  for (const char* id : {"T-1", "T-2", "T-3"}) Plant(id);
  const Time t = RefT0();
  const auto m = [&](int n) { return t + std::chrono::minutes(n); };
  Attempt("T-1", 1, "s-one", m(0), m(10));  // ends exactly at the instant: still held
  RefRow("T-1", "42", "session");
  Attempt("T-2", 1, "s-two", m(0), std::nullopt);
  Attempt("T-3", 1, "s-two", m(0), m(20));
  Attempt("T-3", 2, "s-late", m(11), std::nullopt);
  Plant("T-4");
  Attempt("T-4", 1, "s-text", m(0), std::nullopt);
  RefRow("T-4", "42", "text");
  struct Case {
    std::string session;
    AttemptedTask want;
  } cases[] = {
      {" s-one ", {"T-1", true}},
      {"s-two", {}},
      {"s-late", {}},
      {"s-nobody", {}},
      {" ", {}},
      {"s-text", {"T-4", false}},
  };
  const Ref ref = MakeRef("pull_request", "GitHub.com/acme/shop", "42");
  for (const Case& c : cases) {
    lease.reset();
    auto got = store->Capabilities().ref_ledger->TaskAttemptedAt(Context::Background(), c.session, m(10), ref);
    ASSERT_TRUE(got) << c.session << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.session;
  }
}

}  // namespace
}  // namespace kesh::work
