#include "boardread/read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/json_record.h"
#include "wire/topics_work.h"

namespace kesh::boardread {
namespace {

// The board the topic's own records read from a work value.
BoardWork RecordsBoard(const std::string& value) {
  Result<wire::Work> w = json::Decode<wire::Work>(value);
  EXPECT_TRUE(w.has_value()) << value;
  return w ? BoardOf(*w) : BoardWork{};
}

std::string Snapshot(const std::string& work) {
  return R"({"type":"snapshot","at":"2026-08-19T00:00:00Z","data":{"work":)" + work + "}}\n";
}

const std::string kBoard = R"({"agents":[
  {"agent":"fenlow","agent_id":"agt_fenlow","repository":"r","active":1,"ready":2,
   "queue_summary":"2 open","piling_up":true,"capacity":"draining","capacity_conflict":"two sessions",
   "questions":[{"id":"Q-1","task":"T-2","question":"Which bucket?","asked_at":"2026-08-19T00:00:00Z"}],
   "tasks":[
     {"id":"T-1","title":"Tidy \"the\" build\u0007","summary":"s","state":"active","age_s":61,
      "created_at":"2026-08-18T23:59:00Z","reserved_for":"ses_1",
      "standing":{"word":"in hand","line":"wiring it","since":"2026-08-18T23:58:30.25Z","waits_on":"x"},
      "attempts":[{"n":1}],"issue":{"number":3}},
     {"id":"T-2","title":"Upload","state":"waiting_for_human","age_s":5,"created_at":"0001-01-01T00:00:00Z"}]},
  {"agent":"aster","tasks":[{"id":"T-3","title":"Täsk ✓","state":"ready","age_s":0,"standing":null,"created_at":null}]}],
 "note":"two agents","live_questions":[],"fold_suggestions_more":0})";

// A board of one agent with `counts` (members of its queue) and `tasks`
// tasks, the counts before the list or after it.
std::string Counted(const std::string& counts, int tasks, bool counts_after = false) {
  std::string list = R"("tasks":[)";
  for (int i = 1; i <= tasks; ++i) {
    const std::string n = std::to_string(i);
    list += std::string(i > 1 ? "," : "") + R"({"id":"T-)" + n + R"(","title":"Task )" + n + R"( of the long list","state":"ready"})";
  }
  list += "]";
  return R"({"agents":[{"agent":"a",)" + (counts_after ? list + "," + counts : counts + "," + list) + "}]}";
}

// A board of one agent whose tasks were created at `stamps`, in turn; each
// task's standing since the same stamp.
std::string Stamped(const std::vector<std::string>& stamps) {
  std::string list;
  for (size_t i = 0; i < stamps.size(); ++i) {
    list += fmt::format(R"({}{{"id":"T-{}","created_at":"{}","standing":{{"word":"paused","since":"{}"}}}})",
                        i > 0 ? "," : "", i + 1, stamps[i], stamps[i]);
  }
  return R"({"agents":[{"agent":"a","tasks":[)" + list + "]}]}";
}

