/*
 * Holds the shell reader to tables of command lines and the exact analysis wanted for each. The
 * first table runs plain and nested lines and checks that the wrappers agree with
 * AnalyzePRShellFlags; the second covers scripts written by cat and run afterwards. ShC and Nest
 * build quoted `sh -c` lines that meet the depth limit exactly, and the last test covers a very
 * long here-document.
 */
#include "forge/pr_create_cmd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesh::outputs {
namespace {

// A refused line equals a default analysis: count 0 and all flags false.
constexpr PRShellAnalysis kRefused{};

// One `sh -c "<line>"` around line, quoting it for the shell.
std::string ShC(const std::string& line) {
  std::string q = "sh -c \"";
  // Quotes and backslashes gain one backslash per level, which Tokenize takes off again one level
  // at a time. `$` is not escaped, so a line holding one would be refused.
  for (char c : line) {
    if (c == '"' || c == '\\') q.push_back('\\');
    q.push_back(c);
  }
  return q + "\"";
}

// The innermost line of Nest(n) is analysed at depth n: Nest(8) reaches depth 8 and is read,
// Nest(9) reaches 9 and is refused.
std::string Nest(int levels) {
  std::string line = "gh pr create --fill";
  for (int i = 0; i < levels; ++i) line = ShC(line);
  return line;
}

TEST(PRCreateCommand, Analysis) {
  struct Case {
    std::string command;
    PRShellAnalysis want;
  };
  // The wanted values are count, understood, returns_url and help, in that order. nohup and time
  // take the command position themselves, so the gh after them is an argument and counts 0. In the
  // row with `$(x)` the tab-led EOF closes the body, and the echo after it clears returns_url.
  const std::vector<Case> cases = {
      {"gh pr create --fill", {1, true, true, false}},
      {"cd /repo && gh pr create --fill", {1, true, true, false}},
      {"gh pr create --fill && cd /tmp", {1, true, false, false}},
      {"git push -u origin HEAD && gh pr create --fill", {1, true, true, false}},
      {"gh pr create --fill && git push", {1, true, false, false}},
      {"gh pr create --fill | tee pr.txt", {1, true, true, false}},
      {"gh pr create --fill | head -1", {1, true, false, false}},
      {"gh pr create --fill || echo failed", {1, true, false, false}},
      {"nohup gh pr create --fill", {0, true, false, false}},
      {"time gh pr create --fill", {0, true, false, false}},
      {"echo \"gh pr create\"", {0, true, false, false}},
      {"git commit -m 'gh pr create --fill'", {0, true, false, false}},
      {"/usr/local/bin/gh pr create --fill", {0, true, false, false}},
      {"gh pr view 12", {0, true, false, false}},
      {"bash -lc 'gh pr create --fill'", {1, true, true, false}},
      {"bash -lc 'gh pr create --fill | head'", {1, true, false, false}},
      {"bash 'gh pr create --fill'", kRefused},
      {"bash -lc 'echo $HOME'", kRefused},
      {"gh pr create --title \"fix $X\"", kRefused},
      {"gh pr create --title 'fix $X'", {1, true, true, false}},
      {"gh pr create --title \"a\\\"b\" --body \"\"", {1, true, true, false}},
      {"gh pr create --body-file - <<'EOF'\nuses $(x) and `y`\n\tEOF\r\necho done", {1, true, false, false}},
      {"gh pr create --body-file - <<EOF\nnever closed\n", kRefused},
      {"gh pr create --body-file - <<", kRefused},
      {"gh pr create --fill; gh pr create --dry-run", {2, true, true, true}},
      {"gh pr create --help", {1, true, true, true}},
      {"gh pr create --dry-run=true", {1, true, true, true}},
      {"gh --repo x pr create", kRefused},
      {"gh pr create --fill # then gh pr create", {1, true, true, false}},
      {"# just a note", {0, true, true, false}},
      {"gh pr create \\\n  --fill", {1, true, true, false}},
      {"gh pr create --fill \\", kRefused},
      {"GH_TOKEN=x env FOO=1 command gh pr create --fill", {1, true, true, false}},
      {"env -i gh pr create --fill", kRefused},
      {"! gh pr create --fill", {1, true, true, false}},
      {"if true; then gh pr create --fill; fi", kRefused},
      {"f() (gh pr create --fill)", kRefused},
      {"(gh pr create --fill)", {1, true, true, false}},
      {"echo {a,b}", kRefused},
      {"echo `x`", kRefused},
      {"gh pr create 'unclosed", kRefused},
      {"export X=1; gh pr create --fill; export Y=2", {1, true, false, false}},
      {Nest(8), {1, true, true, false}},
      {Nest(9), kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    PRShellAnalysis got = AnalyzePRShellFlags(c.command, 0);
    EXPECT_EQ(got.count, c.want.count);
    EXPECT_EQ(got.understood, c.want.understood);
    EXPECT_EQ(got.returns_url, c.want.returns_url);
    EXPECT_EQ(got.help, c.want.help);
    EXPECT_EQ(ExecutablePRCreates(c.command).count, c.want.count);
    EXPECT_EQ(PRCreateReturnsURL(c.command), c.want.understood && c.want.returns_url);
  }
  // The depth check comes before any reading, so even a plain create is refused at depth 9.
  EXPECT_EQ(AnalyzePRShellFlags("gh pr create", kMaxPRShellDepth + 1), kRefused);
}

TEST(PRCreateCommand, WrittenScripts) {
  // Ends in a newline, so the text a row adds is the command that follows the script.
  const std::string write = "cat > /tmp/kesh-pr.sh <<'EOF'\ncd /repo\ngh pr create --fill\nEOF\n";
  struct Case {
    std::string command;
    PRShellAnalysis want;
  };
  // The written path must start with a slash. The relative.sh row therefore falls back to the
  // token walk, where bash without a command string is refused.
  const std::vector<Case> cases = {
      {write + "bash /tmp/kesh-pr.sh", {1, true, false, false}},
      {write + "nohup sh /tmp/kesh-pr.sh", {1, true, false, false}},
      // Another path is an ordinary line: the body is skipped, and bash
      // without a command string is refused.
      {write + "bash /tmp/other.sh", kRefused},
      {write + "cat /tmp/kesh-pr.sh", {0, true, false, false}},
      {"cat > /tmp/x.sh <<EOF\ngh pr create --dry-run\nEOF\nbash /tmp/x.sh", {1, true, false, true}},
      {"cat > /tmp/x.sh <<EOF\necho $(gh pr create)\nEOF\nbash /tmp/x.sh", kRefused},
      {"cat > relative.sh <<EOF\ngh pr create\nEOF\nbash relative.sh", kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(AnalyzePRShellFlags(c.command, 0), c.want);
  }
  ScriptIntent intent = ScriptCreateIntent(write + "bash /tmp/kesh-pr.sh", 0);
  EXPECT_EQ(intent.count, 1);
  EXPECT_EQ(ScriptCreateIntent(write + "bash /tmp/kesh-pr.sh", kMaxPRShellDepth + 1).count, 0);
  // The delimiter line is absent, so there is no body to count.
  EXPECT_EQ(ScriptCreateIntent("cat > /tmp/x.sh <<EOF\ngh pr create\n", 0).count, 0);
}

// A long here-document body is skipped line by line, once: a reader that
// rescanned it per line would make this test crawl.
TEST(PRCreateCommand, LongHereDocumentBody) {
  std::string line = "gh pr create --body-file - <<'EOF'\n";
  // Each body line holds `$(`, which would refuse the command if the body were read as shell text.
  for (int i = 0; i < 100000; ++i) line += "- item $(" + std::to_string(i) + ")\n";
  line += "EOF\n";
  EXPECT_EQ(AnalyzePRShellFlags(line, 0), (PRShellAnalysis{1, true, true, false}));
  // Cutting four characters removes `EOF` and its newline, so the body never closes.
  EXPECT_EQ(AnalyzePRShellFlags(line.substr(0, line.size() - 4), 0), kRefused);
}

}  // namespace
}  // namespace kesh::outputs
