/*
 * Runs the three writers on real files in a temporary folder and compares the result byte for
 * byte, so blank lines, quoting and line endings are pinned along with the content. A test writes
 * a starting file, or leaves it absent, calls a writer and reads the file back; where text alone
 * would not prove the meaning, it parses the result again. The refusal tests check both the
 * sentence and that the old bytes are still there. The last test forks two writers onto one path
 * to exercise the lock.
 */
#include "hooks/declaration_writers.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "hooks/declarations.h"
#include "testing/temp_dir.h"

namespace kesh::hooks {
namespace {

namespace stdfs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// Expected only when the file did not exist before the call; an existing file, even an empty one,
// does not gain it.
constexpr char kHeader[] =
    "# Kesh agent declarations. See `kesh agent init --help`.\n"
    "# Every agent named here appears in Kesh even before it has ever run.\n"
    "\n";

// Gives 0 when stat fails, which none of the expected modes equals, so a missing path fails the
// comparison. The mask drops the file type bits, letting a result compare directly with 0644.
mode_t ModeOf(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// An error that is not a Refusal gets a prefix, so a plain failure with the same wording still
// fails the sentence checks.
std::string RefusalOf(const Error& err) {
  const Refusal* r = AsRefusal(err);
  return r == nullptr ? "(not a refusal) " + err.text() : r->sentence;
}

class WritersTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so it is fixed here and put back in the destructor.
  // 022 takes no bit away from 0644 or 0755, so the mode checks do not depend on the shell that
  // starts the tests.
  WritersTest() : file_(tmp_.Sub("repo/.kesh/agent.toml")) { old_umask_ = ::umask(022); }
  ~WritersTest() override { ::umask(old_umask_); }

  // Must stay above file_: members are initialised in declaration order, and file_ is built from
  // tmp_.
  testing::TempDir tmp_;
  std::string file_;
  mode_t old_umask_;
};

// Half an hour before midnight UTC, so a lineage date taken in a zone one hour ahead would read
// 2026-03-05 and fail.
const Time kMarch4 = FromCivil(2026, 3, 4, 23, 30);

// Promotion has to rename [owner] and [charter] as well: left alone below [[agent]], they would be
// tables of the file and no longer the reviewer's. The leading comments stay on top, and the odd
// spacing around [charter] survives.
TEST_F(WritersTest, DeclaringIntoSingleTableFilePromotesIt) {
  WriteFile(file_,
            "# Our reviewer.\n"
            "# Keep it short.\n"
            "\n"
            "name = \"reviewer\"\n"
            "purpose = \"reads diffs\"\n"
            "\n"
            "[owner]\n"
            "type = \"person\"\n"
            "display = \"Ann\"\n"
            "\n"
            "  [charter]  \n"
            "path = \"r.md\"\n");
  // The padding is trimmed, the kind is normalised to event_woken, and the two empty texts write
  // no key. SplitFrom is what brings in lineage_recorded.
  NewDeclaration d{.Name = " scout ",
                   .Purpose = "finds things ",
                   .Kind = "Event-Woken",
                   .OwnerID = "u1",
                   .OwnerName = "Bo",
                   .Charter = ".claude/agents/scout.md",
                   .Schedule = "daily",
                   .NextWakeAt = "",
                   .SplitFrom = "reviewer",
                   .Formerly = ""};
  ASSERT_TRUE(WriteDeclaration(file_, d, kMarch4));
  // In TOML [agent.owner] belongs to the latest [[agent]] above it, so each agent's tables must
  // follow its own keys before the next entry starts. The new owner gets type "person" although
  // the caller gave no type.
  EXPECT_EQ(ReadFile(file_),
            "# Our reviewer.\n"
            "# Keep it short.\n"
            "\n"
            "[[agent]]\n"
            "name = \"reviewer\"\n"
            "purpose = \"reads diffs\"\n"
            "\n"
            "[agent.owner]\n"
            "type = \"person\"\n"
            "display = \"Ann\"\n"
            "\n"
            "  [agent.charter]  \n"
            "path = \"r.md\"\n"
            "\n"
            "[[agent]]\n"
            "name = \"scout\"\n"
            "purpose = \"finds things\"\n"
            "kind = \"event_woken\"\n"
            "split_from = \"reviewer\"\n"
            "lineage_recorded = \"2026-03-04\"\n"
            "\n"
            "[agent.owner]\n"
            "type = \"person\"\n"
            "id = \"u1\"\n"
            "display = \"Bo\"\n"
            "\n"
            "[agent.charter]\n"
            "path = \".claude/agents/scout.md\"\n"
            "\n"
            "[agent.wrapper]\n"
            "schedule = \"daily\"\n");
  EXPECT_EQ(ModeOf(file_), 0644u);
}

// An unknown kind is left out of the file, not refused. Formerly alone is enough to date the
// lineage, and in the single-table shape the wrapper heading has no agent prefix.
TEST_F(WritersTest, DeclaringIntoNewAndEmptyFiles) {
  // A new file: the header and the single-table shape; the folders are made.
  NewDeclaration d{.Name = "solo", .Kind = "nonsense", .NextWakeAt = "soon", .Formerly = "old"};
  ASSERT_TRUE(WriteDeclaration(file_, d, kMarch4));
  EXPECT_EQ(ReadFile(file_), std::string(kHeader) +
                                 "name = \"solo\"\n"
                                 "formerly = \"old\"\n"
                                 "lineage_recorded = \"2026-03-04\"\n"
                                 "\n"
                                 "[wrapper]\n"
                                 "next_wake_at = \"soon\"\n");
  EXPECT_EQ(ModeOf(file_), 0644u);
  EXPECT_EQ(ModeOf(tmp_.Sub("repo/.kesh")), 0755u);
  EXPECT_EQ(ModeOf(tmp_.Sub("repo")), 0755u);

  // An empty existing file: no header.
  WriteFile(file_, "");
  // The first agent here goes in as an [[agent]] entry, unlike in a new file, so adding the second
  // only appends and renames nothing.
  ASSERT_TRUE(WriteDeclaration(file_, {.Name = "a"}));
  EXPECT_EQ(ReadFile(file_), "\n\n[[agent]]\nname = \"a\"\n");
  ASSERT_TRUE(WriteDeclaration(file_, {.Name = "b", .OwnerName = "Cy"}));
  EXPECT_EQ(ReadFile(file_),
            "\n\n[[agent]]\nname = \"a\"\n\n[[agent]]\nname = \"b\"\n\n"
            "[agent.owner]\ntype = \"person\"\ndisplay = \"Cy\"\n");
}

// A key below [[agent]] belongs to that agent, and the decoder passes over an ignore key there
// without an error. A list left in place would silently stop working, so promotion must keep it
// above the first entry.
TEST_F(WritersTest, DeclaringKeepsTopLevelIgnoreListInForce) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // Below the agent's keys: moved above the new [[agent]] line.
      {"# top\nname = \"reviewer\"\nignore = [\"old\"]\n",
       "# top\nignore = [\"old\"]\n[[agent]]\nname = \"reviewer\"\n\n"
       "[[agent]]\nname = \"scout\"\n"},
      // Where ignoring writes it, above the agent's keys: left there.
      {"# top\n\nignore = [\"old\"]\n\nname = \"reviewer\"\n",
       "# top\n\nignore = [\"old\"]\n\n[[agent]]\nname = \"reviewer\"\n\n"
       "[[agent]]\nname = \"scout\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    WriteFile(file_, c.in);
    ASSERT_TRUE(WriteDeclaration(file_, {.Name = "scout"}));
    EXPECT_EQ(ReadFile(file_), c.want);
    // Parsing again shows the list is still read at the top level, which matching text does not
    // show by itself.
    Result<AgentFile> back = ParseFile(file_);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->ignore, std::vector<std::string>{"old"});
    ASSERT_EQ(back->agents.size(), 2u);
    EXPECT_EQ(DeclaredAndIgnored(tmp_.Sub("repo")).ignored, std::set<std::string>{"old"});
  }
}

