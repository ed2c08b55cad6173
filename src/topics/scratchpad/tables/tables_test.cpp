/*
 * Runs ScratchpadTables against a registry opened by the store fixture and checks both what a call
 * returns and what it leaves behind. Most tests read the last journal sequence, make a few writes,
 * then read the rows appended since: a write that changes something adds one row, while a repeat
 * adds none and still succeeds. Times are passed in by the tests, so first-seen, left and
 * seen-through dates can be compared exactly. The last two tests go round the registry with a raw
 * database handle, to prove that refused input and a read-only handle left the tables as they
 * were.
 */
#include "topics/scratchpad/tables/tables.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "journal/receipts.h"
#include "registry/store.h"
#include "registry/testing/store_fixture.h"
#include "store/db.h"
#include "topics/scratchpad/tables/schema.h"

namespace kesh::topics::scratchpad {
namespace {

using registry::Registry;
namespace testutil = registry::testutil;

// Lower-case with no stray spaces, the form in which settings are read back. Marks match their
// repository key exactly, so another spelling here would address another repository.
constexpr std::string_view kRepo = "remote:github.com/o/a";

Time Day(int day, int hour = 12) { return FromCivil(2026, 6, day, hour); }

class ScratchpadTest : public testutil::StoreTest {
 protected:
  // Runs before any test body, so the scratchpad's schema is already in the fixture's families
  // when a test calls Open().
  ScratchpadTest() : StoreTest("state") { families_ = {ScratchpadSchema()}; }

