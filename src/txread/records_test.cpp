/*
 * Feeds small hand-written transcript lines in both dialects through Describe and Parse and
 * compares the results with expected kinds, ids, texts and token counts. The Describe table
 * flattens its events into one string so that a row states its whole expectation at once, while
 * the Parse tests pick one event by its block index and look at its fields. Separate tests cover
 * time reading and the tool-results folder. The last test cuts valid lines short at successive
 * bytes to show that a half-written record yields no partial event. The tests share only the two
 * runtime words and the Kinds helper, so their order does not matter.
 */
#include "txread/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesh::txread {
namespace {

// Flattens the events in line order as kind, then ":" and the tool or marker, then "#" and the
// call id, with empty parts left out. A Bash call with id a becomes "tool_call:Bash#a", and a
// thinking block followed by a text block becomes "thinking assistant". Thread and MsgID do not
// appear, so they need checks of their own.
std::string Kinds(const Described& d) {
  std::string out;
  for (const BlockDesc& b : d.Blocks) {
    if (!out.empty()) out += ' ';
    out += KindName(b.Kind);
    if (!b.Tool.empty()) out += ":" + b.Tool;
    if (!b.ToolUseID.empty()) out += "#" + b.ToolUseID;
  }
  return out;
}

constexpr const char* kClaude = "claude_code";
constexpr const char* kCodex = "codex";

TEST(Describe, EventsOfALine) {
  struct Case {
    const char* runtime;
    std::string line;
    // Written in the format of Kinds, so block order and count are part of the expectation.
    std::string kinds;
    std::string thread;
  };
  const std::vector<Case> cases = {
      {kClaude,
       R"({"type":"assistant","message":{"id":"m1","content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"x"},{"type":"tool_use","id":"a","name":"Bash","input":{}},{"type":"tool_use","id":"b","name":"Read","input":{}}]}})",
       "thinking assistant tool_call:Bash#a tool_call:Read#b", ""},
      {kClaude, R"({"type":"user","message":{"content":"hello"}})", "user", ""},
      {kClaude,
       R"({"type":"user","agentId":"ag","message":{"content":[{"type":"tool_result","tool_use_id":"a"},{"type":"image"}]}})",
       "tool_result#a user", "ag"},
      // The marker survives an escaped spelling of the text.
      {kClaude,
       R"({"type":"user","message":{"content":[{"type":"text","text":"\u003ctask-notification>x"}]}})",
       "user:task_notification", ""},
      {kClaude, R"({"type":"user","message":{"content":"<task-notification>"}})",
       "user:task_notification", ""},
      // Content that gives no blocks keeps the role word; no content is system.
      {kClaude, R"({"type":"assistant","message":{"content":{"a":1}}})", "assistant", ""},
      {kClaude, R"({"type":"assistant","message":{"content":[{"type":"text","is_error":"x"}]}})",
       "assistant", ""},
      {kClaude, R"({"type":"system","cwd":"/w","subtype":"x"})", "system:repository_context", ""},
      {kClaude, R"({"type":"user","message":{"content":null}})", "system", ""},
      // A known key of the wrong kind: not a record.
      {kClaude, R"({"type":"user","timestamp":5})", "system", ""},
      {kClaude, "garbage", "system", ""},
      {kCodex, R"({"type":"session_meta","payload":{"cwd":"/w"}})", "system:repository_context", ""},
      {kCodex, R"({"type":"response_item","payload":{"type":"message","role":"developer"}})",
       "system", ""},
      {kCodex, R"({"type":"response_item","payload":{"type":"reasoning"}})", "thinking", ""},
      {kCodex,
       R"({"type":"response_item","payload":{"type":"function_call","name":"spawn","namespace":"collaboration","call_id":"c"}})",
       "tool_call:collaboration.spawn#c", ""},
      {kCodex,
       R"({"type":"response_item","payload":{"type":"local_shell_call","name":"sh","namespace":"other","call_id":"c"}})",
       "tool_call:sh#c", ""},
      {kCodex, R"({"type":"event_msg","payload":{"type":"patch_apply_end"}})", "system:patch_apply", ""},
      {kCodex,
       R"({"type":"response_item","payload":{"type":"custom_tool_call_output","call_id":"c","agent_path":" /root ","author":"worker-2"}})",
       "tool_result#c", "worker-2"},
      {kCodex, R"({"type":"event_msg","payload":{"type":"user_message","agent_path":"/root"}})", "user",
       ""},
      {kCodex, R"({"type":"event_msg","payload":{"type":"x","name":7}})", "system", ""},
  };
  for (const Case& c : cases) {
    // All rows fail at the same source lines below, so the trace is what tells which record was
    // being read.
    SCOPED_TRACE(c.line);
    const Described d = Describe(c.runtime, c.line);
    EXPECT_EQ(Kinds(d), c.kinds);
    EXPECT_EQ(d.Thread, c.thread);
    // Wrapped in a string to compare the words themselves, not two pointers. The per-block thread
    // is checked for Codex only; a Claude Code row such as the one with agentId "ag" is checked on
    // the line's thread alone.
    if (std::string(c.runtime) == kCodex) {
      for (const BlockDesc& b : d.Blocks) EXPECT_EQ(b.Thread, c.thread);
    }
  }
  // Relies on the first row staying the four-block record with message id m1: the one id of the
  // message must be repeated on its thinking, text and tool blocks alike.
  const Described d = Describe(kClaude, cases[0].line);
  for (const BlockDesc& b : d.Blocks) EXPECT_EQ(b.MsgID, "m1");
}

