/*
 * Checks the judge in two ways: whole calls that go through fake runtime executables, and tables
 * of answers fed straight to the parsing functions. The fixture's tests look at the verdict and
 * also at the arguments, directory and input the fake recorded, which shows what was started and
 * how. The table tests compare full error texts and whole verdicts, so a change of wording or an
 * extra repair shows up. The remaining tests cover the keys, the instructions' digest and the
 * default time limit.
 */
#include "relatedwork/scratchpad_judge.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <memory>

#include "base/json.h"
#include "runtimes/testing/fake_runtime.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::relatedwork {
namespace {

using kesh::testing::ScopedEnv;
using kesh::testing::TempDir;
using runtimes::testing::FakeRuntime;
using V = std::vector<std::string>;

// The well-formed answer that many cases start from. AnswerWith relies on its last character being
// the closing brace, and the first test repeats its values in the verdict it expects.
constexpr const char* kPromise =
    R"({"kind":"promise","task":"","kept_by":"","acts":"person","confidence":"high",)"
    R"("worth":true,"sentence":"Send the pricing sheet to Dana."})";

std::string After(const V& argv, std::string_view flag) {
  auto it = std::find(argv.begin(), argv.end(), flag);
  return it == argv.end() || it + 1 == argv.end() ? std::string("<none>") : *(it + 1);
}

runtimes::Choice FakeChoice(std::string_view name, const FakeRuntime& fake) {
  runtimes::Options o;
  // Points the choice at the fake's own path, so the test drives that executable and not an
  // installed one.
  o.ExplicitPath = fake.path();
  return runtimes::Resolve(name, nullptr, o);
}

ScratchpadCandidate TypedItem(std::string words) {
  ScratchpadCandidate c;
  c.From = "typed";
  c.Words = std::move(words);
  return c;
}

// An answer with these members over the promise's.
std::string AnswerWith(std::string_view members) {
  // Takes off the closing brace, adds the members and closes again. Nothing is replaced, so adding
  // "kind":"none" yields an object with kind twice, which is what that case needs.
  std::string a = kPromise;
  a.pop_back();
  return a + "," + std::string(members) + "}";
}

class ScratchpadThroughFake : public ::testing::Test {
 protected:
  ScratchpadThroughFake()
      : claude_(t_.Sub("bin"), "claude"), codex_(t_.Sub("bin-codex"), "codex") {
    children_.Dir = t_.Sub("children");
    // Unset after being set to empty, so that ConfigFromEnv finds no variable at all instead of a
    // blank one. The tests then see the default model.
    env_.Set("KESH_RELATED_MODEL", "");
    ::unsetenv("KESH_RELATED_MODEL");
  }
  Config cfg() {
    Config c = ConfigFromEnv();
    // With its own Children the run happens under the temporary directory, which the test checks
    // through the recorded working directory. The pointer stays good because children_ belongs to
    // the fixture.
    c.Children = &children_;
    return c;
  }
  // Must stay ahead of the fakes: members are built in the order they are declared, and both fakes
  // take their directories from t_. It is also destroyed after them.
  TempDir t_;
  FakeRuntime claude_;
  FakeRuntime codex_;
  runtimes::Children children_;
  ScopedEnv env_;
};

// Both forms of structured answer that scratchStructured accepts must lead to the same verdict.
TEST_F(ScratchpadThroughFake, AnIsolatedToolessClaudeUnderTheInstructionsAndSchema) {
  struct Case {
    const char* name;
    std::string structured;
  } cases[] = {
      {"an object", kPromise},
      {"a string holding the object", [] {
         // Encodes the whole object as a JSON string, which takes the path where the value starts
         // with a quote and has to be decoded.
         std::string s;
         json::AppendString(s, kPromise);
         return s;
       }()},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The plain result disagrees with the structured one and has words after its object. Had the
    // runner used it, the reading would fail, so a promise in the verdict proves the structured
    // answer was taken.
    claude_.Set("stdout", R"({"type":"result","is_error":false,"session_id":"s",)"
                          R"("result":"{\"kind\":\"none\"} says otherwise","structured_output":)" +
                              cases[i].structured + "}");
    ScratchpadCandidate item = TypedItem("I'll send the pricing sheet to Dana");
    std::string message = ScratchpadInput(item, {});
    Result<ScratchpadVerdict> got =
        JudgeScratchpad(Context::Background(), FakeChoice("claude", claude_), message, item, {}, cfg());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, (ScratchpadVerdict{"promise", "", "", "person", "high", true,
                                       "Send the pricing sheet to Dana.", "", "", "haiku"}));
    std::vector<runtimes::testing::FakeCall> calls = claude_.Calls();
    // The fake keeps its calls from one case to the next, so case i expects i + 1 calls and reads
    // its own at index i.
    ASSERT_EQ(calls.size(), i + 1);
    const V& argv = calls[i].argv;
    EXPECT_EQ(After(argv, "--tools"), "");
    EXPECT_EQ(After(argv, "--model"), "haiku");
    EXPECT_EQ(After(argv, "--system-prompt"), scratchpadInstructions());
    EXPECT_EQ(After(argv, "--json-schema"), scratchpadSchema());
    EXPECT_EQ(calls[i].cwd, children_.Dir + "/isolated");
    EXPECT_EQ(calls[i].stdin_data, message);
  }
  // Pins the schema's length, so an edit to it, even of one space that looks harmless, has to be
  // made here as well.
  EXPECT_EQ(scratchpadSchema().size(), 479u);
}

