/*
 * Checks door lookup from both sides, command lines and tool names, then the table's flags and the
 * splitter by itself. The lookup cases go through SubagentDoors with raw JSON input, so they cover
 * decoding and the early exits as well as the matching. The splitter cases call ShellCommands
 * directly and show the words that matching would see.
 */
#include "hooks/doors.h"

#include <gtest/gtest.h>

#include "base/json_record.h"

namespace kesh::hooks {
namespace {

// Encoding the command as a JSON string keeps its quotes, backslashes and newlines intact on the
// way in.
std::string DoorBashInput(std::string_view command) {
  return "{\"command\":" + *json::Encode(std::string(command)) + "}";
}

// Reduces the rows to their names, keeping order and repeats, so that a failure prints readable
// text.
std::vector<std::string> DoorNames(std::string_view tool, std::string_view input) {
  std::vector<std::string> names;
  for (const DoorRow* d : SubagentDoors(tool, input)) names.emplace_back(d->Door);
  return names;
}

struct CommandCase {
  std::string command;
  std::vector<std::string> doors;
};

TEST(SubagentDoors, ShellCommandLines) {
  // An empty list means that no door may be found. Repeats count: "kesh step a; kesh step b &&
  // kesh reply c" must give step twice, then reply.
  const CommandCase cases[] = {
      {"kesh step --plan a", {"step"}},
      {"FOO=1 env -i time kesh step --plan a", {"step"}},
      // After env's options, X is the command.
      {"env -u X kesh step", {}},
      {"bash -lc \"cd /repo && kesh announce --path x\"", {"announce"}},
      {"bash --login -c \"kesh step\"", {}},
      {"sh -c 'sh -c \"kesh step\"'", {}},
      {"bash -e -x -c 'kesh reply hi'", {"reply"}},
      {"git commit -m \"kesh step\"", {}},
      {"echo $(kesh step x)", {"step"}},
      {"echo `kesh step x`", {}},
      {"cat <<EOF\nkesh step\nEOF\nkesh announce", {"announce"}},
      {"cat <<-'EOF' | tr a b\n\tkesh step\n\tEOF\n", {}},
      {"cat <<\"END\"\nkesh step\n END \nkesh reply", {"reply"}},
      {"cat <<< x\nkesh step", {"step"}},
      {"# kesh step", {}},
      {"x#y kesh step", {}},
      {"echo hi # kesh step\nkesh reply", {"reply"}},
      {"go run ./cmd/kesh/ step", {"step"}},
      {"go run -race ../daemon/cmd/kesh step", {"step"}},
      {"go run cmd/kesh step", {}},
      {"/usr/local/bin/kesh outputs verdict ok", {"verdict"}},
      {"kesh outputs list", {}},
      {"kesh session bind x", {"kesh session bind"}},
      {"kesh step a; kesh step b && kesh reply c", {"step", "step", "reply"}},
      {"if kesh step a; then nohup kesh announce; fi", {"step", "announce"}},
      {"sudo kesh step", {}},
      {"exec kesh step", {}},
      // "kesh" must appear in the command text itself.
      {"k\\\nesh step", {}},
      {"'kesh' \"step\"", {"step"}},
      {"kesh", {}},
      {"", {}},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(DoorNames("Bash", DoorBashInput(c.command)), c.doors);
  }
}

TEST(SubagentDoors, ToolsAndBadInputs) {
  struct Case {
    std::string tool, input;
    std::vector<std::string> doors;
  };
  // The bad inputs must end in an empty result, not an error. "COMMAND" shows that the member name
  // is matched without regard to case.
  const Case cases[] = {
      {"mcp__kesh__identify", "{}", {"identify"}},
      {"identify", "", {"identify"}},
      {"mcp__other__identify", "{}", {}},
      {"mcp__kesh__explore", "{\"action\":\"round\"}", {"explore"}},
      {"mcp__kesh__verdict", "{}", {"verdict"}},
      // "kesh session bind" has no tool.
      {"mcp__kesh__bind", "{}", {}},
      {"Read", "{\"file_path\":\"kesh\"}", {}},
      {"Bash", "", {}},
      {"Bash", "not json kesh", {}},
      {"Bash", "[\"kesh step\"]", {}},
      {"Bash", "{\"command\":\"ls\"}", {}},
      // An escape may spell the name.
      {"Bash", "{\"command\":\"\\u006besh step\"}", {"step"}},
      {"Bash", "{\"COMMAND\":\"kesh step\"}", {"step"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input);
    EXPECT_EQ(DoorNames(c.tool, c.input), c.doors);
  }
}

TEST(SubagentDoors, TableOrderAndFlags) {
  auto table = SubagentDoorsTable();
  ASSERT_EQ(table.size(), 10u);
  std::vector<std::string> call_notes, session_wide;
  for (const DoorRow& r : table) {
    if (r.PerCall) call_notes.emplace_back(r.Door);
    // "identify" lands in both lists, since it has a note for each call and also a claim. "pin"
    // and "kesh session bind" are here because PerCall is false.
    if (!r.PerCall || r.Claim) session_wide.emplace_back(r.Door);
  }
  // The order is compared too, so moving a row in the table fails this test.
  EXPECT_EQ(call_notes, (std::vector<std::string>{"identify", "announce", "step", "work", "plan",
                                                  "explore", "verdict", "reply"}));
  EXPECT_EQ(session_wide, (std::vector<std::string>{"identify", "pin", "kesh session bind"}));
}

TEST(ShellCommands, Words) {
  struct Case {
    std::string line;
    std::vector<std::vector<std::string>> want;
  };
  // The line-joining case here does yield "kesh", although the same text finds no door above: the
  // lookup wants the name unbroken in the command before it splits anything. In the redirection
  // case "2>&1" breaks at the '&', leaving "1" as a command of its own.
  const Case cases[] = {
      {"a  b\tc\r", {{"a", "b", "c"}}},
      {"a ''", {{"a", ""}}},
      {"a 'b \"c' \"d \\\" \\$ \\x\" e\\ f", {{"a", "b \"c", "d \" $ \\x", "e f"}}},
      {"a \"b\\\nc\"", {{"a", "bc"}}},
      {"a 'unterminated", {{"a", "unterminated"}}},
      {"a|b&c;d(e)f", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f"}}},
      {"x=$(y) >out 2>&1", {{"x=$"}, {"y"}, {">out", "2>"}, {"1"}}},
      {"cat <<A <<B\n1\nA\n2\nB\nz", {{"cat"}, {"z"}}},
      {"a\\", {{"a"}}},
      {"k\\\nesh step", {{"kesh", "step"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ShellCommands(c.line), c.want);
  }
}

}  // namespace
}  // namespace kesh::hooks
