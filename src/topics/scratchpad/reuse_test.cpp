// One repository's page for a pass on a real engine: reuse of the kept
// build while the fingerprints stand, rebuilding at ten minutes, recording
// the lines in registry.db (counted through its statement trace), removing
// ended pins' marks, and the first-seen times handed to the next build.
#include "topics/scratchpad/reuse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/time.h"
#include "base/zone.h"
#include "config/testing/state_config.h"
#include "engine/engine.h"
#include "engine/assembly/fast_inputs.h"
#include "registry/model.h"
#include "topics/scratchpad/tables/tables.h"
#include "registry/store.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/entry.h"
#include "topics/scratchpad/keys.h"
#include "topics/scratchpad/testing/engine_fixture.h"
#include "wire/snapshot.h"
#include "wire/topics_sessions.h"
#include "wire/topics_work.h"

namespace kesh::topics::scratchpad::reuse_cases {
namespace {

constexpr Duration kDay = 24 * kHour;
// 09:05 in Berlin.
const Time kNow = FromCivil(2024, 3, 7, 8, 5, 0);
using scratchtest::kRepo;

// A ready-made open line an hour old; its ID is what the registry stores as the fingerprint.
scratchpadEntry Line(std::string id, std::string headline) {
  scratchpadEntry e;
  e.ID = std::move(id);
  e.section = "still_open";
  e.State = "item";
  e.Headline = std::move(headline);
  e.CheckVersion = "v1";
  e.at = kNow - kHour;
  e.Source.Kind = "answer";
  return e;
}

class ScratchpadReuse : public scratchtest::EngineFixture {
 protected:
  // The support line is checked for its clock text, so the zone is fixed: 08:05 UTC reads 09:05.
  ScratchpadReuse() : tz_("TZ", "Europe/Berlin") {}

  void SetUp() override {
    EngineFixture::SetUp();
    // Statements are told apart by how their SQL begins. Each recorded line is one INSERT, so a
    // skipped record leaves the count where it was.
    Reg().SetStatementTrace([this](std::string_view sql) {
      if (sql.starts_with("INSERT INTO scratchpad_items")) inserts_++;
      if (sql.starts_with("DELETE FROM scratchpad_marks")) deletes_++;
    });
    Built();
  }
  void TearDown() override {
    // The trace captures this fixture and must go before it does. The two seams are set through
    // free functions, so they are cleared here to keep them out of the next test.
    Reg().SetStatementTrace({});
    SetBuildSeamsForTesting({});
    SetKeySeamsForTesting({});
  }

  // The lines are copied into the seam and appended inside each build, so a reused page does not
  // show a later change to them.
  static void Lines(std::vector<scratchpadEntry> lines) {
    SetBuildSeamsForTesting({.extra = [lines](scratchBuild& b) {
      b.entries.insert(b.entries.end(), lines.begin(), lines.end());
    }});
  }

  // The shared inputs are read again for each pass, at the same instant the pass uses.
  scratchpadPassed Pass(Time now) {
    const scratchpadShared shared = readScratchpadShared(*e_, now);
    return scratchpadForPass(*e_, Context::Background(), Repo(), "", now, shared);
  }

  std::vector<ScratchpadItem> Items() {
    // A function that returns a value cannot use ASSERT, so a failed read is reported and gives an
    // empty list.
    Result<std::vector<ScratchpadItem>> got = ScratchpadTables(Reg()).ScratchpadItems(kRepo);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : std::vector<ScratchpadItem>{};
  }

