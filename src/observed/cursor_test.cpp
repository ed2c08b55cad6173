#include "observed/cursor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.h"
#include "testing/temp_dir.h"
#include "txread/safefile.h"

namespace kesh::observed {
namespace {

namespace fs = std::filesystem;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;

std::string J(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

std::string BashCall(const std::string& id, const std::string& command,
                     const std::string& ts = "2026-03-01T10:00:00Z") {
  return R"({"timestamp":")" + ts +
         R"(","message":{"content":[{"type":"tool_use","id":")" + id +
         R"(","name":"Bash","input":{"command":)" + J(command) + "}}]}}\n";
}

std::string BashResult(const std::string& id, const std::string& content, bool is_error,
                       const std::string& ts = "2026-03-01T10:00:05Z") {
  return R"({"timestamp":")" + ts +
         R"(","message":{"content":[{"type":"tool_result","tool_use_id":")" + id +
         R"(","content":)" + content + R"(,"is_error":)" + (is_error ? "true" : "false") +
         "}]}}\n";
}

std::string CodexCall(const std::string& id, const std::string& name, const std::string& args,
                      const std::string& input = "") {
  std::string p = R"({"type":"function_call","name":")" + name + R"(","call_id":")" + id + "\"";
  if (!args.empty()) p += R"(,"arguments":)" + J(args);
  if (!input.empty()) p = R"({"type":"custom_tool_call","name":")" + name +
                          R"(","call_id":")" + id + R"(","input":)" + J(input);
  return R"({"timestamp":"2026-03-01T10:00:00Z","type":"response_item","payload":)" + p +
         "}}\n";
}

std::string CodexOutput(const std::string& id, const std::string& output_json) {
  return R"({"timestamp":"2026-03-01T10:00:09Z","payload":{"type":"function_call_output","call_id":")" +
         id + R"(","output":)" + output_json + "}}\n";
}

TEST(Cursor, ClaudeTestCallsAndTheirVerdicts) {
  struct Case {
    std::string name, content;
    bool is_error;
    std::string want;
  } cases[] = {
      {"ok line", J("ok  \texample/pkg\t0.1s\n"), false, "passed"},
      {"fail line", J("--- FAIL: TestX (0.00s)\nok  other 0.1s\n"), false, "failed"},
      {"no tests marked an error", J("?   \tx\t[no test files]"), true, "failed"},
      {"no tests", J("?   \tx\t[no test files]"), false, "ran"},
      {"list of text blocks", R"([{"type":"text","text":"PASS"},{"type":"text","text":"ok  x 1s"}])",
       false, "passed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cursor cur;
    cur.FoldBytes(BashCall("t1", "cd /w && go test ./...") + BashResult("t1", c.content, c.is_error));
    EXPECT_EQ(cur.Ev.Folder, "/w");
    ASSERT_TRUE(cur.Ev.Test.has_value());
    EXPECT_EQ(cur.Ev.Test->result, c.want);
    EXPECT_EQ(cur.Ev.Test->command, "cd /w && go test ./...");
    EXPECT_EQ(cur.Ev.Test->at, FromUnix(1772359205));
    EXPECT_FALSE(cur.Ev.HandedBack);
  }
}

TEST(Cursor, HandbackSidechainsAndNonTests) {
  Cursor cur;
  cur.SkipSidechain = true;
  std::string side = BashCall("s1", "cd /side");
  side.insert(1, R"("isSidechain":true,)");
  cur.FoldBytes(side + BashCall("n1", "cd /a; ls") + BashResult("n1", J("x"), false) +
                R"({"message":{"content":[{"type":"tool_use","id":"h","name":"SubagentHandback","input":{}}]}})"
                "\n" + R"({"message":{"content":"plain \"tool_use text"}})" "\n" + "not json \"tool_use\n");
  EXPECT_EQ(cur.Ev.Folder, "/a");
  EXPECT_FALSE(cur.Ev.Test.has_value());
  EXPECT_TRUE(cur.Ev.HandedBack);

  // An older record never moves the folder back.
  cur.FoldBytes(BashCall("o", "cd /older", "2020-01-01T00:00:00Z"));
  EXPECT_EQ(cur.Ev.Folder, "/a");
  // A last piece without a newline is not folded.
  const int64_t at = cur.Offset;
  std::string half = BashCall("z", "cd /late");
  half.pop_back();
  cur.FoldBytes(half);
  EXPECT_EQ(cur.Offset, at);
  EXPECT_EQ(cur.Ev.Folder, "/a");
}