TEST(Ts, ReadsRFC3339InUTC) {
  // Noon at two hours ahead of UTC is 10:00 UTC, so both spellings must give the same instant.
  EXPECT_EQ(Ts("2026-01-01T12:00:00+02:00"), Ts("2026-01-01T10:00:00Z"));
  // The difference keeps all nine fraction digits; reading only to milliseconds would give
  // 123000000 and fail.
  EXPECT_EQ(Ts("2026-01-01T10:00:00.123456789Z") - Ts("2026-01-01T10:00:00Z"),
            std::chrono::nanoseconds(123456789));
  EXPECT_TRUE(IsZero(Ts("")));
  EXPECT_TRUE(IsZero(Ts("yesterday")));
  // The time is taken from the record itself, so it is found even though this one has no message.
  EXPECT_EQ(Describe(kClaude, R"({"type":"user","timestamp":"2026-01-01T12:00:00+02:00"})").At,
            Ts("2026-01-01T10:00:00Z"));
}

TEST(ParseClaude, FullEvents) {
  // Block indexes 0 to 3 are the thinking, the text, the Bash call and the Read call; cwd, model
  // and usage stand outside the blocks and are expected with the event picked.
  const std::string four =
      R"({"type":"assistant","cwd":"/w","message":{"id":"m1","role":"assistant","model":"mx","content":[{"type":"thinking","thinking":"hmm"},{"type":"text","text":"x"},{"type":"tool_use","id":"a","name":"Bash","input":{"command":"ls"}},{"type":"tool_use","id":"b","name":"Read","input":{"path":"f"}}],"usage":{"input_tokens":1,"output_tokens":2,"cache_creation_input_tokens":3,"cache_read_input_tokens":4}}})";
  Parsed p = Parse(kClaude, four, 3);
  EXPECT_EQ(p.Kind, EventKind::kToolCall);
  EXPECT_EQ(p.Tool, (ToolCall{"Read", "b", R"({"path":"f"})"}));
  EXPECT_EQ(p.WorkingDirectory, "/w");
  EXPECT_EQ(p.Model, "mx");
  EXPECT_EQ(p.Role, "assistant");
  ASSERT_TRUE(p.Usage);
  // The fields are positional: input, output, cache read, cache creation. The record lists
  // creation (3) before read (4), so the last two look swapped here on purpose.
  EXPECT_EQ(*p.Usage, (wire::Tokens{1, 2, 4, 3}));
  p = Parse(kClaude, four, 0);
  EXPECT_EQ(p.Kind, EventKind::kThinking);
  EXPECT_EQ(p.Text, "hmm");
  // A block beyond the line's: the whole line, with the role word.
  p = Parse(kClaude, four, 4);
  EXPECT_EQ(p.Kind, EventKind::kAssistant);
  EXPECT_EQ(p.Text, four);

  p = Parse(kClaude, R"({"type":"user","message":{"content":"plain words"}})", 0);
  EXPECT_EQ(p.Kind, EventKind::kUser);
  EXPECT_EQ(p.Role, "user");
  EXPECT_EQ(p.Text, "plain words");

  p = Parse(kClaude,
            R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"image","content":{"k":1}}]}})",
            0);
  // A block type without an event kind of its own is kept visible in the role, joined to the
  // message role by a slash, and its non-string content is shown as raw JSON.
  EXPECT_EQ(p.Role, "assistant/image");
  EXPECT_EQ(p.Text, R"({"k":1})");

  p = Parse(kClaude, R"({"type":"system","subtype":"compact_boundary","content":"Compacted"})", 0);
  EXPECT_EQ(p.Kind, EventKind::kSystem);
  EXPECT_EQ(p.Role, "system/compact_boundary");
  EXPECT_EQ(p.Text, "Compacted");
  p = Parse(kClaude, R"({"type":"system","content":{"a":1}})", 0);
  EXPECT_EQ(p.Text, R"({"a":1})");
  const std::string bare = R"({"type":"mode"})";
  // With no content to show, the text falls back to the whole line.
  EXPECT_EQ(Parse(kClaude, bare, 0).Text, bare);

  p = Parse(kClaude, "{broken", 0);
  EXPECT_EQ(p.Kind, EventKind::kSystem);
  EXPECT_EQ(p.Role, "unparsed");
  EXPECT_EQ(p.Text, "{broken");
}