  kesh::testing::ScopedEnv tz_;
  std::atomic<int> inserts_{0};
  std::atomic<int> deletes_{0};
};

// Follows one repository along a single timeline, where each step depends on which build the step
// before it kept.
TEST_F(ScratchpadReuse, KeptPageWhileNothingMoved) {
  Session("ses_a", "claude_code", kNow - kHour);
  Lines({Line("said:a", "call the bank")});
  {
    SCOPED_TRACE("two gatherings of unchanged stores a minute apart");
    const scratchpadRepo repo = Repo();
    const auto gather = [&](Time now) {
      return gatherScratchpadWith(*e_, Context::Background(), repo, "", now, readScratchpadShared(*e_, now));
    };
    // The first read of the board leaves it read before.
    EXPECT_FALSE(gather(kNow - 3 * kMinute).BoardReadBefore);
    // Keys are compared from the second gathering on, since the first one differs in
    // BoardReadBefore.
    const scratchKey a = scratchpadInputsKey(gather(kNow - 2 * kMinute));
    const scratchKey b = scratchpadInputsKey(gather(kNow - kMinute));
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_EQ(a.key, b.key);
  }
  const scratchpadPassed first = Pass(kNow);
  EXPECT_TRUE(first.pass.built);
  EXPECT_EQ(first.pass.entries, 1);
  EXPECT_EQ(scratchpadBuilds(*e_), 1);
  EXPECT_NE(first.page.Support.find("checked 09:05 "), std::string::npos) << first.page.Support;
  // The lines were recorded, so the remembered list the next pass reads moved.
  EXPECT_TRUE(Pass(kNow + kMinute).pass.built);
  EXPECT_EQ(scratchpadBuilds(*e_), 2);

  // The kept build is the one from minute 1, so its age is nine minutes and it is reused, although
  // ten have passed since the first build.
  const scratchpadPassed later = Pass(kNow + 10 * kMinute);
  EXPECT_FALSE(later.pass.built);
  EXPECT_EQ(later.pass.entries, 1);
  EXPECT_EQ(later.page.CheckedAt, kNow + 10 * kMinute);
  EXPECT_NE(later.page.Support.find("checked 09:15 "), std::string::npos) << later.page.Support;
  // Reuse changes only the check time and the support line; the rest of the page stays as built.
  EXPECT_EQ(later.page.Lead, first.page.Lead);
  EXPECT_EQ(scratchpadBuilds(*e_), 2);

  // Ten minutes after the kept build it is built again.
  EXPECT_TRUE(Pass(kNow + 11 * kMinute).pass.built);
  EXPECT_EQ(scratchpadBuilds(*e_), 3);
  // A kept build timed after the instant: the clock went back.
  EXPECT_TRUE(Pass(kNow + 5 * kMinute).pass.built);
  EXPECT_EQ(scratchpadBuilds(*e_), 4);
  // A moved input builds at once.
  Lines({Line("said:a", "call the bank today")});
  // The session is a gathered input. The kept build is only one minute old, so its age does not
  // force this rebuild.
  Session("ses_b", "claude_code", kNow);
  EXPECT_TRUE(Pass(kNow + 6 * kMinute).pass.built);

  // A key that cannot be made: built, and nothing kept.
  SetKeySeamsForTesting([](std::string_view which) { return which == "inputs"; });
  EXPECT_TRUE(Pass(kNow + 7 * kMinute).pass.built);
  EXPECT_FALSE(scratchpadStateOf(*e_).scratchMemo.with(
      [](scratchpadMemoTables& t) { return t.built.contains(kRepo); }));
  SetKeySeamsForTesting({});
  // The failed key also dropped the older build, so the first of these two passes must build; the
  // second finds that build at age zero and reuses it.
  EXPECT_TRUE(Pass(kNow + 8 * kMinute).pass.built);
  EXPECT_FALSE(Pass(kNow + 8 * kMinute).pass.built);
}

// The insert count shows when the lines were written, and the rows show what a repeated write
// keeps and what it changes.
TEST_F(ScratchpadReuse, RecordingTheLines) {
  Session("ses_a", "claude_code", kNow - kHour);
  Lines({Line("said:a", "call the bank"), Line("said:b", "renew the domain")});
  Pass(kNow);
  EXPECT_EQ(inserts_, 2);
  std::vector<ScratchpadItem> items = Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].LastSeen, kNow);

