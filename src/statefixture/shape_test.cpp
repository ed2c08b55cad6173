#include "statefixture/shape.h"

#include <set>

#include <gtest/gtest.h>

#include "statefixture/layout.h"
#include "statefixture/text.h"
#include "testing/temp_dir.h"

namespace kesh::statefixture {
namespace {

TEST(Layout, PathsUnderTheRoot) {
  Layout l = Of("/x/");
  EXPECT_EQ(l.Root, "/x");
  EXPECT_EQ(l.StateDir, "/x/state");
  EXPECT_EQ(l.ClaudeProjects, "/x/claude/projects");
  EXPECT_EQ(l.CodexSessions, "/x/codex/sessions");
  EXPECT_EQ(l.CodexIndex, "/x/codex/session_index.jsonl");
  EXPECT_EQ(l.ClaudeJSON, "/x/home/.claude.json");
  EXPECT_EQ(l.Home, "/x/home");
  EXPECT_EQ(l.Repos, "/x/repos");
}

TEST(Shape, OwnerMacIsBuiltInAndPassesItsCheck) {
  const Shape& s = OwnerMac();
  EXPECT_EQ(s.Name, "owner-mac");
  EXPECT_EQ(s.Seed, 20261002);
  EXPECT_EQ(s.Sessions, 5000);
  EXPECT_EQ(s.Files, 12000);
  EXPECT_EQ(s.AgentsPerRepository, (std::vector<int64_t>{9, 7, 6, 5}));
  EXPECT_EQ(s.SessionMinutes, (Range{4, 150}));
  EXPECT_EQ(s.TaskStates.at("waiting_for_human"), 8);
  EXPECT_EQ(s.Text.at("question"), (Range{60, 420}));
  EXPECT_DOUBLE_EQ(s.CodexShare, 0.15);
  EXPECT_TRUE(s.Check());
  auto [loaded, st] = LoadShape("");
  EXPECT_TRUE(st);
  EXPECT_EQ(loaded.Name, "owner-mac");
  EXPECT_EQ(loaded.Tasks, 400);
}

Shape Valid() { return OwnerMac(); }

TEST(Shape, CheckRulesInOrder) {
  struct Case {
    const char* name;
    void (*edit)(Shape&);
    const char* want;  // empty: passes
  };
  const Case cases[] = {
      {"no repository", [](Shape& s) { s.Repositories = 0; },
       "statefixture: a shape needs at least one repository"},
      {"no sessions", [](Shape& s) { s.Sessions = 0; }, "statefixture: a shape needs agents and sessions"},
      {"span 14", [](Shape& s) { s.SpanDays = 14; },
       "statefixture: span_days must be 1–13 (the daemon keeps 14 days), not 14"},
      {"too few files", [](Shape& s) { s.Files = 10; },
       "statefixture: files (10) must be at least sessions (5000): every session has a transcript"},
      {"waiting outside live", [](Shape& s) { s.WaitingSessions = 13; },
       "statefixture: live, waiting and mcp sessions must nest inside sessions"},
      {"recent over outputs", [](Shape& s) { s.OutputsRecentUnreviewed = 1301; },
       "statefixture: outputs_recent_unreviewed exceeds outputs"},
      {"no task", [](Shape& s) { s.Tasks = 0; s.TaskStates.clear(); },
       "statefixture: a shape needs at least one task"},
      {"3 agents over 4", [](Shape& s) { s.AgentsPerRepository.clear(); s.Agents = 3; },
       "statefixture: 3 agents spread over 4 repositories leaves a repository with none"},
      {"4 agents over 4", [](Shape& s) { s.AgentsPerRepository.clear(); s.Agents = 4; }, ""},
      {"minutes [0 0]", [](Shape& s) { s.SessionMinutes = {0, 0}; }, ""},
      {"minutes [0 5]", [](Shape& s) { s.SessionMinutes = {0, 5}; },
       "statefixture: session_minutes is [0 5]; want [min, max] with 1 <= min <= max"},
      {"1429 minutes in a day", [](Shape& s) { s.SpanDays = 1; s.SessionMinutes = {1, 1429}; }, ""},
      {"1430 minutes in a day", [](Shape& s) { s.SpanDays = 1; s.SessionMinutes = {1, 1430}; },
       "statefixture: a 1430-minute session does not fit a 1-day span"},
      {"per-repository length", [](Shape& s) { s.AgentsPerRepository = {27}; },
       "statefixture: agents_per_repository has 1 entries for 4 repositories"},
      {"a repository with none", [](Shape& s) { s.Repositories = 2; s.AgentsPerRepository = {3, 0}; },
       "statefixture: agents_per_repository[1] is 0; every repository needs an agent"},
      {"per-repository sum", [](Shape& s) { s.AgentsPerRepository = {9, 7, 6, 4}; },
       "statefixture: agents_per_repository sums to 26, agents is 27"},
      {"unknown state before the sum", [](Shape& s) { s.TaskStates["done"] = 5; },
       "statefixture: unknown task state \"done\""},
      {"states sum", [](Shape& s) { s.TaskStates["ready"] = 71; },
       "statefixture: task_states sums to 401, tasks is 400"},
      {"active without live", [](Shape& s) { s.LiveSessions = 0; s.WaitingSessions = 0; s.MCPHelpers = 0; },
       "statefixture: active or waiting tasks need live sessions to hold them"},
      {"missing headline", [](Shape& s) { s.Text.erase("scratchpad_headline"); },
       "statefixture: text has no \"scratchpad_headline\" length; a shape sizes every kind of text"},
      {"kind by kind", [](Shape& s) { s.Text.erase("statement"); s.Text["question"] = {0, 3}; },
       "statefixture: text \"question\" is [0 3]; want [min, max] with 1 <= min <= max"},
      {"extra kind", [](Shape& s) { s.Text["poem"] = {0, 0}; }, ""},
      // Bounds before every other rule: a negative count or one past its most.
      {"negative sessions", [](Shape& s) { s.Sessions = -5; },
       "statefixture: sessions is -5; a count cannot be negative"},
      {"negative state", [](Shape& s) { s.TaskStates["ready"] = -1; },
       "statefixture: task_states \"ready\" is -1; a count cannot be negative"},
      {"negative outputs", [](Shape& s) { s.Outputs = -1; },
       "statefixture: outputs is -1; a count cannot be negative"},
      {"a trillion sessions", [](Shape& s) { s.Sessions = 1'000'000'000'000; },
       "statefixture: sessions is 1000000000000, past the most a fixture holds (500000)"},
      {"a billion-character title", [](Shape& s) { s.Text["task_title"] = {1, 1'000'000'000}; },
       "statefixture: text \"task_title\" is 1000000000, past the most a fixture holds (20000)"},
      {"usage at its most", [](Shape& s) { s.UsageRecords = kMaxUsageRecords; }, ""},
      {"usage past its most", [](Shape& s) { s.UsageRecords = kMaxUsageRecords + 1; },
       "statefixture: usage_records is 6000001, past the most a fixture holds (6000000)"},
      {"share past one", [](Shape& s) { s.CodexShare = 1.5; },
       "statefixture: codex_share is 1.5; a share is between 0 and 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shape s = Valid();
    c.edit(s);
    Status st = s.Check();
    if (*c.want == '\0') {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.want);
    }
  }
}

TEST(Shape, LoadShapeRefusesUnknownKeysAndKeepsTheCheckedShape) {
  testing::TempDir dir;
  const std::string bad = dir.Sub("bad.json");
  testing::WriteFile(bad, R"({"name":"x","span":3})");
  auto [s1, e1] = LoadShape(bad);
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().text(), "statefixture: " + bad + ": json: unknown field \"span\"");

  const std::string wrong = dir.Sub("wrong.json");
  testing::WriteFile(wrong, R"({"session_minutes":"long"})");
  auto [s2, e2] = LoadShape(wrong);
  ASSERT_FALSE(e2);
  EXPECT_NE(e2.error().text().find("statefixture: " + wrong + ": json: cannot unmarshal string"),
            std::string::npos)
      << e2.error().text();

  auto [s3, e3] = LoadShape(dir.Sub("missing.json"));
  ASSERT_FALSE(e3);
  EXPECT_EQ(e3.error().text().rfind("statefixture:", 0), std::string::npos);

  // Decodes, fails its check: the shape comes back with the error.
  const std::string span = dir.Sub("span.json");
  std::string text(OwnerMacJSON());
  text.replace(text.find("\"span_days\": 13"), 15, "\"span_days\": 14");
  testing::WriteFile(span, text);
  auto [s4, e4] = LoadShape(span);
  ASSERT_FALSE(e4);
  EXPECT_EQ(s4.SpanDays, 14);
  EXPECT_EQ(s4.Sessions, 5000);
  EXPECT_EQ(e4.error().text(), "statefixture: span_days must be 1–13 (the daemon keeps 14 days), not 14");
}

TEST(Text, WordsAndLengths) {
  ASSERT_EQ(Words().size(), 120u);
  EXPECT_EQ(Words().front(), "the");
  EXPECT_EQ(Words().back(), "waits");
  const std::set<std::string_view> words(Words().begin(), Words().end());
  Rand r(7);
  for (int i = 0; i < 200; ++i) {
    const std::string t = Text(r, 20, 60, false);
    EXPECT_GE(t.size(), 20u) << t;
    EXPECT_LE(t.size(), 59u) << t;
    size_t at = 0;
    while (at <= t.size()) {
      size_t sp = t.find(' ', at);
      if (sp == std::string::npos) sp = t.size();
      EXPECT_TRUE(words.count(std::string_view(t).substr(at, sp - at))) << t;
      at = sp + 1;
    }
    const std::string s = Text(r, 20, 60, true);
    EXPECT_TRUE(s[0] >= 'A' && s[0] <= 'Z') << s;
    EXPECT_EQ(s.back(), '.');
  }
  // lo above hi: one word, none fits under the limit of hi − 1.
  const std::string one = Text(r, 5, 3, false);
  EXPECT_EQ(one.find(' '), std::string::npos);
  EXPECT_TRUE(words.count(one));
  EXPECT_EQ(Text(r, 0, 0, true), "");
}

TEST(Text, CapWordsHexUUIDAndNames) {
  EXPECT_EQ(CapWords("one two three.", 2), "one two.");
  EXPECT_EQ(CapWords("one two", 2), "one two");
  EXPECT_EQ(CapWords("one two three", 1), "one");
  Rand r(1);
  EXPECT_EQ(Hex(r, 16).size(), 16u);
  Rand a(9), b(9);
  const std::string five = Hex(a, 5);
  EXPECT_EQ(five.size(), 5u);
  EXPECT_EQ(five, Hex(b, 6).substr(0, 5));  // three bytes drawn for both
  const std::string u = UUID(r);
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);

  const std::vector<std::string> names = AgentNames(161);
  EXPECT_EQ(names[0], "boran");
  EXPECT_EQ(names[1], "calen");
  EXPECT_EQ(names[3], "fesik");
  EXPECT_EQ(names[15], "zovel");
  EXPECT_EQ(names[16], "bolio");
  EXPECT_EQ(names[18], "darus");
  EXPECT_EQ(names[160], "boran");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 160u);
}

TEST(Rand, DrawsFollowTheSeed) {
  Rand a(42), b(42);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(a.Next(), b.Next());
  Rand r(3);
  for (int i = 0; i < 1000; ++i) {
    const int64_t v = r.Range(-2, 2);
    EXPECT_GE(v, -2);
    EXPECT_LE(v, 2);
    const double f = r.Float();
    EXPECT_GE(f, 0.0);
    EXPECT_LT(f, 1.0);
    EXPECT_GE(r.Int63(), 0);
  }
  std::vector<int> v = {1, 2, 3, 4, 5, 6};
  r.Shuffle(std::span<int>(v));
  std::vector<int> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace kesh::statefixture
