#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "store/db.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "work/core/guidance.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/store_fixture.h"
#include "work/core/touched.h"

namespace kesh::work {
namespace {

Time C0() { return FromCivil(2026, 5, 1, 9, 0); }

class CreateTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  void Reopen() {
    store.reset();
    Options o;
    o.Now = [this] { return now; };
    o.Sponsor = [] { return std::pair<std::string, std::string>{"ada", "the test's account"}; };
    if (roster) o.Declared = [this] { return *roster; };
    if (live) o.SessionLive = [](std::string_view) { return true; };
    o.Logf = [this](std::string_view line) { warnings.emplace_back(line); };
    auto s = SQLite::Open(dir.Sub("work.db"), o);
    ASSERT_TRUE(s) << s.error().text();
    store = std::move(*s);
  }
  Draft Filing(const std::string& key, const std::string& title = "Tidy the build") {
    Draft d;
    d.Title = title;
    d.Summary = "Builds will be quicker to read.";
    d.Assignment = " Builder ";
    d.Repository = "github.com/Octo/App";
    d.BySession = "ses_1";
    d.ByAgent = "planner";
    d.IdempotencyKey = key;
    d.Filer.Runtime = "claude_code";
    return d;
  }
  int64_t Count(const std::string& sql) {
    auto c = store->core().conn();
    EXPECT_TRUE(c);
    auto n = (**c).QueryInt64(sql);
    EXPECT_TRUE(n) << n.error().text();
    return n ? *n : -1;
  }
  std::string Text(const std::string& sql) {
    auto c = store->core().conn();
    auto st = (**c).PrepareUncached(sql);
    EXPECT_TRUE(st);
    auto row = st->Step();
    EXPECT_TRUE(row && *row) << sql;
    return st->IsNull(0) ? "NULL" : st->Text(0);
  }
  // Rows a refusal must not leave.
  struct Written {
    int64_t tasks, events, journal, blocks;
    friend bool operator==(const Written&, const Written&) = default;
  };
  Written Rows() {
    return {Count("SELECT COUNT(*) FROM tasks"), Count("SELECT COUNT(*) FROM events"),
            Count("SELECT COUNT(*) FROM journal"), Count("SELECT COUNT(*) FROM task_blocks")};
  }
  Task MustCreate(Draft d) {
    auto t = store->Create(Context::Background(), std::move(d));
    EXPECT_TRUE(t) << t.error().text();
    return t ? *t : Task{};
  }
  void Plant(const std::string& id, const std::string& state) {
    auto c = store->core().conn();
    auto r = (**c).Run(
        "INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, "
        "updated_at) VALUES (?, 't', 'builder', 'me', ?, 's0', ?, ?)",
        id, state, stamp(C0()), stamp(C0()));
    ASSERT_TRUE(r) << r.error().text();
  }

