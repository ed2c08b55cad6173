// A prompt a Claude Code session shows through AskUserQuestion, end to end:
// the runtime's hook payloads go through the real `kesh hook`, the daemon
// reads the asks from the session's transcript, and a client subscribed to
// "work" sees them come, age on the daemon's clock, and go.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/strings.h"
#include "daemon/testing/daemon_harness.h"
#include "testing/fake_clock.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::topics::work {
namespace {

using kesh::testing::DaemonHarness;
using kesh::testing::IsUpdate;
using kesh::testing::ReadUntil;

constexpr char kAskNative[] = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr char kAskToolUse[] = "toolu_01AskThreeThings";

const char kAskInput[] =
    R"({"questions":[)"
    R"({"question":"Which store should the cache use?","header":"Store","multiSelect":false,"options":[]},)"
    R"({"question":"Which parts need it?","header":"Parts","multiSelect":true,"options":[{"label":"Parser","description":"the line parser"},{"label":"Reader","description":"the file reader"}]},)"
    R"({"question":"Anything else?","header":"Notes","multiSelect":false,"options":[]}]})";

std::string HookPayload(const std::string& event, const std::string& transcript, const std::string& cwd,
                        const std::string& native = kAskNative, const std::string& tool_use = kAskToolUse) {
  std::string p = R"({"session_id":")" + native + R"(","transcript_path":")" + transcript +
                  R"(","cwd":")" + cwd + R"(","permission_mode":"default","hook_event_name":")" + event +
                  R"(","tool_name":"AskUserQuestion","tool_input":)" + kAskInput + R"(,"tool_use_id":")" +
                  tool_use + R"(")";
  if (event == "PostToolUse") p += R"(,"tool_response":{"answers":{"Which store should the cache use?":"sqlite"}})";
  return p + "}";
}

// The age_s of the live question with this id in a line (0 when left
// out, as a zero age is); -1 when the line has no such question.
int64_t AgeOf(std::string_view line, const std::string& id) {
  const std::string key = R"({"id":")" + id + R"(")";
  const size_t q = line.find(key);
  if (q == std::string_view::npos) return -1;
  const size_t next = line.find(R"(,{"id":")", q + key.size());
  const size_t age = line.find(R"("age_s":)", q);
  if (age == std::string_view::npos || age > next) return 0;
  return std::stoll(std::string(line.substr(age + 8, 20)));
}

TEST(LiveQuestionsSocket, APromptInFlightShowsItsAsksAgesAndGoes) {
  // The daemon's clock stands an hour past the wall clock, so the hook's
  // events (stamped by the wall clock) are never in its future.
  kesh::testing::FakeClock clock(
      FromUnix(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count()) +
      kHour);
  kesh::testing::TempDir home;
  const std::string projects = home.Sub(".claude/projects");
  const std::string cwd = home.Sub("work");
  std::filesystem::create_directories(projects + "/-work");
  std::filesystem::create_directories(cwd);
  const std::string transcript = projects + "/-work/" + kAskNative + ".jsonl";
  kesh::testing::WriteFile(
      transcript, R"({"type":"user","message":{"role":"user","content":"add a cache"}})"
                  "\n"
                  R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":")" +
                      std::string(kAskToolUse) + R"(","name":"AskUserQuestion","input":)" + kAskInput + "}]}}\n");

  kesh::testing::DaemonHarnessOptions opts;
  opts.clock = &clock;
  opts.configure = [&](config::Config& c) { c.ClaudeProjects = projects; };
  auto d = DaemonHarness::StartEngine(std::move(opts));
  ASSERT_TRUE(d) << d.error().text();
  auto c = (*d)->Subscribe({"work"}, 5 * kSecond);
  ASSERT_TRUE(c) << c.error().text();

  auto fire = [&](const std::string& event, const std::string& payload) {
    kesh::testing::ProgramResult r = kesh::testing::RunProgram(
        {KESH_BINARY, "hook", event, "--runtime", "claude_code"},
        {"HOME=" + home.path(), "KESH_STATE_DIR=" + (*d)->state(), "PATH=/usr/bin:/bin"}, payload);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  // The daemon may hold a publication back until its clock moves on: the
  // wait moves it a second at a time.
  auto awaitWork = [&](kesh::testing::SocketClient& client, const std::function<bool(std::string_view)>& pred) {
    std::optional<std::string> got;
    for (int i = 0; i < 120 && !got; ++i) {
      got = ReadUntil(
          client, [&](std::string_view l) { return IsUpdate(l, "work") && pred(l); }, 500 * kMillisecond);
      if (!got) clock.Advance(kSecond);
    }
    return got;
  };
  const std::string first = std::string(kAskToolUse) + "#0";
  const std::string second = std::string(kAskToolUse) + "#1";
  const std::string third = std::string(kAskToolUse) + "#2";

  fire("PreToolUse", HookPayload("PreToolUse", transcript, cwd));
  auto asked = awaitWork(*c, [&](std::string_view l) { return l.find(third) != l.npos; });
  ASSERT_TRUE(asked) << "no work update with the live questions";
  const std::string& l = *asked;
  const size_t live = l.find(R"("live_questions":[)");
  ASSERT_NE(live, std::string::npos) << l;
  const size_t p0 = l.find(R"("id":")" + first + R"(")", live);
  const size_t p1 = l.find(R"("id":")" + second + R"(")", live);
  const size_t p2 = l.find(R"("id":")" + third + R"(")", live);
  ASSERT_NE(p0, std::string::npos) << l;
  ASSERT_NE(p1, std::string::npos) << l;
  EXPECT_LT(p0, p1);
  EXPECT_LT(p1, p2);
  EXPECT_NE(l.find(R"("question":"Which store should the cache use?")", p0), std::string::npos) << l;
  const std::string second_q = l.substr(p1, p2 - p1);
  EXPECT_NE(second_q.find(R"("kind":"any_of")"), std::string::npos) << second_q;
  EXPECT_NE(second_q.find(R"("durability":"session")"), std::string::npos) << second_q;
  EXPECT_NE(second_q.find(R"({"id":"o1","label":"Parser","consequence":"the line parser")"), std::string::npos)
      << second_q;
  EXPECT_NE(second_q.find(R"({"id":"o2","label":"Reader","consequence":"the file reader")"), std::string::npos)
      << second_q;
  const int64_t age0 = AgeOf(l, first);
  ASSERT_GE(age0, 0) << l;

  // Ten minutes on the daemon's clock, another session asks (without a
  // transcript, so from its hook's questions): the board published for it
  // shows the first prompt older, and first.
  clock.Advance(10 * kMinute);
  const std::string other = "toolu_01OtherSession";
  fire("PreToolUse", HookPayload("PreToolUse", "", cwd, "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", other));
  auto older = awaitWork(*c, [&](std::string_view l) { return l.find(other + "#2") != l.npos; });
  ASSERT_TRUE(older) << "no work update with the second session's prompt";
  EXPECT_GE(AgeOf(*older, first), age0 + 590) << *older;
  EXPECT_LT(older->find(first), older->find(other + "#0")) << *older;
  fire("PostToolUse", HookPayload("PostToolUse", "", cwd, "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", other));

  fire("PostToolUse", HookPayload("PostToolUse", transcript, cwd));
  auto gone = awaitWork(*c, [&](std::string_view l) { return l.find(kAskToolUse) == l.npos; });
  ASSERT_TRUE(gone) << "the answered prompt stayed on the board";
}

}  // namespace
}  // namespace kesh::topics::work
