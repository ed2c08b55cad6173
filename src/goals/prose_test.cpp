// The prose of a goal's prompt read from real transcript files, the turn
// readers line by line, and the prompt around the prose.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "goals/goals.h"
#include "goals/internal/turns.h"
#include "runtimes/failure.h"
#include "testing/temp_dir.h"
#include "txread/edges.h"
#include "txread/safefile.h"

namespace kesh::goals {
namespace {

using internal::blocks;
using internal::machinery;
using internal::parseAt;
using internal::readClaudeTurn;
using internal::readCodexTurn;
using internal::Turn;
using internal::turnLine;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;

// Builds one Claude Code transcript line by joining strings, with nothing escaped. The content
// goes in as raw JSON, so a caller passes a quoted string, an array or even a bare number. An
// empty time leaves the timestamp member out altogether.
std::string ClaudeLine(std::string_view type, std::string_view content, std::string_view at = "",
                       std::string_view extra = "") {
  std::string s = R"({"type":")" + std::string(type) + R"(")";
  if (!at.empty()) s += R"(,"timestamp":")" + std::string(at) + R"(")";
  s += R"(,"message":{"role":")" + std::string(type) + R"(","content":)" + std::string(content) + "}";
  // The extra text lands after the message object and before the closing brace, so it must bring
  // its own leading comma to keep the line valid JSON.
  s += extra;
  return s + "}";
}

// Unlike ClaudeLine, this puts the quotes round the text itself, so callers pass plain words that
// need no JSON escaping. A role other than "user", "developer" included, gets the output_text
// kind.
std::string CodexLine(std::string_view role, std::string_view text, std::string_view at = "") {
  const std::string kind = role == "user" ? "input_text" : "output_text";
  std::string s = R"({"type":"response_item")";
  if (!at.empty()) s += R"(,"timestamp":")" + std::string(at) + R"(")";
  return s + R"(,"payload":{"type":"message","role":")" + std::string(role) + R"(","content":[{"type":")" +
         kind + R"(","text":")" + std::string(text) + R"("}]}})";
}

