#include "boardread/board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/json_record.h"
#include "wire/topics_work.h"

namespace kesh::boardread {
namespace {

const std::string kBoard = R"({"agents":[
  {"agent":"fenlow","agent_id":"agt_fenlow","repository":"r","active":1,"ready":2,
   "queue_summary":"2 open","piling_up":true,"capacity":"draining","capacity_conflict":"two sessions",
   "questions":[{"id":"Q-1","task":"T-2","question":"Which bucket?","asked_at":"2026-08-19T00:00:00Z"},
                {"id":"Q-2","task":"T-1","question":"Done?","asked_at":"2026-08-19T00:00:00Z",
                 "answer":{"by":"owner","at":"2026-08-19T00:01:00Z","words":"yes"}}],
   "tasks":[
     {"id":"T-1","title":"Tidy \"the\" build\u0007","summary":"s","state":"active","age_s":61,
      "created_at":"2026-08-18T23:59:00Z","reserved_for":"ses_1",
      "standing":{"word":"in hand","line":"wiring it","since":"2026-08-18T23:58:30.25Z","waits_on":"x"},
      "attempts":[{"n":1}],"issue":{"number":3}},
     {"id":"T-2","title":"Upload","state":"waiting_for_human","age_s":5,"created_at":"0001-01-01T00:00:00Z"}]},
  {"agent":"aster","tasks":[{"id":"T-3","title":"Täsk ✓","state":"ready","age_s":0,"standing":null,"created_at":null}]}],
 "note":"two agents","live_questions":[],"fold_suggestions_more":0})";

BoardWork BoardOfText(const std::string& text) {
  Result<wire::Work> w = json::Decode<wire::Work>(text);
  EXPECT_TRUE(w.has_value()) << text;
  return w ? BoardOf(*w) : BoardWork{};
}

// The board read from a parsed value, or none when it does not decode.
// keys: parse with the board's key filter, as `kesh work` reads the line.
std::optional<BoardWork> BoardOfParsed(const std::string& text, bool keys = false) {
  Result<json::Document> doc = keys ? json::Document::Parse(text, BoardKeys()) : json::Document::Parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  if (!doc) return std::nullopt;
  Result<BoardWork> b = BoardOfValue(doc->root());
  if (!b) return std::nullopt;
  return std::move(*b);
}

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