TEST(ParseClaude, ToolResults) {
  struct Case {
    std::string content;
    std::string output;
  };
  // Content is spliced into the record as raw JSON, so a plain string needs its own quotes. The
  // rows show the flattening: blocks are joined by a newline, a block with nothing to show becomes
  // its type in brackets, trailing newlines are dropped, other shapes stay raw JSON, and null
  // gives an empty output.
  const std::vector<Case> cases = {
      {R"("done")", "done"},
      {R"([{"type":"text","text":"line"},{"type":"image","source":{}}])", "line\n[image]"},
      {R"([{"type":"x","content":{"a":1}}])", R"({"a":1})"},
      {R"([{"type":"text","text":"a\n\n"}])", "a"},
      {R"({"not":"blocks"})", R"({"not":"blocks"})"},
      {"null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const std::string line = R"({"type":"user","durationMs":42,"message":{"content":[{"type":"tool_result","tool_use_id":"t","is_error":true,"content":)" +
                             c.content + "}]}}";
    const Parsed p = Parse(kClaude, line, 0);
    // Stops the test here, since the checks below dereference the optional.
    ASSERT_TRUE(p.Result);
    EXPECT_EQ(p.Kind, EventKind::kToolResult);
    EXPECT_EQ(p.Result->Output, c.output);
    EXPECT_EQ(p.Result->ID, "t");
    EXPECT_FALSE(p.Result->OK);
    // ErrorStated records that the line itself carried is_error, apart from the verdict in OK. The
    // Codex output further down, which states nothing, is OK with ErrorStated false.
    EXPECT_TRUE(p.Result->ErrorStated);
    // The duration comes from the record, not from the tool_result block.
    EXPECT_EQ(p.Result->DurationMS, 42);
  }
}

TEST(ParseClaude, RuntimePullRequestNoteOnlyWithOneResult) {
  // The note sits beside the message, not inside a block, so with two results on a line nothing
  // ties it to either of them. The fragment has no commas at its ends; the lines built below
  // supply them.
  const std::string note =
      R"("toolUseResult":{"persistedOutputPath":"/t/out.txt","persistedOutputSize":9000,"gitOperation":{"pr":{"number":12,"url":"https://x/pr/12","action":"created"}}})";
  const std::string one = R"({"type":"user",)" + note +
                          R"(,"message":{"content":[{"type":"tool_result","tool_use_id":"a","content":"ok"}]}})";
  const std::string two =
      R"({"type":"user",)" + note +
      R"(,"message":{"content":[{"type":"tool_result","tool_use_id":"a"},{"type":"tool_result","tool_use_id":"b"}]}})";
  Parsed p = Parse(kClaude, one, 0);
  ASSERT_TRUE(p.Result && p.Result->RuntimePR);
  // The last field, PersistedRoot, stays empty because parsing does not fill it.
  EXPECT_EQ(*p.Result->RuntimePR, (RuntimePR{12, "https://x/pr/12", "created", "/t/out.txt", 9000, ""}));
  // Neither index may receive the note, so that it is not credited to the first result by default.
  for (int b : {0, 1}) {
    p = Parse(kClaude, two, b);
    ASSERT_TRUE(p.Result);
    EXPECT_FALSE(p.Result->RuntimePR);
  }
  // No pr, or a pr of the wrong shape: no note.
  const std::string no_pr = R"({"type":"user","toolUseResult":{"gitOperation":{}},"message":{"content":[{"type":"tool_result"}]}})";
  EXPECT_FALSE(Parse(kClaude, no_pr, 0).Result->RuntimePR);
  const std::string bad = R"({"type":"user","toolUseResult":{"gitOperation":{"pr":{"number":"12"}}},"message":{"content":[{"type":"tool_result"}]}})";
  EXPECT_FALSE(Parse(kClaude, bad, 0).Result->RuntimePR);
}

TEST(ParseCodex, FullEvents) {
  // Wraps a payload as a response_item; records of another type are passed to Parse whole.
  auto parse = [](std::string payload) {
    return Parse(kCodex, R"({"type":"response_item","payload":)" + payload + "}", 0);
  };
  Parsed p = parse(R"({"type":"reasoning","summary":[],"encrypted_content":"gAAA"})");
  EXPECT_EQ(p.Kind, EventKind::kThinking);
  EXPECT_EQ(p.Text,
            "[the runtime stored this reasoning encrypted; there is nothing readable in the file]");
  // Without encrypted_content there is nothing to explain, so the text is empty instead of the
  // notice above.
  EXPECT_EQ(parse(R"({"type":"reasoning"})").Text, "");
  EXPECT_EQ(parse(R"({"type":"reasoning","summary":[{"type":"summary_text","text":"plan"},{"type":"x"}]})").Text,
            "plan\n[x]");

  p = parse(R"({"type":"function_call","name":"shell","arguments":" {\"cmd\":[\"ls\"]}","call_id":"c1"})");
  // The arguments are a JSON string that itself holds JSON. It is unquoted once and otherwise kept
  // as it is, down to the leading space.
  EXPECT_EQ(p.Tool, (ToolCall{"shell", "c1", R"( {"cmd":["ls"]})"}));
  p = parse(R"({"type":"custom_tool_call","name":"apply_patch","input":"{\"a\":1}","call_id":"c2"})");
  // A custom tool's input is free text, so it stays a quoted JSON string even when it happens to
  // read as an object.
  EXPECT_EQ(p.Tool->Input, R"("{\"a\":1}")");
  p = parse(R"({"type":"function_call","name":"shell","arguments":"{not json <b>","call_id":"c3"})");
  // Arguments that are not JSON are stored as a JSON string, which keeps Input valid JSON text;
  // the angle brackets come out escaped as in JSONString.
  EXPECT_EQ(p.Tool->Input, R"("{not json \u003cb\u003e")");

  p = parse(R"({"type":"function_call_output","call_id":"c1","output":"a.txt"})");
  ASSERT_TRUE(p.Result);
  EXPECT_EQ(p.Result->Output, "a.txt");
  EXPECT_TRUE(p.Result->OK);
  EXPECT_FALSE(p.Result->ErrorStated);
  EXPECT_FALSE(p.Result->RuntimePR);
  EXPECT_EQ(parse(R"({"type":"function_call_output","output":{"x":1}})").Result->Output, R"({"x":1})");

  p = Parse(kCodex,
            R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":10,"cached_input_tokens":40,"output_tokens":7,"cache_write_input_tokens":2}}}})",
            0);
  ASSERT_TRUE(p.Usage);
  // The cached count (40) exceeds the input count (10), and the expected input is 0, not the
  // difference of -30.
  EXPECT_EQ(*p.Usage, (wire::Tokens{0, 7, 40, 2}));
  EXPECT_EQ(p.Text, "");
  // A null info means no usage at all, which differs from a usage of zeros.
  EXPECT_FALSE(Parse(kCodex, R"({"type":"event_msg","payload":{"type":"token_count","info":null}})", 0).Usage);

  p = parse(R"({"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]})");
  EXPECT_EQ(p.Kind, EventKind::kUser);
  EXPECT_EQ(p.Role, "user");
  EXPECT_EQ(p.Text, "hi");
  p = parse(R"({"type":"agent_message","content":"said"})");
  EXPECT_EQ(p.Kind, EventKind::kAssistant);
  EXPECT_EQ(p.Text, "said");

  const std::string meta = R"({"type":"turn_context","payload":{"cwd":"/w","model":"gpt"}})";
  p = Parse(kCodex, meta, 0);
  EXPECT_EQ(p.WorkingDirectory, "/w");
  EXPECT_EQ(p.Role, "turn_context");
  EXPECT_EQ(p.Model, "gpt");
  EXPECT_EQ(p.Text, meta);
  // Valid JSON that is not an object is no record either.
  EXPECT_EQ(Parse(kCodex, "[]", 0).Role, "unparsed");
}

TEST(ClaudeToolResultsDir, MainAndSubAgentFilesShareOneFolder) {
  EXPECT_EQ(ClaudeToolResultsDir("/p/proj/s1.jsonl"), "/p/proj/s1/tool-results");
  // The sub-agent path steps up over "subagents" to the session folder, where the main file's path
  // swaps its ".jsonl" for that folder.
  EXPECT_EQ(ClaudeToolResultsDir("/p/proj/s1/subagents/agent-a.jsonl"), "/p/proj/s1/tool-results");
  EXPECT_EQ(ClaudeToolResultsDir("/p/proj/s1.json"), "");
}

}  // namespace
}  // namespace kesh::txread

namespace kesh::txread {
namespace {

// Every strict prefix of a record line is no record: it reads as one
// "system" event without a time, and parses as "unparsed".
TEST(Describe, EveryCutOfALineIsUnparsed) {
  const std::vector<std::pair<const char*, std::string>> lines = {
      {kClaude,
       R"({"type":"assistant","timestamp":"2026-01-01T10:00:00Z","message":{"id":"m","content":[{"type":"text","text":"a\"b\u00e9"},{"type":"tool_use","id":"t","name":"Bash","input":{"c":[1,2.5,true,null]}}]}})"},
      {kCodex,
       R"({"timestamp":"2026-01-01T10:00:00Z","type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{}","call_id":"c"}})"},
  };
  for (const auto& [runtime, line] : lines) {
    // Guards the loop below: if the full line already read as a system event, the cuts would pass
    // without proving anything.
    ASSERT_NE(Describe(runtime, line).Blocks[0].Kind, EventKind::kSystem);
    // Starts at the empty text and stops one byte short of the full line. Most cuts fall after the
    // complete timestamp, yet the time must still be zero, so nothing read before the break may
    // leak out.
    for (size_t n = 0; n < line.size(); ++n) {
      SCOPED_TRACE(line.substr(0, n));
      const Described d = Describe(runtime, line.substr(0, n));
      ASSERT_EQ(d.Blocks.size(), 1u);
      EXPECT_EQ(d.Blocks[0].Kind, EventKind::kSystem);
      EXPECT_TRUE(IsZero(d.At));
      EXPECT_EQ(Parse(runtime, line.substr(0, n), 0).Role, "unparsed");
    }
  }
}

}  // namespace
}  // namespace kesh::txread
