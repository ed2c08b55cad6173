/*
 * Runs the scanner, ReadOwnerWords, LiveQuestions and the two text cleaners against small
 * transcripts and strings. The fixture copies the test data into a temporary folder and builds the
 * roots and scanner on it, so the reading code meets real files. Its Scan helper writes given
 * lines to a new file and collects what the sink receives; the line builders make JSON records for
 * one answer, one typed turn or one open call. Table cases name their input with SCOPED_TRACE,
 * since many share one assertion.
 */
#include "claudetx/owner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/time.h"
#include "claudetx/scanner.h"
#include "testing/temp_dir.h"

namespace kesh::claudetx {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using txindex::FileState;

const std::string kData = KESH_CLAUDETX_TESTDATA;

class OwnerTest : public ::testing::Test {
 protected:
  // A copy, not the data folder itself, is opened to the roots, because tests write new
  // transcripts beside the samples.
  OwnerTest() : roots_({dir_.path()}), scanner_(roots_) {
    fs::copy(kData, dir_.path(), fs::copy_options::recursive);
  }
  // The owner's words a scan of these lines hands to a sink.
  OwnerWords Scan(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    // A new name for each call, with a fresh state below, so no call sees the lines of an earlier
    // one.
    const std::string path = dir_.Sub("projects/p/s" + std::to_string(n_++) + ".jsonl");
    WriteFile(path, text);
    FileState st;
    st.Path = path;
    OwnerWords w;
    OwnerSink sink;
    sink.Answer = [&](const OwnerAnswer& a) { w.Answers.push_back(a); };
    sink.Statement = [&](const OwnerStatement& s) { w.Statements.push_back(s); };
    EXPECT_TRUE(scanner_.Scan(st, &sink).Err);
    w.Unparsed = st.Unparsed;
    return w;
  }
  // Unlike Scan, lets the caller choose the name and returns the path, as LiveQuestions takes a
  // path and no file state.
  std::string Write(const std::string& name, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    const std::string path = dir_.Sub("projects/p/" + name);
    WriteFile(path, text);
    return path;
  }

