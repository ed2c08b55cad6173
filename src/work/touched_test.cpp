/*
 * Checks what the store keeps about the paths and refs a task touched, and what it reads back
 * about handed-off branches and claim groups. The tests write through RecordTouched or plant rows
 * with SQL, then compare the tables, the 'touched' events and the results of the read functions.
 * They share one leased connection: planting and direct reads take it, and it has to be given back
 * before a store method runs, which Record does itself. T-1 is planted before each test, so it
 * exists in the later suites too.
 */
#include "work/core/touched.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/strings.h"
#include "store/db.h"
#include "work/core/detail.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/store_fixture.h"

namespace kesh::work {
namespace {

Time TouchT0() { return FromCivil(2026, 6, 1, 10, 0); }

// Leaves SeenAt unset. That is why the event text expected below shows a year 0001 time, while the
// row's seen_at comes from the time handed to Record.
Ref TouchedRef(std::string kind, std::string repo, std::string id) {
  Ref r;
  r.Kind = std::move(kind);
  r.Repo = std::move(repo);
  r.ID = std::move(id);
  return r;
}

class TouchedTest : public testdata::StoreFixture {
 public:
  TouchedTest() : StoreFixture(TouchT0()) {}
  // The base has to run first, since it opens the store that PlantTask writes through.
  void SetUp() override {
    StoreFixture::SetUp();
    PlantTask("T-1");
  }
  // Goes past Create with a plain INSERT, naming the id and just those columns that are NOT NULL
  // without a default. The id is pasted into the SQL as it is, so it must not contain a quote.
  void PlantTask(const std::string& id) {
    Run("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, updated_at) "
        "VALUES ('" + id + "', 't', 'builder', 'me', 'ready', 's0', '" + stamp(TouchT0()) + "', '" +
        stamp(TouchT0()) + "')");
  }
  // Each row of both tables as "key|source|seen_at", refs then paths.
  std::vector<std::string> Rows() {
    // ORDER BY 1 sorts on the joined text, so the result does not depend on the order of
    // recording. A step that fails ends the loop like the last row does.
    std::vector<std::string> out;
    for (const char* sql :
         {"SELECT kind || ' ' || repo || ' ' || id || '|' || source || '|' || seen_at FROM task_refs ORDER BY 1",
          "SELECT path || '|' || source || '|' || seen_at FROM task_paths ORDER BY 1"}) {
      auto st = db().PrepareUncached(sql);
      EXPECT_TRUE(st);
      while (st && st->Step().value_or(false)) out.push_back(st->Text(0));
    }
    lease.reset();
    return out;
  }
  std::vector<std::string> EventData() {
    std::vector<std::string> out;
    // Ordered by id, so index 0 is the first record made in the test. The actor stands before the
    // JSON, separated by one space.
    auto st = db().PrepareUncached("SELECT actor || ' ' || data FROM events WHERE kind = 'touched' ORDER BY id");
    EXPECT_TRUE(st);
    while (st && st->Step().value_or(false)) out.push_back(st->Text(0));
    lease.reset();
    return out;
  }
  // The touch time is an argument, so tests can record an earlier time after a later one without
  // moving the fixture's clock.
  Status Record(const std::vector<std::string>& paths, const std::vector<Ref>& refs, const std::string& source,
                Time at, const std::string& task = "T-1") {
    lease.reset();
    return store->RecordTouched(Context::Background(), task, paths, refs, source, at);
  }
};

TEST_F(TouchedTest, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::string task;
    std::vector<std::string> paths;
    std::vector<Ref> refs;
    std::string source;
    std::string want;
    std::string names;
  };
  // Bad input follows good input on purpose: docs/a.md comes before ../x, and issue 1 before the
  // ref with a blank id. The empty tables then show that the whole call is refused, not just its
  // bad entry. The last field is the task the refusal carries, empty when the task itself was
  // blank.
  const std::vector<Case> cases = {
      {"no task", " ", {"a.md"}, {}, "session", "recording what was touched needs the task it was touched for.", ""},
      {"a source in another case", "T-1", {"a.md"}, {}, "Session",
       "\"Session\" is not a source — what a task knows comes from its own text or from a session this daemon "
       "watched.",
       "T-1"},
      {"a climbing path after a good one", "T-1", {"docs/a.md", "../x"}, {}, "session",
       "T-1 cannot record that path: \"../x\" climbs out of the repository.", "T-1"},
      {"a ref kind", "T-1", {"docs/a.md"}, {TouchedRef("commit", "o/r", "abc")}, "session",
       "\"commit\" is not a ref kind — a task points at an issue or a pull_request.", "T-1"},
      {"an id of spaces", "T-1", {}, {TouchedRef("issue", "o/r", "1"), TouchedRef("pull_request", "o/r", "  ")},
       "text", "a pull_request ref on T-1 names no id.", "T-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status s = Record(c.paths, c.refs, c.source, TouchT0(), c.task);
    ASSERT_FALSE(s);
    const Refusal* r = AsRefusal(s.error());
    ASSERT_NE(r, nullptr) << s.error().text();
    EXPECT_EQ(s.error().text(), c.want);
    EXPECT_EQ(r->task, c.names);
    EXPECT_EQ(Rows(), std::vector<std::string>{});
    EXPECT_EQ(EventData(), std::vector<std::string>{});
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.touched'"), 0);

  // The input is valid here, so only the lookup of the task can fail, and it gives a not-found
  // error instead of one of the sentences above.
  const Status missing = Record({"a.md"}, {}, "session", TouchT0(), "T-99");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotFound));
  EXPECT_EQ(missing.error().text(), "no such task: T-99");
}

TEST_F(TouchedTest, TheStrongerSourceKeepsItsRow) {
  const Time t10 = TouchT0(), t11 = TouchT0() + kHour, t9 = TouchT0() - kHour;
  const std::string s10 = stamp(t10), s11 = stamp(t11), s9 = stamp(t9);
  // text then session at an earlier time: session with that time.
  ASSERT_TRUE(Record({}, {TouchedRef("pull_request", "Owner/Repo", "12")}, "text", t10));
  ASSERT_TRUE(Record({}, {TouchedRef("pull_request", "owner/repo", "12")}, "session", t9));
  // session then text later: unchanged, but an event all the same.
  ASSERT_TRUE(Record({" docs/a.md ", ""}, {}, "session", t10));
  ASSERT_TRUE(Record({"docs/a.md"}, {}, "text", t11));
  // Two text records keep the later time, whichever comes first.
  ASSERT_TRUE(Record({"b.md"}, {}, "text", t11));
  ASSERT_TRUE(Record({"b.md"}, {}, "text", t10));
  // Six records leave three rows. Owner/Repo and owner/repo meet in one lower-case row, and the
  // session's time s9 replaces s10 although it is earlier. For docs/a.md the later text record
  // changes neither source nor time. Between two text records for b.md, s11 beats s10.
  EXPECT_EQ(Rows(), (std::vector<std::string>{"pull_request owner/repo 12|session|" + s9,
                                              "b.md|text|" + s11, "docs/a.md|session|" + s10}));
  const std::vector<std::string> events = EventData();
  ASSERT_EQ(events.size(), 6u);
  // The event keeps the repository as the caller spelled it, unlike the row. The expected texts
  // also pin how empty lists are written: paths as [] and refs as null.
  EXPECT_EQ(events[0], R"(the daemon's scan {"paths":[],"refs":[{"kind":"pull_request","repo":"Owner/Repo","id":"12","seen_at":"0001-01-01T00:00:00Z"}],"source":"text"})");
  EXPECT_TRUE(events[1].find(R"("repo":"owner/repo")") != std::string::npos) << events[1];
  EXPECT_EQ(events[2], R"(the daemon's scan {"paths":["docs/a.md"],"refs":null,"source":"session"})");

  // Blank paths and no refs: nothing handled, no event.
  ASSERT_TRUE(Record({"", "  "}, {}, "session", t11));
  EXPECT_EQ(EventData().size(), 6u);
}

TEST_F(TouchedTest, PathsListTheShallowestAndCountTheRest) {
  for (auto [n, shown, more] : std::vector<std::tuple<int, size_t, size_t>>{{30, 24, 6}, {24, 24, 0}, {3, 3, 0}}) {
    SCOPED_TRACE(n);
    // A task of its own for each case (T-130, T-124, T-103) keeps the paths of one round out of
    // the next.
    const std::string task = "T-" + std::to_string(n + 100);
    PlantTask(task);
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i) {
      // Every third path is a top-level file; the rest sit one or two folders down.
      paths.push_back(i % 3 == 0 ? "f" + std::to_string(i) + ".md"
                                 : (i % 3 == 1 ? "d/f" : "d/e/f") + std::to_string(i) + ".md");
    }
    // Each path its own minute, so newest-first is visible.
    for (int i = 0; i < n; ++i) ASSERT_TRUE(Record({paths[i]}, {}, "session", TouchT0() + i * kMinute, task));
    auto got = taskPaths(db(), task);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->first.size(), shown);
    EXPECT_EQ(got->second, more);
    // Builds the expected order from the same i % 3 rule: shallow first, newest first within a
    // depth, then cut to the limit. With 30 paths each depth has 10, so the 24 shown are all of
    // depths 0 and 1 plus the newest four of depth 2 (29, 26, 23, 20); the other 6 are only
    // counted. With exactly 24 nothing is left over.
    std::vector<std::string> want;
    for (int depth = 0; depth < 3; ++depth) {
      for (int i = n - 1; i >= 0; --i) {
        if (i % 3 == depth) want.push_back(paths[i]);
      }
    }
    want.resize(shown);
    std::vector<std::string> names;
    for (const Path& p : got->first) names.push_back(p.Path);
    EXPECT_EQ(names, want);
    lease.reset();
  }
}

