/*
 * Runs whole sweeps against a real task store, with a fake runtime playing back prepared model
 * answers, and checks both the returned result and the rows left in the database. Tasks are filed
 * through the store so that its own ranking forms the pairs. The answers are consumed in call
 * order across sweeps, and the fixture's clock sets the sweep ids, so the order of the steps in a
 * test matters.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "relatedwork/sweep.h"
#include "runtimes/testing/fake_runtime.h"
#include "testing/temp_dir.h"
#include "work/testdata/store_fixture.h"

namespace kesh::relatedwork {
namespace {

constexpr char kApp[] = "github.com/octo/app";

// The model's answer travels as a JSON string inside the runtime's own JSON object, so it has to
// be escaped, not pasted in.
std::string ClaudeSays(std::string_view result) {
  std::string out = R"({"type":"result","is_error":false,"session_id":"ses-1","result":)";
  json::AppendString(out, result);
  return out + "}";
}

// n judgments, "different" unless given.
std::string Judgments(int n, const std::map<int, std::string>& given) {
  std::string out = R"({"judgments":[)";
  for (int k = 1; k <= n; ++k) {
    // A given text replaces both the label and broader fields, so it must start with a comma and
    // hold the two of them. Keys are pair numbers within one call, starting at 1.
    auto it = given.find(k);
    out += (k > 1 ? "," : "") + std::string(R"({"pair":)") + std::to_string(k) +
           (it == given.end() ? std::string(R"(,"label":"different","broader":"neither")") : it->second) +
           R"(,"sentence":"because )" + std::to_string(k) + R"("})";
  }
  return out + "]}";
}

class SweepOnTheStore : public work::testdata::StoreFixture {
 public:
  // This start time is what the expected id sweep-20260604T083005Z is built from.
  SweepOnTheStore()
      : StoreFixture(FromCivil(2026, 6, 4, 8, 30, 5)), claude_(t_.Sub("bin"), "claude") {}

  // Summary and description are the same for each task, which gives the ranking shared words to
  // match on. The title also forms the idempotency key, so each task in a test needs its own
  // title.
  std::string File(const std::string& title) {
    lease.reset();
    work::Draft d;
    d.Title = title;
    d.Summary = "The checkout totals are rounded wrongly.";
    d.Description = "Checkout totals rounding of the tax on every order.";
    d.Assignment = "builder";
    d.Repository = kApp;
    d.BySession = "ses_filer";
    d.Instruction = "file it";
    d.IdempotencyKey = "key-" + title;
    auto t = store->Create(Context::Background(), d);
    EXPECT_TRUE(t) << t.error().text();
    return t ? t->ID : "";
  }

  // The explicit path makes the resolved runtime the fake one. The clock is read when the sweep
  // runs, so moving now between calls changes the next sweep's id.
  SweepOutcome Swept(bool dry = false) {
    lease.reset();
    SweepOptions o;
    o.Repository = kApp;
    o.DryRun = dry;
    runtimes::Options ro;
    ro.ExplicitPath = claude_.path();
    o.Choice = runtimes::Resolve("claude", nullptr, ro);
    o.Now = [this] { return now; };
    return Sweep(Context::Background(), *store->Capabilities().sweep, o);
  }

  // Columns are joined by a bar and each row ends in a newline, so a whole query result can be
  // compared as one string.
  std::string Rows(const std::string& sql) {
    std::string out;
    auto st = db().PrepareUncached(sql);
    EXPECT_TRUE(st) << sql;
    while (st && st->Step().value_or(false)) {
      for (int i = 0; i < st->ColumnCount(); ++i) out += st->Text(i) + (i + 1 < st->ColumnCount() ? "|" : "\n");
    }
    return out;
  }

  // Must stay declared before claude_, which is built inside its directory; members are
  // constructed in declaration order.
  kesh::testing::TempDir t_;
  runtimes::testing::FakeRuntime claude_;
};

TEST_F(SweepOnTheStore, TwoCallsWriteOneFoldAndOneRelatedGroupAndASecondSweepSupersedesThem) {
  // Six tasks make 6 × 5 / 2 = 15 pairs. Each task has only five neighbours, so none is ranked
  // beyond the default depth of 5 and all 15 are asked, as 10 and 5.
  for (const char* title : {"Checkout totals round the tax down", "Checkout totals round tax down on orders",
                            "Checkout totals page shows tax", "Checkout totals page shows discounts",
                            "Checkout totals email receipt", "Checkout totals export to csv"})
    File(title);
  // Pairs in order: T-1–T-2 … T-1–T-6, T-2–T-3 … T-2–T-6, T-3–T-4 | T-3–T-5 …
  std::string first = ClaudeSays(Judgments(10, {{1, R"(,"label":"same_fix","broader":"neither")"},
                                                {10, R"(,"label":"related","broader":"neither")"}}));
  // The second call numbers its pairs from 1 again, so five judgments cover pairs 11 to 15 of the
  // sweep.
  std::string second = ClaudeSays(Judgments(5, {}));
  // The number in each key is the call's place over the whole test: three sweeps of two calls each
  // need six answers.
  claude_.Set("stdout.1", first);
  claude_.Set("stdout.2", second);
  claude_.Set("stdout.3", first);
  claude_.Set("stdout.4", second);
  claude_.Set("stdout.5", first);
  claude_.Set("stdout.6", second);

  SweepOutcome got = Swept();
  ASSERT_TRUE(got.Err) << got.Err.error().text();
  const SweepResult& r = got.Result;
  ASSERT_EQ(r.Pairs.size(), 15u);
  EXPECT_EQ(r.Calls, 2);
  EXPECT_TRUE(r.Written);
  EXPECT_EQ(r.SweepID, "sweep-20260604T083005Z");
  ASSERT_EQ(r.Folds.size(), 1u);
  EXPECT_EQ(r.Folds[0].Survivor, "T-1");
  ASSERT_EQ(r.Related.size(), 1u);
  EXPECT_EQ(Rows("SELECT kind, survivor, sweep_id, COALESCE(superseded_at, '-') FROM fold_suggestions ORDER BY id"),
            "fold|T-1|sweep-20260604T083005Z|-\nrelated||sweep-20260604T083005Z|-\n");
  // Pair 10 of the first call is T-3 with T-4, after five pairs that start with T-1 and four with
  // T-2. The same_fix pair appears as a fold and leaves no row here.
  EXPECT_EQ(Rows("SELECT a, b, verdict, source FROM task_relations ORDER BY a, b"), "T-3|T-4|related|sweep\n");
  EXPECT_EQ(Rows("SELECT attempts FROM model_attempts WHERE purpose = 'related_work_sweep'"), "2\n");
  ASSERT_EQ(claude_.Calls().size(), 2u);

  // A standing suggestion holding a pair the next sweep does not judge.
  lease.reset();
  std::string ended = File("Unrelated work on the docs");
  work::Suggestion old;
  old.Kind = "related";
  old.Members = {work::SuggestionMember{"T-6", "builder", "related", "", "s", ended, 0.4},
                 work::SuggestionMember{ended, "builder", "related", "", "s", "T-6", 0.4}};
  ASSERT_TRUE(store->Capabilities().sweep->ReplaceSuggestions(Context::Background(), kApp, "sweep-old", {old}, {}, {}));
  // A completed task is no longer open, so its pair with T-6 is not ranked or judged by the next
  // sweep, and the count stays at two calls.
  Run("UPDATE tasks SET state = 'completed' WHERE id = '" + ended + "'");

  // Without this step the second sweep would carry the same id as the first, and the rows below
  // could not be told apart.
  now = now + kHour;
  got = Swept();
  ASSERT_TRUE(got.Err) << got.Err.error().text();
  EXPECT_EQ(got.Result.Calls, 2);
  // The first sweep's two rows are superseded because their pairs were judged again. The sweep-old
  // row still stands because its pair was not.
  EXPECT_EQ(Rows("SELECT kind, sweep_id, superseded_at IS NOT NULL FROM fold_suggestions ORDER BY id"),
            "fold|sweep-20260604T083005Z|1\nrelated|sweep-20260604T083005Z|1\nrelated|sweep-old|0\n"
            "fold|sweep-20260604T093005Z|0\nrelated|sweep-20260604T093005Z|0\n");

  // Taken just before the dry run, so the comparison below shows that neither a new row nor a
  // changed stamp came from it.
  std::string before = Rows("SELECT id, COALESCE(superseded_at, '-') FROM fold_suggestions ORDER BY id");
  got = Swept(/*dry=*/true);
  ASSERT_TRUE(got.Err) << got.Err.error().text();
  EXPECT_EQ(got.Result.Calls, 2) << "a dry run still asks";
  EXPECT_EQ(got.Result.Folds.size(), 1u);
  EXPECT_FALSE(got.Result.Written);
  EXPECT_EQ(got.Result.NotWritten, "");
  EXPECT_EQ(Rows("SELECT id, COALESCE(superseded_at, '-') FROM fold_suggestions ORDER BY id"), before);
  // Three sweeps of two calls each: the dry run's attempts are counted as well.
  EXPECT_EQ(Rows("SELECT attempts FROM model_attempts WHERE purpose = 'related_work_sweep'"), "6\n");
}

