// The TOKENS cell of `kesh sessions`: tokens Kesh never read because the
// transcript lies before the window read as "not counted", never as 0; in
// this process over files whose times the test sets, and through the real
// binary over sessions its hooks announce.

#include "cli/sessions/tokens_cell.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json_read.h"
#include "cli/common/testing/e2e_home.h"
#include "registry/rows.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

namespace fs = std::filesystem;

// Sets the modification time, the only time WrittenBefore looks at. It has to run after the file
// is written, since a later write would make the file fresh again.
void Age(const std::string& path, std::chrono::hours by) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - by);
}

TEST(TokensCell, AZeroIsNotCountedOnlyWhereTheTranscriptLiesBeforeTheWindow) {
  kesh::testing::TempDir dir;
  const std::string fresh = dir.Sub("fresh.jsonl"), old = dir.Sub("old.jsonl"), folder = dir.Sub("old-folder");
  kesh::testing::WriteFile(fresh, "{}\n");
  kesh::testing::WriteFile(old, "{}\n");
  // The folder is as old as the old file, so its age alone would make it "not counted"; only the
  // regular-file check keeps that case at 0.
  fs::create_directories(folder);
  Age(old, std::chrono::hours(30 * 24));
  Age(folder, std::chrono::hours(30 * 24));
  // The horizon lies 14 days back, between the files aged 30 days and the one just written, so
  // neither side is close enough for the test's own running time to matter.
  const Time horizon = Now() - 14 * 24 * kHour;
  const wire::Tokens none, some{.input = 1000, .output = 200, .cache_read = 30, .cache_write = 4};
  struct Case {
    const char* name;
    wire::Tokens tokens;
    std::string transcript;
    std::string want;
  };
  // Each zero case fails a different condition: the time, the empty path, the stat, the file type.
  // The case with tokens, 1000 + 200 + 30 + 4 = 1,234, shows that an old transcript never hides a
  // sum that was counted.
  const Case cases[] = {
      {"nothing counted, transcript before the window", none, old, "not counted"},
      {"nothing counted, transcript inside the window", none, fresh, "0"},
      {"tokens counted from an old transcript", some, old, "1,234"},
      {"no transcript known", none, "", "0"},
      {"a transcript that is gone", none, dir.Sub("gone.jsonl"), "0"},
      {"a folder at the path", none, folder, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TokensCell(c.tokens, c.transcript, horizon), c.want);
  }
  EXPECT_EQ(NotCountedNote(1, 14 * 24 * kHour),
            "  not counted: this session's transcript was last written more than 14 days ago, before the window "
            "Kesh reads transcripts in (KESH_RETENTION), so its tokens were never read — that is not a zero\n");
  // The first 90 characters end at "before", so this pins the plural subject and the span in hours
  // but not the closing "their".
  EXPECT_EQ(NotCountedNote(2, 36 * kHour).substr(0, 90),
            "  not counted: these sessions' transcripts were last written more than 36h0m0s ago, before");
}

// One transcript record with usage of 100 + 20 + 3 + 4 = 127 tokens, the figure the table test
// expects. The doubled braces are fmt's escape for single ones, and the message id carries the
// session's id so that no two sessions share a message.
std::string AssistantLine(const std::string& native, Time at, const std::string& cwd) {
  return fmt::format(
      R"({{"type":"assistant","sessionId":"{}","timestamp":"{}","cwd":"{}","message":{{"id":"m-{}","model":"claude-opus-5","role":"assistant","content":[{{"type":"text","text":"x"}}],"usage":{{"input_tokens":100,"output_tokens":20,"cache_read_input_tokens":3,"cache_creation_input_tokens":4}}}}}})",
      native, FormatRFC3339Nano(at), cwd, native) + "\n";
}

// The cells of a table row: the text between runs of two or more blanks.
std::vector<std::string> Cells(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  // A single blank stays inside a cell: "ab  not counted" gives "ab" and "not counted". An empty
  // column leaves no cell at all, so such a row comes out shorter than its header.
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    size_t end = line.find("  ", i);
    if (end == std::string_view::npos) end = line.size();
    out.emplace_back(line.substr(i, end - i));
    i = end;
  }
  return out;
}