// Whatever the whole records read, the board read from the parsed value
// reads too, member for member; what they refuse for a shown member, it
// refuses.
TEST(BoardOfValue, ReadsWhatTheRecordsRead) {
  const std::string cases[] = {
      kBoard,
      R"({"agents":[]})",
      R"({})",
      R"(null)",
      R"({"agents":[{"agent":null,"piling_up":null,"tasks":[{"id":"T-1","age_s":null,"title":null}],"questions":null}],"note":null})",
      R"({"agents":[{"agent":"a","x":[true,false,null,-1.5e-3,"\u00e9\n",{"y":[[],{}]}],)"
      R"("tasks":[{"id":"T-1","summary":"a \"b\" \ud83d\ude00","done":false,"n":-0,"title":"\u00e9t\u00e9"}]}],"extra":{}})",
      Counted(R"("ready":1,"active":0)", 3),
      Counted(R"("ready":1000000000000,"blocked":9223372036854775807)", 2, true),
      Stamped({"2026-08-18T23:00:00Z", "2026-08-18T23:00:00Z", "2026-08-18T23:00:01Z", "2026-08-18T23:00:00.5Z"}),
      // Repeated keys: the last counts; a case-blind key reaches its member,
      // the exact one wins over it.
      R"({"agents":[{"agent":"a","agent":"b","tasks":[{"id":"T-1","standing":{"word":"paused"},"standing":null}]}]})",
      R"({"Agents":[{"AGENT":"a","Tasks":[{"ID":"T-1","reServed_for":"b","Standing":{"Word":"w","SINCE":"2026-08-18T23:00:00Z"}}]}],"NOTE":"n"})",
      R"({"agents":[{"agent":"exact","Agent":"blind"}]})",
      // U+017F folds to s: "state" by a case-blind match.
      R"({"agents":[{"agent":"a","tasks":[{"id":"T-1","\u017ftate":"ready"}]}]})",
      "{\"agents\":[{\"agent\":\"a\",\"tasks\":[{\"id\":\"T-1\",\"title\":\"bad \xff byte\"}]}]}",
      R"({"agents":[{"agent":"a","tasks":[{"id":"T-1","summary":"\udc00 alone"}]}]})",
      R"({"agents":[{"agent":"a","questions":[{"task":"T-1","question":"q","answer":null},{"task":"T-2","answer":{"by":"o"}}]}]})",
      // Texts longer than a word, with what needs a look past its first bytes.
      R"({"agents":[{"agent":"a long agent name \"quoted\" and é after","tasks":[{"id":"T-1",)"
      R"("title":"0123456789abcdef\\0123456789 \u00e9 xyz","summary":"0123456789abcdef\"0123"}]}]})",
      // Refused by both.
      R"({"agents":[{"agent":"a","tasks":[{"id":"T-1","age_s":1.0}]}]})",
      R"({"agents":[{"agent":"a","tasks":[{"id":"T-1","age_s":1e3}]}]})",
      R"({"agents":[{"agent":"a","tasks":[{"id":"T-1","age_s":18446744073709551615}]}]})",
      R"({"agents":[{"agent":"a","tasks":[{"id":"T-1","title":7}]}]})",
      R"({"agents":[{"agent":"a","tasks":[{"id":"T-1","created_at":"yesterday"}]}]})",
      R"({"agents":[{"agent":"a","tasks":[{"id":"T-1","standing":"in hand"}]}]})",
      R"({"agents":[{"agent":"a","tasks":[{"id":"T-1","standing":{"since":"soon"}}]}]})",
      R"({"agents":[{"agent":"a","piling_up":"yes"}]})",
      R"({"agents":[{"agent":"a","questions":[{"task":"T-1","answer":"yes"}]}]})",
      R"({"agents":{}})",
      R"({"note":[]})",
      R"([])",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    Result<wire::Work> whole = json::Decode<wire::Work>(text);
    const std::optional<BoardWork> got = BoardOfParsed(text);
    ASSERT_EQ(got.has_value(), whole.has_value()) << (whole ? "" : whole.error().text());
    if (got) {
      EXPECT_EQ(*got, BoardOf(*whole));
    }
    // Built with only the board's keys, the line reads the same board.
    EXPECT_EQ(BoardOfParsed(text, true), got);
    // Read straight from the reply line's text, in either envelope and
    // with the data before the type, it reads the same board too.
    for (const std::string& line :
         {R"({"type":"topic","topic":"work","data":)" + text + "}\n",
          R"({"type":"snapshot","data":{"runs":[1],"work":)" + text + R"(,"z":{}}})",
          R"({"data":)" + text + R"(,"topic":"work","type":"topic"})"}) {
      SCOPED_TRACE(line);
      const LineBoard read = BoardOfLine(line);
      // A snapshot's null topic is no value for it.
      if (text == "null" && line.starts_with(R"({"type":"snapshot")")) {
        EXPECT_EQ(read.says, LineSays::kNoValue);
        continue;
      }
      EXPECT_EQ(read.says, got ? LineSays::kBoard : LineSays::kUnreadable);
      if (got && read.says == LineSays::kBoard) {
        EXPECT_EQ(read.board, *got);
      }
    }
  }
}

