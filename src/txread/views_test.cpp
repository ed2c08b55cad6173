/*
 * Checks the transcript views against real files in a temp folder, using either a copied fixture
 * session of 12 events or small sessions written line by line. Each test loads a session through
 * the reader, asks for pages, spines, threads or single parts, and compares the records field by
 * field. Because the views read lines back from disk at the time of the call, a test can change
 * the files after loading to see what a failed read gives. The reference format is tested on its
 * own, without a transcript.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "testing/temp_dir.h"
#include "txread/txread.h"
#include "wire/transcript.h"

namespace kesh::txread {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

const std::string kViewsData = KESH_TXREAD_TESTDATA;

// The text goes through JSONString, so quotes and line breaks in it cannot break the one-line
// record.
std::string UserLine(const std::string& text, const std::string& ts = "2026-01-01T10:00:00Z") {
  return R"({"type":"user","timestamp":")" + ts + R"(","message":{"role":"user","content":)" +
         JSONString(text) + "}}\n";
}

// input_json goes in as it is, not quoted, so it must be valid JSON on one line. Tests can then
// compare the bytes read back with exactly what they passed.
std::string ToolUseLine(const std::string& input_json) {
  return R"({"type":"assistant","timestamp":"2026-01-01T10:00:01Z","message":{"id":"m1","role":"assistant","content":[{"type":"tool_use","id":"tu","name":"Write","input":)" +
         input_json + "}]}}\n";
}

// Uses the same id, tu, as ToolUseLine, so the two lines make a matching call and result.
std::string ToolResultLine(const std::string& output) {
  return R"({"type":"user","timestamp":"2026-01-01T10:00:02Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"tu","content":)" +
         JSONString(output) + "}]}}\n";
}

// The merged fixture session: a main file and one sub-agent file.
class ViewsTest : public ::testing::Test {
 protected:
  ViewsTest() : reader_(Roots({dir_.path()})) {
    // Works on a copy, so a test can write or remove files without touching the shared test data.
    fs::copy(kViewsData, dir_.path(), fs::copy_options::recursive);
    main_ = dir_.Sub("claude/sess-1.jsonl");
    sub_ = dir_.Sub("claude/sess-1/subagents/agent-a1.jsonl");
  }
  // The main file has an empty thread; the sub-agent's file carries thread a1 and the brief that
  // Threads reports.
  std::shared_ptr<Transcript> Fixture() {
    return reader_.Load("sess-1", "claude_code",
                        {{0, main_, "claude_code", "", ""}, {0, sub_, "claude_code", "a1", "scan the tree"}});
  }
  // A one-file session of the given lines.
  std::shared_ptr<Transcript> Own(const std::string& id, const std::string& body) {
    const std::string path = dir_.Sub("claude/own/" + id + ".jsonl");
    WriteFile(path, body);
    return reader_.Load(id, "claude_code", {{0, path, "claude_code", "", ""}});
  }

  // Declared before reader_, because members are initialised in order of declaration and reader_
  // is built from dir_.path().
  TempDir dir_;
  Reader reader_;
  std::string main_, sub_;
};

TEST_F(ViewsTest, CutsAtMaxBytesWithAReferenceToTheWholeValue) {
  struct Case {
    std::string name;
    int64_t max;
    size_t text_bytes;
    bool cut;
    size_t value_bytes;
  };
  // Pairs of sizes on both sides of each limit: 10 and 11 bytes for a cut of 10, 16384 and 16385
  // for the default.
  const std::vector<Case> cases = {
      {"exactly max stays whole", 10, 10, false, 10},
      {"one byte more is cut", 10, 11, true, 10},
      {"zero means 16384, whole", 0, 16384, false, 16384},
      {"zero means 16384, cut", 0, 16385, true, 16384},
      {"negative means 16384", -5, 16385, true, 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Own("cut", UserLine(std::string(c.text_bytes, 'x')));
    // The session id passed here differs from the id used to load, which shows that references are
    // built from the argument. Its colon also ends up in the reference.
    std::vector<wire::TxEvent> evs = t->Page(0, 0, c.max, "s:1");
    ASSERT_EQ(evs.size(), 1u);
    ASSERT_TRUE(evs[0].text);
    EXPECT_EQ(evs[0].text->value.size(), c.value_bytes);
    EXPECT_EQ(evs[0].text->truncated, c.cut);
    EXPECT_EQ(evs[0].text->full_bytes, c.cut ? static_cast<int64_t>(c.text_bytes) : 0);
    EXPECT_EQ(evs[0].text->full_ref, c.cut ? "tx:s:1:0:text" : "");
    // The next case loads the same id over a rewritten file, so the earlier transcript is dropped
    // first.
    reader_.Forget("cut");
  }
}

TEST_F(ViewsTest, CutToolInputIsAJSONStringAndFullGivesTheWholeJSONText) {
  // The first 15 bytes end right after the <b> tag, and the whole text is 15 + 40 + 6 = 61 bytes,
  // so a cut at 15 falls inside the string value.
  const std::string input = R"({"content":"<b>)" + std::string(40, 'y') + R"(</b>"})";
  auto t = Own("tool", ToolUseLine(input) + ToolResultLine(std::string(30, 'z')));
  std::vector<wire::TxEvent> evs = t->Page(0, 0, 15, "tool");
  ASSERT_EQ(evs.size(), 2u);
  ASSERT_TRUE(evs[0].tool);
  const wire::TxTool& tool = *evs[0].tool;
  EXPECT_TRUE(tool.truncated);
  EXPECT_EQ(tool.full_bytes, static_cast<int64_t>(input.size()));
  EXPECT_EQ(tool.full_ref, "tx:tool:0:input");
  // The first 15 bytes of the JSON text, as one string, HTML escaped.
  EXPECT_EQ(tool.input.bytes, R"("{\"content\":\"\u003cb\u003e")");
  ASSERT_TRUE(evs[1].result);
  EXPECT_EQ(evs[1].result->output, std::string(15, 'z'));
  EXPECT_EQ(evs[1].result->full_ref, "tx:tool:1:result");
  // The cut input is broken JSON by itself; the round trip shows that the event holding it still
  // encodes and decodes.
  Result<std::string> event = json::Encode(evs[0]);
  ASSERT_TRUE(event) << event.error().text();
  EXPECT_TRUE(json::Decode<wire::TxEvent>(*event)) << *event;

  // Full ignores the cut of the page and gives back the bytes as written to the file.
  EXPECT_EQ(t->Full(0, "input").value(), input);
  EXPECT_EQ(t->Full(1, "result").value(), std::string(30, 'z'));
  // Under the cut the input is the call's own JSON.
  std::vector<wire::TxEvent> whole = t->Page(0, 1, 0, "tool");
  EXPECT_FALSE(whole[0].tool->truncated);
  EXPECT_EQ(whole[0].tool->input.bytes, input);
}

TEST_F(ViewsTest, InvalidBytesInACutInputBecomeReplacementCharacters) {
  // The cut ends inside the two-byte "é": the half left is not UTF-8.
  auto t = Own("utf", ToolUseLine(R"({"a":"é"})"));
  std::vector<wire::TxEvent> evs = t->Page(0, 0, 7, "utf");
  EXPECT_EQ(evs[0].tool->input.bytes, R"("{\"a\":\"\ufffd")");
}

TEST_F(ViewsTest, FullRefusesWhatIsNotAPartOfTheEvent) {
  auto t = Fixture();
  // Seqs run from 0 to 11, so -1 and 12 are the nearest values outside. The other cases use valid
  // seqs with a part that has the wrong case or that the event lacks.
  const struct {
    int64_t seq;
    std::string part;
    std::string error;
  } cases[] = {
      {-1, "text", "txread: seq -1 is not in this transcript (it has 12 events)"},
      {12, "text", "txread: seq 12 is not in this transcript (it has 12 events)"},
      {3, "INPUT", "txread: \"INPUT\" is not a part of an event (input | result | text)"},
      {0, "input", "txread: event 0 is not a tool call"},
      {3, "result", "txread: event 3 has no tool result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part + " " + std::to_string(c.seq));
    Result<std::string> got = t->Full(c.seq, c.part);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
  }
  EXPECT_EQ(t->Full(3, "input").value(), R"({"command":"make"})");
  EXPECT_EQ(t->Full(8, "result").value(), "a\nb\nc");
  // Event 3 is a tool call without text: asking for its text succeeds with an empty string, while
  // asking for its result is refused above.
  EXPECT_EQ(t->Full(3, "text").value(), "");
}

TEST(ParseRef, ReadsTheSessionAsAllBeforeTheSecondLastColon) {
  const struct {
    std::string ref;
    std::optional<FetchRef> want;
  } cases[] = {
      {"tx:s1:4:input", FetchRef{"s1", 4, "input"}},
      {"tx:a:b:c:12:text", FetchRef{"a:b:c", 12, "text"}},
      {"tx::0:result", FetchRef{"", 0, "result"}},
      {"tx:s:+3:text", FetchRef{"s", 3, "text"}},
      {"tx:s:-1:text", FetchRef{"s", -1, "text"}},
      {"tx:s:1:", FetchRef{"s", 1, ""}},
      {"tx:s:1", std::nullopt},
      {"tx:s:x1:text", std::nullopt},
      {"tx:s::text", std::nullopt},
      {"tx:s: 1:text", std::nullopt},
      {"tx:s:99999999999999999999:text", std::nullopt},
      {"TX:s:1:text", std::nullopt},
      {"s:1:text", std::nullopt},
  };
  // Among the refused forms, tx:s:1 has one colon too few after the prefix, the 20-digit number is
  // above the unsigned 64-bit maximum, and the space fails because from_chars skips no blanks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(ParseRef(c.ref), c.want);
  }
  // Ref and ParseRef must stay inverses even when the session id holds a colon.
  EXPECT_EQ(ParseRef(Ref("team:x", 7, "result")), (FetchRef{"team:x", 7, "result"}));
}

TEST_F(ViewsTest, SeqAtIsTheFirstEventNotBeforeTheTime) {
  auto t = Fixture();
  const std::vector<Entry> es = t->Entries();
  ASSERT_EQ(es.size(), 12u);
  // The two ends: a time before all events gives 0, a time after them gives the count, which is no
  // valid seq.
  EXPECT_EQ(t->SeqAt(es.front().Sort - kSecond), 0);
  EXPECT_EQ(t->SeqAt(es.back().Sort + kSecond), 12);
  // The lower bound, counted the slow way, just at and just after each event.
  const auto lower = [&](Time at) {
    int64_t n = 0;
    while (n < static_cast<int64_t>(es.size()) && es[static_cast<size_t>(n)].Sort < at) ++n;
    return n;
  };
  for (size_t i = 0; i < es.size(); ++i) {
    SCOPED_TRACE(i);
    // At most i, not exactly i, since events with equal times all map to the first of them.
    EXPECT_LE(t->SeqAt(es[i].Sort), static_cast<int64_t>(i));
    EXPECT_EQ(t->SeqAt(es[i].Sort), lower(es[i].Sort));
    EXPECT_EQ(t->SeqAt(es[i].Sort + kMillisecond), lower(es[i].Sort + kMillisecond));
    // One millisecond later, event i itself lies before the time, so the result must be past it.
    EXPECT_GT(t->SeqAt(es[i].Sort + kMillisecond), static_cast<int64_t>(i));
  }
  // The four events of one line share its time: the first of them is found.
  EXPECT_EQ(t->SeqAt(es[3].Sort), 1);
  EXPECT_EQ(t->NewestAt(), es.back().At);
}

TEST_F(ViewsTest, PageSinceAndSpineBounds) {
  auto t = Fixture();
  const auto seqs = [](const std::vector<wire::TxEvent>& evs) {
    std::vector<int64_t> out;
    for (const auto& e : evs) out.push_back(e.seq);
    return out;
  };
  // A limit of zero means no limit, so this runs from 10 to the last event, 11.
  EXPECT_EQ(seqs(t->Page(10, 0, 0, "s")), (std::vector<int64_t>{10, 11}));
  // The start is clamped to 0 before the limit counts, so -3 with a limit of 2 gives two events,
  // not none.
  EXPECT_EQ(seqs(t->Page(-3, 2, 0, "s")), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(seqs(t->Page(10, 5, 0, "s")), (std::vector<int64_t>{10, 11}));
  EXPECT_TRUE(t->Page(40, 5, 0, "s").empty());
  // The seq given to Since is the first one wanted, not the last one seen: 12 of 12 events gives
  // an empty page.
  EXPECT_TRUE(t->Since(12, 0, 0, "s").empty());
  EXPECT_EQ(seqs(t->Since(-1, 1, 0, "s")), (std::vector<int64_t>{0}));
  // Tool calls and results, and the system line marked as repository context.
  EXPECT_EQ(seqs(t->Spine(4, 0, "s")), (std::vector<int64_t>{4, 5, 7, 8, 9, 11}));
  EXPECT_TRUE(t->Spine(12, 0, "s").empty());
  // Counts calls alone, over the whole transcript; results and other events that name a tool are
  // left out.
  EXPECT_EQ(t->ToolCalls(), 3);
}

TEST_F(ViewsTest, ThreadsFilesAndUsageOncePerMessage) {
  auto t = Fixture();
  std::vector<wire::TxEvent> evs = t->Page(0, 0, 0, "sess-1");
  ASSERT_EQ(evs.size(), 12u);
  // msg_1 spans events 1 to 4: only the first carries its usage.
  ASSERT_TRUE(evs[1].usage);
  EXPECT_EQ(*evs[1].usage, (wire::Tokens{10, 20, 40, 30}));
  // If each event repeated the usage, a reader adding up the page would count the message four
  // times.
  for (int i : {2, 3, 4}) EXPECT_FALSE(evs[i].usage) << i;
  EXPECT_TRUE(evs[10].usage);
  // Events of the main file have an empty thread, which renders as unset; that is why Threads
  // below returns one thread and not two.
  EXPECT_EQ(evs[0].thread, std::nullopt);
  EXPECT_EQ(evs[6].thread, "a1");
  EXPECT_EQ(evs[3].kind, "tool_call");
  EXPECT_EQ(evs[0].working_directory, "/w/app");

  std::vector<wire::TxThread> threads = t->Threads();
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0].id, "a1");
  EXPECT_EQ(threads[0].brief, "scan the tree");
  EXPECT_EQ(threads[0].file, sub_);
  // Events 6 to 8 belong to the sub-agent, so the thread's times must be those of events 6 and 8.
  EXPECT_EQ(threads[0].events, 3);
  EXPECT_EQ(threads[0].from, evs[6].at);
  EXPECT_EQ(threads[0].to, evs[8].at);

  std::vector<wire::TxFile> files = t->Files();
  ASSERT_EQ(files.size(), 2u);
  // The 9 entries here and the 3 of the sub-agent's file make up the 12 events of the merged
  // session.
  EXPECT_EQ(files[0], (wire::TxFile{main_, "", static_cast<int64_t>(fs::file_size(main_)), 9, true, ""}));
  EXPECT_EQ(files[1].thread, "a1");
  EXPECT_EQ(files[1].events, 3);
  EXPECT_TRUE(t->Complete());
}

TEST_F(ViewsTest, ASubAgentResultGetsTheMainFilesToolResultsFolder) {
  // The folder is only filled in for a result that has a persisted path, so the note needs one
  // next to the pull request.
  const std::string note =
      R"(,"toolUseResult":{"persistedOutputPath":"/p/out.txt","persistedOutputSize":9,"gitOperation":{"pr":{"number":5,"url":"https://x/pr/5","action":"created"}}})";
  // Both files get the same line but for the time, so any difference in the folder could come only
  // from the file's path.
  const auto result = [&](const std::string& ts) {
    return R"({"type":"user","timestamp":")" + ts + R"(")" + note +
           R"(,"message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"ok"}]}})" + "\n";
  };
  const std::string main = dir_.Sub("claude/p/s9.jsonl");
  const std::string sub = dir_.Sub("claude/p/s9/subagents/agent-b.jsonl");
  WriteFile(main, result("2026-01-01T10:00:00Z"));
  WriteFile(sub, result("2026-01-01T10:00:01Z"));
  auto t = reader_.Load("s9", "claude_code",
                        {{0, main, "claude_code", "", ""}, {0, sub, "claude_code", "b", ""}});
  std::vector<wire::TxEvent> evs = t->Page(0, 0, 0, "s9");
  ASSERT_EQ(evs.size(), 2u);
  for (const wire::TxEvent& e : evs) {
    ASSERT_TRUE(e.result && e.result->runtime_pr);
    // The sub-agent's file lies deeper, under s9/subagents, yet must lead to the same folder as
    // the main file.
    EXPECT_EQ(e.result->runtime_pr->persisted_root, dir_.Sub("claude/p/s9/tool-results"));
    EXPECT_EQ(e.result->runtime_pr->number, 5);
  }
  // Never on the wire.
  EXPECT_EQ(json::Encode(evs[0]).value().find("out.txt"), std::string::npos);
}

TEST_F(ViewsTest, LinesThatCannotBeReadBackRenderAsUnreadable) {
  auto t = Own("gone", UserLine("one") + UserLine("two"));
  // Removed after loading: the index still holds both events, but opening the file for their lines
  // now fails.
  fs::remove(dir_.Sub("claude/own/gone.jsonl"));
  std::vector<wire::TxEvent> evs = t->Page(0, 0, 0, "gone");
  // Failed reads must not shorten the page, or the seqs a caller counts on would have holes.
  ASSERT_EQ(evs.size(), 2u);
  // Both lines were user messages; the placeholder replaces the kind as well as the text.
  EXPECT_EQ(evs[1].kind, "system");
  EXPECT_EQ(evs[1].role, "unreadable");
  EXPECT_EQ(evs[1].text->value, "this event's line could not be read back from the transcript");
  // Full has no placeholder to give and returns an error for the same event.
  EXPECT_FALSE(t->Full(0, "text"));
}

}  // namespace
}  // namespace kesh::txread
