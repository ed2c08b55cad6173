/*
 * Checks how the metadata of an MCP request becomes a RuntimeCaller, and how a Codex helper's role
 * is found from rollout files on disk. The first half is one table over JSON strings. The second
 * half runs on a fixture that swaps in a hand-moved clock and records the glob patterns searched,
 * so caching is proved by counting patterns and not by timing.
 */
#include "selfreport/caller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "testing/temp_dir.h"

namespace kesh::selfreport {
namespace {

// The two ids differ only in the last digit, so a mix-up of session and thread shows as a failed
// comparison while both give the same day.
constexpr const char* kS = "0199a213-81c0-7800-8aa1-bbab2a035a53";
constexpr const char* kT = "0199a213-81c0-7800-8aa1-bbab2a035a54";

// Each row ends in one of three ways: an error with the given prefix, success with no caller, or
// success with a caller compared field by field. A row without an error must therefore set none or
// want.
TEST(MCPRuntimeCaller, MetaShapes) {
  struct Case {
    const char* name;
    std::string params;
    std::string error;  // a prefix of the error, or empty
    bool none = false;
    RuntimeCaller want;
  };
  const std::string allowed300(300, 'a');
  const std::vector<Case> cases = {
      {"no _meta", R"({"name":"x"})", "", true},
      {"null _meta", R"({"name":"x","_meta":null})", "", true},
      {"params null", "null", "", true},
      {"an empty _meta", R"({"_meta":{}})", "", true},
      {"tool-use id cleaned", R"({"_meta":{"claudecode/toolUseId":"toolu 01/ab_-Z"}})", "", false,
       {"", "", "toolu01ab_-Z"}},
      {"tool-use id cut at 128", R"({"_meta":{"claudecode/toolUseId":")" + allowed300 + R"("}})",
       "", false, {"", "", std::string(128, 'a')}},
      {"tool-use id not a string", R"({"_meta":{"claudecode/toolUseId":5}})", "", true},
      {"thread only", R"({"_meta":{"threadId":")" + std::string(kS) + R"("}})", "", false, {kS}},
      {"session only", R"({"_meta":{"sessionId":")" + std::string(kS) + R"("}})", "", false, {kS}},
      {"helper thread",
       R"({"_meta":{"sessionId":")" + std::string(kS) + R"(","threadId":")" + kT +
           R"(","claudecode/toolUseId":"t1"}})",
       "", false, {kS, kT, "t1"}},
      {"turn metadata agrees",
       R"({"_meta":{"threadId":")" + std::string(kT) + R"(","x-codex-turn-metadata":{"thread_id":")" +
           kT + R"(","session_id":")" + kS + R"("}}})",
       "", false, {kS, kT}},
      {"threads conflict",
       R"({"_meta":{"threadId":")" + std::string(kT) + R"(","x-codex-turn-metadata":{"thread_id":")" +
           kS + R"("}}})",
       "conflicting Codex transport thread identities"},
      {"sessions conflict",
       R"({"_meta":{"sessionId":")" + std::string(kT) + R"(","x-codex-turn-metadata":{"session_id":")" +
           kS + R"("}}})",
       "conflicting Codex transport session identities"},
      {"thread not a UUID", R"({"_meta":{"threadId":"abc"}})",
       "Codex transport thread identity must be a nonempty UUID"},
      {"thread a number", R"({"_meta":{"threadId":42}})",
       "Codex transport thread identity must be a nonempty UUID"},
      {"thread empty", R"({"_meta":{"threadId":""}})",
       "Codex transport thread identity must be a nonempty UUID"},
      {"turn metadata with no ids", R"({"_meta":{"x-codex-turn-metadata":{"model":"x"}}})",
       "Codex turn metadata has no thread identity"},
      {"turn metadata null", R"({"_meta":{"x-codex-turn-metadata":null}})",
       "invalid Codex turn metadata"},
      {"turn metadata a string", R"({"_meta":{"x-codex-turn-metadata":"x"}})",
       "invalid Codex turn metadata"},
      {"_meta an array", R"({"_meta":[]})", "invalid MCP metadata: json: cannot unmarshal array"},
      {"params not JSON", "{", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = MCPRuntimeCaller(c.params);
    if (!c.error.empty()) {
      // ASSERT leaves the test at once, so r.error() below is never asked of a result that holds a
      // value.
      ASSERT_FALSE(r) << "no error";
      EXPECT_TRUE(HasPrefix(r.error().text(), c.error)) << r.error().text();
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    if (c.none) {
      EXPECT_FALSE(r->has_value());
      continue;
    }
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->native, c.want.native);
    EXPECT_EQ((*r)->thread, c.want.thread);
    EXPECT_EQ((*r)->toolUseID, c.want.toolUseID);
    EXPECT_FALSE((*r)->mcp);
  }
}

// A rollout file whose head names the session, and for a helper its own
// thread and role.
void WriteRollout(const std::string& path, const std::string& session, const std::string& thread,
                  const std::string& role) {
  // For a helper, id is its own thread and the session moves to parent_thread_id; for a plain
  // session, id is the session itself and no source is written.
  std::string meta = R"({"timestamp":"2025-10-01T10:00:00.000Z","type":"session_meta","payload":{"id":")" +
                     (thread.empty() ? session : thread) + R"(","cwd":"/w","timestamp":"2025-10-01T10:00:00.000Z")";
  if (!thread.empty()) {
    meta += R"(,"source":{"subagent":{"thread_spawn":{"parent_thread_id":")" + session +
            R"(","depth":1,"agent_role":")" + role + R"("}}})";
  }
  // The source block above closes its own three objects, so these two braces close payload and
  // then the record in both cases.
  meta += "}}\n";
  testing::WriteFile(path, meta);
}

class CodexThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    ForgetCodexThreadTypesForTests();
    CodexNowForTests() = [this] { return now_; };
    CodexGlobHookForTests() = [this](const std::string& p) { patterns_.push_back(p); };
  }
  void TearDown() override {
    // Both lambdas hold this, so they must go before the fixture is destroyed; a later call would
    // reach a dead object.
    CodexNowForTests() = nullptr;
    CodexGlobHookForTests() = nullptr;
    ForgetCodexThreadTypesForTests();
  }
  testing::TempDir dir_;
  Time now_ = FromUnix(1'760'000'000);
  std::vector<std::string> patterns_;
};

TEST_F(CodexThreads, DayFoldersOfATimeOrderedID) {
  // 0x0199a21381c0 ms is 2025-10-01 12:00:14 UTC; the test's zone is UTC.
  setenv("TZ", "UTC", 1);
  // tzset makes the C library take up the zone just set; the folders expected below hold for UTC.
  tzset();
  auto days = CodexDayDirs("/s", kT);
  ASSERT_TRUE(days);
  EXPECT_EQ(*days, (std::vector<std::string>{"/s/2025/10/01", "/s/2025/09/30", "/s/2025/10/02"}));
  // The version digit is 4 here instead of 7, so the leading digits are no timestamp and no day
  // can be derived. The next id fails because zz is not hexadecimal.
  EXPECT_FALSE(CodexDayDirs("/s", "0199a213-81c0-4800-8aa1-bbab2a035a54")) << "version 4";
  EXPECT_FALSE(CodexDayDirs("/s", "zz99a213-81c0-7800-8aa1-bbab2a035a54"));
}

TEST_F(CodexThreads, TheTypeComesFromTheHelpersRolloutAndMissesAreLookedUpAgain) {
  setenv("TZ", "UTC", 1);
  tzset();
  const std::string root = dir_.Sub("sessions");
  // Written into the next day's folder: still found.
  const std::string helper = root + "/2025/10/02/rollout-2025-10-02T00-00-01-" + kT + ".jsonl";
  EXPECT_EQ(CodexThreadType(root, kT), "") << "no rollout yet";
  const size_t looks = patterns_.size();
  EXPECT_EQ(looks, 3u) << "three day folders searched";
  EXPECT_EQ(CodexThreadType(root, kT), "");
  EXPECT_EQ(patterns_.size(), looks) << "a fresh miss is cached";

  WriteRollout(helper, kS, kT, "explorer");
  // The miss is held for about half a minute: at 29 seconds the file just written is still not
  // seen, and 2 more make 31, when the folders are searched again.
  now_ += 29 * kSecond;
  EXPECT_EQ(CodexThreadType(root, kT), "");
  now_ += 2 * kSecond;
  EXPECT_EQ(CodexThreadType(root, kT), "explorer");
  const size_t settled = patterns_.size();
  now_ += 3600 * kSecond;
  EXPECT_EQ(CodexThreadType(root, kT), "explorer");
  EXPECT_EQ(patterns_.size(), settled) << "a settled answer is never looked up again";

  // A caller with a thread is a helper, and its note is built from the caller and the rollout's
  // role. The root caller below has no thread and gets none, as does a null caller.
  RuntimeCaller c{kS, kT, "", true};
  auto note = CodexHelperNote(&c, root, "identify");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->session_id, kS);
  EXPECT_EQ(note->thread_id, kT);
  EXPECT_EQ(note->thread_type, "explorer");
  EXPECT_EQ(note->tool, "identify");
  EXPECT_EQ(note->RunKey, std::string("codex-child:") + kT);
  RuntimeCaller root_thread{kS, "", "", true};
  EXPECT_FALSE(CodexHelperNote(&root_thread, root, "identify"));
  EXPECT_FALSE(CodexHelperNote(nullptr, root, "identify"));
}

TEST_F(CodexThreads, TwoDaysAwayIsNotFoundAndOtherIDsSearchEveryDay) {
  setenv("TZ", "UTC", 1);
  tzset();
  const std::string root = dir_.Sub("sessions");
  // The id's day is 1 October, so the folders searched run from 30 September to 2 October and the
  // 3rd lies just outside.
  WriteRollout(root + "/2025/10/03/rollout-x-" + kT + ".jsonl", kS, kT, "worker");
  EXPECT_EQ(CodexThreadType(root, kT), "");

  const std::string v4 = "5f3c2a10-1111-4222-8333-944455556666";
  WriteRollout(root + "/2024/01/05/rollout-x-" + v4 + ".jsonl", kS, v4, "reviewer");
  EXPECT_EQ(CodexThreadType(root, v4), "reviewer");
  // A version 4 id gives no day, so one pattern with wildcards for year, month and day covers the
  // whole tree.
  EXPECT_EQ(patterns_.back(), root + "/*/*/*/rollout-*-" + v4 + ".jsonl");

  // A session's own rollout names no thread: settled empty.
  const std::string own = "6f3c2a10-1111-4222-8333-944455556666";
  WriteRollout(root + "/2024/01/05/rollout-x-" + own + ".jsonl", own, "", "");
  EXPECT_EQ(CodexThreadType(root, own), "");
  // The hour that follows would outlast a remembered miss. An unchanged count shows that a rollout
  // without a role is kept as an answer, though the text returned is empty in both cases.
  const size_t n = patterns_.size();
  now_ += 3600 * kSecond;
  EXPECT_EQ(CodexThreadType(root, own), "");
  EXPECT_EQ(patterns_.size(), n);
}

}  // namespace
}  // namespace kesh::selfreport
