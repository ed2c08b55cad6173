/*
 * Tests the cache reader on small settings files, the choice of a Codex window on values built by
 * hand, and Refresh without starting a child. FakeChild supplies both members of Calls, so a test
 * decides whether an executable is found, what it replies and which environment it carries. The
 * settings file in the Refresh tests is real, because CacheNote reads it back after a good reply.
 */
#include "limits/limits.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::limits {
namespace {

using kesh::testing::TempDir;
using kesh::testing::WriteFile;

// The member sits between other keys, so the reader must pass nested values before it and go on
// after it. The time has a fraction, limit_dollars is null while used_dollars is 0, and the second
// limit leaves out several keys and has a reset time that cannot be parsed.
constexpr const char* kCache = R"({
  "numStartups": 12,
  "projects": {"/x": {"history": [1, 2, {"deep": [true, null]}]}},
  "cachedUsageUtilization": {
    "fetchedAtMs": 1781000000123.7,
    "utilization": {
      "five_hour": {"utilization": 42.5, "resets_at": "2026-06-09T15:00:00.5Z", "limit_dollars": null},
      "seven_day": {"utilization": 10, "resets_at": "2026-06-12T00:00:00Z", "used_dollars": 0},
      "limits": [
        {"kind": "session", "group": "g", "percent": 42.5, "severity": "normal",
         "resets_at": "2026-06-09T15:00:00Z", "is_active": true},
        {"kind": "weekly_scoped", "percent": 81, "resets_at": "bad",
         "scope": {"model": {"display_name": "Opus"}}}
      ]
    }
  },
  "after": "ignored"
})";

TEST(ReadClaude, DecodesOnlyTheUsageCache) {
  TempDir dir;
  const std::string path = dir.Sub(".claude.json");
  WriteFile(path, kCache);
  auto c = ReadClaude(path);
  ASSERT_TRUE(c) << c.error().text();
  // The fraction .7 is cut off; rounding would give 124 at the end.
  EXPECT_EQ(UnixMilli(c->ObservedAt), 1781000000123);
  ASSERT_EQ(c->Limits.size(), 2u);
  EXPECT_EQ(c->Limits[0].Kind, "session");
  EXPECT_TRUE(c->Limits[0].IsActive);
  EXPECT_EQ(c->Limits[0].ModelName(), "");
  EXPECT_EQ(FormatRFC3339(*c->Limits[0].Resets()), "2026-06-09T15:00:00Z");
  EXPECT_EQ(c->Limits[1].ModelName(), "Opus");
  EXPECT_FALSE(c->Limits[1].Resets().has_value());
  ASSERT_TRUE(c->FiveHour && c->SevenDay);
  EXPECT_DOUBLE_EQ(c->FiveHour->Utilization, 42.5);
  // The half second in "15:00:00.5Z" must survive parsing as 500,000,000 nanoseconds.
  EXPECT_EQ(UnixNano(*ParseReset(c->FiveHour->ResetsAt)) % 1'000'000'000, 500'000'000);
  EXPECT_FALSE(c->FiveHour->LimitDollars.has_value());
  // A dollar use of 0 is still a published dollar figure.
  EXPECT_TRUE(PublishesDollarLimits(&*c));
  // With this 0 gone, the null in five_hour is all that remains, and null is no figure.
  c->SevenDay->UsedDollars.reset();
  EXPECT_FALSE(PublishesDollarLimits(&*c));
  EXPECT_FALSE(PublishesDollarLimits(static_cast<const Claude*>(nullptr)));
}

TEST(ReadClaude, Failures) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* content;  // null: no file
    Code code;
    std::string text;
  };
  const std::string p = dir.Sub("settings.json");
  // The first four cases fail as unparseable, the next three parse but hold no usable time, and
  // the last fails in the read itself.
  const Case cases[] = {
      {"not json", "{\"a\": [1, 2", Code::kInvalidArgument, "unparseable " + p + ": "},
      {"garbage after", "{\"a\": 1} x", Code::kInvalidArgument, "unparseable " + p + ": "},
      {"wrong kind", R"({"cachedUsageUtilization": {"fetchedAtMs": "soon"}})", Code::kInvalidArgument,
       "unparseable " + p + ": "},
      {"cache not an object", R"({"cachedUsageUtilization": [1]})", Code::kInvalidArgument,
       "unparseable " + p + ": "},
      {"fetched at 0", R"({"cachedUsageUtilization": {"fetchedAtMs": 0, "utilization": {}}})",
       Code::kNotFound, std::string(kNoCache)},
      {"no cache", R"({"numStartups": 3})", Code::kNotFound, std::string(kNoCache)},
      {"null cache", R"({"cachedUsageUtilization": null})", Code::kNotFound, std::string(kNoCache)},
      {"no file", nullptr, Code::kNotFound, p},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one path, so the file of the case before must go, or "no file" would find
    // it. On the first pass there is nothing to remove, and the result is ignored.
    std::remove(p.c_str());
    if (c.content) WriteFile(p, c.content);
    auto r = ReadClaude(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code) << r.error().text();
    EXPECT_NE(r.error().text().find(c.text), std::string::npos) << r.error().text();
    // kNoCache must come back word for word, with no path in front. For the missing file the text
    // comes from the read, so just the path is looked for.
    if (c.code == Code::kNotFound && c.content) {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
  // Keys match without regard to case, as the settings file's own reader does.
  WriteFile(p, R"({"CachedUsageUtilization": {"FetchedAtMs": 5000}})");
  // Two matchers are at work: the outer key is found by KeyMatches, the inner one by the JSON
  // decoder.
  auto folded = ReadClaude(p);
  ASSERT_TRUE(folded) << folded.error().text();
  EXPECT_EQ(UnixMilli(folded->ObservedAt), 5000);
}

TEST(ReadClaude, FifoAnswersAtOnce) {
  TempDir dir;
  const std::string p = dir.Sub("fifo.json");
  // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
  auto r = ReadClaude(p);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("not a regular file"), std::string::npos) << r.error().text();
}