TEST(BoardLineReader, ReadsWhatTheRecordsRead) {
  struct Case {
    const char* name;
    std::string line;
    std::string work;  // the work value the records read
  };
  const std::string topic_line = R"({"type":"update","topic":"work","data":)" + kBoard + "}";
  const Case cases[] = {
      {"snapshot", Snapshot(kBoard), kBoard},
      {"topic update", topic_line, kBoard},
      {"empty board", Snapshot(R"({"agents":[]})"), R"({"agents":[]})"},
      {"one task",
       Snapshot(R"({"agents":[{"agent":"fenlow","tasks":[{"id":"T-1","title":"Tidy","state":"active","age_s":4,)"
                R"("created_at":"2026-08-18T23:00:00Z","standing":{"word":"in hand","line":"on it"}}]}]})"),
       R"({"agents":[{"agent":"fenlow","tasks":[{"id":"T-1","title":"Tidy","state":"active","age_s":4,)"
       R"("created_at":"2026-08-18T23:00:00Z","standing":{"word":"in hand","line":"on it"}}]}]})"},
      {"null members keep their defaults",
       Snapshot(R"({"agents":[{"agent":null,"piling_up":null,"tasks":[{"id":"T-1","age_s":null,"title":null}],"questions":null}],"note":null})"),
       R"({"agents":[{"agent":null,"piling_up":null,"tasks":[{"id":"T-1","age_s":null,"title":null}],"questions":null}],"note":null})"},
      {"unshown members of every kind",
       Snapshot(R"({"agents":[{"agent":"a","x":[true,false,null,-1.5e-3,"\u00e9\n",{"y":[[],{}]}],)"
                R"("tasks":[{"id":"T-1","summary":"a \"b\" \ud83d\ude00","done":false,"n":-0,"title":"\u00e9t\u00e9"}]}],"extra":{}})"),
       R"({"agents":[{"agent":"a","x":[true,false,null,-1.5e-3,"\u00e9\n",{"y":[[],{}]}],)"
       R"("tasks":[{"id":"T-1","summary":"a \"b\" \ud83d\ude00","done":false,"n":-0,"title":"\u00e9t\u00e9"}]}],"extra":{}})"},
      // The queue's counts only say how much room to make: the list is what counts.
      {"counts below the list", Snapshot(Counted(R"("ready":1,"active":0)", 3)), Counted(R"("ready":1,"active":0)", 3)},
      {"counts far above the list", Snapshot(Counted(R"("ready":1000000000000,"blocked":9223372036854775807)", 2)),
       Counted(R"("ready":1000000000000,"blocked":9223372036854775807)", 2)},
      {"negative counts", Snapshot(Counted(R"("active":-5,"taken":-9223372036854775807)", 2)),
       Counted(R"("active":-5,"taken":-9223372036854775807)", 2)},
      {"counts after the list", Snapshot(Counted(R"("ready":1)", 4, true)), Counted(R"("ready":1)", 4, true)},
      // Each stamp is its own: repeated, changed in one place, repeated
      // after another, with a fraction.
      {"stamps repeated and changed",
       Snapshot(Stamped({"2026-08-18T23:00:00Z", "2026-08-18T23:00:00Z", "2026-08-18T23:00:01Z",
                         "2026-08-18T23:00:00Z", "2026-08-18T23:00:00.5Z", "2026-08-18T23:00:00Z"})),
       Stamped({"2026-08-18T23:00:00Z", "2026-08-18T23:00:00Z", "2026-08-18T23:00:01Z", "2026-08-18T23:00:00Z",
                "2026-08-18T23:00:00.5Z", "2026-08-18T23:00:00Z"})},
      {"a repeated key: the last counts",
       Snapshot(R"({"agents":[{"agent":"a","agent":"b","tasks":[{"id":"T-1","standing":{"word":"paused"},"standing":null}]}]})"),
       R"({"agents":[{"agent":"b","tasks":[{"id":"T-1","standing":null}]}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineReader r;
    BoardWork got;
    ASSERT_EQ(r.Read(c.line, got), LineSays::kBoard);
    EXPECT_EQ(got, RecordsBoard(c.work));
  }
}

TEST(BoardLineReader, TheFirstBoardHoldsEveryShownMember) {
  LineReader r;
  BoardWork got;
  ASSERT_EQ(r.Read(Snapshot(kBoard), got), LineSays::kBoard);
  ASSERT_EQ(got.agents.size(), 2u);
  const BoardAgent& a = got.agents[0];
  EXPECT_EQ(a.agent, "fenlow");
  EXPECT_EQ(a.queue_summary, "2 open");
  EXPECT_TRUE(a.piling_up);
  EXPECT_EQ(a.capacity_conflict, "two sessions");
  ASSERT_EQ(a.questions.size(), 1u);
  EXPECT_EQ(a.questions[0].question, "Which bucket?");
  ASSERT_EQ(a.tasks.size(), 2u);
  EXPECT_EQ(a.tasks[0].title, "Tidy \"the\" build\a");
  EXPECT_EQ(a.tasks[0].age_s, 61);
  ASSERT_TRUE(a.tasks[0].standing.has_value());
  ASSERT_TRUE(a.tasks[0].standing->since.has_value());
  EXPECT_EQ(FormatRFC3339Nano(*a.tasks[0].standing->since), "2026-08-18T23:58:30.25Z");
  ASSERT_TRUE(a.tasks[1].created_at.has_value());
  EXPECT_EQ(*a.tasks[1].created_at, Time{});
  EXPECT_FALSE(got.agents[1].tasks[0].created_at.has_value());
  EXPECT_EQ(got.note, "two agents");
}