  // Uses EXPECT and a fallback of -1 because a gtest ASSERT can't be used in a function that
  // returns a value. A failed read is thus reported here and the test goes on.
  int64_t LastSeq(Registry& r) {
    auto s = r.LastJournalSeq();
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : -1;
  }
  // The bound is exclusive: pass the sequence taken before a write and only later rows come back.
  // On failure the list is empty, so the caller's size check fails as well, before it indexes the
  // first row.
  std::vector<journal::Row> RowsAfter(Registry& r, int64_t seq) {
    auto rows = r.Journal(seq, 100);
    EXPECT_TRUE(rows) << rows.error().text();
    return rows ? *rows : std::vector<journal::Row>{};
  }
};

// Leaves the repository and the three times unset, since RecordScratchpadItems supplies them from
// its own arguments and from the stored row.
ScratchpadItem Item(std::string fp, std::string kind, std::string headline = "h") {
  ScratchpadItem it;
  it.Fingerprint = std::move(fp);
  it.Kind = std::move(kind);
  it.CheckVersion = "v1";
  it.Headline = std::move(headline);
  return it;
}

// A pin holds whatever the two versions are, even when both are empty. A kept or dismissed mark
// holds only on an exact match: "v1" against "v2" fails, and so does "v1" against "V1", since case
// counts.
TEST(ScratchpadMarkHolds, PinsAlwaysKeepsAndDismissalsOnlyForTheirVersion) {
  struct Case {
    std::string kind, made_under, now;
    bool holds;
  } cases[] = {
      {"pinned", "v1", "v2", true},     {"pinned", "", "", true},        {"pinned", "v1", "", true},
      {"kept", "v1", "v1", true},       {"kept", "v1", "v2", false},     {"kept", "", "v1", false},
      {"dismissed", "v1", "v1", true},  {"dismissed", "v1", "V1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.made_under + " " + c.now);
    ScratchpadMark m;
    m.Kind = c.kind;
    m.CheckVersion = c.made_under;
    EXPECT_EQ(m.Holds(c.now), c.holds);
  }
}

TEST_F(ScratchpadTest, MarksAreReplacedWholeAndAnUnchangedPutAppendsNothing) {
  auto r = Open();
  ScratchpadMark kept{"fp1", std::string(kRepo), "kept", Day(1)};
  kept.By = "owner";
  kept.CheckVersion = "v1";
  int64_t seq = LastSeq(*r);
  ASSERT_TRUE(ScratchpadTables(*r).PutScratchpadMark(kept));
  // The same mark again: the call succeeds but writes no journal row, which is why two puts leave
  // one row below.
  ASSERT_TRUE(ScratchpadTables(*r).PutScratchpadMark(kept));
  auto rows = RowsAfter(*r, seq);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "registry.scratchpad_mark");
  EXPECT_EQ(rows[0].entity, "remote:github.com/o/a/fp1");

  ScratchpadMark dismissed = kept;
  dismissed.Fingerprint = "fp2";
  dismissed.Kind = "dismissed";
  dismissed.At = Day(2);
  ASSERT_TRUE(ScratchpadTables(*r).PutScratchpadMark(dismissed));
  // Same repository and fingerprint as the dismissed mark, so this put replaces that row. The copy
  // still carries By and CheckVersion from the first mark, and the comparison below covers every
  // field that was set.
  ScratchpadMark pinned = dismissed;
  pinned.Kind = "pinned";
  pinned.Words = "remember this";
  pinned.EndsKind = "task";
  pinned.EndsRef = "T-60";
  pinned.AgentID = "agt_a";
  pinned.SessionID = "ses_a";
  pinned.At = Day(3);
  ASSERT_TRUE(ScratchpadTables(*r).PutScratchpadMark(pinned));
  auto marks = ScratchpadTables(*r).ScratchpadMarks(kRepo);
  ASSERT_TRUE(marks) << marks.error().text();
  EXPECT_EQ(*marks, (std::vector<ScratchpadMark>{kept, pinned}));
  // Keys are compared exactly: another spelling is another repository here.
  marks = ScratchpadTables(*r).ScratchpadMarks("Remote:github.com/o/a");
  ASSERT_TRUE(marks);
  EXPECT_TRUE(marks->empty());

  // Taken afresh so that the earlier puts don't count. Of the two deletes that follow, the first
  // finds the row and journals it; the second returns false without an error and adds nothing.
  seq = LastSeq(*r);
  auto removed = ScratchpadTables(*r).DeleteScratchpadMark(kRepo, "fp2");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  removed = ScratchpadTables(*r).DeleteScratchpadMark(kRepo, "fp2");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  rows = RowsAfter(*r, seq);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "registry.scratchpad_unmark");
  EXPECT_EQ(rows[0].entity, "remote:github.com/o/a/fp2");
}

// The For variants take a pending receipt along with the write. Held() turns true when the write
// changed rows; a write that changed nothing succeeds but leaves the command without a receipt.
TEST_F(ScratchpadTest, AReceiptIsStoredOnlyWithAWriteThatChangedRows) {
  auto r = Open();
  auto pending = [](std::string id) {
    journal::Pending p;
    p.command_id = std::move(id);
    p.verb = "scratchpad.mark";
    p.request_hash = "h";
    p.reply = [] { return Result<std::string>(std::string("{\"ok\":true}")); };
    return p;
  };
  ScratchpadMark m{"fp1", std::string(kRepo), "kept", Day(1)};
  journal::Pending first = pending("cmd-1");
  ASSERT_TRUE(ScratchpadTables(*r).PutScratchpadMarkFor(&first, m));
  EXPECT_TRUE(first.Held());
  journal::Pending again = pending("cmd-2");
  // An identical mark under a new command id. Nothing changes, so "cmd-2" is not held and looking
  // up its receipt finds none.
  ASSERT_TRUE(ScratchpadTables(*r).PutScratchpadMarkFor(&again, m));
  EXPECT_FALSE(again.Held());
  auto got = r->Receipt("cmd-1");
  ASSERT_TRUE(got);
  // Two layers: the outer result says whether the lookup worked, the inner optional whether a
  // receipt exists. A missing receipt is therefore not an error.
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->result, "{\"ok\":true}");
  got = r->Receipt("cmd-2");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());

  journal::Pending seen = pending("cmd-3");
  // The first time is the one to mark as seen, the second is the current time. No seen mark exists
  // yet, so Day(1) counts as a move and the receipt is held.
  auto moved = ScratchpadTables(*r).MarkScratchpadSeenFor(&seen, kRepo, "owner", Day(1), Day(2));
  ASSERT_TRUE(moved);
  EXPECT_TRUE(seen.Held());
  journal::Pending unmark = pending("cmd-4");
  ASSERT_TRUE(ScratchpadTables(*r).DeleteScratchpadMarkFor(&unmark, kRepo, "nothing-here"));
  EXPECT_FALSE(unmark.Held());
}

