/*
 * Runs tables of paths, shell words and hook commands through the quoting, unquoting and
 * recognition functions, and feeds small JSON texts to the readers of groups, entries and lists.
 * The table loops trace their input, so a failure names the case that broke. The quoting table is
 * checked in both directions, while the refusals of the reverse direction have a table of their
 * own.
 */
#include "integrate/shell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integrate/ours.h"

namespace kesh::integrate {
namespace {

TEST(ShellQuote, QuotesAllButTheSafeSet) {
  struct Case {
    std::string in, out;
  };
  // The accented letter is given as its two UTF-8 bytes. Neither is in the ASCII set, so the path
  // is quoted, and both bytes pass through unchanged.
  const std::vector<Case> cases = {
      {"/usr/local/bin/kesh", "/usr/local/bin/kesh"},
      {"a_b.c/@%+=:,-9Z", "a_b.c/@%+=:,-9Z"},
      {"", "''"},
      {"/opt/My Tools/kesh", "'/opt/My Tools/kesh'"},
      {"/opt/it's/kesh", "'/opt/it'\\''s/kesh'"},
      {"/opt/caf\xc3\xa9/kesh", "'/opt/caf\xc3\xa9/kesh'"},
      {"/opt/$HOME/`x`", "'/opt/$HOME/`x`'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ShellQuote(c.in), c.out);
    // Reads back the expected text, not what ShellQuote returned, so the reverse direction is
    // checked even when quoting fails.
    Unquoted back = ShellUnquote(c.out);
    EXPECT_EQ(back.text, c.in);
  }
}

TEST(ShellUnquote, RefusesWordsAShellWouldReadOtherwise) {
  struct Case {
    std::string in, text;
    bool absolute;
  };
  // The valid word '' gives the same result as a refused one, so a caller cannot tell an empty
  // path from a broken word. '/a'b' has quotes at both ends but is refused for the bare quote
  // between them.
  const std::vector<Case> cases = {
      {"/bin/kesh", "/bin/kesh", true},
      {"bin/kesh", "bin/kesh", false},
      {"'/a b/kesh'", "/a b/kesh", true},
      {"'/a'\\''b'", "/a'b", true},
      {"''", "", false},
      {"'", "", false},
      {"'/a", "", false},
      {"'/a'b'", "", false},
      {"/a b", "", false},
      {"/a\tb", "", false},
      {"/a\"b", "", false},
      {"/a$b", "", false},
      {"/a`b", "", false},
      {"/a\\b", "", false},
      {"/a'b", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Unquoted got = ShellUnquote(c.in);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.absolute, c.absolute);
  }
}

TEST(HookBinary, FindsTheProgramBeforeTheFirstHookWord) {
  struct Case {
    std::string command;
    bool found;
    std::string program, rest;
  };
  // The rest keeps its leading blank, so program and rest can be handled apart. A path with a
  // blank is found only in its quoted form, and a bare kesh is not found here although the
  // Recognition table counts it as our hook.
  const std::vector<Case> cases = {
      {"/bin/kesh hook Stop --runtime codex", true, "/bin/kesh", " hook Stop --runtime codex"},
      {"'/My Apps/kesh' hook Stop --runtime codex", true, "/My Apps/kesh",
       " hook Stop --runtime codex"},
      {"kesh hook Stop --runtime codex", false, "", ""},
      {"/My Apps/kesh hook Stop --runtime codex", false, "", ""},
      {" hook Stop --runtime codex", false, "", ""},
      {"/bin/kesh Stop", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto got = HookBinary(c.command);
    ASSERT_EQ(got.has_value(), c.found);
    // The ASSERT above leaves the test on a mismatch, so past this line got holds a value.
    if (!got) continue;
    EXPECT_EQ(got->program, c.program);
    EXPECT_EQ(got->rest, c.rest);
  }
}

TEST(Recognition, TellsOurEntriesFromTheOwners) {
  struct Case {
    std::string command;
    bool hook;
    std::string guard;
  };
  // A guard script is known by its file name together with its place in kesh-protocol/scripts: an
  // unlisted name there, or main-guard.py one folder higher, gives an empty name.
  const std::vector<Case> cases = {
      {"/bin/kesh hook Stop --runtime claude_code", true, ""},
      {"kesh hook Stop --runtime codex", true, ""},
      {"/bin/other hook Stop --runtime gemini", false, ""},
      {"/bin/kesh Stop --runtime codex", false, ""},
      {"python3 /x/kesh-protocol/scripts/main-guard.py", false, "main-guard.py"},
      {"python3 /x/kesh-protocol/scripts/edit-reminders.py --x", false, "edit-reminders.py"},
      {"/x/kesh-protocol/scripts/launch-check.py", false, "launch-check.py"},
      {"/x/kesh-protocol/scripts/other.py", false, ""},
      {"/x/kesh-protocol/main-guard.py", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(IsOurHook(c.command), c.hook);
    EXPECT_EQ(GuardScriptOf(c.command), c.guard);
    EXPECT_EQ(IsOurs(c.command), c.hook || !c.guard.empty());
  }
}

TEST(Recognition, GroupsAndEntriesReadOnlyInTheirShape) {
  // Both keys may be absent and unknown ones are let through, but a known key of the wrong type
  // refuses the group.
  EXPECT_TRUE(ReadGroup(R"({"matcher": "x", "hooks": [], "other": 1})").has_value());
  EXPECT_TRUE(ReadGroup(R"({})").has_value());
  EXPECT_FALSE(ReadGroup(R"({"matcher": 5})").has_value());
  EXPECT_FALSE(ReadGroup(R"({"hooks": {}})").has_value());
  EXPECT_FALSE(ReadGroup(R"([])").has_value());
  EXPECT_FALSE(ReadGroup(R"(null)").has_value());
  EXPECT_TRUE(ReadEntry(R"({"type": "command", "command": "x", "timeout": 10})").has_value());
  EXPECT_FALSE(ReadEntry(R"({"timeout": 1.5})").has_value());
  EXPECT_FALSE(ReadEntry(R"({"command": ["x"]})").has_value());
  // A null list reads as empty, whereas a null group is refused above.
  EXPECT_TRUE(ReadList("null").has_value());
  EXPECT_TRUE(ReadList("null")->empty());
  EXPECT_FALSE(ReadList("{}").has_value());
  // One element of the wrong shape refuses the whole list.
  EXPECT_FALSE(ReadGroups(R"([{"hooks": []}, 3])").has_value());
}

}  // namespace
}  // namespace kesh::integrate