// Each line through the reader of its runtime.
TEST(GoalsTurns, OneLineEach) {
  struct Case {
    const char* name;
    // A plain function pointer lets one table drive both readers, since they share a signature.
    Turn (*read)(std::string_view);
    std::string line;
    // Two kinds of nothing are told apart here: an empty role means the line gave no turn at all,
    // while a role with empty text means a turn was recognised but held no prose.
    std::string role, text;
  } cases[] = {
      {"a user's string", readClaudeTurn, ClaudeLine("user", R"("  fix the importer  ")"), "user",
       "fix the importer"},
      {"text blocks joined, others left out", readClaudeTurn,
       ClaudeLine("assistant",
                  R"([{"type":"text","text":"Looking."},{"type":"tool_use","name":"Read","input":{}},)"
                  R"({"type":"text","text":" Found it. "}])"),
       "assistant", "Looking. Found it."},
      {"a tool result adds nothing", readClaudeTurn,
       ClaudeLine("user", R"([{"type":"tool_result","tool_use_id":"t1","content":"secret output"}])"), "user",
       ""},
      {"a wrapper adds nothing", readClaudeTurn, ClaudeLine("user", R"("<command-name>/clear</command-name>")"),
       "user", ""},
      {"a sidechain line gives no turn", readClaudeTurn,
       ClaudeLine("user", R"("side work")", "", R"(,"isSidechain":true)"), "", ""},
      {"another type gives no turn", readClaudeTurn, R"({"type":"system","role":"user","content":"the user"})", "",
       ""},
      {"a line without the words is not read", readClaudeTurn, R"({"type":"progress","data":"users"})", "", ""},
      {"a line that does not decode", readClaudeTurn, R"({"type":"user","message":)", "", ""},
      {"a member of the wrong kind", readClaudeTurn,
       R"({"type":"user","isSidechain":"no","message":{"content":"x"}})", "", ""},
      {"a block list with a wrong member gives nothing", readClaudeTurn,
       ClaudeLine("assistant", R"([{"type":"text","text":"kept?"},{"type":"text","text":7}])"), "assistant",
       ""},
      {"content of another kind", readClaudeTurn, ClaudeLine("assistant", "42"), "assistant", ""},
      {"a Codex user's message", readCodexTurn, CodexLine("user", "add the flag"), "user", "add the flag"},
      {"a Codex assistant's message", readCodexTurn, CodexLine("assistant", "Adding it."), "assistant",
       "Adding it."},
      {"a Codex developer's message", readCodexTurn, CodexLine("developer", "rules"), "", ""},
      {"a Codex event, not an item", readCodexTurn,
       R"({"type":"event_msg","payload":{"type":"message","role":"user","content":"x"}})", "", ""},
      {"a Codex reasoning item", readCodexTurn,
       R"({"type":"response_item","payload":{"type":"reasoning","summary":[]}})", "", ""},
      {"a wrapped Codex environment", readCodexTurn,
       CodexLine("user", "<environment_context>cwd</environment_context>"), "user", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Turn t = c.read(c.line);
    EXPECT_EQ(t.role, c.role);
    EXPECT_EQ(t.text, c.text);
  }
  // The fraction of a second must survive the parse: ".250Z" has to come out as 250 milliseconds
  // past ten o'clock, not rounded to the second.
  Turn timed = readClaudeTurn(ClaudeLine("user", R"("x")", "2026-05-01T10:00:00.250Z"));
  EXPECT_EQ(timed.at, FromCivil(2026, 5, 1, 10, 0, 0) + 250 * kMillisecond);
}

TEST(GoalsTurns, BlocksMachineryAndTimes) {
  EXPECT_EQ(blocks(""), "");
  EXPECT_EQ(blocks(R"("\u003cnot a wrapper\u003e?")"), "");  // decoded first, then it begins with "<"
  // Both the input and output kinds of text block count, and their texts are joined with one
  // space. The block of type "x" is dropped although it has a text member.
  EXPECT_EQ(blocks(R"([{"type":"input_text","text":"a"},{"type":"output_text","text":"b"},{"type":"x","text":"c"}])"),
            "a b");
  EXPECT_EQ(blocks(R"({"type":"text","text":"an object"})"), "");
  EXPECT_EQ(machinery("  \n "), "");
  // White space is trimmed before the first character is looked at, so a leading space does not
  // hide a wrapper. In the next case the "<" stands inside the text and changes nothing.
  EXPECT_EQ(machinery(" <system-reminder>x"), "");
  EXPECT_EQ(machinery(" a < b "), "a < b");
  // A time that is empty or does not parse is the zero Time, which is also what an untimed turn
  // carries; no error is raised.
  EXPECT_EQ(parseAt(""), Time{});
  EXPECT_EQ(parseAt("yesterday"), Time{});
  // The offset is applied, not dropped: ten o'clock at +02:00 is eight o'clock in the zone
  // FromCivil counts in.
  EXPECT_EQ(parseAt("2026-05-01T10:00:00+02:00"), FromCivil(2026, 5, 1, 8, 0, 0));
}

// The one line of a turn collapses white space exactly as the runtimes'
// one-line helper does, and stops reading past the cut.
TEST(GoalsTurns, TurnLineCollapsesAndCuts) {
  // The "é" takes bytes 1200 and 1201, so a cut at 1200 bytes would fall in its middle.
  const std::string wide = std::string(1199, 'a') + "é" + "tail";
  // The two runs of 'x' sit on either side of the limit, one exactly at it and one a byte over.
  // The case with 3000 spaces shows that the limit counts collapsed text: 600 + 1 + 600 + 5 gives
  // 1206 bytes, so the cut falls among the 'v's even though the raw text is far longer.
  const std::string cases[] = {
      "",
      "   ",
      " one\t two \n\n three ",
      "no\u00a0break\u2003em",
      std::string(1200, 'x'),
      std::string(1201, 'x'),
      wide,
      std::string(600, 'w') + std::string(3000, ' ') + std::string(600, 'v') + " more",
      "bad \xff byte",
  };
  for (const std::string& text : cases) {
    // Only the first 40 bytes label a failure, as some cases run to thousands.
    SCOPED_TRACE(text.substr(0, 40));
    // The expected value comes from runtimes::OneLine itself, so a change to that helper that
    // turnLine does not follow fails here. The role prefix stays outside the byte limit.
    EXPECT_EQ(turnLine("user", text, kTurnBytes), "user: " + runtimes::OneLine(text, kTurnBytes));
  }
  // A two-byte character across the cut is left out whole.
  EXPECT_EQ(turnLine("user", wide, kTurnBytes), "user: " + std::string(1199, 'a') + "…");
}

// Runs Prose over real files in a temporary folder that is also the one allowed transcript root,
// so a path outside dir_ is refused.
class GoalsProse : public ::testing::Test {
 protected:
  // Ends every line with a newline, the last one included, and returns the full path for Read.
  std::string Write(const std::string& name, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    const std::string p = dir_.path() + "/" + name;
    WriteFile(p, text);
    return p;
  }
  // The defaults stand for the ordinary call: a zero since means no time limit, and the budget is
  // the one the program uses.
  Result<std::string> Read(const std::string& path, std::string_view runtime = "claude", Time since = {},
                           size_t budget = kProseBudget) {
    return Prose(roots_, path, runtime, since, budget);
  }
  // Must stay declared before roots_, because members are initialised in this order and roots_
  // takes its path from dir_.
  TempDir dir_;
  txread::Roots roots_{{dir_.path()}};
};

TEST_F(GoalsProse, KeepsTheConversationAndLeavesTheMachineryOut) {
  // Seven lines go in and three turns come out. The second line also loses its tool_use block
  // while its text is kept, with the run of spaces and the decoded newline each collapsed to one
  // space.
  const std::string p = Write(
      "s.jsonl",
      {R"({"type":"file-history-snapshot","snapshot":{}})",
       ClaudeLine("user", R"("Please fix the importer's trailing comma")"),
       ClaudeLine("assistant", R"([{"type":"text","text":"I will   look\nat it."},{"type":"tool_use","input":{}}])"),
       ClaudeLine("user", R"([{"type":"tool_result","content":"RESULT-TEXT"}])"),
       ClaudeLine("user", R"("sidechain words")", "", R"(,"isSidechain":true)"),
       ClaudeLine("user", R"("<local-command-stdout>ok</local-command-stdout>")"),
       ClaudeLine("assistant", R"([{"type":"text","text":"Fixed."}])")});
  Result<std::string> got = Read(p);
  ASSERT_TRUE(got) << got.error().text();
  // Turns are joined by newlines with none after the last.
  EXPECT_EQ(*got,
            "user: Please fix the importer's trailing comma\n"
            "assistant: I will look at it.\n"
            "assistant: Fixed.");
}

TEST_F(GoalsProse, KeepsOnlyTheNewestTurnsThatFit) {
  std::vector<std::string> lines;
  // Single digits keep all ten lines the same length, which the budgets below depend on.
  for (int i = 0; i < 10; ++i) lines.push_back(ClaudeLine("user", "\"turn " + std::to_string(i) + "\""));
  const std::string p = Write("s.jsonl", lines);
  // Each line is "user: turn N" (12 bytes) and counts 13.
  struct Case {
    // The newline is charged to every turn, even the last: 38 bytes would hold three joined lines
    // (12 + 1 + 12 + 1 + 12), yet only two fit, because three are counted as 39.
    size_t budget;
    std::string want;
  } cases[] = {
      {12, ""},
      {13, "user: turn 9"},
      {38, "user: turn 8\nuser: turn 9"},
      {39, "user: turn 7\nuser: turn 8\nuser: turn 9"},
      {1000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    Result<std::string> got = Read(p, "claude", {}, c.budget);
    ASSERT_TRUE(got);
    // All ten turns count 130 bytes, so this budget drops none. The want field is not used here;
    // checking both ends shows that nothing was lost and that the oldest turn comes first.
    if (c.budget == 1000) {
      EXPECT_TRUE(got->starts_with("user: turn 0\n")) << *got;
      EXPECT_TRUE(got->ends_with("user: turn 9")) << *got;
    } else {
      EXPECT_EQ(*got, c.want);
    }
  }
  // A turn past 1200 bytes is cut with the ellipsis.
  const std::string big = Write("big.jsonl", {ClaudeLine("user", "\"" + std::string(3000, 'z') + "\"")});
  Result<std::string> cut = Read(big);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, "user: " + std::string(1200, 'z') + "…");
}

TEST_F(GoalsProse, SinceKeepsItsOwnTurnsAndThoseWithoutATime) {
  const std::string p = Write("s.jsonl", {ClaudeLine("user", R"("before")", "2026-05-01T09:00:00Z"),
                                          ClaudeLine("user", R"("untimed")"),
                                          ClaudeLine("assistant", R"("at the start")", "2026-05-01T10:00:00Z"),
                                          ClaudeLine("user", R"("after")", "2026-05-01T10:00:01Z")});
  // The limit equals the third turn's own time, which shows that the bound is inclusive. The
  // untimed turn stays in its place in the file, since there is no time to judge it by.
  Result<std::string> got = Read(p, "claude", FromCivil(2026, 5, 1, 10, 0, 0));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "user: untimed\nassistant: at the start\nuser: after");
  Result<std::string> all = Read(p);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->starts_with("user: before\n")) << *all;
}