TEST_F(ScratchpadTest, ItemsKeepFirstSeenLeaveAndComeBack) {
  auto r = Open();
  // Each record is the full set of items now present. The returned list holds the items that left
  // because of this call, so a first record returns an empty one.
  auto left = ScratchpadTables(*r).RecordScratchpadItems(kRepo, {Item("a", "ask"), Item("b", "ask")}, Day(1));
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_TRUE(left->empty());
  int64_t seq = LastSeq(*r);
  left = ScratchpadTables(*r).RecordScratchpadItems(kRepo, {Item("a", "ask"), Item("b", "ask")}, Day(2));
  ASSERT_TRUE(left);
  auto items = ScratchpadTables(*r).ScratchpadItems(kRepo);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  for (const ScratchpadItem& it : *items) {
    EXPECT_EQ(it.FirstSeen, Day(1));
    EXPECT_EQ(it.LastSeen, Day(2));
    EXPECT_EQ(it.RepoKey, kRepo);
  }
  auto rows = RowsAfter(*r, seq);
  // One row for the whole record, though two items were updated; its entity is the repository, not
  // an item.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "registry.scratchpad_items");
  EXPECT_EQ(rows[0].entity, kRepo);

  // An empty set makes both items leave. They get LeftAt Day(3) but keep LastSeen at Day(2), the
  // last record that contained them.
  left = ScratchpadTables(*r).RecordScratchpadItems(kRepo, {}, Day(3));
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  for (const ScratchpadItem& it : *left) {
    EXPECT_EQ(it.LeftAt, Day(3));
    EXPECT_EQ(it.LastSeen, Day(2));
    EXPECT_EQ(it.Headline, "h");
  }
  // Nothing present: a second empty record changes nothing.
  seq = LastSeq(*r);
  left = ScratchpadTables(*r).RecordScratchpadItems(kRepo, {}, Day(4));
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  EXPECT_EQ(LastSeq(*r), seq);

  // Only "a" returns. Its LeftAt is cleared and it keeps FirstSeen Day(1), while "b" stays in the
  // table with LeftAt Day(3): leaving doesn't delete a row. "b" isn't reported as leaving again
  // either.
  left = ScratchpadTables(*r).RecordScratchpadItems(kRepo, {Item("a", "ask")}, Day(5));
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  items = ScratchpadTables(*r).ScratchpadItems(kRepo);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].Fingerprint, "a");
  EXPECT_TRUE(IsZero((*items)[0].LeftAt));
  EXPECT_EQ((*items)[0].FirstSeen, Day(1));
  EXPECT_EQ((*items)[1].LeftAt, Day(3));
  // Another repository's items are not swept by this one's record.
  ASSERT_TRUE(ScratchpadTables(*r).RecordScratchpadItems("remote:github.com/o/b", {}, Day(6)));
  items = ScratchpadTables(*r).ScratchpadItems(kRepo);
  ASSERT_TRUE(items);
  EXPECT_TRUE(IsZero((*items)[0].LeftAt));
}