  // Declared first because members are built in this order, and roots_ needs its path and scanner_
  // needs roots_.
  TempDir dir_;
  txread::Roots roots_;
  Scanner scanner_;
  int n_ = 0;
};

// Escapes only quotes and backslashes, so the input must hold no control characters.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// An answer record for one question.
std::string AnswerLine(bool multi, const std::vector<std::string>& labels, const std::string& answer,
                       const std::string& content = R"([{"type":"tool_result","tool_use_id":"tu"}])") {
  // Each label is escaped in its own field but put raw into the description, so labels passed here
  // must need no escaping.
  std::string options;
  for (const std::string& l : labels) {
    if (!options.empty()) options += ",";
    options += R"({"label":)" + Quoted(l) + R"(,"description":"about )" + l + R"("})";
  }
  // The question text Q? is also the key in answers; the two must stay equal or the lookup finds
  // nothing.
  const std::string q = R"([{"question":"Q?","header":"H","multiSelect":)" +
                        std::string(multi ? "true" : "false") + R"(,"options":[)" + options + "]}]";
  return R"({"type":"user","sessionId":"s","uuid":"u","timestamp":"2026-03-01T09:00:00Z","message":{"content":)" +
         content + R"(},"toolUseResult":{"questions":)" + q + R"(,"answers":{"Q?":)" + Quoted(answer) + "}}}";
}

TEST_F(OwnerTest, AnswersMatchTheOfferedLabels) {
  struct Case {
    bool multi;
    std::vector<std::string> labels;
    std::string answer;
    std::vector<std::string> chosen;
    std::string free;
  };
  // The third case shows a run of parts matched as one label, the fourth a whole answer that is
  // itself a label, and the fifth a quoted choice. In the seventh, a single choice is trimmed but
  // not split, so its A stays free text.
  const std::vector<Case> cases = {
      {true, {"A", "B"}, "A, B", {"A", "B"}, ""},
      {true, {"A", "B"}, "A, other words", {"A"}, "other words"},
      {true, {"Red, green", "Blue"}, "Red, green, Blue", {"Red, green", "Blue"}, ""},
      {true, {"Red, green"}, "Red, green", {"Red, green"}, ""},
      {true, {"x, y", "z"}, R"("x, y", z)", {"x, y", "z"}, ""},
      {true, {"A"}, R"("q, r", A)", {"A"}, "q, r"},
      {false, {"A", "B"}, " Something else, A ", {}, "Something else, A"},
      {false, {"A", "B"}, "B", {"B"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const OwnerWords w = Scan({AnswerLine(c.multi, c.labels, c.answer)});
    ASSERT_EQ(w.Answers.size(), 1u);
    const OwnerAnswer& a = w.Answers[0];
    EXPECT_EQ(a.Labels, c.chosen);
    EXPECT_EQ(a.FreeText, c.free);
    ASSERT_EQ(a.Descriptions.size(), c.chosen.size());
    for (size_t i = 0; i < c.chosen.size(); ++i) EXPECT_EQ(a.Descriptions[i], "about " + c.chosen[i]);
    EXPECT_EQ(a.ToolUseID, "tu");
    EXPECT_TRUE(w.Statements.empty());
  }
}

TEST_F(OwnerTest, OfferedOptionsAreCappedAndClipped) {
  // Ten labels in all: the long one at index 0, then opt1 to opt9, so opt7 is the eighth and last
  // to be kept.
  std::vector<std::string> labels = {std::string(300, 'L')};
  for (int i = 1; i < 10; ++i) labels.push_back("opt" + std::to_string(i));
  const OwnerWords w = Scan({AnswerLine(false, labels, "opt2")});
  ASSERT_EQ(w.Answers.size(), 1u);
  const std::vector<OfferedOption>& off = w.Answers[0].Offered;
  ASSERT_EQ(off.size(), 8u);
  // The clipped label has 199 letters and the ellipsis, 200 characters together.
  EXPECT_EQ(off[0].Label, std::string(199, 'L') + "…");
  EXPECT_FALSE(off[0].Picked);
  EXPECT_TRUE(off[2].Picked);
  EXPECT_EQ(off[7].Label, "opt7");
}

TEST_F(OwnerTest, AnswersThatGiveNothing) {
  const std::vector<std::string> lines = {
      AnswerLine(false, {"A"}, "  "),                                    // blank answer
      AnswerLine(false, {"A"}, "A", R"([{"type":"text","text":"x"}])"),  // no call id
      AnswerLine(false, {"A"}, "A", R"("a plain string")"),
      // Answers of the wrong kind, and a broken answer line.
      R"({"type":"user","sessionId":"s","timestamp":"2026-03-01T09:00:00Z","message":{"content":[{"type":"tool_result","tool_use_id":"t"}]},"toolUseResult":{"questions":[{"question":"Q?"}],"answers":{"Q?":1}}})",
      R"({"type":"user","toolUseResult":{"questions":[],"answers":{}}, broken)",
      // A sub-agent's answer.
      R"({"type":"user","isSidechain":true,"sessionId":"s","timestamp":"2026-03-01T09:00:00Z","message":{"content":[{"type":"tool_result","tool_use_id":"t"}]},"toolUseResult":{"questions":[{"question":"Q?"}],"answers":{"Q?":"A"}}})",
  };
  const OwnerWords w = Scan(lines);
  EXPECT_TRUE(w.Answers.empty());
  EXPECT_TRUE(w.Statements.empty());
  // Only the line with broken JSON counts. The others decode and are turned away later, which is
  // not an error in parsing.
  EXPECT_EQ(w.Unparsed, 1);
}

TEST_F(OwnerTest, StatementsAreTheOwnersOwnTypedWords) {
  // extra goes in just before message, so it must be empty or end with a comma; content is raw
  // JSON, quotes included.
  auto user = [](const std::string& extra, const std::string& content) {
    return R"({"type":"user","sessionId":"s","uuid":"u1","cwd":"/w","timestamp":"2026-03-01T09:00:00Z",)" +
           extra + R"("message":{"content":)" + content + "}}";
  };
  struct Case {
    std::string line;
    std::string words;  // empty: not recorded
  };
  // The sdk-ts pair shows that a typed prompt source overrides the entrypoint. The last two
  // records lack a uuid or a readable time, and each is enough to drop a statement.
  const std::vector<Case> cases = {
      {user("", R"("fix it")"), "fix it"},
      {user(R"("promptSource":"queued",)", R"("queued words")"), "queued words"},
      {user(R"("promptSource":"hook",)", R"("from a hook")"), ""},
      {user(R"("entrypoint":"sdk-ts",)", R"("from a program")"), ""},
      {user(R"("entrypoint":"sdk-ts","promptSource":"typed",)", R"("typed in the sdk")"), "typed in the sdk"},
      {user(R"("turnOrigin":"agent",)", R"("x")"), ""},
      {user(R"("origin":{"kind":"task-notification"},)", R"("x")"), ""},
      {user(R"("origin":{"kind":"human"},)", R"("mine")"), "mine"},
      {user(R"("isMeta":true,)", R"("meta")"), ""},
      {user(R"("isCompactSummary":true,)", R"("summary")"), ""},
      {user("", R"("[Request interrupted by user]")"), ""},
      {user("", R"("Caveat: generated")"), ""},
      {user("", R"("<command-name>/x</command-name>")"), ""},
      {user("", R"("<pasted_content id=\"1\">only paste</pasted_content>")"), ""},
      {user("", R"("keep <pasted_content id=\"1\">x</pasted_content> this")"), "keep [pasted text] this"},
      {user("", R"("cut <pasted_content id=\"1\">never closed")"), "cut [pasted text]"},
      {user("", R"("words<system-reminder>not mine</system-reminder>")"), "words"},
      {user("", R"([{"type":"text","text":"one"},{"type":"image","source":{}},{"type":"text","text":"two"}])"),
       "one\ntwo"},
      {user("", R"([{"type":"image"}])"), ""},
      {user("", R"([{"type":"text","text":"x"},{"type":"document"}])"), ""},
      {R"({"type":"user","sessionId":"s","timestamp":"2026-03-01T09:00:00Z","message":{"content":"no uuid"}})", ""},
      {R"({"type":"user","sessionId":"s","uuid":"u","timestamp":"later","message":{"content":"bad time"}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const OwnerWords w = Scan({c.line});
    if (c.words.empty()) {
      EXPECT_TRUE(w.Statements.empty());
      continue;
    }
    ASSERT_EQ(w.Statements.size(), 1u);
    EXPECT_EQ(w.Statements[0].Words, c.words);
    EXPECT_EQ(w.Statements[0].UUID, "u1");
    EXPECT_EQ(w.Statements[0].Cwd, "/w");
  }
  // 2500 letters exceed the limit of 2000, so 1999 remain and the ellipsis takes the last place.
  std::string long_words(2500, 'w');
  const OwnerWords w = Scan({user("", Quoted(long_words))});
  ASSERT_EQ(w.Statements.size(), 1u);
  EXPECT_EQ(w.Statements[0].Words, std::string(1999, 'w') + "…");
}

TEST_F(OwnerTest, ReadOwnerWordsReadsAWholeFile) {
  FileState st;
  st.Path = dir_.Sub("projects/-w-app/sess-2.jsonl");
  st.Agent = "reviewer";
  OwnerWordsRead r = ReadOwnerWords(roots_, st);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Words.Bytes, static_cast<int64_t>(ReadFile(st.Path).size()));
  ASSERT_EQ(r.Words.Answers.size(), 1u);
  // The second label contains the separator and still has to come back whole.
  EXPECT_EQ(r.Words.Answers[0].Labels, (std::vector<std::string>{"Parser", "Docs, guides"}));
  EXPECT_EQ(r.Words.Answers[0].Agent, "reviewer");
  ASSERT_EQ(r.Words.Statements.size(), 1u);
  EXPECT_EQ(r.Words.Statements[0].Words, "Please keep [pasted text] short");

  // A sub-agent file holds no owner's words; a last line without its line
  // end is read too.
  FileState sub;
  sub.Path = dir_.Sub("projects/-w-app/sess-2/subagents/agent-b7.jsonl");
  // The thread id alone turns every line away; the read itself still succeeds.
  sub.ThreadID = "b7";
  r = ReadOwnerWords(roots_, sub);
  EXPECT_TRUE(r.Err);
  EXPECT_TRUE(r.Words.Statements.empty());
  const std::string tail = dir_.Sub("projects/p/tail.jsonl");
  WriteFile(tail, R"({"type":"user","sessionId":"s","uuid":"u","timestamp":"2026-03-01T09:00:00Z","message":{"content":"last"}})");
  st.Path = tail;
  r = ReadOwnerWords(roots_, st);
  ASSERT_EQ(r.Words.Statements.size(), 1u);
  EXPECT_EQ(r.Words.Statements[0].Words, "last");

  st.Path = dir_.Sub("projects/p/missing.jsonl");
  r = ReadOwnerWords(roots_, st);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().code(), Code::kNotFound);
}

// Pads the question, label and description with spaces and adds a blank option, so callers can
// check trimming and dropping. The text block ahead of the call must be passed over.
std::string AskLine(const std::string& id, const std::string& question) {
  return R"({"type":"assistant","message":{"content":[{"type":"text","text":"asking"},{"type":"tool_use","id":")" +
         id + R"(","name":"AskUserQuestion","input":{"questions":[{"question":" )" + question +
         R"( ","header":"H","multiSelect":true,"options":[{"label":" Yes ","description":" d "},{"label":"  "}]}]}}]}})";
}