  // The same lines five minutes after the record: no write, even if the page itself is built
  // again.
  Pass(kNow + 5 * kMinute);
  EXPECT_EQ(inserts_, 2);
  // Exactly ten minutes after the last record counts as due, so both lines are written again and 2
  // becomes 4.
  Pass(kNow + 10 * kMinute);
  EXPECT_EQ(inserts_, 4);
  items = Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].LastSeen, kNow + 10 * kMinute);
  // Writing a known line again moves its last-seen time and keeps its first-seen time, with still
  // one row per line.
  EXPECT_EQ(items[0].FirstSeen, kNow);

  // A changed headline writes at once; a line gone is marked left.
  Lines({Line("said:a", "call the bank at nine")});
  Pass(kNow + 11 * kMinute);
  // Only the line still on the page is inserted, 4 + 1 = 5. The other row stays in the table and
  // gets its leaving time without an INSERT.
  EXPECT_EQ(inserts_, 5);
  items = Items();
  ASSERT_EQ(items.size(), 2u);
  for (const ScratchpadItem& it : items) {
    // Each expectation concerns one of the two rows; for the other row it compares a value with
    // itself and passes.
    EXPECT_EQ(it.Fingerprint == "said:a" ? it.Headline : "call the bank at nine", "call the bank at nine");
    EXPECT_EQ(it.Fingerprint == "said:b" ? it.LeftAt : kNow + 11 * kMinute, kNow + 11 * kMinute);
  }
  // The first-seen times reach the next gathering and stay.
  const scratchpadPassed next = Pass(kNow + 12 * kMinute);
  EXPECT_EQ(next.inputs.FirstSeen.at("said:a"), kNow);
  EXPECT_EQ(next.page.FirstSeen.at("said:a"), kNow);

  // A page without a repository ID returns before any write. The hour's gap rules out the
  // ten-minute limit as the reason.
  scratchpadPage none;
  ASSERT_TRUE(recordScratchpad(*e_, none, kNow + kHour));
  EXPECT_EQ(inserts_, 5);
}

TEST_F(ScratchpadReuse, EndedPinsAndPagesNotRecorded) {
  // The only session is a Codex one, which is what makes the page Codex-only.
  Session("ses_codex", "codex", kNow - kHour);
  Status st = ScratchpadTables(Reg()).PutScratchpadMark({.Fingerprint = "pin:ended", .RepoKey = kRepo, .Kind = "pinned",
                                       .At = kNow - 2 * kDay, .Words = "until yesterday", .EndsKind = "date",
                                       .EndsDate = "2024-03-06"});
  ASSERT_TRUE(st) << st.error().text();
  Lines({Line("said:a", "call the bank")});
  // A Codex-only page ends at its early return, before the pins are read:
  // nothing is recorded.
  const scratchpadPassed codex = Pass(kNow);
  EXPECT_TRUE(codex.page.CodexOnly);
  EXPECT_TRUE(Items().empty());
  EXPECT_EQ(inserts_, 0);

  // A Codex-only page that carries an ended pin still removes its mark.
  scratchpadPage page = codex.page;
  page.EndedPins = {"pin:ended"};
  ASSERT_TRUE(recordScratchpad(*e_, page, kNow));
  // The deletion runs before the Codex-only return, so the mark goes while the line table stays
  // empty.
  EXPECT_EQ(deletes_, 1);
  EXPECT_TRUE(ScratchpadTables(Reg()).ScratchpadMarks(kRepo)->empty());
  EXPECT_TRUE(Items().empty());

  // SkipRecord: nothing recorded.
  scratchpadPage skip;
  skip.RepositoryID = kRepo;
  skip.SkipRecord = true;
  // The record holds a line and the page has a repository ID, so only the flag can stop the write.
  skip.Record = {{.Fingerprint = "said:a", .RepoKey = kRepo, .Kind = "still_open"}};
  ASSERT_TRUE(recordScratchpad(*e_, skip, kNow));
  EXPECT_TRUE(Items().empty());
}