// FirstSeen restarts when an item goes from a quiet kind to one that isn't, when it becomes kept,
// or when a kept item returns after leaving. Other changes, such as one quiet kind to another or
// kept to "ask", preserve the old date.
TEST_F(ScratchpadTest, QuietAndKeptMovesRestartFirstSeen) {
  struct Case {
    std::string name, from, to;
    bool leave_between;
    bool restarts;
  } cases[] = {
      {"out of quiet", "quiet:stale", "ask", false, true},
      {"into quiet", "ask", "quiet:stale", false, false},
      {"quiet to quiet", "quiet:a", "quiet:b", false, false},
      {"into kept", "ask", "kept", false, true},
      {"quiet into kept", "quiet:a", "kept", false, true},
      {"kept and present", "kept", "kept", false, false},
      {"kept after leaving", "kept", "kept", true, true},
      {"plain after leaving", "ask", "ask", true, false},
      {"out of kept", "kept", "ask", false, false},
  };
  auto r = Open();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name serves as both fingerprint and repository key. Each case so has a repository of its
    // own, and the empty record that makes its item leave can't touch another case's item.
    std::string fp = "fp" + std::to_string(n++);
    ASSERT_TRUE(ScratchpadTables(*r).RecordScratchpadItems(fp, {Item(fp, c.from)}, Day(1)));
    if (c.leave_between) {
      ASSERT_TRUE(ScratchpadTables(*r).RecordScratchpadItems(fp, {}, Day(2)));
    }
    ASSERT_TRUE(ScratchpadTables(*r).RecordScratchpadItems(fp, {Item(fp, c.to)}, Day(3)));
    auto items = ScratchpadTables(*r).ScratchpadItems(fp);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0].Kind, c.to);
    // The first record is on Day(1) and the last on Day(3). "into kept" must therefore show
    // Day(3), and "plain after leaving" Day(1) in spite of the gap on Day(2).
    EXPECT_EQ((*items)[0].FirstSeen, c.restarts ? Day(3) : Day(1));
    EXPECT_EQ((*items)[0].LastSeen, Day(3));
    EXPECT_TRUE(IsZero((*items)[0].LeftAt));
  }
}

TEST_F(ScratchpadTest, SeenMarksOnlyMoveForwardAndNeverPastNow) {
  auto r = Open();
  // Asks for Day(9) while the clock says Day(5), so the mark is cut back to Day(5). The result
  // carries the time that now stands, not the one requested.
  auto moved = ScratchpadTables(*r).MarkScratchpadSeen(kRepo, "owner", Day(9), Day(5));
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(*moved, (SeenMove{true, Day(5)}));
  int64_t seq = LastSeq(*r);
  // Day(3) lies before the stored Day(5): no move, and the standing time is returned. The next
  // call, with Day(5) itself, shows that an equal time is no move either, and neither call is
  // journalled.
  moved = ScratchpadTables(*r).MarkScratchpadSeen(kRepo, "owner", Day(3), Day(6));
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, (SeenMove{false, Day(5)}));
  moved = ScratchpadTables(*r).MarkScratchpadSeen(kRepo, "owner", Day(5), Day(6));
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->moved);
  EXPECT_EQ(LastSeq(*r), seq);
  // No clock given: the time is taken as it is.
  moved = ScratchpadTables(*r).MarkScratchpadSeen(kRepo, "owner", Day(20), Time{});
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, (SeenMove{true, Day(20)}));
  auto rows = RowsAfter(*r, seq);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "registry.scratchpad_seen");
  EXPECT_EQ(rows[0].entity, kRepo);
  auto seen = ScratchpadTables(*r).ScratchpadSeen(kRepo, "owner");
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, Day(20));
  // Seen marks are kept per person. Someone without one gets the zero time as a successful answer.
  seen = ScratchpadTables(*r).ScratchpadSeen(kRepo, "someone else");
  ASSERT_TRUE(seen);
  EXPECT_TRUE(IsZero(*seen));
}