// The session ref is recorded second but seen an hour earlier, so it reads first. The two text
// refs share one time, and the issue comes back ahead of the pull request although it was given
// after it. The double space in the expected text is the empty repo.
TEST_F(TouchedTest, RefsReadOldestFirst) {
  ASSERT_TRUE(Record({}, {TouchedRef("pull_request", "o/r", "3"), TouchedRef("issue", "", "7")}, "text",
                     TouchT0() + kHour));
  ASSERT_TRUE(Record({}, {TouchedRef("issue", "o/r", "1")}, "session", TouchT0()));
  auto refs = taskRefs(db(), "T-1");
  ASSERT_TRUE(refs) << refs.error().text();
  std::vector<std::string> got;
  for (const Ref& r : *refs) got.push_back(r.Kind + " " + r.Repo + " " + r.ID + " " + r.Source);
  EXPECT_EQ(got, (std::vector<std::string>{"issue o/r 1 session", "issue  7 text", "pull_request o/r 3 text"}));
  EXPECT_EQ((*refs)[0].SeenAt, TouchT0());
}

class BranchesTest : public TouchedTest {
 public:
  // The minute shifts created_at only. T-2 alone is reserved, for ses_9, which gives the HeldFor
  // check a value that differs from the attempt's session.
  void Plant(const std::string& id, const std::string& state, const std::string& assignment, int minute) {
    Run("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, updated_at, "
        "repository, reserved_for) VALUES ('" + id + "', 't', '" + assignment + "', 'me', '" + state + "', 's0', '" +
        stamp(TouchT0() + minute * kMinute) + "', '" + stamp(TouchT0()) + "', 'remote:github.com/o/r', '" +
        (id == "T-2" ? "ses_9" : "") + "')");
  }
  // An empty outcome leaves ended_at and outcome NULL, which makes the attempt a running one; the
  // attempts_active index allows one such row per task. Session and sha are built from n, so ses_2
  // and sha2 show that a result came from attempt 2.
  void Attempt(const std::string& task, int n, const std::string& outcome, const std::string& branch, int minute) {
    Run("INSERT INTO attempts (task_id, n, session, agent, started_at, ended_at, outcome, checkpoint_branch, "
        "checkpoint_sha) VALUES ('" + task + "', " + std::to_string(n) + ", 'ses_" + std::to_string(n) +
        "', 'builder', '" + stamp(TouchT0() + minute * kMinute) + "', " +
        (outcome.empty() ? std::string("NULL, NULL") : "'" + stamp(TouchT0()) + "', '" + outcome + "'") + ", '" +
        branch + "', 'sha" + std::to_string(n) + "')");
  }
  // Every claim gets the same time, so only the event id can tell which one is newest.
  void Claim(const std::string& task, const std::string& data) {
    Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES ('" + stamp(TouchT0()) + "', 'claimed', '" + task +
        "', 's', '" + data + "')");
  }
};