// Three sessions separate the two meanings of zero: an old transcript holding usage that is never
// read, a recent one with 127 tokens, and a recent one that is read and holds none.
TEST(SessionsVerb, ASessionWhoseTranscriptIsOlderThanTheWindowShowsItsTokensAsNotCountedAndWhyItIsHidden) {
  e2e::Home h;
  kesh::testing::TempDir repos("/var/tmp");
  const std::string repo = repos.Sub("own");
  kesh::testing::WriteFile(repo + "/a.txt", "x\n");
  struct Announced {
    std::string native;
    Time written;
    bool usage;
    std::string want;
    std::string_view hidden;  // the reason it is hidden; empty: not looked at
  };
  const Time now = Now();
  const std::vector<Announced> sessions = {
      // Never read: not "nothing has been recorded".
      {"22222222-3333-4444-5555-000000000001", now - 30 * 24 * kHour, true, "not counted",
       registry::kHiddenOutsideWindow},
      {"22222222-3333-4444-5555-000000000002", now - kHour, true, "127", ""},
      // Read, and nothing in it: a true zero.
      {"22222222-3333-4444-5555-000000000003", now - kHour, false, "0", registry::kHiddenNothing},
  };
  for (const Announced& a : sessions) {
    const std::string tx = h.home() + "/.claude/projects/-own/" + a.native + ".jsonl";
    // The record's timestamp and the file's modification time both come from a.written, so the
    // content and the file agree on the session's age. The session without usage gets a summary
    // record, which carries no tokens.
    kesh::testing::WriteFile(tx, a.usage ? AssistantLine(a.native, a.written, repo)
                                         : R"({"type":"summary","summary":"nothing yet"})" "\n");
    // The cast to whole hours drops nothing here, as the ages are exactly 720 hours and 1 hour.
    // The file is aged before the hooks run, so it already has its final time when they name it.
    Age(tx, std::chrono::duration_cast<std::chrono::hours>(now - a.written));
    // This head is an open JSON object ending in a comma; each event string below adds its own
    // fields and the closing brace.
    const std::string head =
        R"({"session_id":")" + a.native + R"(","transcript_path":")" + tx + R"(","cwd":")" + repo + R"(",)";
    for (const std::string& ev : {std::string(R"("hook_event_name":"SessionStart","source":"startup"})"),
                                  std::string(R"("hook_event_name":"SessionEnd","reason":"exit"})")}) {
      const std::string name = ev.find("SessionStart") != std::string::npos ? "SessionStart" : "SessionEnd";
      const testing::ProgramResult r = h.Kesh({"hook", name, "--runtime", "claude_code"}, head + ev);
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
  }
  // Each native session's row id.
  const testing::ProgramResult js = h.Kesh({"sessions", "--json", "--no-refresh"});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  Result<json::Document> doc = json::Document::Parse(js.out);
  ASSERT_TRUE(doc) << js.out;
  // Maps native session ids to row ids, because the table and its evidence lines are looked up by
  // row id while the test only knows the native ones.
  std::map<std::string, std::string> ids;
  doc->root().Get("data").Get("sessions").ForEachElement([&](json::Value s) {
    ids[std::string(s.Get("key").Get("native_session_id").String().value_or(""))] =
        std::string(s.Get("id").String().value_or(""));
    return true;
  });

  // Wide enough that no column is left out to fit the width.
  const testing::ProgramResult r = h.Kesh({"sessions", "--all", "--hidden", "--no-refresh"}, "", {"COLUMNS=400"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> header;
  std::map<std::string, std::vector<std::string>> rows;
  // Walks the output line by line; a last line without a newline still counts, since nl then
  // becomes the output's size and the next start lies past it.
  for (size_t at = 0; at < r.out.size();) {
    size_t nl = r.out.find('\n', at);
    if (nl == std::string::npos) nl = r.out.size();
    const std::string line = r.out.substr(at, nl - at);
    at = nl + 1;
    std::vector<std::string> cells = Cells(line);
    if (cells.empty()) continue;
    // Lines count as rows only after the header and only with as many cells as it has, so the
    // column index found below is valid in each stored row.
    if (cells[0] == "ID") header = cells;
    else if (!header.empty() && cells.size() == header.size()) rows[cells[0]] = cells;
  }
  ASSERT_FALSE(header.empty()) << r.out;
  // A missing TOKENS column gives col equal to header.size(), which the next assertion stops
  // before it is used as an index.
  const size_t col = std::find(header.begin(), header.end(), "TOKENS") - header.begin();
  ASSERT_LT(col, header.size());
  for (const Announced& a : sessions) {
    SCOPED_TRACE(a.native);
    // A session absent from the JSON has an empty id here, and Cells yields no empty cell, so no
    // row can match it and the assertion fails.
    ASSERT_TRUE(rows.contains(ids[a.native])) << r.out;
    EXPECT_EQ(rows[ids[a.native]][col], a.want) << r.out;
    if (a.hidden.empty()) continue;
    // The evidence lines name the row, then say why it is hidden.
    const size_t ev = r.out.find("\n    " + ids[a.native] + " ");
    ASSERT_NE(ev, std::string::npos) << r.out;
    // The reason stands on the line after the one naming the row, so why is the text between the
    // next two newlines; if that line is the last, substr runs to the end of the output.
    const size_t next = r.out.find('\n', ev + 1);
    const size_t end = r.out.find('\n', next + 1);
    const std::string why = r.out.substr(next + 1, end - next - 1);
    EXPECT_NE(why.find("hidden:"), std::string::npos) << why;
    // The reason must end the line, so extra words after it fail the test as well.
    EXPECT_TRUE(why.ends_with(std::string(a.hidden))) << why;
  }
  // The singular wording also proves that exactly one row was reported as not counted.
  EXPECT_NE(r.out.find("  not counted: this session's transcript was last written more than 14 days ago"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace kesh::cli