TEST_F(ScratchpadTest, ASettingKeepsOneSpellingOfItsRepository) {
  auto r = Open();
  // Mixed case and a trailing space on purpose. This setting is read back under
  // "remote:github.com/a/b", so the later put with that spelling replaces "off" with "on" instead
  // of adding a second entry.
  ASSERT_TRUE(ScratchpadTables(*r).PutScratchpadSetting("Remote:GitHub.com/a/b ", "pr_headings", "off", Day(1)));
  ASSERT_TRUE(ScratchpadTables(*r).PutScratchpadSetting("remote:github.com/x/y", "pr_headings", "on", Day(1)));
  ASSERT_TRUE(ScratchpadTables(*r).PutScratchpadSetting("remote:github.com/a/b", "judge_allowance", "3", Day(1)));
  ASSERT_TRUE(ScratchpadTables(*r).PutScratchpadSetting("remote:github.com/a/b", "pr_headings", "on", Day(2)));
  auto all = ScratchpadTables(*r).ScratchpadSettings("pr_headings");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::map<std::string, std::string>{{"remote:github.com/a/b", "on"},
                                                      {"remote:github.com/x/y", "on"}}));
  for (std::string_view spelling : {"remote:github.com/a/b", "Remote:GitHub.com/a/b "}) {
    SCOPED_TRACE(spelling);
    auto v = ScratchpadTables(*r).ScratchpadSettingFor(spelling, "pr_headings");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, std::optional<std::string>("on"));
  }
  int64_t seq = LastSeq(*r);
  ASSERT_TRUE(ScratchpadTables(*r).PutScratchpadSetting("remote:github.com/a/b", "pr_headings", "on", Day(2)));
  EXPECT_EQ(LastSeq(*r), seq);

  // The delete folds the spelling too and finds the row, but its journal entity keeps the caller's
  // spelling, followed by a slash and the key. Code that matches journal entities can't count on
  // the folded form.
  auto removed = ScratchpadTables(*r).DeleteScratchpadSetting("REMOTE:github.com/A/B", "pr_headings");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  auto rows = RowsAfter(*r, seq);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "registry.scratchpad_setting_removed");
  EXPECT_EQ(rows[0].entity, "REMOTE:github.com/A/B/pr_headings");
  auto v = ScratchpadTables(*r).ScratchpadSettingFor("remote:github.com/a/b", "pr_headings");
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->has_value());
  v = ScratchpadTables(*r).ScratchpadSettingFor("remote:github.com/a/b", "judge_allowance");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, std::optional<std::string>("3"));
  // An empty repository matches nothing: the answer is false, not an error, unlike putting a
  // setting without a key.
  removed = ScratchpadTables(*r).DeleteScratchpadSetting("", "judge_allowance");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
}

TEST_F(ScratchpadTest, KnowsAnyTableButOwnersWordsOfAnUnknownRepository) {
  auto r = Open();
  // A statement with an empty repository key and its known flag off. It must make neither a named
  // repository nor the empty key known.
  ASSERT_TRUE(r->OwnerWords().AddOwnerStatements({{"ses_1", "u1", "", false, "/w/a", "", Day(1), "words"}}, Time{}));
  auto knows = ScratchpadTables(*r).ScratchpadKnows("remote:github.com/o/a");
  ASSERT_TRUE(knows);
  EXPECT_FALSE(*knows);
  knows = ScratchpadTables(*r).ScratchpadKnows("");
  ASSERT_TRUE(knows);
  EXPECT_FALSE(*knows);
  // A seen mark alone doesn't make a repository known either. The setting put next does, even
  // though it is written in mixed case and asked for with a leading space.
  ASSERT_TRUE(ScratchpadTables(*r).MarkScratchpadSeen("remote:github.com/o/a", "owner", Day(1), Day(2)));
  knows = ScratchpadTables(*r).ScratchpadKnows("remote:github.com/o/a");
  ASSERT_TRUE(knows);
  EXPECT_FALSE(*knows);
  ASSERT_TRUE(ScratchpadTables(*r).PutScratchpadSetting("Remote:GitHub.com/O/A", "k", "v", Day(1)));
  knows = ScratchpadTables(*r).ScratchpadKnows(" remote:github.com/o/a");
  ASSERT_TRUE(knows);
  EXPECT_TRUE(*knows);
}