TEST_F(GoalsProse, ReadsACodexRollout) {
  const std::string p = Write("rollout.jsonl",
                              {R"({"type":"session_meta","payload":{"id":"t1"}})", CodexLine("user", "add --json"),
                               CodexLine("assistant", "Done: added it.")});
  Result<std::string> got = Read(p, "codex");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "user: add --json\nassistant: Done: added it.");
  // The same file read as Claude Code holds no turn of that form.
  Result<std::string> other = Read(p, "claude");
  ASSERT_TRUE(other);
  // Finding no turns is a success with empty text, not an error; Input is what turns it into one.
  EXPECT_EQ(*other, "");
}

TEST_F(GoalsProse, Failures) {
  // A path of nothing but spaces counts as no path and gets a message of its own, apart from the
  // not-found code checked next.
  EXPECT_EQ(Read("  ").error().text(), "this session has no transcript on disk");
  Result<std::string> missing = Read(dir_.path() + "/gone.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), Code::kNotFound);
  // Outside the transcript folders, and a FIFO inside them: refused, not read.
  TempDir other;
  const std::string outside = other.path() + "/s.jsonl";
  // The file exists and holds a good turn, so its location is the one reason left for the refusal.
  WriteFile(outside, ClaudeLine("user", R"("x")") + "\n");
  Result<std::string> out = Read(outside);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().text().find("not inside a transcript folder"), std::string::npos) << out.error().text();
  const std::string fifo = dir_.path() + "/pipe.jsonl";
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a reader
  // that opened it the plain way would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Result<std::string> pipe = Read(fifo);
  ASSERT_FALSE(pipe);
  EXPECT_NE(pipe.error().text().find("not a regular file"), std::string::npos) << pipe.error().text();
  // A line over 4 MiB fails the whole read, even after good turns.
  const std::string huge = Write("huge.jsonl", {ClaudeLine("user", R"("fine")"),
                                                ClaudeLine("user", "\"" + std::string(kLongestLine, 'h') + "\"")});
  Result<std::string> long_line = Read(huge);
  ASSERT_FALSE(long_line);
  EXPECT_EQ(long_line.error().text(), txread::kTokenTooLong);
}