// Chains the two writers: the spot AddIgnore picks, above the first key, must be one that
// promotion leaves at the top level. The capital in "Old" is kept, as only comparisons ignore
// case.
TEST_F(WritersTest, IgnoreWrittenByAddIgnoreSurvivesPromotion) {
  WriteFile(file_, "# mine\nname = \"reviewer\"\n");
  ASSERT_EQ(AddIgnore(file_, "Old"), true);
  EXPECT_EQ(ReadFile(file_), "# mine\nignore = [\"Old\"]\n\nname = \"reviewer\"\n");
  ASSERT_TRUE(WriteDeclaration(file_, {.Name = "scout"}));
  Result<AgentFile> back = ParseFile(file_);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->ignore, std::vector<std::string>{"Old"});
  EXPECT_EQ(back->agents.size(), 2u);
}

TEST_F(WritersTest, DeclarationRefusalsLeaveFileUnchanged) {
  // Both texts are valid TOML holding an ignore list, so parsing succeeds and the refusal comes
  // from the line editing. To the parser "ignore" in quotes is the same key as the bare word, but
  // a search for the bare key's line misses it.
  const std::string multi = "name = \"reviewer\"\nignore = [\n  \"a\",\n]\n";
  const std::string quoted_key = "name = \"reviewer\"\n\"ignore\" = [\"a\"]\n";
  struct Case {
    std::string in;
    NewDeclaration d;
    std::string want;  // the sentence, or its start
  } cases[] = {
      {"name = \"reviewer\"\n", {.Name = "  "}, "an agent needs a name"},
      {"name = \"reviewer\"\n", {.Name = " Reviewer "},
       "\"Reviewer\" is already declared in " + file_},
      {"[[agent]]\nname = \"x\"\n[[agent]]\nname = \"Scout\"\n", {.Name = "scout"},
       "\"scout\" is already declared in " + file_},
      {"name = \n", {.Name = "scout"}, file_ + " does not parse, so Kesh will not write to it: "},
      {multi, {.Name = "scout"},
       file_ + " spreads its ignore list over several lines; add \"scout\" by hand rather than "
               "let Kesh reformat it"},
      {quoted_key, {.Name = "scout"},
       file_ + " declares an ignore list this version cannot find the line for; add \"scout\" "
               "by hand"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    WriteFile(file_, c.in);
    Status got = WriteDeclaration(file_, c.d);
    ASSERT_FALSE(got);
    // Only the start is compared, because the "does not parse" sentence ends with the parser's own
    // message. A sentence naming the agent uses the caller's trimmed spelling, here "Reviewer" for
    // a file that says "reviewer".
    EXPECT_TRUE(RefusalOf(got.error()).starts_with(c.want)) << RefusalOf(got.error());
    EXPECT_EQ(ReadFile(file_), c.in);
  }
}

TEST_F(WritersTest, AddIgnoreEditsTheOneLineList) {
  // A new file.
  ASSERT_EQ(AddIgnore(file_, " x "), true);
  EXPECT_EQ(ReadFile(file_), std::string(kHeader) + "ignore = [\"x\"]\n");
  EXPECT_EQ(ModeOf(file_), 0644u);

  // A changed list is written anew in double quotes, so 'b' becomes "b"; a name already there,
  // such as A for "a", leaves even the quotes alone. A change also turns CRLF into LF throughout
  // and ends the last line with a newline.
  struct Case {
    std::string in, name;
    bool changed;
    std::string want;
  } cases[] = {
      {"# c\nignore = [\"a\", 'b']\n\n[[agent]]\nname = \"r\"\n", "x", true,
       "# c\nignore = [\"a\", \"b\", \"x\"]\n\n[[agent]]\nname = \"r\"\n"},
      {"# c\nignore = [\"a\", 'b']\n", "A", false, "# c\nignore = [\"a\", 'b']\n"},
      {"ignore = []\r\nname = \"r\"\r\n", "x", true, "ignore = [\"x\"]\nname = \"r\"\n"},
      // No list yet: it goes above the first key, after the leading comments.
      {"# c\n\n[[agent]]\nname = \"r\"", "x", true,
       "# c\n\nignore = [\"x\"]\n\n[[agent]]\nname = \"r\"\n"},
      {"# only a comment\n", "x", true, "# only a comment\n\nignore = [\"x\"]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    WriteFile(file_, c.in);
    Result<bool> got = AddIgnore(file_, c.name);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.changed);
    EXPECT_EQ(ReadFile(file_), c.want);
  }
}

// A comment after the list gets the same sentence as a list over several lines. The list [1] is
// valid TOML but fails the decoder's check for strings, so "does not parse" covers wrong types
// too.
TEST_F(WritersTest, AddIgnoreRefusalsLeaveFileUnchanged) {
  struct Case {
    std::string in, name, want;
  } cases[] = {
      {"ignore = [\"a\"]\n", " ", "no agent name given"},
      {"ignore = [\n  \"a\",\n]\n", "x",
       file_ + " spreads its ignore list over several lines; add \"x\" by hand rather than let "
               "Kesh reformat it"},
      {"ignore = [\"a\"] # old ones\n", "x",
       file_ + " spreads its ignore list over several lines; add \"x\" by hand rather than let "
               "Kesh reformat it"},
      {"\"ignore\" = [\"a\"]\n", "x",
       file_ + " declares an ignore list this version cannot find the line for; add \"x\" by "
               "hand"},
      {"ignore = [1]\n", "x", file_ + " does not parse, so Kesh will not write to it: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    WriteFile(file_, c.in);
    Result<bool> got = AddIgnore(file_, c.name);
    ASSERT_FALSE(got);
    EXPECT_TRUE(RefusalOf(got.error()).starts_with(c.want)) << RefusalOf(got.error());
    EXPECT_EQ(ReadFile(file_), c.in);
  }
}

// Whatever a name holds, the file written still parses and gives it back.
TEST_F(WritersTest, WrittenNamesStayValidToml) {
  // The NUL is added as a one-character string, since a literal converted to std::string would end
  // at it. These characters have no short escape in the writer, so they come out as four
  // upper-case hex digits.
  ASSERT_EQ(AddIgnore(file_, "bel\a vt\v nul" + std::string(1, '\0') + " del\x7f"), true);
  EXPECT_EQ(ReadFile(file_),
            std::string(kHeader) + "ignore = [\"bel\\u0007 vt\\u000B nul\\u0000 del\\u007F\"]\n");
  // The space after \x1b is needed: a hex escape takes in all the hex digits that follow, and the
  // e of "end" is one.
  const std::string odd = "q\"b\\s\b\tt\n\f\r\x1b end";
  ASSERT_EQ(AddIgnore(file_, odd), true);
  ASSERT_TRUE(WriteDeclaration(file_, {.Name = "say \"hi\"", .Purpose = "tab\there\x01"}));
  Result<AgentFile> back = ParseFile(file_);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->ignore.size(), 2u);
  EXPECT_EQ(back->ignore[1], odd);
  ASSERT_EQ(back->agents.size(), 1u);
  EXPECT_EQ(back->agents[0].name, "say \"hi\"");
  EXPECT_EQ(back->agents[0].purpose, "tab\there\x01");
  EXPECT_EQ(TomlBasicString("q\"b\\s\b\tt\n\f\r\x1b"), "\"q\\\"b\\\\s\\b\\tt\\n\\f\\r\\u001B\"");
}

// The removed block runs from its [[agent]] line to the next one, so the owner table and the
// comment just above the next entry go with it. Runs of blank lines shrink to one, and CRLF
// becomes LF.
TEST_F(WritersTest, RemovingOneOfTwoAgentsDropsItsBlock) {
  WriteFile(file_,
            "# agents\r\n"
            "ignore = [\"z\"]\r\n"
            "\r\n"
            "[[agent]]\r\n"
            "name = \"keep\"\r\n"
            "\r\n"
            "\r\n"
            "[[agent]]\r\n"
            "name = 'gone'\r\n"
            "purpose = \"x\"\r\n"
            "\r\n"
            "[agent.owner]\r\n"
            "id = \"u\"\r\n"
            "\r\n"
            "# about the next one\r\n"
            "[[agent]]\r\n"
            "name = \"last\"\r\n"
            "\r\n"
            "\r\n"
            "\r\n");
  // The match is made on the parsed name, trimmed and in any case, so the single quotes in the
  // file do not matter.
  Result<Removal> got = RemoveDeclaration(file_, " GONE ");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->changed);
  EXPECT_FALSE(got->deleted);
  EXPECT_EQ(ReadFile(file_),
            "# agents\n"
            "ignore = [\"z\"]\n"
            "\n"
            "[[agent]]\n"
            "name = \"keep\"\n"
            "\n"
            "[[agent]]\n"
            "name = \"last\"\n"
            "\n");
  EXPECT_EQ(ModeOf(file_), 0644u);
}