TEST_F(ScratchpadTest, CleaningPastedWordsMatchesTheMarkLiterally) {
  auto r = Open();
  // Holds "%" and "_", which are wildcards in an SQL LIKE. Read that way, "5%_x" would also match
  // "5 and 9ax" and "50 _x", the two lookalikes below, so cleaning has to compare the characters
  // themselves, though without regard to case.
  const std::string mark = "[Pasted 5%_x";
  ASSERT_TRUE(r->OwnerWords().AddOwnerStatements(
      {{"s", "literal", "", false, "", "", Day(1), "see [Pasted 5%_x] here"},
       {"s", "upper", "", false, "", "", Day(1), "see [PASTED 5%_X] too"},
       {"s", "lookalike", "", false, "", "", Day(1), "see [Pasted 5 and 9ax] here"},
       {"s", "whole", "", false, "", "", Day(1), "[Pasted 5%_x]"},
       {"s", "other", "", false, "", "", Day(1), "nothing pasted"}},
      Time{}));
  ASSERT_TRUE(ScratchpadTables(*r).RecordScratchpadItems(
      kRepo, {Item("i1", "ask", "[Pasted 5%_x]"), Item("i2", "ask", "[Pasted 50 _x] lookalike"),
              Item("i3", "ask", "ask about [Pasted 5%_x]")},
      Day(1)));
  // Drops everything from the mark to the next "]".
  auto cut = [](std::string_view s) {
    std::string out(s);
    for (;;) {
      std::string lower = ToLower(out);
      size_t at = lower.find("[pasted 5%_x");
      if (at == std::string::npos) return std::string(TrimSpace(out));
      // With no closing bracket the cut runs to the end of the text. In "see [Pasted 5%_x] here"
      // the mark starts at 4 and the bracket is at 16, so 13 characters go and both spaces around
      // them remain: "see  here".
      size_t end = out.find(']', at);
      out.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
    }
  };
  std::vector<std::string> statements_seen;
  auto statement = [&](std::string_view s) {
    statements_seen.emplace_back(s);
    return cut(s);
  };
  int64_t seq = LastSeq(*r);
  auto changed = ScratchpadTables(*r).CleanPastedWords(mark, statement, cut);
  ASSERT_TRUE(changed) << changed.error().text();
  // Three statements (literal, upper, whole) and two headlines (i1, i3). The callback count below
  // is also 3, so lookalikes never reach the cleaner.
  EXPECT_EQ(*changed, 5);
  EXPECT_EQ(statements_seen.size(), 3u);
  auto rows = RowsAfter(*r, seq);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "registry.pasted_text_cleaned");
  EXPECT_EQ(rows[0].entity, "");

  auto words = r->OwnerWords().OwnerStatements(Time{});
  ASSERT_TRUE(words);
  std::map<std::string, std::string> by_uuid;
  for (const auto& s : *words) by_uuid[s.UUID] = s.Words;
  // "whole" is absent: a statement left empty by the cleaning is removed. An item is treated
  // differently, for i1 stays in its table with an empty headline.
  EXPECT_EQ(by_uuid, (std::map<std::string, std::string>{{"literal", "see  here"},
                                                         {"upper", "see  too"},
                                                         {"lookalike", "see [Pasted 5 and 9ax] here"},
                                                         {"other", "nothing pasted"}}));
  auto items = ScratchpadTables(*r).ScratchpadItems(kRepo);
  ASSERT_TRUE(items);
  std::map<std::string, std::string> headlines;
  for (const auto& it : *items) headlines[it.Fingerprint] = it.Headline;
  EXPECT_EQ(headlines, (std::map<std::string, std::string>{
                           {"i1", ""}, {"i2", "[Pasted 50 _x] lookalike"}, {"i3", "ask about"}}));

  seq = LastSeq(*r);
  // The second run finds nothing left to clean, and an empty mark matches nothing rather than
  // everything. Both return 0 and leave the journal alone.
  changed = ScratchpadTables(*r).CleanPastedWords(mark, statement, cut);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 0);
  changed = ScratchpadTables(*r).CleanPastedWords("", statement, cut);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 0);
  EXPECT_EQ(LastSeq(*r), seq);
}