TEST(Codex, WindowPicksPrimaryThenSecondary) {
  Codex c;
  EXPECT_EQ(c.Window(300), nullptr);
  EXPECT_FALSE(PublishesDollarLimits(&c));
  c.Obs = codextx::Observation{};
  c.Obs->Limits.Primary = codextx::Limit{.UsedPercent = 5, .WindowMinutes = 300};
  // 300 minutes are five hours and 10080 are seven days; asking for 60 matches neither and gives
  // null.
  c.Obs->Limits.Secondary = codextx::Limit{.UsedPercent = 7, .WindowMinutes = 10080};
  ASSERT_NE(c.Window(300), nullptr);
  EXPECT_DOUBLE_EQ(c.Window(300)->UsedPercent, 5);
  EXPECT_DOUBLE_EQ(c.Window(10080)->UsedPercent, 7);
  EXPECT_EQ(c.Window(60), nullptr);
  EXPECT_FALSE(PublishesDollarLimits(&c));
  // As with Claude, a limit of 0 is a published figure.
  c.Obs->Limits.Secondary->LimitDollars = 0;
  EXPECT_TRUE(PublishesDollarLimits(&c));
}

// A refresh with both outside calls replaced.
struct FakeChild {
  runtimes::ClaudeCall reply;
  bool found = true;
  // Handed over as the choice's Env, from which CacheNote learns the child's CLAUDE_CONFIG_DIR.
  std::vector<std::string> env;
  int runs = 0;

  // Both functions hold a pointer to this object, so it must outlive the Calls it returns.
  Calls calls() {
    Calls c;
    c.resolve_claude = [this](const runtimes::SeenSessions*, Time) {
      runtimes::Choice ch;
      ch.Name = "claude";
      if (found) {
        ch.Exe = "/opt/bin/claude";
        ch.How = "PATH";
      } else {
        // Without an Exe the choice counts as not found, and Refresh returns before run_claude.
        ch.Searched = {"/opt/bin"};
      }
      ch.Env = env;
      return ch;
    };
    c.run_claude = [this](const Context&, runtimes::Children*, const runtimes::Choice&) {
      ++runs;
      return reply;
    };
    return c;
  }
};

// A reply with fixed session, turns and cost, so the tests can check that these reach the result
// whatever the outcome.
runtimes::ClaudeCall Printed(std::string result, bool is_error = false) {
  runtimes::ClaudeCall call;
  call.Envelope.Result = std::move(result);
  call.Envelope.IsError = is_error;
  call.Envelope.SessionID = "child-1";
  call.Envelope.NumTurns = 2;
  call.Envelope.TotalCostUSD = 0.25;
  call.Envelope.Spoke = true;
  return call;
}