TEST_F(OwnerTest, LiveQuestionsOfTheNewestOrTheNamedCall) {
  const std::string path = Write("asks.jsonl", {AskLine("t1", "First?"), R"({"type":"user"})",
                                                AskLine("t2", "Second?")});
  Result<std::vector<Ask>> r = LiveQuestions(roots_, path, "");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  // Index is 0 although the call is the second block, since it counts questions within the call.
  EXPECT_EQ((*r)[0], (Ask{"t2", 0, "Second?", "H", true, {{"Yes", "d"}}}));
  r = LiveQuestions(roots_, path, "t1");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Question, "First?");
  r = LiveQuestions(roots_, path, "t9");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());

  // Nothing to read is no error; a path outside the transcripts is.
  EXPECT_TRUE(LiveQuestions(roots_, "  ", "")->empty());
  EXPECT_TRUE(LiveQuestions(roots_, dir_.Sub("projects/p/none.jsonl"), "")->empty());
  // A second folder that the roots do not cover, so Check fails with something other than not
  // found.
  TempDir outside;
  const std::string far = outside.Sub("a.jsonl");
  WriteFile(far, AskLine("t", "Q") + "\n");
  r = LiveQuestions(roots_, far, "");
  ASSERT_FALSE(r);
  // The path appears twice: the outer text comes from LiveQuestions, the inner from the failed
  // check.
  EXPECT_EQ(r.error().text(),
            "claudetx: opening " + far + ": read " + far + ": not inside a transcript folder");

  // Only the last 1 MiB is read.
  const std::string filler = R"({"type":"progress","data":")" + std::string(4000, 'f') + R"("})";
  // Each filler line is 4030 bytes with its newline, so 300 of them make 1209000 bytes. That is
  // more than the 1048576 of the window and pushes the early call out of reach.
  std::vector<std::string> lines = {AskLine("early", "Early?")};
  for (int i = 0; i < 300; ++i) lines.push_back(filler);
  const std::string big = Write("big.jsonl", lines);
  EXPECT_TRUE(LiveQuestions(roots_, big, "")->empty());
  lines.push_back(AskLine("late", "Late?"));
  Write("big.jsonl", lines);
  EXPECT_EQ(LiveQuestions(roots_, big, "")->at(0).ToolUseID, "late");
}

TEST(StripPasted, ReplacesPastedBlocks) {
  struct Case {
    std::string in, stripped, stored;
  };
  // The third case has spaces inside a closing tag and leaves only markers, so the stored form is
  // empty. In the last, the closing tag never gets its bracket and counts as unclosed.
  const std::vector<Case> cases = {
      {"plain", "plain", "plain"},
      {R"(a <pasted_content id="1">x</pasted_content> b)", "a [pasted text] b", "a [pasted text] b"},
      {R"(<pasted_content id="1">x</pasted_content  ><pasted_content id="2">y</pasted_content>)",
       "[pasted text][pasted text]", ""},
      {R"( <pasted_content id="1">never closed)", " [pasted text]", ""},
      {R"(a <pasted_content id="1">x</pasted_content)", "a [pasted text]", "a [pasted text]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(StripPasted(c.in), c.stripped);
    EXPECT_EQ(CleanStoredStatement(c.in), c.stored);
  }
}

}  // namespace
}  // namespace kesh::claudetx