TEST_F(ScratchpadTest, BadInputIsRefusedBeforeAnyTransaction) {
  auto r = Open();
  // Done before the trace is set, so that SQL run while opening isn't counted against the refused
  // calls.
  ASSERT_TRUE(r->LastJournalSeq());  // opened
  std::vector<std::string> statements;
  r->SetStatementTrace([&](std::string_view sql) { statements.emplace_back(sql); });
  ScratchpadJudgement no_day;
  no_day.InputSHA = "sha";
  no_day.At = Day(1);
  struct Case {
    std::string name;
    std::function<Status()> run;
    std::string want;
  } cases[] = {
      {"a mark of another kind",
       [&]() { return ScratchpadTables(*r).PutScratchpadMark({"fp", std::string(kRepo), "liked", Day(1)}); },
       "registry: \"liked\" is not a scratchpad mark"},
      {"a mark without fingerprint",
       [&]() { return ScratchpadTables(*r).PutScratchpadMark({"", std::string(kRepo), "kept", Day(1)}); },
       "registry: a scratchpad mark needs an item and a repository"},
      {"a mark without repository",
       [&]() { return ScratchpadTables(*r).PutScratchpadMark({"fp", "", "kept", Day(1)}); },
       "registry: a scratchpad mark needs an item and a repository"},
      {"a seen mark with the zero time",
       [&]() -> Status {
         // KESH_TRY passes the error on, and the lambda drops the value on success, so calls with
         // different result types fit the one Status signature of the case table.
         KESH_TRY(ScratchpadTables(*r).MarkScratchpadSeen(kRepo, "owner", Time{}, Day(1)));
         return Ok();
       },
       "registry: a seen mark needs a repository, a person and a time"},
      {"a seen mark without person",
       [&]() -> Status {
         KESH_TRY(ScratchpadTables(*r).MarkScratchpadSeen(kRepo, "", Day(1), Day(1)));
         return Ok();
       },
       "registry: a seen mark needs a repository, a person and a time"},
      {"a setting without key", [&]() { return ScratchpadTables(*r).PutScratchpadSetting(kRepo, "", "v", Day(1)); },
       "registry: a scratchpad setting needs a repository and a key"},
      {"a judgement without day",
       [&]() -> Status {
         KESH_TRY(ScratchpadTables(*r).BeginScratchpadJudgement(no_day, 10));
         return Ok();
       },
       "registry: a judgement needs its input's hash and its day"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), Code::kInvalidArgument);
    EXPECT_EQ(st.error().text(), c.want);
  }
  // An empty trace proves that the checks come before any SQL, not that a transaction was rolled
  // back. Calling front() is fine here because gtest evaluates the message only when the check
  // fails.
  EXPECT_TRUE(statements.empty()) << statements.front();
  // The trace refers to a local vector that is destroyed before the registry, which was declared
  // first. Clearing it stops a later statement from writing into a dead vector.
  r->SetStatementTrace(nullptr);
  auto seq = r->LastJournalSeq();
  ASSERT_TRUE(seq);
  EXPECT_EQ(*seq, 0);
  auto db = Raw();
  for (std::string_view table : {"scratchpad_marks", "scratchpad_seen", "scratchpad_settings",
                                 "scratchpad_judgements"}) {
    SCOPED_TRACE(table);
    auto n = db->QueryInt64(std::string("SELECT count(*) FROM ") + std::string(table));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0);
  }
}

