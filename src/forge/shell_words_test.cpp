/*
 * Feeds literal command lines, JSON inputs and addresses to the shell-line readers and compares
 * the complete result with a written-out expectation; no command is run. The larger tests are
 * tables whose loop puts the input in a SCOPED_TRACE, so a failing row names itself and the rows
 * after it still run. Rows with an empty expectation matter as much as the others: they pin down
 * which shapes must be refused rather than half read.
 */
#include "forge/shell_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesh::outputs {
namespace {

// Quoted and bare pieces that touch form one word, so 'b c' followed by "d\"e" gives b cd"e. A
// pair of empty quotes still yields a word, an empty one, and operators split words without any
// space around them, as in f||g.
TEST(ShellWords, TokensUnquoteAndSplitOperators) {
  std::vector<ShellToken> got = ShellTokens("a 'b c'\"d\\\"e\" && f||g;h\n'' x\\ y (z)|w&");
  std::vector<ShellToken> want = {
      {"a", false},   {"b cd\"e", false}, {"&&", true}, {"f", false}, {"||", true},
      {"g", false},   {";", true},        {"h", false}, {"\n", true}, {"", false},
      {"x y", false}, {"(", true},        {"z", false}, {")", true},  {"|", true},
      {"w", false},   {"&", true}};
  EXPECT_EQ(got, want);
  // Unclosed quotes run to the end; a backslash at the very end is a byte.
  EXPECT_EQ(ShellTokens("say 'a b"), (std::vector<ShellToken>{{"say", false}, {"a b", false}}));
  EXPECT_EQ(ShellTokens("x\\"), (std::vector<ShellToken>{{"x\\", false}}));
}

// The short flag takes its value from the next word alone: -H=feature and -Hfeature both give
// nothing. An operator ends a create, so in the row with two creates the --repo of the second is
// not credited to the first. A flag with no word after it reads as empty.
TEST(ShellWords, CreateFlags) {
  struct Case {
    std::string command;
    std::string head, repo;
  };
  const std::vector<Case> cases = {
      {"gh pr create --head feature -R octo/app", "feature", "octo/app"},
      {"gh pr create --head=feature --repo=octo/app", "feature", "octo/app"},
      {"gh pr create -H=feature", "", ""},
      {"gh pr create -Hfeature", "", ""},
      {"cd /r && bash -lc 'gh pr create --head feat --repo o/r'", "feat", "o/r"},
      {"/usr/local/bin/gh pr create -H x", "x", ""},
      {"gh pr create -H one && gh pr create -H two --repo o/r", "one", ""},
      {"gh pr create --head \"my branch\"", "my branch", ""},
      {"gh pr create --title t --head", "", ""},
      {"gh pr view --head x", "", ""},
      {"echo gh pr && create --head x", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(CreateFlags(c.command), (CreateFlagValues{c.head, c.repo}));
  }
}

TEST(ShellWords, CreateFlagsStopsAtNestingLimit) {
  // Escapes quotes and backslashes so that one level of unquoting gives back the inner line
  // exactly: sh -c "x" becomes sh -c "sh -c \"x\"". The backslashes roughly double with each
  // level.
  auto wrap = [](const std::string& s) {
    std::string q = "sh -c \"";
    for (char c : s) {
      if (c == '"' || c == '\\') q.push_back('\\');
      q.push_back(c);
    }
    return q + "\"";
  };
  std::string line = "gh pr create --head deep";
  for (int i = 0; i < 8; ++i) line = wrap(line);
  EXPECT_EQ(CreateFlags(line).head, "deep");
  // Eight nested shells are still looked through; the ninth is not, and the result is empty as if
  // no create were there.
  EXPECT_EQ(CreateFlags(wrap(line)).head, "");
}

// A key that is empty, not a string, or relative without an absolute base passes the turn to the
// next key, so {"workdir":5,"cwd":"/c"} gives /c. Key case does not matter, and cleaning also
// drops a trailing slash.
TEST(ShellWords, ExplicitWorkdir) {
  struct Case {
    std::string input, base, want;
  };
  const std::vector<Case> cases = {
      {R"({"workdir":"/a/../b/"})", "", "/b"},
      {R"({"workdir":"rel","cwd":"/c"})", "", "/c"},
      {R"({"workdir":"rel"})", "/base", "/base/rel"},
      {R"({"workdir":"","cwd":"x/y"})", "/b", "/b/x/y"},
      {R"({"workdir":5,"cwd":"/c"})", "", "/c"},
      {R"({"WorkDir":"/f"})", "", "/f"},
      {R"({"workdir":"rel"})", "base", ""},
      {R"(["/x"])", "", ""},
      {R"("/x")", "", ""},
      {"", "", ""},
      {"{not json", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " base " + c.base);
    EXPECT_EQ(ExplicitWorkdir(json::Raw{c.input}, c.base), c.want);
  }
}

// The rows go down the order of preference. In the second one the relative workdir is not joined
// to the event's /e; the leading cd wins instead. A cd followed by ; or naming a relative folder
// is passed over.
TEST(ShellWords, CreateCwd) {
  struct Case {
    std::string input;  // empty: the event has no tool
    std::string command, event_dir, want;
  };
  const std::vector<Case> cases = {
      {R"({"workdir":"/w/x/"})", "cd /c && gh pr create", "/e", "/w/x"},
      {R"({"workdir":"rel"})", "cd /abs/dir/ && gh pr create", "/e", "/abs/dir"},
      {R"({"cwd":"/c2"})", "gh pr create", "/e", "/c2"},
      {"{}", "  cd \"/q dir\"&& gh pr create", "/e", "/q dir"},
      {"{}", "cd '/single' && gh pr create", "/e", "/single"},
      {"{}", "cd rel && gh pr create", "/e", "/e"},
      {"{}", "cd /no/and ; gh pr create", "/e", "/e"},
      {"", "gh pr create", "", "/session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " | " + c.command);
    wire::TxEvent ev;
    ev.working_directory = c.event_dir;
    // An input of {} is a tool call that names no folder, which differs from an event with no tool
    // at all; both must fall through.
    if (!c.input.empty()) {
      ev.tool = wire::TxTool{};
      ev.tool->input = json::Raw{c.input};
    }
    EXPECT_EQ(CreateCwd(ev, c.command, "/session"), c.want);
  }
}

// Another command may follow the push, but one that changes folder, even a popd after it, turns
// the answer to false.
TEST(ShellWords, SupportedPushHEAD) {
  struct Case {
    std::string command;
    bool want;
  };
  const std::vector<Case> cases = {
      {"cd /repo && git push -u origin HEAD", true},
      {"git push --set-upstream origin HEAD && gh pr create --fill", true},
      {"cd /repo && git push -u origin HEAD && cd /tmp", false},
      {"pushd sub; git push -u origin HEAD", false},
      {"git push -u origin HEAD; popd", false},
      {"git push origin HEAD", false},
      {"git push -u upstream HEAD", false},
      {"git push -u origin main", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(SupportedPushHEAD(c.command), c.want);
  }
}

// Ids come out in lower case, so Octo/App and octo/app are the same repository. Three-part flag
// values count only when the first part is github.com.
TEST(ShellWords, GitHubRepositoryIDs) {
  const std::string id = "remote:github.com/octo/app";
  struct Case {
    std::string value;
    bool remote;  // GitHubRemoteID, else GitHubRepoFlagID
    std::string want;
  };
  const std::vector<Case> cases = {
      {"git@github.com:Octo/App.git", true, id},
      {"ssh://git@github.com/octo/app", true, id},
      {" https://github.com/octo/app.git/ \n", true, id},
      {"HTTPS://GitHub.com/octo/app", true, id},
      {"git@gitlab.com:octo/app.git", true, ""},
      {"https://gitlab.com/octo/app", true, ""},
      {"https://github.com/octo", true, ""},
      {"octo/app", false, id},
      {"github.com/octo/app", false, id},
      {"https://github.com/octo/app.git", false, id},
      {"owner/name/extra", false, ""},
      {"app", false, ""},
      {"gitlab.com/octo/app", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.remote ? GitHubRemoteID(c.value) : GitHubRepoFlagID(c.value), c.want);
  }
}

}  // namespace
}  // namespace kesh::outputs