// Both blocks match "foo" once case is ignored, yet one call drops a single block, the second, and
// the first keeps its spelling.
TEST_F(WritersTest, RemovingPicksTheLaterOfTwoSpellings) {
  WriteFile(file_, "[[agent]]\nname = \"Foo\"\n\n[[agent]]\nname = \"foo\"\npurpose = \"b\"\n\n"
                   "[[agent]]\nname = \"bar\"\n");
  Result<Removal> got = RemoveDeclaration(file_, "foo");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(ReadFile(file_), "[[agent]]\nname = \"Foo\"\n\n[[agent]]\nname = \"bar\"\n");
}

// The file goes although an ignore list is still in it: with no agent left, the list is not kept.
TEST_F(WritersTest, RemovingTheLastAgentRemovesTheFile) {
  WriteFile(file_, "ignore = [\"z\"]\n\n[[agent]]\nname = \"only\"\n");
  Result<Removal> got = RemoveDeclaration(file_, "Only");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->changed);
  EXPECT_TRUE(got->deleted);
  EXPECT_FALSE(stdfs::exists(file_));

  // No file, or a name not declared: nothing changes, nothing is made.
  got = RemoveDeclaration(file_, "only");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(got->changed);
  // The folder that would be locked does not exist here, and the call must not create it just to
  // find nothing to remove.
  got = RemoveDeclaration(tmp_.Sub("other/.kesh/agent.toml"), "only");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(got->changed);
  EXPECT_FALSE(stdfs::exists(tmp_.Sub("other")));
  WriteFile(file_, "name = \"solo\"\n");
  got = RemoveDeclaration(file_, "someone");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(got->changed);
  EXPECT_EQ(ReadFile(file_), "name = \"solo\"\n");
}