// Each task left out fails one condition: the newest attempt of T-3 is still running, T-4 handed
// off without a branch, T-5 is a draft and T-6 is completed. T-1 has no attempt. T-7 is expected
// ahead of T-2 although it was created later.
TEST_F(BranchesTest, OnlyOpenTasksWhoseNewestAttemptHandedOffOnABranch) {
  Plant("T-2", "ready", "builder", 2);
  Attempt("T-2", 1, "handed_off", "wip/a", 1);
  Attempt("T-2", 2, "handed_off", "kesh/t-2", 5);
  Plant("T-7", "ready", "apple", 9);
  Attempt("T-7", 1, "handed_off", "kesh/t-7", 3);
  Plant("T-3", "active", "builder", 3);
  Attempt("T-3", 1, "handed_off", "kesh/t-3", 1);
  Attempt("T-3", 2, "", "", 2);
  Plant("T-4", "ready", "builder", 4);
  Attempt("T-4", 1, "handed_off", "", 1);
  Plant("T-5", "draft", "builder", 5);
  Attempt("T-5", 1, "handed_off", "kesh/t-5", 1);
  Plant("T-6", "completed", "builder", 6);
  Attempt("T-6", 1, "handed_off", "kesh/t-6", 1);
  ASSERT_TRUE(Record({}, {TouchedRef("pull_request", "github.com/o/r", "4")}, "session", TouchT0(), "T-2"));
  auto got = store->HandedOffBranches(Context::Background());
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].TaskID, "T-7");
  EXPECT_TRUE((*got)[0].Refs.empty());
  const HandedOffBranch& b = (*got)[1];
  EXPECT_EQ(b.TaskID, "T-2");
  EXPECT_EQ(b.Repository, "remote:github.com/o/r");
  EXPECT_EQ(b.Branch, "kesh/t-2");
  EXPECT_EQ(b.CheckpointSHA, "sha2");
  // Taken from attempt 1, started at minute 1, while branch, sha and session come from attempt 2,
  // started at minute 5.
  EXPECT_EQ(b.FirstStartedAt, TouchT0() + kMinute);
  EXPECT_EQ(b.HeldFor, "ses_9");
  EXPECT_EQ(b.Session, "ses_2");
  EXPECT_EQ(b.State, "ready");
  ASSERT_EQ(b.Refs.size(), 1u);
  EXPECT_EQ(b.Refs[0].ID, "4");
}