  kesh::testing::TempDir dir;
  Time now = C0();
  std::optional<std::vector<std::string>> roster;
  bool live = false;
  std::vector<std::string> warnings;
  std::unique_ptr<SQLite> store;
};

TEST_F(CreateTest, FilesAReadyTaskWithItsRowEventAndJournalRow) {
  Task t = MustCreate(Filing("k1"));
  EXPECT_EQ(t.ID, "T-1");
  EXPECT_EQ(t.State, "ready");
  EXPECT_EQ(t.Assignment, "builder");
  EXPECT_EQ(Text("SELECT summary_tier || '|' || repository_key || '|' || sponsor || '|' || "
                 "filer_runtime || '|' || COALESCE(filer_machine, 'NULL') || '|' || "
                 "COALESCE(discovered_from, 'NULL') || '|' || COALESCE(drafted_by, 'NULL') || "
                 "'|' || created_at || '|' || updated_at FROM tasks"),
            "declared|github.com/octo/app|ada|claude_code|NULL|NULL|NULL|" + stamp(C0()) + "|" +
                stamp(C0()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.create'"), 1);
  EXPECT_EQ(Text("SELECT actor FROM events WHERE kind = 'task_created'"), "ses_1");
  auto data = json::Document::Parse(Text("SELECT data FROM events WHERE kind = 'task_created'"));
  ASSERT_TRUE(data);
  const json::Value root = data->root();
  EXPECT_EQ(root.Get("idempotency_key").String().value_or(""), "k1");
  EXPECT_EQ(root.Get("assignment").String().value_or(""), "builder");
  EXPECT_EQ(root.Get("repository").String().value_or(""), "github.com/Octo/App");
  EXPECT_EQ(root.Get("filer").Get("runtime").String().value_or(""), "claude_code");
  EXPECT_EQ(root.Get("sponsor").String().value_or(""), "ada");
  EXPECT_EQ(root.Get("sponsor_provenance").String().value_or(""), "the test's account");
  EXPECT_EQ(root.Get("created_by_agent").String().value_or(""), "planner");
  EXPECT_EQ(root.Get("state").String().value_or(""), "ready");
  EXPECT_EQ(root.Get("related_check").String().value_or(""),
            "unjudged: this door does not judge filings");
  for (const char* k : {"blocked_by", "open_blockers", "discovered_from"})
    EXPECT_TRUE(root.GetExact(k).valid()) << k;
  for (const char* k : {"instruction", "relayed_by", "why_separate", "drafted_by"})
    EXPECT_FALSE(root.GetExact(k).valid()) << k;
}

TEST_F(CreateTest, EndedBlockersLeaveItReadyAndAnOpenOneBlocksIt) {
  Plant("T-1", "completed");
  Plant("T-2", "failed");
  Plant("T-3", "folded");
  Plant("T-4", "declined");
  Draft d = Filing("k-ended");
  d.BlockedBy = {"T-1", " T-2", "T-3", "T-4", "T-2", ""};
  Task ready = MustCreate(d);
  EXPECT_EQ(ready.ID, "T-5");
  EXPECT_EQ(ready.State, "ready");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_blocks WHERE task_id = 'T-5' AND blocked_by_kind = 'task'"), 4);

  Plant("T-6", "draft");
  d = Filing("k-open");
  d.BlockedBy = {"T-1", "T-6"};
  Task blocked = MustCreate(d);
  EXPECT_EQ(blocked.State, "blocked");
  EXPECT_EQ(blocked.OpenBlockers, std::vector<std::string>{"T-6"});
  auto data = json::Document::Parse(
      Text("SELECT data FROM events WHERE kind = 'task_created' AND task_id = '" + blocked.ID + "'"));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->root().Get("open_blockers").At(0).String().value_or(""), "T-6");
  EXPECT_EQ(data->root().Get("state").String().value_or(""), "blocked");
}

TEST_F(CreateTest, ARetryReturnsTheFirstTaskAndWritesNothing) {
  Task first = MustCreate(Filing("k1"));
  const Written before = Rows();
  Draft differing = Filing("k1", "Something else entirely");
  differing.Repository = "github.com/other/repo";
  Task again = MustCreate(differing);
  EXPECT_EQ(again.ID, first.ID);
  EXPECT_EQ(again.Title, "Tidy the build");
  EXPECT_EQ(Rows(), before);

  Draft add = Filing("k1");
  add.AddTo = " T-9 ";
  auto refused = store->Create(Context::Background(), add);
  ASSERT_FALSE(refused);
  const Refusal* r = AsRefusal(refused.error());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->task, "T-1");
  EXPECT_TRUE(r->sentence.starts_with("this filing's key already filed T-1, so it is a task of its "
                                      "own and add_to cannot apply — nothing was added to T-9."))
      << r->sentence;

  // The shape and roster checks come before the replay.
  roster = std::vector<std::string>{"reviewer"};
  Reopen();
  for (const char* title : {"", "Tidy the build"}) {
    SCOPED_TRACE(title);
    auto bad = store->Create(Context::Background(), Filing("k1", title));
    ASSERT_FALSE(bad);
    ASSERT_NE(AsRefusal(bad.error()), nullptr);
  }
  EXPECT_EQ(Rows(), before);
}

TEST_F(CreateTest, TwoProcessesFilingOneKeyLeaveOneTask) {
  store.reset();
  // Both get T-1: the later one is answered with the first one's task.
  std::vector<int> codes = kesh::testing::RunForked(2, [&](int) {
    auto s = SQLite::Open(dir.Sub("work.db"));
    if (!s) return 2;
    Draft d = Filing("the-one-key");
    auto t = (*s)->Create(Context::Background(), d);
    return t && t->ID == "T-1" ? 0 : 1;
  });
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  Reopen();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'task_created'"), 1);
}

TEST_F(CreateTest, RefusalsWriteNothing) {
  Plant("T-1", "ready");
  Plant("T-2", "blocked");
  {
    auto c = store->core().conn();
    ASSERT_TRUE((**c).Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES "
                          "('T-2', 'T-1', 'task')"));
  }
  struct Case {
    const char* name;
    std::function<void(Draft&)> change;
    std::string sentence;  // a prefix of the refusal
  } cases[] = {
      {"no title", [](Draft& d) { d.Title = "  "; },
       "a work item needs a title — one line saying what is to be done."},
      {"no assignment", [](Draft& d) { d.Assignment = ""; },
       "a work item needs an assignment — the agent this work is FOR."},
      {"no key", [](Draft& d) { d.IdempotencyKey = ""; }, "a work item needs an idempotency key"},
      {"a built-in without its lane", [](Draft& d) { d.Assignment = "Mirel"; }, "mirel "},
      {"no repository", [](Draft& d) { d.Repository = " "; },
       "a work item needs the repository it is in, and none was given for builder — "},
      {"no summary", [](Draft& d) { d.Summary = ""; },
       "a work item needs a summary — one or two sentences written for your owner, and this one "
       "carries none.\n\ncreate — one or two sentences"},
      {"a step in blocked_by", [](Draft& d) { d.BlockedBy = {"P-1/build"}; },
       "T-3 cannot be blocked by P-1/build through blocked_by — a plan's start writes step edges."},
      {"a circle", [](Draft& d) { d.BlockedBy = {"T-3"}; },
       "T-3 cannot be blocked by T-3 — that would make a circle"},
      {"a missing blocker", [](Draft& d) { d.BlockedBy = {"T-2", "T-77"}; },
       "T-3 cannot be blocked by T-77 — there is no such task."},
      {"a missing discovered_from", [](Draft& d) { d.DiscoveredFrom = "T-42"; },
       "T-3 says it was discovered from T-42, and there is no such task."},
      {"plan_step without from_plan", [](Draft& d) { d.PlanStep = "build"; },
       "a plan step is filed only by its plan's start"},
      {"blocked_by_steps without from_plan", [](Draft& d) { d.BlockedBySteps = {"P-1/a"}; },
       "blocked_by_steps is written only by a plan's start"},
      {"add_to with blank separate_from", [](Draft& d) { d.AddTo = "T-1"; d.SeparateFrom = {" "}; },
       "a create says add_to or separate_from, not both"},
      {"add_to with link_to", [](Draft& d) { d.AddTo = "T-1"; d.LinkTo = LinkTo{"", 4}; },
       "add_to puts these words on an open task, and link_to files"},
      {"add_to a missing task", [](Draft& d) { d.AddTo = "T-77"; },
       "add_to names T-77, and there is no such task — name the open task Kesh showed you."},
      {"separate_from without a reason", [](Draft& d) { d.SeparateFrom = {"T-1"}; },
       "create: with separate_from — one sentence on how this work differs."},
      {"separate_from a missing task", [](Draft& d) { d.SeparateFrom = {"T-77"}; d.SeparateReason = "Not it."; },
       "separate_from names T-77, and there is no such task — name the tasks Kesh showed you."},
      {"link_to unmirrored", [](Draft& d) { d.LinkTo = LinkTo{"", 4}; },
       "link_to names issue #4, and issue mirroring is not switched on for"},
      {"from_plan of no plan", [](Draft& d) { d.FromPlan = "P-1"; }, "there is no plan P-1."},
  };
  const Written before = Rows();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Draft d = Filing(std::string("key-") + c.name);
    c.change(d);
    auto got = store->Create(Context::Background(), d);
    ASSERT_FALSE(got) << got->ID;
    const Refusal* r = AsRefusal(got.error());
    ASSERT_NE(r, nullptr) << got.error().text();
    EXPECT_TRUE(r->sentence.starts_with(c.sentence)) << r->sentence;
    EXPECT_EQ(Rows(), before);
  }
  // The id a refused filing would have had goes to the next good one.
  EXPECT_EQ(MustCreate(Filing("good")).ID, "T-3");
  Draft lane = Filing("mirel-lane");
  lane.Assignment = "MIREL";
  lane.LaneDeclared = true;
  EXPECT_EQ(MustCreate(lane).Assignment, "mirel");
}