TEST(BoardLineReader, LinesWithoutTheBoard) {
  struct Case {
    const char* name;
    std::string line;
    LineSays want;
  };
  const Case cases[] = {
      {"another topic's update", R"({"type":"update","topic":"runs","data":{}})", LineSays::kNothing},
      {"an acknowledgement", R"({"type":"subscribed","topics":["work"]})", LineSays::kNothing},
      {"not an object", "[1,2]", LineSays::kNothing},
      {"a type that is not a string", R"({"type":1,"data":{"work":{}}})", LineSays::kNothing},
      {"a snapshot without work", R"({"type":"snapshot","data":{"runs":{}}})", LineSays::kNoValue},
      {"a snapshot whose work is null", R"({"type":"snapshot","data":{"work":null}})", LineSays::kNoValue},
      {"a snapshot whose data is a list", R"({"type":"snapshot","data":[]})", LineSays::kNoValue},
      {"a snapshot with only a case-blind key", R"({"type":"snapshot","data":{"Work":{}}})", LineSays::kNoValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineReader r;
    BoardWork got;
    got.note = "left over";
    EXPECT_EQ(r.Read(c.line, got), c.want);
    EXPECT_EQ(got, BoardWork{});
  }
}

// Every line the records would read otherwise goes to them.
TEST(BoardLineReader, LeavesToTheRecordsWhatTheyJudgeOtherwise) {
  const std::string cases[] = {
      "{\"type\":\"snapshot\"",                                             // cut short
      Snapshot(R"({"agents":[{"agent":"a","tasks":[{"id":"T-1","title":"bad \xff byte"}]}]})"),
      Snapshot(R"({"agents":[{"agent":"a","tasks":[{"id":"T-1","age_s":1.0}]}]})"),
      Snapshot(R"({"agents":[{"agent":"a","tasks":[{"id":"T-1","age_s":1e3}]}]})"),
      Snapshot(R"({"agents":[{"agent":"a","tasks":[{"id":"T-1","age_s":18446744073709551615}]}]})"),
      Snapshot(R"({"agents":[{"agent":"a","tasks":[{"id":"T-1","title":7}]}]})"),
      Snapshot(R"({"agents":[{"agent":"a","tasks":[{"ID":"T-1"}]}]})"),
      Snapshot(R"({"agents":[{"Agent":"a"}]})"),
      Snapshot(R"({"agents":[{"agent":"a","tasks":[{"id":"T-1","reServed_for":"b"}]}]})"),
      // U+017F folds to s: "state" to a case-blind match.
      Snapshot(R"({"agents":[{"agent":"a","tasks":[{"id":"T-1","\u017ftate":"ready"}]}]})"),
      Snapshot("{\"agents\":[{\"agent\":\"a\",\"tasks\":[{\"id\":\"T-1\",\"\xc5\xbftate\":\"ready\"}]}]}"),
      Snapshot(R"({"agents":[{"agent":"a","tasks":[{"id":"T-1","created_at":"yesterday"}]}]})"),
      Snapshot(R"({"agents":[{"agent":"a","tasks":[{"id":"T-1","standing":"in hand"}]}]})"),
      Snapshot(R"({"agents":[{"agent":"a","piling_up":"yes"}]})"),
      Snapshot(R"({"agents":{}})"),
      Snapshot(R"([])"),
      R"({"Type":"snapshot","data":{"work":{}}})",
      R"({"type":"update","topic":"work"})",
  };
  for (const std::string& line : cases) {
    SCOPED_TRACE(line);
    LineReader r;
    BoardWork got;
    EXPECT_EQ(r.Read(line, got), LineSays::kUnsure);
    EXPECT_EQ(got, BoardWork{});
  }
}

// The members the board does not show are checked too: a line that is not
// valid JSON anywhere is never read here, even where the fault lies in a
// member no board shows. Most such lines the general parse refuses as well;
// the rest (invalid UTF-8, a lone surrogate) it reads its own way.
TEST(BoardLineReader, LeavesAMalformedLineToTheGeneralParse) {
  auto task = [](const std::string& extra) {
    return Snapshot(R"({"agents":[{"agent":"a","tasks":[{"id":"T-1",)" + extra + R"(,"title":"t"}]}]})");
  };
  struct Case {
    const char* name;
    std::string line;
    bool general_refuses;
  };
  const Case cases[] = {
      {"a word cut short", task(R"("done":tru)"), true},
      {"a number with two points", task(R"("n":1.2.3)"), true},
      {"a number with a leading zero", task(R"("n":01)"), true},
      {"a lone minus", task(R"("n":-)"), true},
      {"a list without a comma", task(R"("ns":[1 2])"), true},
      {"a list closed as an object", task(R"("ns":[1,2})"), true},
      {"a member without a colon", task(R"("issue":{"number" 3})"), true},
      {"an unknown escape", task(R"("summary":"a\x")"), true},
      {"a lone low surrogate", task(R"("summary":"\udc00")"), false},
      {"a high surrogate alone", task(R"("summary":"\ud800 x")"), false},
      {"a control character in a string", task("\"summary\":\"a\tb\""), true},
      {"invalid UTF-8 in an unshown key", task("\"k\xff\":1"), false},
      {"a trailing comma", task(R"("ns":[1,])"), true},
      {"a bare word", task(R"("n":nothing)"), true},
      {"a null cut short", task(R"("n":nul)"), true},
      {"a second document after the line", Snapshot(R"({"agents":[]})") + " {}", true},
      {"a closing brace too many", Snapshot(R"({"agents":[]})") + "}", true},
      {"a word after the line", Snapshot(R"({"agents":[]})") + " x", true},
      {"a snapshot without work, malformed elsewhere", R"({"type":"snapshot","at":[1 2],"data":{"runs":{}}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::Document::Parse(c.line).has_value(), !c.general_refuses);
    LineReader r;
    BoardWork got;
    EXPECT_EQ(r.Read(c.line, got), LineSays::kUnsure);
    EXPECT_EQ(got, BoardWork{});
  }
}

// The line is read in one pass, in its members' order: where a later member
// changes what the data was read as, the general parse decides.
TEST(BoardLineReader, MembersInAnotherOrder) {
  const std::string board = R"({"agents":[{"agent":"a","tasks":[{"id":"T-1"}]}]})";
  struct Case {
    const char* name;
    std::string line;
    LineSays want;
  };
  const Case cases[] = {
      {"data before type", R"({"data":{"work":)" + board + R"(},"type":"snapshot"})", LineSays::kUnsure},
      {"type changed after data",
       R"({"type":"snapshot","data":{"work":)" + board + R"(},"type":"update","topic":"work"})", LineSays::kUnsure},
      {"type changed to another kind after data",
       R"({"type":"snapshot","data":{"work":)" + board + R"(},"type":"ack"})", LineSays::kNothing},
      {"data repeated: the last counts",
       R"({"type":"snapshot","data":{"work":{"agents":[]}},"data":{"work":)" + board + "}}", LineSays::kBoard},
      {"work repeated: the last counts", R"({"type":"snapshot","data":{"work":{"agents":[]},"work":)" + board + "}}",
       LineSays::kBoard},
      {"work repeated, the last null", R"({"type":"snapshot","data":{"work":)" + board + R"(,"work":null}})",
       LineSays::kNoValue},
      {"an escaped key is the key", R"({"type":"snapshot","data":{"w\u006frk":)" + board + "}}", LineSays::kBoard},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineReader r;
    BoardWork got;
    EXPECT_EQ(r.Read(c.line, got), c.want);
    if (c.want == LineSays::kBoard) {
      EXPECT_EQ(got, RecordsBoard(board));
    } else {
      EXPECT_EQ(got, BoardWork{});
    }
  }
}

// A line whose string has room after it is read in place; what lies in
// that room is no part of the line.
TEST(BoardLineReader, ReadsALineWithRoomAfterItInPlace) {
  for (const char filler : {'\0', ' ', '}', '"', 'x'}) {
    SCOPED_TRACE(static_cast<int>(filler));
    for (const size_t room : {size_t{200}, size_t{4} << 20}) {
    std::string line = Snapshot(kBoard);
    const size_t size = line.size();
    line.resize(size + room, filler);
    line.resize(size);
    ASSERT_GE(line.capacity() - line.size(), 64u);
    LineReader r;
    BoardWork got;
    ASSERT_EQ(r.Read(line, got), LineSays::kBoard);
    EXPECT_EQ(got, RecordsBoard(kBoard));
    }
  }
}

// Keys are looked at eight bytes at a time for their end or an escape: an
// unshown key of every length is passed over, and a shown one escaped at
// any of its places is still the member it names, as in the records.
TEST(BoardLineReader, KeysOfEveryLengthAndEscapedAtEveryPlace) {
  // The line's one task, read as the records read it.
  auto onlyTask = [](const std::string& work) -> std::optional<BoardTask> {
    LineReader r;
    BoardWork got;
    if (r.Read(Snapshot(work), got) != LineSays::kBoard) return std::nullopt;
    EXPECT_EQ(got, RecordsBoard(work));
    if (got.agents.size() != 1 || got.agents[0].tasks.size() != 1) return std::nullopt;
    return got.agents[0].tasks[0];
  };
  for (size_t k = 0; k <= 20; ++k) {
    SCOPED_TRACE(k);
    const std::string work = R"({"agents":[{"agent":"a","tasks":[{")" + std::string(k, 'x') +
                             R"(":"v","id":"T-1","title":"Tidy","state":"ready"}]}]})";
    const std::optional<BoardTask> t = onlyTask(work);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->title, "Tidy");
  }
  const std::string key = "reserved_for";
  for (size_t at = 0; at < key.size(); ++at) {
    SCOPED_TRACE(at);
    const std::string escaped = key.substr(0, at) + fmt::format("\\u{:04x}", key[at]) + key.substr(at + 1);
    const std::string work = R"({"agents":[{"agent":"a","tasks":[{"id":"T-1",")" + escaped +
                             R"(":"ses_1","state":"ready"}]}]})";
    const std::optional<BoardTask> t = onlyTask(work);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->reserved_for, "ses_1");
  }
}