TEST_F(ScratchpadThroughFake, CodexIsNeverAsked) {
  // Gives the fake a valid answer to return, so a run that did take place would succeed and the
  // failure expected below could not come from a bad reply.
  codex_.Set("last_message", kPromise);
  ScratchpadCandidate item = TypedItem("x");
  Result<ScratchpadVerdict> got = JudgeScratchpad(
      Context::Background(), FakeChoice("codex", codex_), ScratchpadInput(item, {}), item, {}, cfg());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "unjudged: runtimes: a scratchpad check runs only in Claude Code, which Kesh starts "
            "isolated");
  EXPECT_TRUE(Is(got.error(), ErrUnjudged));
  // The error alone would not show that the refusal came before the start; the empty call list
  // does.
  EXPECT_TRUE(codex_.Calls().empty());

  // The second refusal is a runtime that was not found. Its text is taken from runtimes::Absent,
  // so the test checks the prefix and leaves the wording to that function.
  runtimes::Choice none = runtimes::Resolve("claude", nullptr);
  got = JudgeScratchpad(Context::Background(), none, "m", item, {}, cfg());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "unjudged: " + runtimes::Absent(none));
}

// Each row stops at one stage of the reading, and the message tells which: the fence, the single
// object, the decoding, the required keys or the allowed values.
TEST(ParseScratchpad, TheReadingIsStrict) {
  ScratchpadCandidate item = TypedItem("I'll send it");
  const std::string fenced = std::string("```json\n") + kPromise + "\n```";
  // The row without acts must be read, while the rows without worth or with a null worth must not.
  // In the last row "KIND" and "Task" are accepted in spite of their capitals, so the first fault
  // is the string given for worth.
  struct Case {
    std::string answer;
    std::string err;  // empty: read
  } cases[] = {
      {fenced, ""},
      {std::string("  ```\n") + kPromise + "\n```  ", ""},
      {std::string("```js\n") + kPromise + "\n```", "unjudged: the model's answer was not one JSON object"},
      {std::string("```json\n") + kPromise + "```", "unjudged: the model's answer was not one JSON object"},
      {std::string("Here: ") + kPromise, "unjudged: the model's answer was not one JSON object"},
      {"", "unjudged: the model's answer was not one JSON object"},
      {std::string(kPromise) + "\n" + kPromise,
       "unjudged: the model's answer was not one JSON object: something after the object"},
      {std::string(kPromise) + " thanks",
       "unjudged: the model's answer was not one JSON object: something after the object"},
      {AnswerWith(R"("kind":"none")"), "unjudged: the model's answer was not one JSON object: \"kind\" twice"},
      {R"({"kind":"none",3:1})", "unjudged: the model's answer was not one JSON object: a key that is not a string"},
      {R"({"kind":"none","task":"","kept_by":"","confidence":"low","worth":false,"sentence":""})", ""},
      {R"({"kind":"none","task":"","kept_by":"","acts":"","confidence":"low","sentence":""})",
       "unjudged: the model's answer left out one of kind, task, kept_by, confidence, worth and sentence"},
      {R"({"kind":"none","task":"","kept_by":"","acts":"","confidence":"low","worth":null,"sentence":""})",
       "unjudged: the model's answer left out one of kind, task, kept_by, confidence, worth and sentence"},
      {AnswerWith(R"("why":"because")"), "unjudged: the model's answer did not parse: json: unknown field \"why\""},
      {R"({"kind":"Promise","task":"","kept_by":"","acts":"","confidence":"low","worth":false,"sentence":""})",
       "unjudged: the model answered \"Promise\", which is not a kind"},
      {R"({"kind":"none","task":"","kept_by":"","acts":"","confidence":"medium","worth":false,"sentence":""})",
       "unjudged: the model's confidence \"medium\" is neither high nor low"},
      {R"({"kind":"none","task":"","kept_by":"","acts":"owner","confidence":"low","worth":false,"sentence":""})",
       "unjudged: the model said \"owner\" acts, which is neither the person nor the assistant"},
      {R"({"KIND":"none","Task":"","kept_by":"","acts":"","confidence":"low","worth":"no","sentence":""})",
       "unjudged: the model's answer did not parse: json: cannot unmarshal string into Go struct "
       "field scratchAnswer.worth of type bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Result<ScratchpadVerdict> got = ParseScratchpad(c.answer, item, {});
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      // Only JudgeScratchpad fills in the model, so a direct reading leaves it empty.
      EXPECT_EQ(got->Model, "");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.err);
    EXPECT_TRUE(Is(got.error(), ErrUnjudged));
  }
}