TEST_F(ScratchpadTest, AReaderOnAnOlderFileSeesNoRowsAndWritesNothing) {
  {
    // The writer creates the file and closes it before the raw handle drops two tables, which
    // gives the reader a file that lacks them.
    auto w = Open();
    ASSERT_TRUE(ScratchpadTables(*w).PutScratchpadSetting(kRepo, "k", "v", Day(3)));
    ASSERT_TRUE(w->Close());
  }
  {
    auto db = Raw();
    ASSERT_TRUE(db->Exec("DROP TABLE scratchpad_marks"));
    ASSERT_TRUE(db->Exec("DROP TABLE owner_answers"));
  }
  auto r = Open(/*reader=*/true);
  ScratchpadTables pad(*r);
  auto marks = pad.ScratchpadMarks(kRepo);
  ASSERT_TRUE(marks) << marks.error().text();
  EXPECT_TRUE(marks->empty());
  // The lookup must get past the missing tables and still find the repository through its setting.
  auto knows = pad.ScratchpadKnows(kRepo);
  ASSERT_TRUE(knows) << knows.error().text();
  EXPECT_TRUE(*knows);  // by its setting
  auto other = pad.ScratchpadKnows("remote:github.com/o/b");
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_FALSE(*other);

  ScratchpadMark mark{"fp", std::string(kRepo), "kept", Day(3)};
  ScratchpadJudgement j;
  j.InputSHA = "sha";
  j.Day = "2026-06-03";
  // Each lambda is called on the spot, so all the writes have run before the loop looks at a
  // status. One that got through would also show in the table checks at the end.
  std::vector<std::pair<std::string, Status>> writes;
  writes.emplace_back("mark", pad.PutScratchpadMark(mark));
  writes.emplace_back("unmark", [&]() -> Status {
    KESH_TRY(pad.DeleteScratchpadMark(kRepo, "fp"));
    return Ok();
  }());
  writes.emplace_back("items", [&]() -> Status {
    KESH_TRY(pad.RecordScratchpadItems(kRepo, {}, Day(3)));
    return Ok();
  }());
  writes.emplace_back("seen", [&]() -> Status {
    KESH_TRY(pad.MarkScratchpadSeen(kRepo, "owner", Day(3), Day(4)));
    return Ok();
  }());
  writes.emplace_back("setting", pad.PutScratchpadSetting(kRepo, "k", "w", Day(3)));
  writes.emplace_back("unset", [&]() -> Status {
    KESH_TRY(pad.DeleteScratchpadSetting(kRepo, "k"));
    return Ok();
  }());
  writes.emplace_back("clean", [&]() -> Status {
    // Null callbacks will do, since the read-only refusal comes before any text is cleaned.
    KESH_TRY(pad.CleanPastedWords("[Pasted", nullptr, nullptr));
    return Ok();
  }());
  writes.emplace_back("begin", [&]() -> Status {
    KESH_TRY(pad.BeginScratchpadJudgement(j, 10));
    return Ok();
  }());
  writes.emplace_back("finish", pad.FinishScratchpadJudgement(j));
  writes.emplace_back("release", pad.ReleaseScratchpadJudgement("sha", Day(3)));
  for (const auto& [name, st] : writes) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), registry::kErrReadOnly));
    EXPECT_EQ(st.error().text(), "registry: a read-only handle cannot write");
  }
  ASSERT_TRUE(r->Close());
  auto db = Raw();
  // The reader must not have created the missing table again. The next query checks that the
  // refused put of "w" left the stored "v" in place.
  EXPECT_EQ(*db->QueryInt64("SELECT count(*) FROM sqlite_master WHERE name = 'scratchpad_marks'"), 0);
  auto kept = db->QueryInt64("SELECT count(*) FROM scratchpad_settings WHERE value = 'v'");
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(*kept, 1);
}

}  // namespace
}  // namespace kesh::topics::scratchpad