// A shown key with a capital at any of its places is left to the records'
// case-blind match, on either side of eight bytes.
TEST(BoardLineReader, AShownKeyWithACapitalAnywhereIsLeftToTheRecords) {
  const struct {
    std::string key;
    std::string work;  // with $ for the key
  } cases[] = {
      {"reserved_for", R"({"agents":[{"agent":"a","tasks":[{"id":"T-1","$":"ses_1"}]}]})"},
      {"capacity_conflict", R"({"agents":[{"agent":"a","$":"two"}]})"},
      {"id", R"({"agents":[{"agent":"a","tasks":[{"$":"T-1"}]}]})"},
  };
  for (const auto& c : cases) {
    for (size_t at = 0; at < c.key.size(); ++at) {
      std::string key = c.key;
      if (key[at] < 'a' || key[at] > 'z') continue;
      key[at] = static_cast<char>(key[at] - 32);
      SCOPED_TRACE(key);
      std::string work = c.work;
      work.replace(work.find('$'), 1, key);
      LineReader r;
      BoardWork got;
      EXPECT_EQ(r.Read(Snapshot(work), got), LineSays::kUnsure);
    }
  }
}

// Strings are looked at sixteen and eight bytes at a time for their end, an
// escape, a control character or a byte past ASCII: each of these, at every
// place of strings of every length up to past two looks, and a string ending
// at every place before the line's end, read as the records read them.
TEST(BoardLineReader, StringsOfEveryLengthWithEverySpecialByteAtEveryPlace) {
  const struct {
    const char* name;
    std::string written;  // as it stands in the line
  } specials[] = {
      {"an escaped quote", R"(\")"}, {"a backslash", R"(\\)"},  {"a line feed", R"(\n)"},
      {"a code unit", R"(\u00e9)"},  {"a pair", R"(\ud83d\ude00)"}, {"two bytes", "\xc3\xa9"},
      {"three bytes", "\xe2\x9c\x93"}, {"four bytes", "\xf0\x9f\x98\x80"},
  };
  for (const auto& sp : specials) {
    for (size_t len = 0; len <= 40; ++len) {
      for (size_t at = 0; at <= len; at += (len < 20 ? 1 : 7)) {
        SCOPED_TRACE(fmt::format("{} at {} of {}", sp.name, at, len));
        const std::string text = std::string(at, 'a') + sp.written + std::string(len - at, 'b');
        const std::string work = R"({"agents":[{"agent":"a","tasks":[{"id":"T-1","summary":")" + text +
                                 R"(","title":")" + text + R"("}]}],"note":")" + text + R"("})";
        LineReader r;
        BoardWork got;
        ASSERT_EQ(r.Read(Snapshot(work), got), LineSays::kBoard);
        EXPECT_EQ(got, RecordsBoard(work));
      }
    }
  }
}