TEST(Cursor, CodexCallsOutputsAndFolders) {
  {
    Cursor cur;
    cur.Runtime = "codex";
    cur.FoldBytes(CodexCall("c1", "shell", R"({"command":["bash","-lc","cd /w && npm test"]})") +
                  CodexOutput("c1", J("Process exited with code 1\nall good")));
    EXPECT_EQ(cur.Ev.Folder, "/w");
    ASSERT_TRUE(cur.Ev.Test);
    EXPECT_EQ(cur.Ev.Test->command, "cd /w && npm test");
    EXPECT_EQ(cur.Ev.Test->result, "failed");
  }
  {
    Cursor cur;
    cur.Runtime = "codex";
    cur.FoldBytes(
        CodexCall("c2", "exec_command", R"({"cmd":["pytest","-q"],"workdir":"/repo/wt"})") +
        CodexOutput("c2", J(R"({"exit_code":0,"output":"Tests: 3 passed"})")));
    EXPECT_EQ(cur.Ev.Folder, "/repo/wt");
    ASSERT_TRUE(cur.Ev.Test);
    EXPECT_EQ(cur.Ev.Test->command, "pytest -q");
    EXPECT_EQ(cur.Ev.Test->result, "passed");
    EXPECT_FALSE(cur.Ev.HandedBack);
  }
  {
    // Code mode: two calls, the second a test; only its chunk is judged.
    Cursor cur;
    cur.Runtime = "codex";
    const std::string input =
        "const a = exec_command({cmd: \"cd /w && ls\"});\n"
        "const b = exec_command({\"cmd\": \"go test ./...\", workdir: \"/w/sub\"});";
    cur.FoldBytes(CodexCall("c3", "exec", "", input) +
                  CodexOutput("c3", R"([{"type":"input_text","text":"--- FAIL: TestLs"},)"
                                    R"({"type":"input_text","text":"ok  pkg 0.2s"},)"
                                    R"({"type":"input_text","text":"Script completed"}])"));
    EXPECT_EQ(cur.Ev.Folder, "/w/sub");
    ASSERT_TRUE(cur.Ev.Test);
    EXPECT_EQ(cur.Ev.Test->result, "passed");
  }
}

TEST(CodexCommands, Shapes) {
  struct Case {
    std::string name, input, args;
    std::vector<std::string> want, folders;
  } cases[] = {
      {"shell", "", R"({"command":["bash","-lc","cd /w && npm test"]})", {"cd /w && npm test"}, {""}},
      {"shell", "", R"({"command":["pytest","-q"],"workdir":"/d"})", {"pytest -q"}, {"/d"}},
      {"exec_command", "", R"({"cmd":"make","command":"ignored"})", {"make"}, {""}},
      {"shell", "", R"({"command":7})", {}, {}},
      {"shell", "", "not json", {}, {}},
      {"apply_patch", "", R"({"command":"go test"})", {}, {}},
      {"exec", "exec_command({cmd: \"a\\tb\"}) exec_command({other: 1})", "", {"a\tb"}, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args + c.input);
    CodexCalls got = codexCommands(c.name, c.input, c.args);
    EXPECT_EQ(got.commands, c.want);
    EXPECT_EQ(got.folders, c.folders);
  }
  EXPECT_EQ(unquoteJS("a\\\"b"), "a\"b");
  EXPECT_EQ(unquoteJS("bad\\q"), "bad\\q");
  EXPECT_EQ(resultText(""), "");
  EXPECT_EQ(resultText(R"({"x":1})"), R"({"x":1})");
}