TEST_F(CreateTest, TheRosterAndTheDraftsReason) {
  struct Case {
    std::vector<std::string> roster;
    std::string sentence;
  } cases[] = {
      {{}, "no agent named \"builder\" is declared here — this machine declares none at all."},
      {{"reviewer", "planner"},
       "no agent named \"builder\" is declared here — the declared agents are reviewer, planner."},
  };
  for (const Case& c : cases) {
    roster = c.roster;
    Reopen();
    auto got = store->Create(Context::Background(), Filing("k"));
    ASSERT_FALSE(got);
    ASSERT_NE(AsRefusal(got.error()), nullptr);
    EXPECT_EQ(AsRefusal(got.error())->sentence, c.sentence);
  }
  roster = std::vector<std::string>{"BUILDER"};
  live = true;
  Reopen();
  auto no_reason = store->Create(Context::Background(), Filing("k"));
  ASSERT_FALSE(no_reason);
  EXPECT_TRUE(no_reason.error().text().starts_with(
      "a filing that becomes a draft needs `why_separate`.\n\ncreate: one or two sentences"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 0);

  Draft d = Filing("k");
  d.WhySeparate = "The release owner keeps this.";
  Task drafted = MustCreate(d);
  EXPECT_EQ(drafted.State, "draft");
  EXPECT_EQ(Text("SELECT drafted_by FROM tasks"), "ses_1");
  // A relayed instruction is never drafted.
  Draft relayed = Filing("k2");
  relayed.Instruction = "file it now";
  EXPECT_EQ(MustCreate(relayed).State, "ready");
}

TEST(CreateWords, RelatedCheckAndThePause) {
  Draft d;
  EXPECT_EQ(relatedCheck(d), "unjudged: this door does not judge filings");
  d.LinkTo = LinkTo{"", 12};
  EXPECT_EQ(relatedCheck(d), "linked as issue #12");
  d.Judged = Judgment{{}, "the judge timed out"};
  EXPECT_EQ(relatedCheck(d), "unjudged: the judge timed out");
  d.SeparateFrom = {"T-3"};
  EXPECT_EQ(relatedCheck(d), "separated; unjudged: the judge timed out");
  d.Judged = Judgment{};
  EXPECT_EQ(relatedCheck(d), "separated");
  d.SeparateFrom.clear();
  EXPECT_EQ(relatedCheck(d), "judged");

  Error p = MakePause("T-4 looks like the same fix.", "T-4");
  EXPECT_EQ(p.text(), "T-4 looks like the same fix.");
  ASSERT_NE(AsPause(p), nullptr);
  EXPECT_EQ(AsPause(p)->CloseTask, "T-4");
  ASSERT_NE(AsRefusal(p), nullptr);
  EXPECT_EQ(AsRefusal(p)->sentence, "T-4 looks like the same fix.");
}

}  // namespace
}  // namespace kesh::work