TEST_F(GoalsProse, ThePrompt) {
  const std::string p = Write("s.jsonl", {ClaudeLine("user", R"("fix it")")});
  // A first prompt of only spaces counts as absent, like the empty goal, and both of their
  // paragraphs disappear along with their blank lines.
  Result<std::string> bare = Input(roots_, p, "claude", {}, "  ", "");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare,
            "You are reading one coding session's transcript.\n\n"
            "The most recent conversation:\nuser: fix it\n\n"
            "In one line of at most 12 words, what is this session working on right now? Say the goal, not "
            "the last action.\nAnswer with the line and nothing else.");
  // Both values are trimmed. The goal's quotes appear as they are in its own paragraph but escaped
  // in the closing instruction, where the goal stands inside quotes.
  Result<std::string> full = Input(roots_, p, "claude", {}, " Make the CSV importer lenient \n", " Fixing \"it\" ");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full,
            "You are reading one coding session's transcript.\n\n"
            "It was started with: Make the CSV importer lenient\n\n"
            "Its goal a few minutes ago was: Fixing \"it\"\n\n"
            "The most recent conversation:\nuser: fix it\n\n"
            "In one line of at most 12 words, what is this session working on right now? Say the goal, not "
            "the last action. If the goal has not changed from \"Fixing \\\"it\\\"\", repeat it exactly.\n"
            "Answer with the line and nothing else.");
  // The transcript reads without fault but its only turn is a tool result, so Input fails instead
  // of building a prompt with an empty conversation.
  const std::string quiet = Write("quiet.jsonl", {ClaudeLine("user", R"([{"type":"tool_result","content":"x"}])")});
  Result<std::string> none = Input(roots_, quiet, "claude", {}, "", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no user or assistant prose to read yet");
}

