/*
 * Checks when a note of a created pull request becomes a row and when a saved output may be read.
 * One event and one note serve as the accepted base, and the refused cases depart from it. The
 * second test writes real files into a temporary folder, because the path, link and size rules
 * need a file system.
 */
#include "outputs/runtime_pr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace kesh::outputs {
namespace {

using Verdict2 = std::pair<std::string, std::string>;

// The input is an empty object because RuntimePRRow gets the command as its own argument. The tool
// use ID is the one Noted puts on the result.
wire::TxEvent BashCall() {
  wire::TxEvent e;
  e.seq = 9;
  e.at = FromUnix(1'800'000'000);
  e.kind = "tool_call";
  e.tool = wire::TxTool{.name = "Bash", .input = json::Raw{"{}"}, .tool_use_id = "toolu_r"};
  return e;
}

wire::TxResult Noted(std::string output, wire::TxRuntimePR note) {
  wire::TxResult r;
  r.ok = true;
  r.output = std::move(output);
  r.tool_use_id = "toolu_r";
  r.runtime_pr = std::move(note);
  return r;
}

TEST(RuntimePRRow, TrustsTheNoteOnlyWithTheAddressInTheOutput) {
  const std::string cmd = "gh pr create --fill";
  const wire::TxEvent e = BashCall();
  wire::TxRuntimePR note{.number = 5, .url = "https://github.com/Octo/App/pull/5", .action = "created"};

  // The output writes "octo/app" and the note "Octo/App", so this passes only if case is folded,
  // and the row shows which spelling is kept.
  wire::TxResult r = Noted("Created https://github.com/octo/app/pull/5\n", note);
  std::optional<Detected> d = RuntimePRRow("s", "", "/w/app", "Bash", e, cmd, &r, 1, true);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Ref, "https://github.com/octo/app/pull/5");  // the output's spelling
  EXPECT_EQ(d->Rule, "pr_runtime_reported");
  EXPECT_EQ(d->Tool, "Bash");
  EXPECT_EQ(d->ToolCallID, "toolu_r");
  EXPECT_EQ(d->Cwd, "/w/app");
  EXPECT_EQ(d->Detail, "Claude Code reported that the gh pr create call in this session created this pull request");

  struct Case {
    const char* name;
    std::string tool;
    std::string command;
    std::string output;
    std::string action;
    int creates;
    bool understood;
  };
  // The cases are set so that the rule in the name does the refusing. "no create in the command"
  // is marked as not understood, so its zero creates cannot be the reason; the echo case does
  // contain the words, so only the zero count refuses it. In the dry-run case two create words
  // meet two addresses, which leaves the refusal to the shell analysis.
  const Case refused[] = {
      {"another tool", "exec_command", cmd, r.output, "created", 1, true},
      {"another action", "Bash", cmd, r.output, "merged", 1, true},
      {"no create in the command", "Bash", "gh pr view 5", r.output, "created", 0, false},
      {"understood to make none", "Bash", "echo gh pr create", r.output, "created", 0, true},
      {"address not printed", "Bash", cmd, "done\n", "created", 1, true},
      {"two addresses, one create", "Bash", cmd,
       "https://github.com/octo/app/pull/5\nhttps://github.com/octo/app/pull/6\n", "created", 1, true},
      {"two creates, one a dry run", "Bash", "gh pr create --fill --head a && gh pr create --dry-run --head b",
       "https://github.com/octo/app/pull/5\nhttps://github.com/octo/app/pull/6\n", "created", 2, true},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so a changed action does not carry over to the next.
    wire::TxRuntimePR n = note;
    n.action = c.action;
    wire::TxResult res = Noted(c.output, n);
    EXPECT_FALSE(RuntimePRRow("s", "", "/w/app", c.tool, e, c.command, &res, c.creates, c.understood));
  }
  // Two creates account for two addresses, so the count no longer stands in the way and the note
  // picks out its own.
  wire::TxResult two = Noted("https://github.com/octo/app/pull/5\nhttps://github.com/octo/app/pull/6\n", note);
  EXPECT_TRUE(RuntimePRRow("s", "", "/w", "Bash", e, "gh pr create --head a && gh pr create --head b", &two, 2, true));
}

TEST(RuntimePRRow, ReadsASavedOutputOnlyDirectlyInItsRootAndOfBoundedSize) {
  kesh::testing::TempDir dir;
  const std::string root = dir.Sub("tool-results");
  std::filesystem::create_directories(root + "/deeper");
  const std::string head = "https://github.com/octo/app/pull/8\n";
  // Pads the file to exactly the given number of bytes. The size must be at least the address
  // line's length, as the subtraction is unsigned; the line's newline keeps the padding out of the
  // address.
  auto saved = [&](const std::string& path, size_t size) {
    kesh::testing::WriteFile(path, head + std::string(size - head.size(), 'x'));
  };
  saved(root + "/exact.txt", kMaxPersistedOutput);
  saved(root + "/over.txt", kMaxPersistedOutput + 1);
  saved(root + "/deeper/inner.txt", 100);
  // The link points at a file that may be read, so a refusal can only come from the link.
  ASSERT_EQ(symlink((root + "/exact.txt").c_str(), (root + "/link.txt").c_str()), 0);
  struct Case {
    const char* name;
    std::string path;
    int64_t size;
    bool read;
  };
  // The two size checks are tried apart: "a byte more" reports a size within the limit while the
  // file is one byte over, and "reported larger" names a good file but states a size one byte too
  // high.
  const Case cases[] = {
      {"exactly 8 MiB", root + "/exact.txt", kMaxPersistedOutput, true},
      {"a byte more", root + "/over.txt", kMaxPersistedOutput, false},
      {"reported larger", root + "/exact.txt", kMaxPersistedOutput + 1, false},
      {"in a sub-folder", root + "/deeper/inner.txt", 100, false},
      {"through a link", root + "/link.txt", kMaxPersistedOutput, false},
      {"relative", "tool-results/exact.txt", 10, false},
  };
  const std::string cmd = "gh pr create --fill";
  const wire::TxEvent e = BashCall();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The root ends in a slash, so the accepted case also shows that it is cleaned before the
    // folders are compared.
    wire::TxRuntimePR note{.number = 8, .url = "https://github.com/Octo/App/pull/8", .action = "created",
                           .persisted_path = c.path, .persisted_size = c.size, .persisted_root = root + "/"};
    EXPECT_EQ(PersistedOutput(note).has_value(), c.read);
    // This text holds no address, so a row can only come from the saved file. Where the file is
    // refused, there is no falling back to it.
    wire::TxResult r = Noted("Output too large; saved.", note);
    const std::optional<Detected> d = RuntimePRRow("s", "", "/w", "Bash", e, cmd, &r, 1, true);
    EXPECT_EQ(d.has_value(), c.read);
    if (d) {
      EXPECT_EQ(d->Ref, "https://github.com/Octo/App/pull/8");  // the note's spelling
    }
  }
}

}  // namespace
}  // namespace kesh::outputs