// Tool results are read as Go reads them: a byte that is not UTF-8 reads as
// U+FFFD rather than losing the whole result, the last of two equal keys
// counts, and a key matches in any case when no exact one is there.
TEST(ResultText, ReadsAsGoDoes) {
  struct Case {
    std::string content, want;
  } cases[] = {
      {"\"a\xff" "b\"", "a\uFFFDb"},
      {R"([{"text":"x","text":"y"}])", "y\n"},
      {R"([{"Text":"x"},null])", "x\n\n"},
      {R"([{"text":1}])", R"([{"text":1}])"},
      {R"(["a"])", R"(["a"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(resultText(c.content), c.want);
  }
  const std::vector<CodexChunk> chunks =
      codexChunks(R"([{"text":"{\"output\":\"ok)" "\xff"
                  R"(\",\"exit_code\":1,\"exit_code\":4}"}])");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].text, "ok\uFFFD");
  EXPECT_EQ(chunks[0].exit_code, 4);
}

TEST(IsTestCommand, Table) {
  struct Case {
    std::string command;
    bool want;
  } cases[] = {
      {"go test ./...", true},
      {"FOO=1 time go test ./x", true},
      {"A=\"x y\" B='z' env pytest -q", true},
      {"bash ./scripts/test.sh", true},
      {"./test.sh", true},
      {"cd /w && npm test", true},
      {"make build; npm run test", true},
      {"echo $(go test ./...)", true},
      {"(cd x && python3 -m pytest -q)", true},
      {"(cd x && python3 -m pytest)", false},
      {"if true; then swift test; fi", true},
      {"echo 'go test'", false},
      {"echo \"go \\\"test\" && ls", false},
      {"go testing", false},
      {"gofmt -l .", false},
      {"npm tests", false},
      {"cat <<EOF > notes\ngo test ./...\nEOF\nls", false},
      {"cat <<'END'\ngo test\n  END  \ngo test ./a", true},
      {"sh", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(IsTestCommand(c.command), c.want);
  }
}

TEST(Classify, Table) {
  struct Case {
    std::string text;
    bool is_error;
    std::vector<int64_t> codes;
    std::string claude, codex;
  } cases[] = {
      {"ok  \tpkg\t0.1s", false, {}, "passed", "passed"},
      {"  --- FAIL: TestA", false, {}, "failed", "failed"},
      {"FAIL\tpkg", false, {}, "failed", "failed"},
      {"FAILED", false, {}, "ran", "ran"},
      {"x [build failed]", false, {}, "failed", "failed"},
      {"panic: boom", false, {}, "failed", "failed"},
      {"Test Suite 'All' failed at", false, {}, "failed", "failed"},
      {"Test Suite 'All' passed at", false, {}, "passed", "passed"},
      {"Executed 4 tests, with 2 failures", false, {}, "failed", "failed"},
      {"Executed 1 test, with 0 failures", false, {}, "passed", "passed"},
      {"Test run with 3 tests in 1 suite failed", false, {}, "failed", "failed"},
      {"Test run with 3 tests passed", false, {}, "passed", "passed"},
      {"error: fatalError", false, {}, "failed", "failed"},
      {"==== 2 failed, 3 passed in 0.1s ====", false, {}, "failed", "failed"},
      {"==== 3 passed in 0.1s ====\n", false, {}, "passed", "passed"},
      {"Tests:  1 failed, 2 passed", false, {}, "failed", "failed"},
      {"Tests:  2 passed, 2 total", false, {}, "passed", "passed"},
      {"Tests:  2 passed", false, {1}, "passed", "failed"},
      {"nothing", true, {0}, "failed", "ran"},
      {"nothing", false, {2}, "ran", "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Classify(c.text, c.is_error), c.claude);
    EXPECT_EQ(ClassifyCodex(c.text, c.codes), c.codex);
  }
}

TEST(ClipCommand, Table) {
  const std::string l300(300, 'x');
  std::string umlauts;
  for (int i = 0; i < 200; ++i) umlauts += "ü";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  go test  ", "go test"},
      {l300, std::string(159, 'x') + "…"},
      {std::string(160, 'x'), std::string(160, 'x')},
      {"go test \\\n  ./a\n", "go test \\ …"},
      {umlauts, umlauts.substr(0, 159 * 2) + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ClipCommand(c.in), c.want);
  }
}

struct TranscriptDir {
  TempDir tmp;
  std::string root = fs::canonical(tmp.path()).string();
  txread::Roots roots{{root}};
  std::string path = root + "/s.jsonl";
  Cursor Make() {
    Cursor c;
    c.Path = path;
    c.Roots = &roots;
    return c;
  }
  void Append(const std::string& s) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    close(fd);
  }
};

