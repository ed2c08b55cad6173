/*
 * Exercises the owner-words tables through a real Registry on a scratch directory, with a second
 * raw SQLite connection to inspect or alter the file behind the handle's back. The journal
 * sequence serves as the witness for writes: it moves by one when a call changed rows and stays
 * put when it did not. Many tests are tables of steps run in order against one store, so a step's
 * expected result depends on the steps before it. Others build two stores by different routes and
 * require equal contents. The tests pick the store through state_, which has to be set before Open
 * or Raw is called.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <iterator>
#include <filesystem>
#include <fstream>

#include "registry/store.h"
#include "registry/testing/store_fixture.h"
#include "store/db.h"

namespace kesh::registry {
namespace {

class OwnerWordsTest : public testutil::StoreTest {
 protected:
  OwnerWordsTest() : StoreTest("state") {}

  // A failed read is reported and turned into -1, so the caller's comparison still runs and fails
  // visibly. EXPECT is used because gtest's ASSERT macros return without a value and cannot stand
  // in a function that returns one.
  int64_t Seq(Registry& r) {
    auto s = r.LastJournalSeq();
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : -1;
  }
  // Reads the stored text of the first column of the first row, past the registry's own decoding,
  // so a test can pin the exact bytes of a JSON column. A query that gives no row fails the test
  // and yields an empty string.
  std::string Column(const std::string& sql) {
    auto db = Raw();
    auto q = db->Prepare(sql);
    EXPECT_TRUE(q);
    auto row = q->Step();
    EXPECT_TRUE(row && *row) << sql;
    return row && *row ? q->Text(0) : "";
  }
};

// Days of one month, noon unless an hour is given, so times order as their day numbers do.
// OwnerDay(4) used as a keep time therefore cuts in the middle of day 4: a row of that day at hour
// 11 is before it, one at hour 12 is not.
Time OwnerDay(int day, int hour = 12) { return FromCivil(2026, 5, day, hour); }

// A sighting in its barest state: repository unknown, no offered options. Calls return equal rows
// with the same key, so a test that wants a second stored row must change ToolUseID or Index;
// otherwise it makes a later sighting of the first.
OwnerAnswerRow FirstAnswer() {
  OwnerAnswerRow a;
  a.SessionID = "ses_1";
  a.ToolUseID = "toolu_1";
  a.Index = 0;
  a.Cwd = "/w/a";
  a.GitBranch = "main";
  a.Agent = "agt_a";
  a.AnsweredAt = OwnerDay(1);
  a.Question = "Which way?";
  a.Header = "Way";
  a.Labels = {"Left"};
  a.Descriptions = {"go left"};
  return a;
}

// One row is sighted over and over in one store. Both the sighting and the expected row start
// afresh from FirstAnswer, so a step's stored function has to restate what earlier steps gained:
// the step that settles the repository also sets the options filled before it.
TEST_F(OwnerWordsTest, AnswersKeepTheirFirstSightingAndGainOnlyRepositoryAndOptions) {
  auto r = Open();
  // The two lists differ in more than the added "Up": "Left" has a text in the first and none in
  // the second. That tells replacing the list from merging into it, since a merge could leave "go
  // left" behind.
  const std::vector<OfferedOption> two = {{"Left", "go left", true}, {"Right", "", false}};
  const std::vector<OfferedOption> three = {{"Left", "", true}, {"Right", "", false}, {"Up", "", false}};
  struct Step {
    std::string name;
    std::function<void(OwnerAnswerRow&)> sighting;  // changes to the first sighting
    std::function<void(OwnerAnswerRow&)> stored;    // changes the stored row now shows
    // Whether the call must append a journal row, which it does only if the stored row changed.
    bool journal;
  };
  std::vector<Step> steps = {
      {"first sighting", [](OwnerAnswerRow&) {}, [](OwnerAnswerRow&) {}, true},
      {"the same again", [](OwnerAnswerRow&) {}, [](OwnerAnswerRow&) {}, false},
      {"later words and time",
       [](OwnerAnswerRow& a) {
         // These fields belong to the first sighting for good. The stored function is empty, so
         // the question, the labels, the free text and the time must all read back as they were,
         // and nothing is journalled.
         a.Question = "Other?";
         a.Labels = {"Right"};
         a.FreeText = "hm";
         a.AnsweredAt = OwnerDay(2);
       },
       [](OwnerAnswerRow&) {}, false},
      {"options filled", [&](OwnerAnswerRow& a) { a.Offered = two; },
       [&](OwnerAnswerRow& a) { a.Offered = two; }, true},
      {"[] keeps the options", [](OwnerAnswerRow&) {}, [&](OwnerAnswerRow& a) { a.Offered = two; },
       false},
      {"repository settled",
       [](OwnerAnswerRow& a) {
         // This sighting carries no options, so it also shows that settling the repository leaves
         // the stored options alone.
         a.RepoKey = "remote:github.com/o/a";
         a.RepoKnown = true;
       },
       [&](OwnerAnswerRow& a) {
         a.Offered = two;
         a.RepoKey = "remote:github.com/o/a";
         a.RepoKnown = true;
       },
       true},
      {"a known repository is never re-keyed",
       [](OwnerAnswerRow& a) {
         // The sighting names a different repository for a row already known. The row keeps
         // .../o/a, and as nothing changed the journal stays where it was.
         a.RepoKey = "remote:github.com/o/b";
         a.RepoKnown = true;
       },
       [&](OwnerAnswerRow& a) {
         a.Offered = two;
         a.RepoKey = "remote:github.com/o/a";
         a.RepoKnown = true;
       },
       false},
      {"other options replace them", [&](OwnerAnswerRow& a) { a.Offered = three; },
       [&](OwnerAnswerRow& a) {
         a.Offered = three;
         a.RepoKey = "remote:github.com/o/a";
         a.RepoKnown = true;
       },
       true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    OwnerAnswerRow sighting = FirstAnswer();
    s.sighting(sighting);
    int64_t before = Seq(*r);
    ASSERT_TRUE(r->OwnerWords().AddOwnerAnswers({sighting}));
    EXPECT_EQ(Seq(*r), before + (s.journal ? 1 : 0));
    OwnerAnswerRow want = FirstAnswer();
    s.stored(want);
    auto got = r->OwnerWords().OwnerAnswers(Time{});
    ASSERT_TRUE(got) << got.error().text();
    // A single row after every step: the repeated key never adds a second one.
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0], want);
  }
  // Members at their default are left out of the stored text. "Left" has an empty text and is
  // picked, giving label and picked; "Right" and "Up" are neither described nor picked, giving the
  // label alone.
  EXPECT_EQ(Column("SELECT offered FROM owner_answers"),
            R"([{"label":"Left","picked":true},{"label":"Right"},{"label":"Up"}])");
  EXPECT_EQ(Column("SELECT labels FROM owner_answers"), R"(["Left"])");
  // The last step changed the row, so the newest journal row is its own. Answers are journalled
  // with an empty entity, unlike a keyed folder, which names its repository there.
  auto rows = r->Journal(0, 100);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->back().kind, "registry.owner_answers");
  EXPECT_EQ(rows->back().entity, "");
}

TEST_F(OwnerWordsTest, StatementsKeepTheirFirstWordsAndGainTheirRepositoryOnce) {
  auto r = Open();
  OwnerStatementRow s{"ses_1", "u1", "", false, "/w/a", "agt_a", OwnerDay(3), "first words"};
  ASSERT_TRUE(r->OwnerWords().AddOwnerStatements({s}, Time{}));
  int64_t seq = Seq(*r);
  // Same session and UUID, so this is a later sighting of the stored words and not a new row.
  OwnerStatementRow again = s;
  again.Words = "other words";
  again.At = OwnerDay(4);
  ASSERT_TRUE(r->OwnerWords().AddOwnerStatements({again}, Time{}));
  EXPECT_EQ(Seq(*r), seq);
  // The row passed now still has the other words and the later time besides the repository. Only
  // the repository may be taken from it, which is why the expected row is built from s and not
  // from again.
  again.RepoKey = "remote:github.com/o/a";
  again.RepoKnown = true;
  ASSERT_TRUE(r->OwnerWords().AddOwnerStatements({again}, Time{}));
  EXPECT_EQ(Seq(*r), seq + 1);
  auto got = r->OwnerWords().OwnerStatements(Time{});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  OwnerStatementRow want = s;
  want.RepoKey = "remote:github.com/o/a";
  want.RepoKnown = true;
  EXPECT_EQ((*got)[0], want);
}

TEST_F(OwnerWordsTest, TheSameBatchRecordedTwiceMovesTheJournalOnce) {
  auto r = Open();
  OwnerAnswerRow a = FirstAnswer();
  OwnerAnswerRow b = FirstAnswer();
  // Another question of the same tool call: Index is part of the key, so this is a row of its own.
  b.Index = 1;
  std::vector<OwnerStatementRow> words = {
      {"ses_1", "u1", "", false, "/w/a", "agt_a", OwnerDay(3), "one"},
      {"ses_1", "u2", "", false, "/w/a", "agt_a", OwnerDay(4), "two"},
  };
  // The first pass appends one journal row per call, however many rows the call holds, and the
  // second pass appends none, so the total is 2 and not 4.
  int64_t seq = Seq(*r);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(r->OwnerWords().AddOwnerAnswers({a, b}));
    ASSERT_TRUE(r->OwnerWords().AddOwnerStatements(words, Time{}));
  }
  EXPECT_EQ(Seq(*r), seq + 2);
  // Empty batches open no transaction at all.
  ASSERT_TRUE(r->OwnerWords().AddOwnerAnswers({}));
  // The keep time lies after both stored rows, so pruning here would delete them. The two rows
  // read back below show that an empty list does not prune.
  ASSERT_TRUE(r->OwnerWords().AddOwnerStatements({}, OwnerDay(30)));
  EXPECT_EQ(Seq(*r), seq + 2);
  auto kept = r->OwnerWords().OwnerStatements(Time{});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 2u);
  // The rows after seq: its own row is not among them, or three would come back.
  auto rows = r->Journal(seq, 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].kind, "registry.owner_answers");
  EXPECT_EQ((*rows)[1].kind, "registry.owner_statements");
}

TEST_F(OwnerWordsTest, TheKeepTimeLeavesOutAndDeletesOlderWords) {
  auto r = Open();
  ASSERT_TRUE(r->OwnerWords().AddOwnerStatements(
      {{"ses_1", "old", "", false, "/w", "", OwnerDay(1), "stored long ago"},
       {"ses_1", "mid", "", false, "/w", "", OwnerDay(5), "stored lately"}},
      Time{}));
  // Noon of day 4 is the exact time of the "edge" row. That row stays, so the cut is strict: only
  // rows earlier than the keep time go.
  const Time keep = OwnerDay(4);
  ASSERT_TRUE(r->OwnerWords().AddOwnerStatements({{"ses_2", "older", "", false, "/w", "", OwnerDay(2), "too old"},
                                     {"ses_2", "edge", "", false, "/w", "", keep, "just kept"},
                                     {"ses_2", "new", "", false, "/w", "", OwnerDay(6), "new"}},
                                    keep));
  auto got = r->OwnerWords().OwnerStatements(Time{});
  ASSERT_TRUE(got);
  std::vector<std::string> uuids;
  for (const auto& s : *got) uuids.push_back(s.UUID);
  // Oldest first by time: day 4, day 5, day 6. "old" of day 1 was stored and then deleted, while
  // "older" of day 2 never got in.
  EXPECT_EQ(uuids, (std::vector<std::string>{"edge", "mid", "new"}));
  // The start is inclusive: "mid" lies exactly on day 5 and is one of the two.
  auto since = r->OwnerWords().OwnerStatements(OwnerDay(5));
  ASSERT_TRUE(since);
  EXPECT_EQ(since->size(), 2u);
}

// Many rows in one call are stored as the same rows given one call each:
// whole batches of every size and the rows after them, a key repeated
// within a batch and across batches (gaining its repository once, keeping
// its first words), and rows older than the keep time left out. The
// folders left unkeyed come in the same order, the table's.
TEST_F(OwnerWordsTest, ManyStatementsAtOnceAreStoredAsOneByOne) {
  // The smaller count reaches only the repeats at 40, 41 and 70; the larger also holds those at
  // 200 and 297, whose indices do not exist in the smaller.
  for (int count : {75, 300}) {
    SCOPED_TRACE(count);
    std::vector<OwnerStatementRow> rows;
    for (int i = 0; i < count; ++i) {
      const std::string n = std::to_string(i);
      // UUIDs are unique until rows are overwritten below. Times run from day 2 to day 21, so with
      // the keep time at noon of day 4 some rows fall out: row 2 is day 4 at hour 2 and goes, row
      // 42 is day 4 at hour 18 and stays. Folders are /w/0 to /w/2, and /w/3 to /w/5 past index
      // 150.
      rows.push_back({"ses_" + std::to_string(i % 4), "u" + n, "", false,
                      "/w/" + std::to_string(i % 3 + (i > 150 ? 3 : 0)), "agt_" + n,
                      OwnerDay(2 + i % 20, i % 24), "words " + n});
    }
    // Copying the whole row repeats its key; the repository set on the copy must then reach the
    // stored row 5. The rows chosen for repeating are later than the keep time (row 5 is of day
    // 7), or there would be nothing stored to check.
    rows[40] = rows[5];
    rows[40].RepoKey = "remote:github.com/o/a";
    rows[40].RepoKnown = true;
    // The opposite case: the repeat differs only in its words, which must be dropped.
    rows[41] = rows[6];
    rows[41].Words = "later words";
    rows[70] = rows[7];
    rows[70].RepoKey = "remote:github.com/o/b";
    rows[70].RepoKnown = true;
    if (count > 200) {
      // In the second batch of the largest size, and in the rows after it.
      rows[200] = rows[9];
      rows[200].RepoKey = "remote:github.com/o/c";
      rows[200].RepoKnown = true;
      // Both rows have high indices, so this repeat lies far from the first rows of the call.
      rows[297] = rows[165];
      rows[297].Words = "later words";
    }
    const Time keep = OwnerDay(4);
    // A directory of its own gives each route an empty store; rows left from the other route would
    // turn first sightings into later ones.
    state_ = tmp_.Sub("together-" + std::to_string(count));
    auto r = Open();
    ASSERT_TRUE(r->OwnerWords().AddOwnerStatements(rows, keep));
    auto together = r->OwnerWords().OwnerStatements(Time{});
    ASSERT_TRUE(together);
    auto together_unkeyed = r->OwnerWords().UnkeyedOwnerFolders();
    ASSERT_TRUE(together_unkeyed);
    r.reset();
    state_ = tmp_.Sub("apart-" + std::to_string(count));
    auto one = Open();
    // The rows go in the same order as in the single call. Order matters, since the first sighting
    // of a repeated key decides its words.
    for (const OwnerStatementRow& row : rows) ASSERT_TRUE(one->OwnerWords().AddOwnerStatements({row}, keep));
    auto apart = one->OwnerWords().OwnerStatements(Time{});
    ASSERT_TRUE(apart);
    // Two empty or nearly empty lists would compare equal and prove nothing, so a floor is set:
    // more than 50 rows of 75, more than 200 of 300. With 75, seven rows are too old and three
    // repeat a key, leaving 65.
    EXPECT_GT(together->size(), static_cast<size_t>(count * 2 / 3));
    EXPECT_EQ(*together, *apart);
    auto apart_unkeyed = one->OwnerWords().UnkeyedOwnerFolders();
    ASSERT_TRUE(apart_unkeyed);
    EXPECT_EQ(*together_unkeyed, *apart_unkeyed);
    EXPECT_EQ(together_unkeyed->size(), count > 150 ? 6u : 3u);
    // The pointers reach into together, which outlives the map. The contains checks come before
    // indexing because operator[] on an absent key would insert a null pointer.
    std::map<std::string, const OwnerStatementRow*> by_uuid;
    for (const OwnerStatementRow& s : *together) by_uuid[s.UUID] = &s;
    ASSERT_TRUE(by_uuid.contains("u5") && by_uuid.contains("u6"));
    EXPECT_TRUE(by_uuid["u5"]->RepoKnown && by_uuid["u5"]->RepoKey == "remote:github.com/o/a");
    EXPECT_EQ(by_uuid["u6"]->Words, "words 6");
    if (count > 200) {
      ASSERT_TRUE(by_uuid.contains("u9") && by_uuid.contains("u165"));
      EXPECT_TRUE(by_uuid["u9"]->RepoKnown && by_uuid["u9"]->RepoKey == "remote:github.com/o/c");
      EXPECT_EQ(by_uuid["u165"]->Words, "words 165");
    }
  }
}

// Both kinds at once store and journal what the two calls store and
// journal in turn (a row of each kind that changed rows, the answers'
// first), in one commit instead of two; a write that changes nothing
// commits nothing. When a part fails, the two calls are made instead, so
// each part's result is theirs.
TEST_F(OwnerWordsTest, BothKindsAtOnceAreTheTwoCallsInOneCommit) {
  // a and keyed share a key, so keyed can only settle the stored row; b has another ToolUseID and
  // is a new answer.
  OwnerAnswerRow a = FirstAnswer();
  OwnerAnswerRow keyed = a;
  keyed.RepoKey = "remote:github.com/o/a";
  keyed.RepoKnown = true;
  OwnerAnswerRow b = FirstAnswer();
  b.ToolUseID = "toolu_2";
  auto word = [](const std::string& uuid, int day, const std::string& words) {
    return OwnerStatementRow{"ses_1", uuid, "", false, "/w/a", "agt_a", OwnerDay(day), words};
  };
  struct Step {
    std::string name;
    std::vector<OwnerAnswerRow> answers;
    std::vector<OwnerStatementRow> statements;
    bool answers_ok = true, statements_ok = true;
    std::vector<std::string> journalled;  // the kinds this step adds, in order
    // Commits expected of the single call when both parts succeed. For a step whose words are
    // refused, the number of journalled kinds is used in its place.
    int commits_together = 0;
  };
  // The steps build on one another. "nothing new" repeats rows of the step before, "u4" of day 1
  // is older than the keep time, and the last step has words that the trigger below rejects while
  // its answer is still recorded.
  const std::vector<Step> steps = {
      {"both new", {a}, {word("u1", 5, "one"), word("u2", 6, "two")}, true, true,
       {"registry.owner_answers", "registry.owner_statements"}, 1},
      {"nothing new", {a}, {word("u1", 5, "one")}, true, true, {}, 0},
      {"only words, older ones left out", {a}, {word("u3", 7, "three"), word("u4", 1, "old")},
       true, true, {"registry.owner_statements"}, 1},
      {"only an answer keyed", {keyed}, {word("u3", 7, "three")}, true, true,
       {"registry.owner_answers"}, 1},
      {"the words refused", {b}, {word("u5", 8, "refused")}, true, false,
       {"registry.owner_answers"}, 1},
  };
  const Time keep = OwnerDay(4);
  struct Side {
    std::string dir;
    std::unique_ptr<Registry> reg;
    std::unique_ptr<store::Db> raw;  // another connection, as another process
    int64_t seq = 0;
  };
  std::vector<Side> sides(2);
  for (size_t i = 0; i < sides.size(); ++i) {
    Side& side = sides[i];
    state_ = side.dir = tmp_.Sub(i == 0 ? "apart" : "together");
    side.reg = Open();
    // The trigger needs an existing table, and this write guarantees one. Its row u0 is of day 5,
    // later than the keep time, so it survives the steps and is counted at the end.
    ASSERT_TRUE(side.reg->OwnerWords().AddOwnerStatements({word("u0", 5, "made")}, Time{}));
    side.raw = Raw();
    // A trigger is part of the file's schema, so one created on the raw connection also fires for
    // the registry's writes. It aborts only an insert of the word 'refused', leaving the other
    // rows of the test alone.
    ASSERT_TRUE(side.raw->Exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON owner_statements WHEN NEW.words = 'refused' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    // Taken after the setup write, so that its journal row is not counted among those of the first
    // step.
    side.seq = Seq(*side.reg);
  }
  // The commits in the log so far: its frames that end a transaction.
  auto commits_in = [](const std::string& dir) -> int64_t {
    // Commits are counted in SQLite's write-ahead log because the journal cannot tell one
    // transaction from two. Callers take the difference of two counts, which holds only while the
    // log is not started over in between.
    std::ifstream in(dir + "/registry.db-wal", std::ios::binary);
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reads a big-endian 32-bit number. The casts to unsigned char keep a byte of 0x80 or more
    // from being sign-extended and spoiling the higher bits.
    auto word = [&log](size_t at) {
      return (uint32_t{static_cast<unsigned char>(log[at])} << 24) |
             (uint32_t{static_cast<unsigned char>(log[at + 1])} << 16) |
             (uint32_t{static_cast<unsigned char>(log[at + 2])} << 8) |
             uint32_t{static_cast<unsigned char>(log[at + 3])};
    };
    // A missing file reads as an empty string, so no log counts as no commits.
    if (log.size() < 32) return 0;
    const size_t page = word(8);
    int64_t n = 0;
    // Starts past the 32-byte header and steps by a 24-byte frame header plus one page. The bound
    // admits whole frames only, so the reads inside stay within the string.
    for (size_t at = 32; at + 24 + page <= log.size(); at += 24 + page) {
      // A frame of this log has the header's salts; one that ends a
      // transaction has the file's size in pages.
      if (word(at + 8) != word(16) || word(at + 12) != word(20)) break;
      if (word(at + 4) != 0) ++n;
    }
    return n;
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    for (size_t i = 0; i < sides.size(); ++i) {
      SCOPED_TRACE(i == 0 ? "apart" : "together");
      Side& side = sides[i];
      const int64_t before = commits_in(side.dir);
      OwnerWordsWritten w;
      // Answers go first, the order in which the single call records them; otherwise the
      // journalled kinds could not be compared with one list.
      if (i == 0) {
        w.answers = side.reg->OwnerWords().AddOwnerAnswers(step.answers);
        w.statements = side.reg->OwnerWords().AddOwnerStatements(step.statements, keep);
      } else {
        w = side.reg->OwnerWords().AddOwnerWords(step.answers, step.statements, keep);
      }
      EXPECT_EQ(w.answers.has_value(), step.answers_ok);
      EXPECT_EQ(w.statements.has_value(), step.statements_ok);
      if (!step.statements_ok) {
        // The message names the typed words' own operation, so the failure reported by the
        // combined call is the one the separate call gives.
        EXPECT_NE(w.statements.error().text().find("recording the owner's typed words"),
                  std::string::npos)
            << w.statements.error().text();
      }
      // Apart, each kind that journals is a commit of its own.
      const int64_t commits = commits_in(side.dir) - before;
      if (i == 1) {
        // A failed part's rollback and the calls after it: as apart.
        EXPECT_EQ(commits, step.statements_ok ? step.commits_together
                                              : static_cast<int64_t>(step.journalled.size()));
      } else {
        // For "both new" that is two commits here against one on the other side.
        EXPECT_EQ(commits, static_cast<int64_t>(step.journalled.size()));
      }
      auto rows = side.reg->Journal(side.seq, 10);
      ASSERT_TRUE(rows);
      std::vector<std::string> kinds;
      for (const auto& row : *rows) kinds.push_back(row.kind);
      EXPECT_EQ(kinds, step.journalled);
      // Moves the starting point on, so the next step sees only the journal rows it added.
      side.seq = Seq(*side.reg);
    }
    auto answers0 = sides[0].reg->OwnerWords().OwnerAnswers(Time{});
    auto answers1 = sides[1].reg->OwnerWords().OwnerAnswers(Time{});
    auto words0 = sides[0].reg->OwnerWords().OwnerStatements(Time{});
    auto words1 = sides[1].reg->OwnerWords().OwnerStatements(Time{});
    ASSERT_TRUE(answers0 && answers1 && words0 && words1);
    // Compared after every step, so a difference shows at the step that caused it.
    EXPECT_EQ(*answers0, *answers1);
    EXPECT_EQ(*words0, *words1);
  }
  auto words = sides[1].reg->OwnerWords().OwnerStatements(Time{});
  ASSERT_TRUE(words);
  EXPECT_EQ(words->size(), 4u);  // u0 to u3; the old and the refused left out
  auto answers = sides[1].reg->OwnerWords().OwnerAnswers(Time{});
  ASSERT_TRUE(answers);
  ASSERT_EQ(answers->size(), 2u);
  EXPECT_TRUE((*answers)[0].RepoKnown);
}

TEST_F(OwnerWordsTest, UnkeyedFoldersAndKeyingThem) {
  auto r = Open();
  OwnerAnswerRow a = FirstAnswer();  // /w/a, unknown
  OwnerAnswerRow known = FirstAnswer();
  known.ToolUseID = "toolu_2";
  // The one folder here whose only row is already known; it must be neither listed nor keyed
  // again.
  known.Cwd = "/w/c";
  known.RepoKey = "remote:github.com/o/c";
  known.RepoKnown = true;
  ASSERT_TRUE(r->OwnerWords().AddOwnerAnswers({a, known}));
  // A folder is named once, where it first comes: the answers' folders,
  // then the statements' in table order.
  ASSERT_TRUE(r->OwnerWords().AddOwnerStatements({{"ses_1", "u1", "", false, "/w/b", "", OwnerDay(3), "b"},
                                     {"ses_1", "u2", "", false, "/w/a", "", OwnerDay(3), "a"},
                                     {"ses_1", "u3", "", false, "/w/d", "", OwnerDay(3), "d"},
                                     {"ses_1", "u4", "", false, "/w/b", "", OwnerDay(3), "b"},
                                     {"ses_1", "u5", "", false, "/w/d", "", OwnerDay(3), "d"}},
                                    Time{}));
  auto folders = r->OwnerWords().UnkeyedOwnerFolders();
  ASSERT_TRUE(folders) << folders.error().text();
  // /w/a comes from the answers, so u2 adds nothing; u1 and u3 bring /w/b and /w/d, and u4 and u5
  // repeat them.
  EXPECT_EQ(*folders, (std::vector<std::string>{"/w/a", "/w/b", "/w/d"}));

  int64_t seq = Seq(*r);
  // Neither call may change a row: /w/c has only a known one, and "/w/" is merely a prefix of the
  // stored folders, while the match is on the whole string.
  ASSERT_TRUE(r->OwnerWords().KeyOwnerFolder("/w/c", "remote:github.com/o/other"));
  ASSERT_TRUE(r->OwnerWords().KeyOwnerFolder("/w/", "remote:github.com/o/other"));
  EXPECT_EQ(Seq(*r), seq);
  // An answer and a statement both lie in /w/a. Both are settled, yet the journal gains one row,
  // as the keying is one write.
  ASSERT_TRUE(r->OwnerWords().KeyOwnerFolder("/w/a", "remote:github.com/o/a"));
  EXPECT_EQ(Seq(*r), seq + 1);
  auto rows = r->Journal(seq, 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].kind, "registry.owner_folder_keyed");
  EXPECT_EQ((*rows)[0].entity, "remote:github.com/o/a");
  folders = r->OwnerWords().UnkeyedOwnerFolders();
  ASSERT_TRUE(folders);
  EXPECT_EQ(*folders, (std::vector<std::string>{"/w/b", "/w/d"}));
  auto answers = r->OwnerWords().OwnerAnswers(Time{});
  ASSERT_TRUE(answers);
  ASSERT_EQ(answers->size(), 2u);
  EXPECT_EQ((*answers)[0].RepoKey, "remote:github.com/o/a");
  EXPECT_EQ((*answers)[1].RepoKey, "remote:github.com/o/c");
  auto awaiting = r->OwnerWords().SessionsAwaitingOptions();
  ASSERT_TRUE(awaiting);
  // Both answers lack options and share a session, which is named once. Knowing the repository, as
  // the second answer does, does not take a session off the list.
  EXPECT_EQ(*awaiting, (std::set<std::string>{"ses_1"}));
}

// The list a registry keeps between calls must be what a fresh read of the
// file gives after any change, made here or by another connection.
TEST_F(OwnerWordsTest, TheUnkeyedFoldersKeptBetweenCallsFollowEveryChange) {
  auto r = Open();
  // The reference result: a new connection reads the file itself, so nothing held by the registry
  // can colour it. Searching the list before adding keeps first-seen order, answers before
  // statements, which the registry's list must match too.
  auto fresh = [&] {
    std::vector<std::string> out;
    auto db = Raw();
    for (const char* table : {"owner_answers", "owner_statements"}) {
      auto q = db->Prepare(fmt::format("SELECT cwd FROM {} WHERE repo_known = 0", table));
      EXPECT_TRUE(q);
      while (q) {
        auto row = q->Step();
        if (!row || !*row) break;
        if (std::find(out.begin(), out.end(), q->Text(0)) == out.end()) out.push_back(q->Text(0));
      }
    }
    return out;
  };
  auto statement = [](std::string uuid, std::string cwd) {
    return OwnerStatementRow{"ses_1", std::move(uuid), "", false, std::move(cwd), "", OwnerDay(3), "w"};
  };
  OwnerAnswerRow a = FirstAnswer();  // /w/a
  ASSERT_TRUE(r->OwnerWords().AddOwnerAnswers({a}));
  ASSERT_TRUE(r->OwnerWords().AddOwnerStatements({statement("u1", "/w/b"), statement("u2", "/w/a"),
                                     statement("u3", "/w/d"), statement("u4", "/w/b")},
                                    Time{}));
  struct Step {
    std::string name;
    std::function<void()> change;
  };
  // The changes add up, beginning from /w/a, /w/b and /w/d. By the end /w/a, /w/e, /w/g and /w/h
  // are keyed, /w/d is deleted, and /w/b has been keyed and then made unknown again, which leaves
  // /w/f and /w/b.
  const std::vector<Step> steps = {
      {"nothing", [] {}},
      {"a folder keyed here", [&] { ASSERT_TRUE(r->OwnerWords().KeyOwnerFolder("/w/b", "remote:o/b")); }},
      {"a folder with no unknown rows keyed",
       [&] { ASSERT_TRUE(r->OwnerWords().KeyOwnerFolder("/w/none", "remote:o/n")); }},
      {"typed words added here",
       [&] { ASSERT_TRUE(r->OwnerWords().AddOwnerStatements({statement("u5", "/w/e")}, Time{})); }},
      {"both kinds added here",
       [&] {
         OwnerAnswerRow b = FirstAnswer();
         b.ToolUseID = "toolu_9";
         b.Cwd = "/w/f";
         OwnerWordsWritten w = r->OwnerWords().AddOwnerWords({b}, {statement("u6", "/w/g")}, Time{});
         ASSERT_TRUE(w.answers && w.statements);
       }},
      {"rows added by another connection",
       [&] {
         ASSERT_TRUE(Raw()->Exec(
             "INSERT INTO owner_statements (session_id, uuid, cwd, at, words) "
             "VALUES ('ses_2', 'x1', '/w/h', '2026-05-03T12:00:00Z', 'h')"));
       }},
      {"a folder keyed on the table path here",
       [&] {
         // Changes the same table without going through KeyOwnerFolder, so the kept list cannot
         // simply have one folder removed; it has to be read again.
         journal::Change c;
         c.kind = "registry.owner_folder_keyed";
         ASSERT_TRUE(r->TableTx(c, "keying", [](store::Db& db) -> Status {
           KESH_TRY(db.Run("UPDATE owner_statements SET repo_known = 1 WHERE cwd = '/w/h'"));
           return Ok();
         }));
       }},
      {"a folder keyed by another connection",
       [&] {
         ASSERT_TRUE(Raw()->Exec("UPDATE owner_answers SET repo_known = 1 WHERE cwd = '/w/a'; "
                                 "UPDATE owner_statements SET repo_known = 1 WHERE cwd = '/w/a'"));
       }},
      {"rows deleted by another connection",
       [&] { ASSERT_TRUE(Raw()->Exec("DELETE FROM owner_statements WHERE cwd = '/w/d'")); }},
      {"a folder keyed here after another connection's change",
       [&] {
         // Dropping /w/e from the kept list would not be enough here, since /w/b has come back
         // through the other connection. The result must contain it.
         ASSERT_TRUE(Raw()->Exec("UPDATE owner_statements SET repo_known = 0 WHERE cwd = '/w/b'"));
         ASSERT_TRUE(r->OwnerWords().KeyOwnerFolder("/w/e", "remote:o/e"));
       }},
      {"closed, changed by another, opened again",
       [&] {
         // The read that follows works on the closed handle by opening the store again. A list
         // kept from the earlier open must not be reused, because the file changed while the
         // handle was closed.
         ASSERT_TRUE(r->Close());
         ASSERT_TRUE(Raw()->Exec("UPDATE owner_statements SET repo_known = 1 WHERE cwd = '/w/g'"));
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Reading first gives the registry a list to keep before the change. Without it the next read
    // would have nothing stale to return, and the step would show nothing.
    auto before = r->OwnerWords().UnkeyedOwnerFolders();
    ASSERT_TRUE(before) << before.error().text();
    step.change();
    auto after = r->OwnerWords().UnkeyedOwnerFolders();
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(*after, fresh());
    // A second read with no change in between must agree with the first, whether or not it is
    // answered from the kept list.
    auto again = r->OwnerWords().UnkeyedOwnerFolders();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *after);
  }
  EXPECT_EQ(fresh(), (std::vector<std::string>{"/w/f", "/w/b"}));
}

// After both kinds are written where no unkeyed row was stored, the
// unkeyed folders are a fresh read's: rows new to an empty store, a key
// repeated within the write, a key stored before, and a stored row the
// keep time deletes.
TEST_F(OwnerWordsTest, TheUnkeyedFoldersAfterAWriteOfBothKindsAreAFreshRead) {
  // Known is set without a repository key: the folder listing goes by the flag, not by whether the
  // key is empty.
  auto answer = [](std::string tool, std::string cwd, bool known) {
    OwnerAnswerRow a = FirstAnswer();
    a.ToolUseID = std::move(tool);
    a.Cwd = std::move(cwd);
    a.RepoKnown = known;
    return a;
  };
  auto statement = [](std::string uuid, std::string cwd, bool known, Time at = OwnerDay(3)) {
    return OwnerStatementRow{"ses_1", std::move(uuid), "", known, std::move(cwd), "", at, "w"};
  };
  struct Case {
    std::string name;
    std::vector<OwnerAnswerRow> stored_answers;
    std::vector<OwnerStatementRow> stored;
    std::vector<OwnerAnswerRow> answers;
    std::vector<OwnerStatementRow> statements;
    Time keep;
    std::vector<std::string> want;
  };
  // In the second case u1 is stored unknown and settled within the same write, so /w/x must not be
  // listed. In the third the new folders belong to keys stored earlier, so they are dropped and
  // the list stays empty. In the last, one statement goes as another comes, so that table holds
  // one row before and after.
  const std::vector<Case> cases = {
      {"all new to an empty store", {}, {},
       {answer("t1", "/w/c", false), answer("t2", "/w/k", true), answer("t3", "/w/a", false)},
       {statement("u1", "/w/d", false), statement("u2", "/w/a", false),
        statement("u3", "/w/k", true), statement("u4", "/w/e", false)},
       Time{}, {"/w/c", "/w/a", "/w/d", "/w/e"}},
      {"a key repeated, known the second time", {}, {},
       {answer("t1", "/w/a", false)},
       {statement("u1", "/w/x", false), statement("u1", "/w/x", true)},
       Time{}, {"/w/a"}},
      {"keys stored known before", {answer("t1", "/w/k", true)}, {statement("u1", "/w/k", true)},
       {answer("t1", "/w/y", false)}, {statement("u1", "/w/z", false)},
       Time{}, {}},
      {"a stored row deleted by the keep time", {answer("t9", "/w/k", true)},
       {statement("old", "/w/k", true, OwnerDay(1))},
       {answer("t1", "/w/a", false)}, {statement("u1", "/w/b", false, OwnerDay(5))},
       OwnerDay(4), {"/w/a", "/w/b"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    state_ = tmp_.Sub("case-" + std::to_string(i));
    auto r = Open();
    // Stored with the zero keep time, so that the row of day 1 gets in and is left for the write
    // under test to delete.
    if (!c.stored.empty()) {
      OwnerWordsWritten w = r->OwnerWords().AddOwnerWords(c.stored_answers, c.stored, Time{});
      ASSERT_TRUE(w.answers && w.statements);
    }
    // Makes sure of the starting state, no unkeyed folder, and gives the registry an empty list
    // that the coming write has to bring up to date.
    auto before = r->OwnerWords().UnkeyedOwnerFolders();
    ASSERT_TRUE(before);
    ASSERT_TRUE(before->empty());
    OwnerWordsWritten w = r->OwnerWords().AddOwnerWords(c.answers, c.statements, c.keep);
    ASSERT_TRUE(w.answers && w.statements);
    std::vector<std::string> fresh;
    auto db = Raw();
    for (const char* table : {"owner_answers", "owner_statements"}) {
      auto q = db->Prepare(fmt::format("SELECT cwd FROM {} WHERE repo_known = 0", table));
      ASSERT_TRUE(q);
      for (;;) {
        auto row = q->Step();
        ASSERT_TRUE(row);
        if (!*row) break;
        if (std::find(fresh.begin(), fresh.end(), q->Text(0)) == fresh.end()) fresh.push_back(q->Text(0));
      }
    }
    // The raw read is held to the traced result first; the registry is then compared with that
    // read, so an error in the case itself shows apart from one in the registry.
    EXPECT_EQ(fresh, c.want);
    auto after = r->OwnerWords().UnkeyedOwnerFolders();
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(*after, fresh);
  }
}

// The writes compiled ahead store what they store made at the flush, every
// batch size among them; a reader compiles nothing and creates nothing.
TEST_F(OwnerWordsTest, WritesCompiledAheadStoreTheSameRows) {
  std::vector<OwnerStatementRow> rows;
  // 169 rows in all, every other one with its repository known, so both values of the flag pass
  // through the write.
  for (int i = 0; i < 128 + 32 + 8 + 1; ++i)
    rows.push_back({"ses_1", "u" + std::to_string(i), "", i % 2 == 0, "/w/" + std::to_string(i % 3),
                    "", OwnerDay(3), "w"});
  std::vector<std::vector<OwnerStatementRow>> stored;
  for (bool ahead : {false, true}) {
    SCOPED_TRACE(ahead);
    state_ = tmp_.Sub(ahead ? "ahead" : "at-the-flush");
    auto r = Open();
    if (ahead) r->OwnerWords().PrepareOwnerWordsAhead();
    OwnerWordsWritten w = r->OwnerWords().AddOwnerWords({FirstAnswer()}, rows, Time{});
    ASSERT_TRUE(w.answers && w.statements);
    auto got = r->OwnerWords().OwnerStatements(Time{});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), rows.size());
    stored.push_back(*got);
    auto answers = r->OwnerWords().OwnerAnswers(Time{});
    ASSERT_TRUE(answers);
    EXPECT_EQ(answers->size(), 1u);
  }
  EXPECT_EQ(stored[0], stored[1]);
  // Nothing has been written in this directory, so if the file existed afterwards, the reader
  // would have made it.
  state_ = tmp_.Sub("reader");
  auto reader = Open(/*reader=*/true);
  reader->OwnerWords().PrepareOwnerWordsAhead();
  EXPECT_FALSE(std::filesystem::exists(state_ + "/registry.db"));
}