// A line cut or with one byte changed anywhere is either left to the
// general parse or read as the records read it: the line must be one the
// general parse accepts, its board the records' board wherever they read one.
TEST(BoardLineReader, ALineChangedAnywhereIsReadAsTheRecordsReadItOrLeftToThem) {
  const std::string line = Snapshot(kBoard);
  auto check = [](const std::string& changed) {
    LineReader r;
    BoardWork got;
    const LineSays says = r.Read(changed, got);
    if (says == LineSays::kUnsure) {
      EXPECT_EQ(got, BoardWork{});
      return;
    }
    Result<json::Document> doc = json::Document::Parse(changed);
    ASSERT_TRUE(doc.has_value()) << "read a line the general parse refuses";
    if (says != LineSays::kBoard) {
      EXPECT_EQ(got, BoardWork{});
      return;
    }
    // An unshown member the records judge (a question's time, say) is
    // only checked as JSON here: where the records refuse the value, there
    // is no board of theirs to compare.
    const json::Value work = doc->root().Get("data").GetExact("work");
    wire::Work w;
    if (json::DecodeValue(work, w)) {
      EXPECT_EQ(got, BoardOf(w));
    }
  };
  for (size_t cut = 0; cut < line.size(); ++cut) {
    SCOPED_TRACE(fmt::format("cut at {}", cut));
    check(line.substr(0, cut));
  }
  for (size_t at = 0; at < line.size(); ++at) {
    for (const char b : {'"', '\\', '{', '}', '[', ']', ',', ':', ' ', '0', 'n', 'A', '\x01', '\x80', '\xc3'}) {
      if (line[at] == b) continue;
      SCOPED_TRACE(fmt::format("byte {} at {}", static_cast<int>(static_cast<unsigned char>(b)), at));
      std::string changed = line;
      changed[at] = b;
      check(changed);
    }
  }
}