// What a reply line says besides a board: read past when it is not JSON or
// carries another topic, no value when the topic is missing from a
// snapshot or null there.
TEST(BoardOfLine, SaysWhatTheLineHolds) {
  const std::string board = R"({"agents":[{"agent":"a","tasks":[{"id":"T-1"}]}]})";
  const struct {
    std::string line;
    LineSays says;
  } cases[] = {
      {R"({"type":"topic","topic":"work","data":)" + board + "}", LineSays::kBoard},
      {R"({"topic":"work","type":"topic","data":)" + board + "} \n", LineSays::kBoard},
      {R"({"type":"topic","topic":"runs","data":)" + board + "}", LineSays::kNothing},
      {R"({"type":"hello"})", LineSays::kNothing},
      {R"({"type":7,"topic":"work","data":)" + board + "}", LineSays::kNothing},
      {R"({"type":"topic","topic":"work","data":)" + board + "} x", LineSays::kNothing},
      {R"({"type":"topic","topic":"work","data":)" + board, LineSays::kNothing},
      {R"({"type":"topic","topic":"work","data":{"agents":[{"agent":"a\q"}]}})", LineSays::kNothing},
      {R"({"type":"topic","topic":"work","data":{"agents":[]},"x":[1,]})", LineSays::kNothing},
      {R"({"type":"topic","topic":"work","data":{"agents":[]},"x":01})", LineSays::kNothing},
      {"{\"type\":\"topic\",\"topic\":\"work\",\"data\":{\"note\":\"a\tb\"}}", LineSays::kNothing},
      {"{\"type\":\"topic\",\"topic\":\"work\",\"data\":{\"note\":\"0123456789abcdef\x01" "cd\"}}", LineSays::kNothing},
      {R"([1,2])", LineSays::kNothing},
      {R"(not json)", LineSays::kNothing},
      {R"({"type":"topic","topic":"work"})", LineSays::kUnreadable},
      {R"({"type":"snapshot","data":{"runs":[]}})", LineSays::kNoValue},
      {R"({"type":"snapshot","data":{"work":null}})", LineSays::kNoValue},
      {R"({"type":"snapshot","data":{"Work":)" + board + "}}", LineSays::kNoValue},
      {R"({"type":"snapshot","data":[]})", LineSays::kNoValue},
      {R"({"type":"snapshot"})", LineSays::kNoValue},
      // The last type counts: a snapshot after all.
      {R"({"type":"topic","data":{"work":)" + board + R"(},"type":"snapshot"})", LineSays::kBoard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const LineBoard got = BoardOfLine(c.line);
    EXPECT_EQ(got.says, c.says);
    if (c.says == LineSays::kBoard) {
      ASSERT_EQ(got.board.agents.size(), 1u);
      ASSERT_EQ(got.board.agents[0].tasks.size(), 1u);
      EXPECT_EQ(got.board.agents[0].tasks[0].id, "T-1");
    }
  }
}

// A snapshot may say it trails the stores; only a snapshot's word counts,
// and only a true one.
TEST(BoardOfLine, SaysWhenTheSnapshotTrails) {
  const std::string work = R"({"agents":[]})";
  const struct {
    std::string line;
    bool behind;
  } cases[] = {
      {R"({"type":"snapshot","behind":true,"data":{"work":)" + work + "}}", true},
      {R"({"type":"snapshot","data":{"work":)" + work + R"(},"behind":true})", true},
      {R"({"data":{"work":)" + work + R"(},"behind":true,"type":"snapshot"})", true},
      {R"({"type":"snapshot","behind":false,"data":{"work":)" + work + "}}", false},
      {R"({"type":"snapshot","behind":"yes","data":{"work":)" + work + "}}", false},
      {R"({"type":"snapshot","data":{"work":)" + work + "}}", false},
      {R"({"type":"topic","topic":"work","behind":true,"data":)" + work + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const LineBoard got = BoardOfLine(c.line);
    ASSERT_EQ(got.says, LineSays::kBoard);
    EXPECT_EQ(got.behind, c.behind);
  }
}

// The board keeps the line its texts are read from: copies of its parts
// outlive it, an escaped text among them.
TEST(BoardOfLine, TheBoardsTextsOutliveTheLine) {
  BoardTask task;
  BoardAgent agent;
  {
    LineBoard got = BoardOfLine(
        R"({"type":"topic","topic":"work","data":{"agents":[{"agent":"a\u00e9","tasks":[{"id":"T-9","title":"say \"hi\""}]}]}})");
    ASSERT_EQ(got.says, LineSays::kBoard);
    agent = got.board.agents.at(0);
    task = agent.tasks.at(0);
  }
  EXPECT_EQ(agent.agent, "a\u00e9");
  EXPECT_EQ(task.id, "T-9");
  EXPECT_EQ(task.title, "say \"hi\"");
}