TEST(Refresh, Outcomes) {
  TempDir dir;
  const std::string cache = dir.Sub("home/.claude.json");
  WriteFile(cache, kCache);
  // Blanked so that a setting in the tester's own environment cannot lead CacheNote to another
  // folder.
  kesh::testing::ScopedEnv no_config("CLAUDE_CONFIG_DIR", "");
  struct Case {
    const char* name;
    runtimes::ClaudeCall reply;
    bool found;
    bool ok;
    std::string err;  // a substring; empty for none
  };
  // Err is set on top of a filled envelope, to show that a failed run keeps its session and cost.
  runtimes::ClaudeCall failed = Printed("");
  failed.Err = Fail(Code::kUnavailable, "exit status 1");
  // The is_error case also shows that the line break in the child's words becomes a space in the
  // error.
  const Case cases[] = {
      {"report", Printed("  Current session: 42%\n"), true, true, ""},
      {"white space", Printed(" \n\t "), true, false, "printed no usage — not signed in"},
      {"is_error", Printed("rate limited\nagain", true), true, false,
       "claude -p \"/usage\" reported is_error · it said: rate limited again"},
      {"child failed", failed, true, false, "exit status 1"},
      {"absent", Printed("x"), false, false, "claude"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChild fake{c.reply, c.found};
    RefreshResult r = Refresh(Context::Background(), kSecond, nullptr, Cache{cache}, nullptr, fake.calls());
    EXPECT_TRUE(r.Attempted);
    EXPECT_EQ(r.OK, c.ok);
    EXPECT_EQ(r.BinaryFound, c.found);
    EXPECT_EQ(fake.runs, c.found ? 1 : 0);
    if (c.err.empty()) {
      // The message is built only when the check fails, which is when Err holds a value to print.
      EXPECT_FALSE(r.Err.has_value()) << r.Err->text();
      EXPECT_EQ(r.Note, "");
    } else {
      ASSERT_TRUE(r.Err.has_value());
      EXPECT_NE(r.Err->text().find(c.err), std::string::npos) << r.Err->text();
    }
    if (c.found) {
      EXPECT_EQ(r.SessionID, "child-1");
      EXPECT_EQ(r.NumTurns, 2);
      EXPECT_DOUBLE_EQ(r.CostUSD, 0.25);
      // rfind from position 0 tests for a prefix. The prefix is there even after a success,
      // followed by "unknown error".
      EXPECT_EQ(r.Failure().rfind("/opt/bin/claude (PATH) as ", 0), 0u) << r.Failure();
    } else {
      EXPECT_EQ(r.Failure(), r.Err->text());
    }
  }
  EXPECT_EQ(RefreshResult{}.Failure(), "unknown error");
}

TEST(Refresh, CacheNote) {
  TempDir dir;
  const std::string home = dir.Sub("home");
  const std::string cache = home + "/.claude.json";
  WriteFile(cache, kCache);
  kesh::testing::ScopedEnv no_config("CLAUDE_CONFIG_DIR", "");
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool readable;
    // The whole note, except in the unreadable case, where the reader's error follows it.
    std::string note;
  };
  // The first case differs from the cache's folder in spelling alone, and its sub folder need not
  // exist.
  const Case cases[] = {
      {"same folder written differently", {"CLAUDE_CONFIG_DIR=" + home + "/./sub/../"}, true, ""},
      {"blank", {"CLAUDE_CONFIG_DIR=  "}, true, ""},
      {"other folder",
       {"CLAUDE_CONFIG_DIR=" + dir.Sub("other")},
       true,
       "the usage report printed, but this child's configuration is under " + dir.Sub("other") +
           " (CLAUDE_CONFIG_DIR), so " + cache +
           " may not be the cache it writes — this refresh cannot speak to that file's age"},
      {"unreadable", {}, false, "the usage report printed, but " + cache + " could not be read here: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "{}" is valid JSON without the member, so here unreadable means that ReadClaude answers
    // kNoCache.
    WriteFile(cache, c.readable ? kCache : "{}");
    FakeChild fake{Printed("usage"), true, c.env};
    RefreshResult r = Refresh(Context::Background(), kSecond, nullptr, Cache{cache}, nullptr, fake.calls());
    EXPECT_TRUE(r.OK);
    if (c.readable) {
      EXPECT_EQ(r.Note, c.note);
    } else {
      EXPECT_EQ(r.Note, c.note + std::string(kNoCache));
    }
  }
}

}  // namespace
}  // namespace kesh::limits