TEST(GoalsGate, WhenAGoalIsDue) {
  const Time now = FromCivil(2026, 5, 1, 12, 0, 0);
  // Every is left unset here, so these cases run on the default interval of five minutes.
  Config on;
  on.On = true;
  Config every;
  every.On = true;
  every.Every = kMinute;
  struct Case {
    const char* name;
    // In the rows below, the two flags are whether the session is live and whether it has grown,
    // and the last member is when it was last summarised, zero for never.
    Session s;
    Config cfg;
    bool due;
  } cases[] = {
      {"never summarised", {"a", true, true, {}}, on, true},
      {"switched off", {"a", true, true, {}}, Config{}, false},
      {"not live", {"a", false, true, {}}, on, false},
      {"not grown", {"a", true, false, {}}, on, false},
      {"five minutes by default, due at the mark", {"a", true, true, now - 5 * kMinute}, on, true},
      {"just before the mark", {"a", true, true, now - 5 * kMinute + kSecond}, on, false},
      {"a shorter interval", {"a", true, true, now - kMinute}, every, true},
  };
  // The interval is inclusive: with the default, a summary exactly 5 minutes old is due, and one 4
  // minutes 59 seconds old is not.
  for (const Case& c : cases) EXPECT_EQ(Gate(c.s, now, c.cfg), c.due) << c.name;
}

TEST(GoalsFirstPrompt, IndexBriefOrNothing) {
  // The flag decides whether the file's text may be used. When it is false the brief wins even
  // though the file has text, and when the file has none the brief steps in.
  EXPECT_EQ(FirstPrompt("from the file", true, "brief", ""), "from the file");
  EXPECT_EQ(FirstPrompt("from the file", false, "brief", "spawn"), "brief");
  EXPECT_EQ(FirstPrompt("", true, "brief", ""), "brief");
  // A brief marked "title" is not accepted as a prompt, so the result is empty and the title is
  // not passed off as one.
  EXPECT_EQ(FirstPrompt("", true, "A title", "title"), "");
}

}  // namespace
}  // namespace kesh::goals
