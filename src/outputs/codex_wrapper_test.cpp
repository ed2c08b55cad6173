/*
 * Runs the wrapper decoder over recorded call and result pairs and over variants made from them.
 * Fixture loads a pair, WithScript swaps in another script, and DecodeWrapper is then judged by
 * its events or by its refusal. Smaller tests cover the tokens and the ids. The last test also
 * feeds random text to the shell command readers, checking mainly that they return.
 */
#include "outputs/codex_wrapper.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "forge/pr_create_cmd.h"
#include "forge/shell_words.h"

namespace kesh::outputs {
namespace {

// The wrapper call and the wrapper's own result, as recorded, before any decoding.
struct Pair {
  wire::TxEvent call;
  wire::TxEvent result;
};

// The file must hold exactly two events, the call first and its result second.
// KESH_OUTPUTS_TESTDATA has to be defined by the build as the folder of the fixtures.
Pair Fixture(const std::string& name) {
  std::ifstream in(std::string(KESH_OUTPUTS_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  auto events = json::Decode<std::vector<wire::TxEvent>>(ss.str());
  if (!events || events->size() != 2) {
    ADD_FAILURE() << "fixture " << name;
    return {};
  }
  return {(*events)[0], (*events)[1]};
}

// The script is written as a JSON string, so its quotes and newlines are escaped and DecodeWrapper
// reads back the same bytes. The call passed in must have a tool.
wire::TxEvent WithScript(const wire::TxEvent& call, const std::string& script) {
  wire::TxEvent e = call;
  std::string raw;
  json::Writer w(raw);
  w.String(script);
  e.tool->input = json::Raw{raw};
  return e;
}

TEST(CodexWrapper, OneAwaitedCreateTakesTheBodyAsIs) {
  Pair p = Fixture("wrapper_single_create.json");
  auto [events, ok] = DecodeWrapper(&*p.result.result, p.call);
  ASSERT_TRUE(ok);
  ASSERT_EQ(events.size(), 2u);
  const wire::TxEvent& call = events[0];
  EXPECT_EQ(call.kind, "tool_call");
  EXPECT_EQ(call.seq, p.call.seq);
  EXPECT_EQ(call.at, p.call.at);
  EXPECT_EQ(call.working_directory, "/Users/me/src/app");
  EXPECT_EQ(call.tool->name, "exec_command");
  EXPECT_EQ(call.tool->input.bytes, R"({"cmd":"gh pr create --fill","yield_time_ms":10000})");
  EXPECT_EQ(call.tool->tool_use_id, "call_W1#kesh-inner-1");
  EXPECT_FALSE(call.tool->truncated);
  const wire::TxEvent& res = events[1];
  EXPECT_EQ(res.kind, "tool_result");
  EXPECT_FALSE(res.tool.has_value());
  EXPECT_TRUE(res.result->ok);
  // The body stands alone here: with text(r.output) no exit code or session line is put in front.
  EXPECT_EQ(res.result->output, "https://github.com/octo/app/pull/12");
  EXPECT_EQ(res.result->tool_use_id, "call_W1#kesh-inner-1");
  EXPECT_EQ(SplitInnerCallID(res.result->tool_use_id),
            (std::pair<std::string, int64_t>{"call_W1", 1}));
}

// Two calls give four events, call and result by turns, in the order of the list.
TEST(CodexWrapper, PromiseAllNeedsOneResultPerCall) {
  Pair p = Fixture("wrapper_promise_all.json");
  auto [events, ok] = DecodeWrapper(&*p.result.result, p.call);
  ASSERT_TRUE(ok);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].tool->input.bytes, R"({"cmd":"git push -u origin HEAD"})");
  EXPECT_EQ(events[1].result->output, "Process exited with code 0\npushed\n");
  EXPECT_TRUE(events[1].result->ok);
  EXPECT_EQ(events[2].tool->name, "write_stdin");
  // The keys are in byte order, whatever order the script wrote them in.
  EXPECT_EQ(events[2].tool->input.bytes, R"({"chars":"","session_id":7})");
  EXPECT_EQ(events[3].result->output,
            "Process running with session ID 7\nhttps://github.com/octo/app/pull/13\n");
  EXPECT_EQ(events[3].result->tool_use_id, "call_W1#kesh-inner-2");

  wire::TxResult three = *p.result.result;
  // Three results for two calls cannot be paired by position, so the whole wrapper is refused.
  three.output =
      "Script completed\nOutput:\n[{\"output\":\"a\"},{\"output\":\"b\"},{\"output\":\"c\"}]";
  EXPECT_FALSE(DecodeWrapper(&three, p.call).second);
}

TEST(CodexWrapper, ExitCodeAndSessionLinesGoInFront) {
  Pair p = Fixture("wrapper_exit_session.json");
  auto [events, ok] = DecodeWrapper(&*p.result.result, p.call);
  ASSERT_TRUE(ok);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[1].result->ok);
  // The failure comes from the exit code inside the result object, while the wrapper itself
  // completed; a wrapper stated as failed would not be decoded.
  EXPECT_TRUE(events[1].result->error_stated);
  EXPECT_EQ(events[1].result->output,
            "Process exited with code 1\nProcess running with session ID 7\nfailed\n");
}

TEST(CodexWrapper, OtherToolsCountInTheNumbering) {
  Pair p = Fixture("wrapper_other_tool.json");
  auto [events, ok] = DecodeWrapper(&*p.result.result, p.call);
  ASSERT_TRUE(ok);
  ASSERT_EQ(events.size(), 2u);
  // Number 2 on the only pair shows that the call of the other tool took number 1, though it gives
  // no events.
  EXPECT_EQ(events[0].tool->tool_use_id, "call_W1#kesh-inner-2");
  EXPECT_EQ(events[1].result->output,
            "Process exited with code 0\nhttps://github.com/octo/app/pull/14\n");
}

// Starts from the fixture that decodes in the first test, so a refusal here comes from the change
// that a case makes.
TEST(CodexWrapper, RefusedScriptsAndResults) {
  Pair p = Fixture("wrapper_single_create.json");
  const std::string ok_tail = "text(r.output);";
  struct Case {
    std::string script;
    std::string output;  // empty: the fixture's
  };
  // Cases with an empty output have scripts that do not parse, for instance a name bound twice, a
  // nested object or a call without await. The scripts of the others do parse, so there the
  // refusal comes from the output: cut short, failed, without the mark, in conflict, with text
  // left over, or of the wrong shape.
  const std::vector<Case> cases = {
      {"const r = await tools.exec_command({cmd: 'a'}); const r = await "
       "tools.exec_command({cmd: 'b'}); " + ok_tail, ""},
      {"const r = await tools.exec_command({cmd: `gh ${x}`}); " + ok_tail, ""},
      {"const r = await tools.exec_command({cmd: 'gh' + 'x'}); " + ok_tail, ""},
      {"const r = await tools.exec_command({cmd: 'a', opts: {x: 1}}); " + ok_tail, ""},
      {"const r = await tools.exec_command({cmd: 'a', t: 1.5}); " + ok_tail, ""},
      {"const r = await tools.exec_command({cmd: 'a', cmd: 'b'}); " + ok_tail, ""},
      {"const r = await tools.exec_command({cmd: 'a'} ); text(q.output);", ""},
      {"const r = tools.exec_command({cmd: 'a'}); " + ok_tail, ""},
      {"const r = 5; text(r);", ""},
      {"/* open comment const r = await tools.exec_command({}); " + ok_tail, ""},
      {"const rs = await Promise.all([tools.exec_command({})]); text(rs.output);", ""},
      {"const r = await tools.exec_command({cmd: 'a'}); " + ok_tail,
       "Script completed\nOutput:\nhttps://x\n[... 120 tokens truncated ...]"},
      {"const r = await tools.exec_command({cmd: 'a'}); " + ok_tail,
       "Script failed\nOutput:\nboom"},
      {"const r = await tools.exec_command({cmd: 'a'}); " + ok_tail, "Script completed\nno marker"},
      {"const r = await tools.exec_command({cmd: 'a'}); text(r); text(r);",
       "Script completed\nOutput:\n{\"output\":\"a\"} {\"output\":\"b\"}"},
      {"const r = await tools.exec_command({cmd: 'a'}); text(r);",
       "Script completed\nOutput:\n{\"output\":\"a\"} trailing"},
      {"const r = await tools.exec_command({cmd: 'a'}); text(r);",
       "Script completed\nOutput:\n{\"output\":\"a\",\"exit_code\":\"1\"}"},
      {"const r = await tools.exec_command({cmd: 'a'}); text(r);",
       "Script completed\nOutput:\n{\"exit_code\":0}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script + " | " + c.output);
    wire::TxResult r = *p.result.result;
    if (!c.output.empty()) r.output = c.output;
    EXPECT_FALSE(DecodeWrapper(&r, WithScript(p.call, c.script)).second);
  }
  // Statements without a tools call parse to nothing worth decoding.
  EXPECT_FALSE(ParseWrapper("const a = 1;").second);
  // Empty statements parse, but a program without a call is refused.
  EXPECT_FALSE(DecodeWrapper(&*p.result.result, WithScript(p.call, ";;")).second);
  // No result, a truncated input, an input that is not a string.
  EXPECT_FALSE(DecodeWrapper(nullptr, p.call).second);
  wire::TxEvent cut = p.call;
  cut.tool->truncated = true;
  EXPECT_FALSE(DecodeWrapper(&*p.result.result, cut).second);
  // The input is valid JSON but an object, whereas the script has to be a JSON string.
  wire::TxEvent object_input = p.call;
  object_input.tool->input = json::Raw{R"({"cmd":"gh pr create"})"};
  EXPECT_FALSE(DecodeWrapper(&*p.result.result, object_input).second);
  // The same call covered twice must agree.
  wire::TxResult twice = *p.result.result;
  // Two equal values fill the same slot without conflict; the case above with "a" and then "b" is
  // the opposite.
  twice.output = "Script completed\nOutput:\n{\"output\":\"a\"}\n{\"output\":\"a\"}";
  EXPECT_TRUE(DecodeWrapper(&twice, WithScript(p.call, "const r = await "
                                                       "tools.exec_command({}); text(r); text(r)"))
                  .second);
}

TEST(CodexWrapper, Tokens) {
  // The underscore also ends the hex escape in the C++ literal; a hex digit right after \xE9 would
  // be read as part of it.
  auto [toks, ok] = LiteralJSTokens("let \xE9_1 = -42.5; // done\n'a\\n\\'b' \"\" `t` /* c */ x");
  ASSERT_TRUE(ok);
  std::vector<JSToken> want = {{"let", false}, {"\xE9_1", false}, {"=", false},
                               {"-42", false}, {".", false},          {"5", false},
                               {";", false},   {"a\n'b", true},       {"", true},
                               {"t", true},    {"x", false}};
  // The byte 0xE9 is a letter read as Latin-1; 0xA9 (a sign) is not.
  EXPECT_EQ(toks, want);
  // An operator, an unknown escape, an unclosed string, a template with a value, a backslash or
  // hash outside a string, a string cut inside an escape, and a byte that is no letter.
  for (std::string bad : {"a + b", "'\\x'", "'open", "`${x}`", "a \\ b", "#x", "'a\\", "\xA9"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(LiteralJSTokens(bad).second);
  }
  // A comment that runs to the end of the script is complete without a newline.
  EXPECT_TRUE(LiteralJSTokens("x // no newline").second);
}

TEST(CodexWrapper, IDs) {
  EXPECT_EQ(RawID("123"), "123");
  EXPECT_EQ(RawID("\"abc\""), "abc");
  EXPECT_EQ(RawID("true"), "");
  EXPECT_EQ(RawID("{\"a\":1}"), "");
  using Split = std::pair<std::string, int64_t>;
  struct Case {
    std::string id;
    Split want;
  };
  // Only the last mark is split off, and what follows it must be plain digits above zero.
  // "call_1#kesh-inner--2" leaves "-2" after the mark, which fails on the minus.
  const std::vector<Case> cases = {
      {"call_1#kesh-inner-3", {"call_1", 3}},
      {"a#kesh-inner-1#kesh-inner-12", {"a#kesh-inner-1", 12}},
      {"call_1#kesh-inner-0", {"call_1#kesh-inner-0", 0}},
      {"call_1#kesh-inner-x", {"call_1#kesh-inner-x", 0}},
      {"call_1#kesh-inner-", {"call_1#kesh-inner-", 0}},
      {"call_1#kesh-inner--2", {"call_1#kesh-inner--2", 0}},
      {"call_1", {"call_1", 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(SplitInnerCallID(c.id), c.want);
  }
}

// Outside text reaches all three readers: random and mutated inputs must
// neither crash nor hang them.
TEST(CommandReaders, SurviveRandomAndMutatedInput) {
  // Starting points near the accepted forms, so that small edits get deeper into the readers than
  // random bytes would.
  const std::vector<std::string> seeds = {
      "cd /r && gh pr create --fill | tee x",
      "cat > /tmp/a.sh <<'EOF'\ngh pr create\nEOF\nbash /tmp/a.sh",
      "bash -lc 'sh -c \"gh pr create -H x\"' <<E\nbody\nE\n",
      "const r = await tools.exec_command({cmd: \"gh pr create\", n: 1}); text(r.output);",
      "const rs = await Promise.all([tools.exec_command({}), tools.write_stdin({a: null,})]); "
      "text(rs);",
  };
  const std::string alphabet = "ghprcreatsbash -c'\"\\$`{}()[];|&<>#\n\t=.:,/EOFawitool";
  // A fixed seed makes the inputs the same on each run, so a failure can be repeated.
  std::mt19937 rng(7301);
  Pair p = Fixture("wrapper_single_create.json");
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    // Even rounds change a seed one to six times; odd rounds build up to 79 characters from the
    // alphabet.
    if (i % 2 == 0) {
      s = seeds[rng() % seeds.size()];
      int edits = 1 + static_cast<int>(rng() % 6);
      // Erasing can use up the whole string, and the size is a divisor below, so the loop stops
      // when nothing is left.
      for (int e = 0; e < edits && !s.empty(); ++e) {
        size_t at = rng() % s.size();
        switch (rng() % 3) {
          case 0: s.erase(at, 1 + rng() % 4); break;
          case 1: s.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
          // Any byte value may be put in, including zero and bytes that are not valid UTF-8.
          default: s[at] = static_cast<char>(rng() % 256); break;
        }
      }
    } else {
      size_t len = rng() % 80;
      for (size_t k = 0; k < len; ++k) s.push_back(alphabet[rng() % alphabet.size()]);
    }
    PRShellAnalysis a = AnalyzePRShellFlags(s, 0);
    if (!a.understood) {
      // An analysis that gives up must hand back the default value, with nothing half filled in.
      EXPECT_EQ(a, PRShellAnalysis{}) << s;
    }
    (void)CreateFlags(s);
    (void)SupportedPushHEAD(s);
    wire::TxResult r = *p.result.result;
    // The same text serves as script and as printed body, so the body reader is reached whenever
    // the script still parses.
    r.output = "Script completed\nOutput:\n" + s;
    (void)DecodeWrapper(&r, WithScript(p.call, s));
  }
}

}  // namespace
}  // namespace kesh::outputs