namespace kesh::work {
namespace {

class CreateShapeTest : public testdata::StoreFixture {
 public:
  CreateShapeTest() : StoreFixture(C0()) {}
  Draft Good(const std::string& key) {
    Draft d;
    d.Title = "Tidy the build";
    d.Summary = "Builds will be quicker to read.";
    d.Assignment = "builder";
    d.Repository = "remote:github.com/octo/app";
    d.BySession = "ses_1";
    d.IdempotencyKey = key;
    return d;
  }
  // Every row of the three tables a refused filing must leave alone.
  std::string Dump() {
    std::string out;
    for (const char* sql : {"SELECT id || '|' || title FROM tasks ORDER BY id",
                            "SELECT id || '|' || kind || '|' || task_id FROM events ORDER BY id",
                            "SELECT * FROM journal"}) {
      auto st = db().PrepareUncached(sql);
      EXPECT_TRUE(st) << sql;
      if (!st) continue;
      for (;;) {
        auto row = st->Step();
        EXPECT_TRUE(row);
        if (!row || !*row) break;
        for (int i = 0; i < st->ColumnCount(); ++i) out += (st->IsNull(i) ? "NULL" : st->Text(i)) + "\t";
        out += "\n";
      }
      out += "--\n";
    }
    lease.reset();
    return out;
  }
};

TEST_F(CreateShapeTest, ANineWordTitleIsRefusedAndLeavesNothing) {
  const std::string before = Dump();
  Draft d = Good("k1");
  d.Title = "Tidy the build so each warning shows its file";
  auto t = store->Create(Context::Background(), d);
  ASSERT_FALSE(t);
  ASSERT_NE(AsRefusal(t.error()), nullptr);
  EXPECT_EQ(t.error().text(),
            "a work item's title is a name, and this one is 9 words — at most 8.\n\ncreate: a short name for the "
            "task — what your owner would call it: at most 8 words and 60 characters. No cause, no ids, no code, "
            "no path; the cause goes in description.");
  Draft s = Good("k2");
  s.Summary = "Builds read settings from config.yaml again.";
  auto refused = store->Create(Context::Background(), s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with(
      "a summary may not carry a path or a file name, and this one carries \"config.yaml\".\n\n"));
  EXPECT_EQ(Dump(), before);

  auto good = store->Create(Context::Background(), Good("k3"));
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->ID, "T-1");
}

TEST_F(CreateShapeTest, ALongDerivedSummaryIsRefusedBeforeAnythingIsWritten) {
  ASSERT_TRUE(store->Create(Context::Background(), Good("k1")));
  Run("UPDATE tasks SET summary = NULL WHERE id = 'T-1'");
  const std::string before = Dump();
  std::string words;
  for (int i = 0; i < 41; ++i) words += i == 0 ? "word" : " word";
  auto r = store->Capabilities().summary_filler->FillDerivedSummary(Context::Background(), "T-1", words + ".");
  ASSERT_FALSE(r);
  ASSERT_NE(AsRefusal(r.error()), nullptr);
  EXPECT_EQ(r.error().text(), "this summary is 41 words — at most 40.\n\n" + std::string(kSummaryGuidance));
  EXPECT_EQ(Dump(), before);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE id = 'T-1' AND summary IS NULL"), 1);
}

}  // namespace
}  // namespace kesh::work