TEST(CursorFold, HalfLinesWaitAndAShorterFileStartsOver) {
  TranscriptDir d;
  Cursor cur = d.Make();
  EXPECT_FALSE(cur.Fold());
  const std::string call = BashCall("t", "cd /w && go test ./...");
  d.Append(call.substr(0, 30));
  ASSERT_TRUE(cur.Fold());
  EXPECT_EQ(cur.Offset, 0);
  d.Append(call.substr(30) + BashResult("t", J("ok  x 1s"), false));
  ASSERT_TRUE(cur.Fold());
  EXPECT_EQ(cur.Offset, static_cast<int64_t>(fs::file_size(d.path)));
  ASSERT_TRUE(cur.Ev.Test);
  EXPECT_EQ(cur.Ev.Test->result, "passed");
  ASSERT_TRUE(cur.Fold());

  WriteFile(d.path, BashCall("u", "cd /v"));
  ASSERT_TRUE(cur.Fold());
  EXPECT_EQ(cur.Ev.Folder, "/v");
  EXPECT_FALSE(cur.Ev.Test);
}

TEST(CursorFold, AFifoOrAPathOutsideTheFoldersIsRefused) {
  TranscriptDir d;
  ASSERT_EQ(mkfifo(d.path.c_str(), 0600), 0);
  Cursor cur = d.Make();
  Status st = cur.Fold();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Contains(st.error().text(), "not a regular file")) << st.error().text();
  TempDir other;
  WriteFile(other.Sub("x.jsonl"), BashCall("a", "cd /a"));
  cur.Path = other.Sub("x.jsonl");
  EXPECT_FALSE(cur.Fold());
  EXPECT_EQ(cur.Ev.Folder, "");
}

TEST(CursorFold, ALineLongerThanTheBudgetIsSteppedOver) {
  TranscriptDir d;
  {
    // 65 MiB of one line, then a test call and its result.
    std::string huge = R"({"message":{"content":"\"tool_use )";
    huge.append((size_t{65} << 20) - huge.size(), 'x');
    huge += "\"}}\n";
    d.Append(huge);
  }
  d.Append(BashCall("t", "cd /w && go test ./...") + BashResult("t", J("ok  x 1s"), false));
  Cursor cur = d.Make();
  for (int i = 0; i < 3 && !cur.Ev.Test; ++i) ASSERT_TRUE(cur.Fold());
  ASSERT_TRUE(cur.Ev.Test);
  EXPECT_EQ(cur.Ev.Test->result, "passed");
  EXPECT_EQ(cur.Offset, static_cast<int64_t>(fs::file_size(d.path)));
}

TEST(CursorFold, AnOverlongLineStillGrowingIsSteppedOverLater) {
  TranscriptDir d;
  Cursor cur = d.Make();
  cur.Budget = 1000;
  d.Append(std::string(2500, 'y'));
  ASSERT_TRUE(cur.Fold());
  ASSERT_TRUE(cur.Fold());
  ASSERT_TRUE(cur.Fold());
  EXPECT_EQ(cur.Offset, 0);
  d.Append("y\n" + BashCall("a", "cd /after"));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(cur.Fold());
  EXPECT_EQ(cur.Ev.Folder, "/after");
  EXPECT_EQ(cur.Offset, static_cast<int64_t>(fs::file_size(d.path)));
}

}  // namespace
}  // namespace kesh::observed