TEST_F(OwnerWordsTest, ListsThatDoNotDecodeReadAsNone) {
  auto r = Open();
  ASSERT_TRUE(r->OwnerWords().AddOwnerAnswers({FirstAnswer()}));
  auto db = Raw();
  // Two ways of being undecodable: text that is no JSON, and valid JSON that is an object where a
  // list is expected. The read must still succeed, with the untouched descriptions intact.
  ASSERT_TRUE(db->Exec("UPDATE owner_answers SET labels = 'not json', offered = '{\"label\":1}'"));
  auto got = r->OwnerWords().OwnerAnswers(Time{});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_TRUE((*got)[0].Labels.empty());
  EXPECT_TRUE((*got)[0].Offered.empty());
  EXPECT_EQ((*got)[0].Descriptions, (std::vector<std::string>{"go left"}));
}

TEST_F(OwnerWordsTest, AReaderOnAnOlderFileSeesNoRowsAndWritesNothing) {
  {
    auto w = Open();
    ASSERT_TRUE(w->OwnerWords().AddOwnerStatements({{"ses_1", "u1", "", false, "/w", "", OwnerDay(3), "w"}}, Time{}));
    ASSERT_TRUE(w->Close());
  }
  // Stands for a file that never had this table; the statements remain, so reads that use both
  // tables have one to find and one to miss.
  ASSERT_TRUE(Raw()->Exec("DROP TABLE owner_answers"));
  auto r = Open(/*reader=*/true);
  auto answers = r->OwnerWords().OwnerAnswers(Time{});
  ASSERT_TRUE(answers) << answers.error().text();
  EXPECT_TRUE(answers->empty());
  auto awaiting = r->OwnerWords().SessionsAwaitingOptions();
  ASSERT_TRUE(awaiting) << awaiting.error().text();
  EXPECT_TRUE(awaiting->empty());
  auto folders = r->OwnerWords().UnkeyedOwnerFolders();
  ASSERT_TRUE(folders) << folders.error().text();
  // The missing answers table adds no folders and does not hide those of the statements.
  EXPECT_EQ(*folders, (std::vector<std::string>{"/w"}));
  // The table path beside the model reads a missing table as empty.
  int64_t rows = -1;
  // The call succeeds yet rows keeps its starting -1, so no count was delivered; a count over an
  // empty table would have set it to 0.
  ASSERT_TRUE(r->TableRead("owner_answers", [&](store::Db& db) -> Status {
    KESH_ASSIGN_OR_RETURN(rows, db.QueryInt64("SELECT count(*) FROM owner_answers"));
    return Ok();
  }));
  EXPECT_EQ(rows, -1);

  // The lists are not empty on purpose: an empty one writes nothing and could not show the
  // refusal.
  std::vector<std::pair<std::string, Status>> writes;
  writes.emplace_back("answers", r->OwnerWords().AddOwnerAnswers({FirstAnswer()}));
  writes.emplace_back("statements", r->OwnerWords().AddOwnerStatements({{"s", "u", "", false, "", "", OwnerDay(3), "x"}}, Time{}));
  writes.emplace_back("key", r->OwnerWords().KeyOwnerFolder("/w", "remote:github.com/o/a"));
  journal::Change c;
  c.kind = "registry.owner_folder_keyed";
  writes.emplace_back("table", r->TableTx(c, "writing", [](store::Db& db) -> Status {
    KESH_TRY(db.Run("DELETE FROM owner_statements"));
    return Ok();
  }));
  for (const auto& [name, st] : writes) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kErrReadOnly));
    // The text has no part naming the operation, the same for all four, as the refusal comes
    // before any transaction is begun.
    EXPECT_EQ(st.error().text(), "registry: a read-only handle cannot write");
  }
  ASSERT_TRUE(r->Close());
  auto db = Raw();
  // Checks the file and not only the errors: the dropped table was not created again, and the
  // statement outlived the attempted delete.
  EXPECT_EQ(*db->QueryInt64("SELECT count(*) FROM sqlite_master WHERE name = 'owner_answers'"), 0);
  EXPECT_EQ(*db->QueryInt64("SELECT count(*) FROM owner_statements"), 1);
}

}  // namespace
}  // namespace kesh::registry