TEST_F(ScratchpadReuse, AFailingMarkDeletionRecordsNothingUntilItWorks) {
  Session("ses_a", "claude_code", kNow - kHour);
  Status st = ScratchpadTables(Reg()).PutScratchpadMark({.Fingerprint = "pin:ended", .RepoKey = kRepo, .Kind = "pinned",
                                       .At = kNow - 2 * kDay, .Words = "until yesterday", .EndsKind = "date",
                                       .EndsDate = "2024-03-06"});
  ASSERT_TRUE(st) << st.error().text();
  Lines({Line("said:a", "call the bank")});
  // The trigger makes the database itself refuse each deletion from the marks table, so the
  // failure comes up through the real table code.
  RegistrySQL("CREATE TRIGGER keep_marks BEFORE DELETE ON scratchpad_marks BEGIN SELECT RAISE(ABORT, 'held'); END");
  {
    LogCapture log;
    const scratchpadPassed p = Pass(kNow);
    // The pass still hands back its page with the ended pin named; the failure shows only in the
    // log.
    EXPECT_EQ(p.page.EndedPins, std::vector<std::string>{"pin:ended"});
    ASSERT_EQ(log.Messages().size(), 1u);
    EXPECT_TRUE(log.Messages()[0].starts_with("scratchpad: registry: ")) << log.Messages()[0];
    // The failed deletion returned before the lines were written, and before the memo could note a
    // record.
    EXPECT_TRUE(Items().empty());
    EXPECT_EQ(ScratchpadTables(Reg()).ScratchpadMarks(kRepo)->size(), 1u);
  }
  RegistrySQL("DROP TRIGGER keep_marks");
  // One minute later the lines are recorded at once, because the failed attempt left no record
  // time behind to hold them back.
  Pass(kNow + kMinute);
  EXPECT_TRUE(ScratchpadTables(Reg()).ScratchpadMarks(kRepo)->empty());
  EXPECT_EQ(Items().size(), 1u);
}

TEST(ScratchpadRecordDigest, OverLinesNotTimes) {
  const ScratchpadItem a{.Fingerprint = "said:a", .Kind = "promise", .CheckVersion = "v1", .Headline = "h"};
  const ScratchpadItem b{.Fingerprint = "said:b", .Kind = "promise", .CheckVersion = "v1", .Headline = "h"};
  const std::string d = scratchpadRecordDigest({a, b});
  EXPECT_EQ(d.size(), 64u);
  // The same items in another order give the same digest.
  EXPECT_EQ(scratchpadRecordDigest({b, a}), d);
  ScratchpadItem timed = a;
  timed.FirstSeen = kNow;
  timed.LastSeen = kNow;
  EXPECT_EQ(scratchpadRecordDigest({timed, b}), d);
  // Changes each of the four digested parts alone. The copy is made afresh in the loop, so the
  // changes do not add up.
  for (auto change : std::vector<std::function<void(ScratchpadItem&)>>{
           [](auto& x) { x.Fingerprint = "said:c"; }, [](auto& x) { x.Kind = "quiet:promise"; },
           [](auto& x) { x.CheckVersion = "v2"; }, [](auto& x) { x.Headline = "h2"; }}) {
    ScratchpadItem c = a;
    change(c);
    EXPECT_NE(scratchpadRecordDigest({c, b}), d);
  }
  // The parts are kept apart: moving a byte across a boundary moves it.
  const ScratchpadItem x{.Fingerprint = "ab", .Kind = "c"};
  const ScratchpadItem y{.Fingerprint = "a", .Kind = "bc"};
  EXPECT_NE(scratchpadRecordDigest({x}), scratchpadRecordDigest({y}));
  EXPECT_EQ(scratchpadRecordDigest({}), Sha256Hex(""));
}

TEST(ScratchpadFresh, TenMinutesOnTheWallClock) {
  scratchpadBuilt b;
  b.at = kNow;
  EXPECT_TRUE(scratchpadFresh(b, kNow));
  // The last nanosecond inside the limit is fresh, and the full ten minutes is not.
  EXPECT_TRUE(scratchpadFresh(b, kNow + 10 * kMinute - kNanosecond));
  EXPECT_FALSE(scratchpadFresh(b, kNow + 10 * kMinute));
  // One nanosecond before the build's own time is already too early.
  EXPECT_FALSE(scratchpadFresh(b, kNow - kNanosecond));
  scratchpadPage p;
  // Any text that is not empty will do, since restamping replaces it whole.
  p.Support = "old";
  const Result<TimeZone> berlin = TimeZone::Load("Europe/Berlin");
  ASSERT_TRUE(berlin);
  const scratchpadPage r = restampScratchpad(p, kNow, *berlin);
  EXPECT_EQ(r.CheckedAt, kNow);
  EXPECT_EQ(r.Support, scratchSupportLine(kNow, *berlin));
  EXPECT_TRUE(restampScratchpad(scratchpadPage{}, kNow, *berlin).Support.empty());
}

}  // namespace
}  // namespace kesh::topics::scratchpad::reuse_cases