namespace kesh::work {
namespace {

TEST_F(CreateShapeTest, ANewTasksWordsRecordTheirRefsAndPaths) {
  Draft d = Good("k1");
  d.Description = "Fix (#12), see docs/a.md:4 and https://github.com/Octo/App/pull/3/";
  d.Acceptance = "docs/a.md passes; #12 closed";
  auto t = store->Create(Context::Background(), d);
  ASSERT_TRUE(t) << t.error().text();
  auto refs = taskRefs(db(), "T-1");
  ASSERT_TRUE(refs) << refs.error().text();
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ((*refs)[0].Source, "text");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_paths WHERE task_id = 'T-1' AND path = 'docs/a.md' AND source = 'text'"), 1);
  auto st = db().PrepareUncached("SELECT actor, data FROM events WHERE kind = 'refs_recorded'");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Step().value_or(false));
  EXPECT_EQ(st->Text(0), "ses_1");
  EXPECT_EQ(st->Text(1),
            R"({"paths":["docs/a.md"],"refs":[{"kind":"issue","id":"12","seen_at":"0001-01-01T00:00:00Z"},)"
            R"({"kind":"pull_request","repo":"github.com/octo/app","id":"3","seen_at":"0001-01-01T00:00:00Z"}],"source":"text"})");
  lease.reset();

  // Words that name nothing write no event.
  ASSERT_TRUE(store->Create(Context::Background(), Good("k2")));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'refs_recorded'"), 1);
}

}  // namespace
}  // namespace kesh::work