TEST_F(BranchesTest, GroupsComeFromTheNewestClaim) {
  for (const char* id : {"T-9", "T-10", "T-11", "T-12", "T-20"}) Plant(id, "ready", "builder", 1);
  Run("UPDATE tasks SET state = 'folded' WHERE id = 'T-12'");
  Run("INSERT INTO plans (id, title, repository, created_at, updated_at) VALUES ('P-1', 'p', 'r', 'x', 'x')");
  Run("INSERT INTO plan_steps (plan_id, key, kind, title, position, task_id, created_at, updated_at) VALUES "
      "('P-1', 'a', 'task', 'a', 1, 'T-12', 'x', 'x'), ('P-1', 'b', 'task', 'b', 2, NULL, 'x', 'x')");
  // From this list T-11 itself is dropped, the second T-9 is merged and P-1/b disappears because
  // its step has no task. P-1/a becomes T-12 through plan_steps.
  Claim("T-11", R"({"group":["T-10","T-9","T-11","T-9","P-1/b","P-1/a"]})");
  // An older claim's group is cleared by a newer claim without one.
  Claim("T-20", R"({"group":["T-9"]})");
  Claim("T-20", R"({"attempt":2})");
  Claim("T-10", "not json");
  auto g = store->Capabilities().groups->GroupsOf(Context::Background(), {"T-11", "T-20", "T-10", "T-9"});
  ASSERT_TRUE(g) << g.error().text();
  // Members come in numeric order, T-9 before T-10, where plain text order would reverse them.
  // T-20, T-10 and T-9 get no entry: a newer claim without a group, data that is not JSON, and no
  // claim at all. The folded T-12 stays in the group and is also listed as ended.
  EXPECT_EQ(g->Of, (std::map<std::string, std::vector<std::string>>{{"T-11", {"T-9", "T-10", "T-12"}}}));
  EXPECT_EQ(g->Ended, (std::set<std::string>{"T-12"}));
}

}  // namespace
}  // namespace kesh::work