TEST(ParseScratchpad, RepairsAgainstTheFacts) {
  // Fixes acts, confidence and worth at person, high and true. A wanted verdict with low
  // confidence or an empty actor therefore shows the work of a repair, not of the input.
  auto verdict = [](std::string kind, std::string task, std::string kept_by) {
    return R"({"kind":")" + kind + R"(","task":")" + task + R"(","kept_by":")" + kept_by +
           R"(","acts":"person","confidence":"high","worth":true,"sentence":""})";
  };
  ScratchpadCandidate pr_item;
  pr_item.From = "pr_item";
  // The words do name T-12, so the item's origin is the only thing that rules the withdrawal out.
  pr_item.Words = "drop T-12";
  pr_item.SaidOn.Ref = "#40";
  ScratchpadCandidate said_on_open = TypedItem("I'll finish it");
  said_on_open.SaidOn = {.Ref = "T-5", .State = "active"};
  // Copies the open item and changes only its state, so the different outcomes for keeper T-5 come
  // from completion alone.
  ScratchpadCandidate said_on_done = said_on_open;
  said_on_done.SaidOn.State = "completed";
  // Has the same ref as the open said-on task. Being among the nearest is enough to make it a
  // keeper, even though that task is not completed.
  ScratchpadNear near;
  near.Ref = "T-5";
  near.IsTask = true;
  ScratchpadNear pr;
  pr.Ref = "#41";

  struct Case {
    const char* name;
    std::string answer;
    ScratchpadCandidate cand;
    std::vector<ScratchpadNear> nearest;
    // An empty kind can mark a failure because ParseScratchpad refuses an empty kind and so never
    // returns one. Verdicts that list only six values leave the sentence, both reasons and the
    // model empty.
    ScratchpadVerdict want;  // Kind empty: fails with err
    std::string err;
  } cases[] = {
      {"withdrawal on a pull request's item", verdict("withdrawal", "T-12", ""), pr_item, {},
       {"none", "", "", "", "low", true, "", "",
        "repaired: dropped the withdrawal of T-12 (a pull request's item calls nothing off)"}},
      {"withdrawal named exactly", verdict("withdrawal", "T-12", ""), TypedItem("drop T-12 please"), {},
       {"withdrawal", "T-12", "", "person", "high", true}},
      {"withdrawal the words name in lower case", verdict("withdrawal", "T-12", ""), TypedItem("drop t-12"), {},
       {}, "unjudged: the model named T-12, which the person's own words do not"},
      {"withdrawal with a leading zero", verdict("withdrawal", "T-12", ""), TypedItem("drop T-012"), {},
       {}, "unjudged: the model named T-12, which the person's own words do not"},
      {"withdrawal of no task", verdict("withdrawal", "", ""), TypedItem("drop it"), {},
       {}, "unjudged: the model called it a withdrawal of no task"},
      {"deferred with a task and a keeper", verdict("deferred", "T-3", "#40"), TypedItem("later"), {},
       {"deferred", "", "", "person", "low", true, "", "",
        "repaired: dropped the task T-3 (only a withdrawal names one); kept by #40 (only a promise is kept)"}},
      {"promise kept by its open said-on task", verdict("promise", "", "T-5"), said_on_open, {},
       {"promise", "", "", "person", "low", true, "", "",
        "repaired: dropped kept by T-5 (the task it was said on is not completed)"}},
      {"promise kept by its completed said-on task", verdict("promise", "", "T-5"), said_on_done, {},
       {"promise", "", "T-5", "person", "high", true}},
      {"promise kept by a said-on task among the nearest", verdict("promise", "", "T-5"), said_on_open, {near},
       {"promise", "", "T-5", "person", "high", true}},
      {"promise kept by a nearest pull request", verdict("promise", "", "#41"), said_on_open, {pr},
       {"promise", "", "#41", "person", "high", true}},
      {"promise kept by an id never shown", verdict("promise", "", "#99"), said_on_open, {pr},
       {"promise", "", "", "person", "low", true, "", "", "repaired: dropped kept by #99 (it was not shown)"}},
      {"none loses its actor", verdict("none", "", ""), TypedItem("ok"), {},
       {"none", "", "", "", "high", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ScratchpadVerdict> got = ParseScratchpad(c.answer, c.cand, c.nearest);
    if (c.want.Kind.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    // Compares whole verdicts, so a note or a lowered confidence where none is due also fails the
    // case.
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ScratchSentence, TheChecksInOrder) {
  // T-9 stands in the person's words, yet a sentence naming it is refused below. Refs are compared
  // with scratchpadKeshBlocks, which here gives T-4, T-6 and #30 but not the ids from the words.
  ScratchpadCandidate c = TypedItem("finish the invoice layout, T-9 and T-11");
  c.SaidOn = {.Ref = "T-4", .Title = "Invoices"};
  c.Named = {ScratchpadNear{.Ref = "T-6", .State = "ready", .Title = "Layout"}};
  ScratchpadNear near;
  near.Ref = "#30";
  std::vector<ScratchpadNear> nearest{near};
  // The first two rows sit on either side of the limit: 300 letters pass even with spaces around
  // them, and 301 do not. The row with "006" and a non-breaking hyphen matches T-6 but keeps its
  // own spelling. "Filing" passes because it is not among the listed verbs.
  struct Case {
    std::string sentence;
    std::string kept, dropped;
  } cases[] = {
      {"  " + std::string(300, 'a') + " ", std::string(300, 'a'), ""},
      {std::string(301, 'a'), "", "the sentence is longer than 300 characters"},
      {"Finish the\u2028layout.", "", "the sentence has a line break"},
      {"Finish the\nlayout.", "", "the sentence has a line break"},
      {"Nothing tracks the export yet.", "", "the sentence says whether a task exists or was filed"},
      {"You never filed the fix.", "", "the sentence says whether a task exists or was filed"},
      {"No one has covered the retry.", "", "the sentence says whether a task exists or was filed"},
      {"The fix isn’t tracked.", "", "the sentence says whether a task exists or was filed"},
      {"Filing your taxes is still open.", "Filing your taxes is still open.", ""},
      {"Finish the invoice layout (T-4).", "Finish the invoice layout (T-4).", ""},
      {"Finish the invoice layout (t\u2011006).", "Finish the invoice layout (t\u2011006).", ""},
      {"Review Retries (#30).", "Review Retries (#30).", ""},
      {"Finish the invoice layout (T-9).", "", "the sentence names T-9, which was not sent"},
      {"", "", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sentence);
    // Counts how often the sent text is asked for. Building it once must do for a sentence,
    // however many refs it names.
    int asked = 0;
    KeptSentence got = scratchSentence(k.sentence, [&] {
      ++asked;
      return scratchpadKeshBlocks(c, nearest);
    });
    EXPECT_EQ(got.sentence, k.kept);
    EXPECT_EQ(got.dropped, k.dropped);
    EXPECT_LE(asked, 1);
  }
  EXPECT_EQ(ScratchpadSentenceAgain("Review Retries (#30).", c, nearest), "Review Retries (#30).");
  // The same sentence with no nearest items: #30 is no longer among the refs sent, so a stored
  // sentence does not survive a change in the facts.
  EXPECT_EQ(ScratchpadSentenceAgain("Review Retries (#30).", c, {}), "");
  // Covers the odd spellings at once: a lower-case t with a non-breaking hyphen, leading zeros, a
  // bare zero that must stay, and "#12x", which is not a ref.
  EXPECT_EQ(scratchRefs("t\u2011007, #040, T-0 and #12x"), (V{"T-7", "#40", "T-0"}));
}

TEST(ScratchpadKeys, WorkStartingElsewhereIsNotANewMessage) {
  ScratchpadCandidate item = TypedItem("x");
  ScratchpadNear t;
  t.Ref = "T-2";
  t.IsTask = true;
  std::string idle = ScratchpadInput(item, {t});
  t.Working = true;
  std::string busy = ScratchpadInput(item, {t});
  // Without this the equal hash keys below would prove nothing, since identical messages would
  // pass too.
  ASSERT_NE(idle, busy);
  EXPECT_EQ(ScratchpadHashKey(idle), ScratchpadHashKey(busy));
  EXPECT_NE(ScratchpadPromptKey(idle), ScratchpadPromptKey(busy));
  // Working is still true here, so the one difference from busy is the count of blocked tasks, and
  // that must change the key.
  t.Blocks = 1;
  EXPECT_NE(ScratchpadHashKey(ScratchpadInput(item, {t})), ScratchpadHashKey(busy));
  // The NUL is built as a string of length one, because a "\0" literal would add no character.
  EXPECT_EQ(ScratchpadPromptKey("m"), std::string(scratchpadInstructions()) + std::string(1, '\0') + "m");
}

TEST(ScratchpadKeys, TheVersionIsTheInstructionsDigest) {
  std::string file = std::string(KESH_RELATEDWORK_TESTDATA) + "/../scratchpad_instructions.txt";
  // Compares the compiled-in bytes with the text file, so a stale include is noticed.
  EXPECT_EQ(kesh::testing::ReadFile(file), scratchpadInstructions());
  // Gets the digest from the system's sha256sum, not from Sha256Hex, so a fault in the latter
  // cannot hide. The test needs that tool on the machine.
  FILE* p = ::popen(("sha256sum '" + file + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {};
  size_t n = ::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  // The tool prints the hex digest first, so the first 12 characters are the version. Stopping
  // here on shorter output keeps the comparison below from using a buffer that was not filled.
  ASSERT_GE(n, 12u);
  EXPECT_EQ(scratchpadInstructionsVersion(), std::string(buf, 12));
}

TEST(ScratchpadBound, ZeroMeansTwoMinutes) {
  auto left = std::make_shared<Duration>();
  Config cfg;
  // Replaces the model call with a function that notes the time left until the deadline and
  // returns a good answer, so nothing is started. The shared pointer is captured by copy and stays
  // valid wherever the runner is copied.
  cfg.Run = [left](const Context& ctx, const runtimes::Choice&, const std::string&,
                   const std::string&) -> Result<std::string> {
    *left = *ctx.Deadline() - Now();
    return std::string(kPromise);
  };
  runtimes::Choice c;
  c.Name = "claude";
  c.Exe = "/nonexistent/stand-in";
  ScratchpadCandidate item = TypedItem("I'll send it");
  Result<ScratchpadVerdict> got = JudgeScratchpad(Context::Background(), c, "m", item, {}, cfg);
  ASSERT_TRUE(got) << got.error().text();
  // The lower bound leaves 20 seconds for a slow machine. The upper one is exact, since the time
  // left can only shrink once the deadline is set.
  EXPECT_GT(*left, 100 * kSecond);
  EXPECT_LE(*left, 120 * kSecond);
  // The limit is stated in words as well, so a new value for kScratchpadTimeout must change this
  // text too.
  EXPECT_EQ(MakeLateError(kScratchpadTimeout).text(), "the model did not answer within 2m0s");
}

}  // namespace
}  // namespace kesh::relatedwork