TEST(BoardLineReader, OneReaderReadsLineAfterLine) {
  LineReader r;
  BoardWork got;
  EXPECT_EQ(r.Read(R"({"type":"update","topic":"runs","data":{}})", got), LineSays::kNothing);
  EXPECT_EQ(r.Read(Snapshot(kBoard), got), LineSays::kBoard);
  EXPECT_EQ(got, RecordsBoard(kBoard));
  EXPECT_EQ(r.Read(Snapshot(R"({"agents":[]})"), got), LineSays::kBoard);
  EXPECT_TRUE(got.agents.empty());
}

// A board's texts are its own: they stay after the line is overwritten and
// gone, after the reader has read another line with escapes of its own (an
// unescaped text is made in the parse's buffers) and is gone too, and in a
// copy after the board read is gone; so do those of a board made from the
// records after the records are gone.
TEST(BoardLineReader, TheBoardsTextsOutliveTheLineTheReaderAndTheRecords) {
  const BoardWork want = RecordsBoard(kBoard);
  std::optional<BoardWork> kept;
  {
    auto r = std::make_unique<LineReader>();
    std::string line = Snapshot(kBoard);
    line.reserve(line.size() + 64);  // read where it lies
    {
      BoardWork got;
      ASSERT_EQ(r->Read(line, got), LineSays::kBoard);
      kept = got;
    }
    std::fill(line.begin(), line.end(), 'x');
    line.clear();
    line.shrink_to_fit();
    const std::string other = Snapshot(
        R"({"agents":[{"agent":"\u0061\u0062","tasks":[{"id":"T-\u0039","title":"\"q\" \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9 \u0007",)"
        R"("standing":{"word":"p\u0061used","line":"\ttab"}}]}],"note":"\u006e\u006f\u0074\u0065"})");
    BoardWork second;
    ASSERT_EQ(r->Read(other, second), LineSays::kBoard);
    EXPECT_EQ(second.agents.at(0).tasks.at(0).title, "\"q\" \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9 \a");
  }
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, want);
  EXPECT_EQ(kept->agents.at(0).tasks.at(0).title, "Tidy \"the\" build\a");

  BoardWork from_records;
  {
    Result<wire::Work> w = json::Decode<wire::Work>(kBoard);
    ASSERT_TRUE(w.has_value());
    from_records = BoardOf(*w);
    for (wire::WorkAgent& a : w->agents) {
      std::fill(a.agent.begin(), a.agent.end(), 'x');
      for (wire::WorkTask& t : a.tasks) std::fill(t.title.begin(), t.title.end(), 'x');
    }
  }
  EXPECT_EQ(from_records, want);
  EXPECT_EQ(from_records.agents.at(1).tasks.at(0).title, "T\u00e4sk \u2713");
}

}  // namespace
}  // namespace kesh::boardread
