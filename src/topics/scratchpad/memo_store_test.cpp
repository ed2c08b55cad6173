// The entry memo over real passes: the owner's answers in registry.db, a
// board in work.db, each pass gathering and building through the engine's
// memo. A pass that rebuilds an unchanged board computes nothing again
// ("changed=0" in the pass log); renaming a task makes the promise scans
// miss while the hints still hit.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "registry/store.h"
#include "topics/scratchpad/memo.h"
#include "topics/scratchpad/pass.h"
#include "topics/scratchpad/reuse.h"
#include "topics/scratchpad/testing/engine_fixture.h"
#include "topics/scratchpad/testing/work_fixture.h"

namespace kesh::topics::scratchpad::memo_store_cases {
namespace {

using scratchtest::kRepo;
const Time kNow = FromCivil(2024, 3, 7, 8, 5, 0);

class MemoOverPasses : public scratchtest::EngineFixture {
 protected:
  engine::EngineOptions Options() override { return scratchtest::WorkDBOptions(state_.path(), &clock_, &store_); }

  void Answer(const std::string& tool, const std::string& words, Time at) {
    Status put = Reg().OwnerWords().AddOwnerAnswers({{.SessionID = "native-ses_a", .ToolUseID = tool, .Index = 0, .RepoKey = kRepo,
                                         .RepoKnown = true, .Cwd = dir_, .Agent = "builder", .AnsweredAt = at,
                                         .Question = "Anything else?", .Header = "Next", .FreeText = words}});
    ASSERT_TRUE(put) << put.error().text();
  }

  scratchpadPassed Pass(Time now) {
    clock_ = now;
    const scratchpadShared shared = readScratchpadShared(*e_, now);
    return scratchpadForPass(*e_, Context::Background(), Repo(), "", now, shared);
  }

  void WorkSQL(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((state_.path() + "/work.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    const std::string why = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << why;
  }

  Time clock_ = kNow - 2 * 24 * kHour;
  kesh::work::SQLite* store_ = nullptr;
};

std::string ChangedOf(ScratchpadState& st, const scratchpadRepoPass& p) {
  LogCapture log;
  logScratchpadPass(st, {p}, kMillisecond, {});
  for (const std::string& m : log.Messages()) {
    const size_t at = m.find("changed=");
    if (at != std::string::npos) return m.substr(at, m.find(' ', at) - at);
  }
  return "";
}

TEST_F(MemoOverPasses, AnUnchangedBoardRebuiltComputesNothingAgain) {
  Session("ses_a", "claude_code", kNow - kMinute);
  Built();
  (void)Pass(kNow - 3 * kHour);  // the work store opens with the board's first read
  ASSERT_NE(store_, nullptr);
  clock_ = kNow - 20 * kHour;
  const std::string retry = scratchtest::FileTask(*store_, kRepo, "ses_other", "Login retry backoff");
  (void)scratchtest::FileTask(*store_, kRepo, "ses_other", "Cache warmup flags");
  Answer("t1", "I'll add the login retry tests later", kNow - 6 * kHour);
  Answer("t2", "Later we document the cache warmup", kNow - 5 * kHour);
  Answer("t3", "I restarted the staging database", kNow - 4 * kHour);

  ScratchpadState& st = scratchpadStateOf(*e_);
  const scratchpadPassed first = Pass(kNow);
  ASSERT_TRUE(first.pass.built);
  EXPECT_GT(first.pass.changed, 0);
  EXPECT_EQ(first.inputs.Memo, nullptr);  // the kept inputs carry none
  const std::shared_ptr<scratchEntryMemo> memo = st.scratchMemo.entryMemo(kRepo);
  EXPECT_EQ(memo->keepMisses, 2);
  EXPECT_EQ(memo->hintMisses, 3);

  // Past the kept build's ten minutes the page is built again, from the memo.
  const scratchpadPassed again = Pass(kNow + 11 * kMinute);
  ASSERT_TRUE(again.pass.built);
  EXPECT_EQ(again.pass.changed, 0);
  EXPECT_EQ(ChangedOf(st, again.pass), "changed=0");
  EXPECT_EQ(again.pass.entries, first.pass.entries);

  WorkSQL("UPDATE tasks SET title = 'Login retry backoff, capped' WHERE id = '" + retry + "'");
  const int64_t hints = memo->hintMisses;
  const scratchpadPassed renamed = Pass(kNow + 12 * kMinute);
  ASSERT_TRUE(renamed.pass.built);
  // The two promise scans, and the near items of the three judged lines.
  EXPECT_EQ(renamed.pass.changed, 5);
  EXPECT_EQ(ChangedOf(st, renamed.pass), "changed=5");
  EXPECT_EQ(memo->hintMisses, hints);
}

}  // namespace
}  // namespace kesh::topics::scratchpad::memo_store_cases