// The members the board does not show are passed over unread: one of the
// wrong kind fails the whole records, not the board.
TEST(BoardOfValue, PassesOverTheMembersItDoesNotShow) {
  struct Case {
    std::string text;
    std::string clean;  // the same without the member of the wrong kind
  };
  const std::string task = R"({"id":"T-1","title":"t","state":"ready","age_s":3})";
  const Case cases[] = {
      {R"({"agents":[{"agent":"a","ready":"many","tasks":[)" + task + "]}]}",
       R"({"agents":[{"agent":"a","tasks":[)" + task + "]}]}"},
      {R"({"agents":[{"agent":"a","tasks":[{"id":"T-1","title":"t","summary":7,"attempts":{}}]}]})",
       R"({"agents":[{"agent":"a","tasks":[{"id":"T-1","title":"t"}]}]})"},
      {R"({"agents":[{"agent":"a","tasks":[{"id":"T-1","standing":{"word":"w","line":"l","pr":"x"}}]}]})",
       R"({"agents":[{"agent":"a","tasks":[{"id":"T-1","standing":{"word":"w","line":"l"}}]}]})"},
      {R"({"agents":[{"agent":"a","questions":[{"task":"T-1","question":"q","asked_at":1}]}]})",
       R"({"agents":[{"agent":"a","questions":[{"task":"T-1","question":"q"}]}]})"},
      {R"({"agents":[{"agent":"a","tasks":[)" + task + R"(]}],"fold_suggestions_more":"x"})",
       R"({"agents":[{"agent":"a","tasks":[)" + task + "]}]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(json::Decode<wire::Work>(c.text).has_value());
    const std::optional<BoardWork> got = BoardOfParsed(c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, BoardOfText(c.clean));
  }
}

TEST(BoardOf, HoldsEveryShownMember) {
  const BoardWork got = BoardOfText(kBoard);
  ASSERT_EQ(got.agents.size(), 2u);
  const BoardAgent& a = got.agents[0];
  EXPECT_EQ(a.agent, "fenlow");
  EXPECT_EQ(a.queue_summary, "2 open");
  EXPECT_TRUE(a.piling_up);
  EXPECT_EQ(a.capacity, "draining");
  EXPECT_EQ(a.capacity_conflict, "two sessions");
  ASSERT_EQ(a.questions.size(), 2u);
  EXPECT_EQ(a.questions[0].task, "T-2");
  EXPECT_EQ(a.questions[0].question, "Which bucket?");
  EXPECT_FALSE(a.questions[0].answered);
  EXPECT_TRUE(a.questions[1].answered);
  ASSERT_EQ(a.tasks.size(), 2u);
  EXPECT_EQ(a.tasks[0].id, "T-1");
  EXPECT_EQ(a.tasks[0].title, "Tidy \"the\" build\a");
  EXPECT_EQ(a.tasks[0].state, "active");
  EXPECT_EQ(a.tasks[0].reserved_for, "ses_1");
  EXPECT_EQ(a.tasks[0].age_s, 61);
  ASSERT_TRUE(a.tasks[0].standing.has_value());
  EXPECT_EQ(a.tasks[0].standing->word, "in hand");
  EXPECT_EQ(a.tasks[0].standing->line, "wiring it");
  ASSERT_TRUE(a.tasks[0].standing->since.has_value());
  EXPECT_EQ(FormatRFC3339Nano(*a.tasks[0].standing->since), "2026-08-18T23:58:30.25Z");
  ASSERT_TRUE(a.tasks[1].created_at.has_value());
  EXPECT_EQ(*a.tasks[1].created_at, Time{});
  EXPECT_FALSE(a.tasks[1].standing.has_value());
  EXPECT_FALSE(got.agents[1].tasks[0].created_at.has_value());
  EXPECT_EQ(got.agents[1].tasks[0].title, "T\u00e4sk \u2713");
  EXPECT_EQ(got.note, "two agents");
}

// Members the board does not show never make two boards differ.
TEST(BoardOf, UnshownMembersLeaveTheBoardAlone) {
  wire::Work w = *json::Decode<wire::Work>(kBoard);
  const BoardWork want = BoardOf(w);
  w.agents[0].ready = 99;
  w.agents[0].tasks[0].summary = "another";
  w.agents[0].tasks[0].standing->waits_on = "y";
  w.fold_suggestions_more = 4;
  EXPECT_EQ(BoardOf(w), want);
  w.agents[0].tasks[1].title = "Download";
  EXPECT_NE(BoardOf(w), want);
}

// A board's texts are its own: they stay after the records it was made
// from are overwritten and gone, and in a copy after the board is gone.
TEST(BoardOf, TheBoardsTextsOutliveTheRecords) {
  const BoardWork want = BoardOfText(kBoard);
  std::optional<BoardAgent> agent;
  BoardWork from_records;
  {
    Result<wire::Work> w = json::Decode<wire::Work>(kBoard);
    ASSERT_TRUE(w.has_value());
    {
      const BoardWork board = BoardOf(*w);
      agent = board.agents.at(1);
      from_records = board;
    }
    for (wire::WorkAgent& a : w->agents) {
      std::fill(a.agent.begin(), a.agent.end(), 'x');
      for (wire::WorkTask& t : a.tasks) std::fill(t.title.begin(), t.title.end(), 'x');
    }
    w->note.assign(w->note.size(), 'x');
  }
  EXPECT_EQ(from_records, want);
  EXPECT_EQ(from_records.agents.at(0).tasks.at(0).title, "Tidy \"the\" build\a");
  EXPECT_EQ(from_records.note, "two agents");
  ASSERT_TRUE(agent.has_value());
  EXPECT_EQ(agent->agent, "aster");
  EXPECT_EQ(agent->tasks.at(0).title, "T\u00e4sk \u2713");
}

TEST(BoardOf, AnEmptyTopicIsAnEmptyBoard) {
  EXPECT_EQ(BoardOf(wire::Work{}), BoardWork{});
  EXPECT_EQ(BoardOfText(R"({"agents":[],"note":""})"), BoardWork{});
}

}  // namespace
}  // namespace kesh::boardread