TEST_F(SweepOnTheStore, AnEmptyRepositoryIsRefusedAtTheWriteWithTheWholeResult) {
  File("Checkout totals round the tax down");
  lease.reset();
  // No runtime is chosen and none is needed: the filed task belongs to another repository name, so
  // there are no pairs to ask about. The sweep passes the check for nothing judged and reaches the
  // write, where the store refuses the empty name.
  SweepOptions o;
  o.Now = [this] { return now; };
  SweepOutcome got = Sweep(Context::Background(), *store->Capabilities().sweep, o);
  ASSERT_FALSE(got.Err);
  EXPECT_EQ(got.Err.error().text(), "work: a sweep's suggestions need a repository");
  EXPECT_FALSE(got.Result.Written);
  EXPECT_EQ(got.Result.SweepID, "sweep-20260604T083005Z");
  EXPECT_TRUE(got.Result.Open.empty());

  // Hiding the table makes the first read of the sweep fail. Depth is still 5 in the result
  // because the options are copied in before the store is asked.
  Run("ALTER TABLE tasks RENAME TO tasks_away");
  lease.reset();
  o.Repository = kApp;
  got = Sweep(Context::Background(), *store->Capabilities().sweep, o);
  ASSERT_FALSE(got.Err);
  EXPECT_TRUE(got.Err.error().text().starts_with("work: reading the open tasks to compare with: "))
      << got.Err.error().text();
  EXPECT_TRUE(got.Result.Pairs.empty());
  EXPECT_EQ(got.Result.Depth, 5);
  Run("ALTER TABLE tasks_away RENAME TO tasks");
}

}  // namespace
}  // namespace kesh::relatedwork