TEST_F(WritersTest, RemovalRefusalsLeaveFileUnchanged) {
  // In these cases the parser finds "b" but the line scan cannot: an inline array has no [[agent]]
  // lines, and a comment after a heading or a name hides that line from it.
  const std::string unsafe = " declares \"b\" in a shape this version cannot edit safely; remove "
                             "it by hand rather than let Kesh guess";
  struct Case {
    std::string in, name, want;
  } cases[] = {
      {"name = \"a\"\n", "", "no agent name given"},
      {"name = \"a\n", "a", file_ + " does not parse, so Kesh will not rewrite it: "},
      {"agent = [{name = \"a\"}, {name = \"b\"}]\n", "b", file_ + unsafe},
      {"[[agent]] # first\nname = \"a\"\n[[agent]] # second\nname = \"b\"\n", "b", file_ + unsafe},
      {"[[agent]]\nname = \"a\"\n[[agent]]\nname = \"b\" # the second\n", "b", file_ + unsafe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    WriteFile(file_, c.in);
    Result<Removal> got = RemoveDeclaration(file_, c.name);
    ASSERT_FALSE(got);
    EXPECT_TRUE(RefusalOf(got.error()).starts_with(c.want)) << RefusalOf(got.error());
    EXPECT_EQ(ReadFile(file_), c.in);
  }
}

// Two processes declaring at once into a file that does not exist yet: the
// lock makes the second read what the first wrote.
TEST_F(WritersTest, TwoProcessesDeclaringAtOnceBothLand) {
  // Each round uses a fresh path, so the two children also race to create the folders; the rounds
  // give a rare ordering more chances to occur.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string file = tmp_.Sub("r" + std::to_string(round) + "/.kesh/agent.toml");
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    pid_t kids[2];
    // Each child closes its copy of the write end. While any copy is open the read cannot see end
    // of file, so the parent's close is what releases both children together.
    for (int k = 0; k < 2; ++k) {
      kids[k] = ::fork();
      ASSERT_GE(kids[k], 0);
      if (kids[k] == 0) {
        ::close(gate[1]);
        char c;
        (void)!::read(gate[0], &c, 1);  // returns when the parent closes the gate
        // The child leaves through _exit, so the fixture's destructors and gtest's reporting do
        // not run in it; the exit status carries the outcome back.
        Status s = WriteDeclaration(file, {.Name = k == 0 ? "left" : "right"});
        ::_exit(s ? 0 : 1);
      }
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t kid : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(kid, &status, 0), kid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Either child may win, hence the sort. The winner writes a single-table file and the other
    // promotes it, so a lost update would leave one name.
    Result<std::vector<std::string>> names = DeclaredNames(file);
    ASSERT_TRUE(names) << names.error().text();
    std::vector<std::string> got = *names;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"left", "right"}));
    // No temporary or lock file is left beside it.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(stdfs::path(file).parent_path()),
                            stdfs::directory_iterator{}),
              1);
  }
}

}  // namespace
}  // namespace kesh::hooks
