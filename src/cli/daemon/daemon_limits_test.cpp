// The plan limits through the real daemon: a fake `claude` the test writes,
// reached through KESH_CLAUDE under a temp HOME, refreshes the usage cache
// on `-p "/usage"`; a socket client reads the runtimes and sessions topics.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/strings.h"
#include "cli/common/testing/e2e_home.h"
#include "wire/runtimes.h"
#include "wire/topics_runtimes.h"

namespace kesh::cli {
namespace {

using e2e::Home;
using e2e::kServing;
using e2e::kStartWithin;

// Writes a sibling file and renames it over path, so a daemon reading at that moment sees the old
// text or the new, never half of it. The unnamed stream closes at the end of its statement, which
// flushes the text before the mode is set and the rename makes it visible.
void LimWrite(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const std::string tmp = path + ".tmp";
  std::ofstream(tmp) << text;
  chmod(tmp.c_str(), mode);
  std::filesystem::rename(tmp, path);
}

// A file that does not exist reads as "", which lets Starts() answer 0 before the fake has ever
// run.
std::string LimRead(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts occurrences rather than lines: two matches on one line count twice. The search resumes
// one character after each match.
int LimCountLines(const std::string& text, std::string_view needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A fake `claude`: it counts its starts; without the answer file it prints
// only white space; with it, it installs the prepared cache and transcript
// and prints an envelope naming its session.
std::string FakeClaude(const std::string& dir) {
  // The text is a fmt template: {0} becomes dir and each doubled brace a single one. The script
  // logs its start before it looks for the answer file, so failed runs are counted too. The
  // project folder is named after the working directory with slashes and dots turned to dashes:
  // /tmp/a.b/children gives -tmp-a-b-children.
  return fmt::format(R"sh(#!/bin/sh
d='{0}'
echo start >> "$d/starts"
if [ ! -f "$d/answer" ]; then printf '  \n'; exit 0; fi
cp "$d/cache.json" "$HOME/.claude.json.new" && mv "$HOME/.claude.json.new" "$HOME/.claude.json"
p="$HOME/.claude/projects/$(pwd | tr '/.' '--')"
mkdir -p "$p" && cp "$d/child.jsonl" "$p/child-sid-1.jsonl"
printf '{{"type":"result","subtype":"success","is_error":false,"result":"usage shown","session_id":"child-sid-1","num_turns":1}}\n'
)sh",
                     dir);
}

// Three limits: a session one at 42 percent, a weekly one at 10, and a weekly one scoped to a
// model at 100. Their resets lie 2 and 36 hours after now, so no window runs out while a test
// waits.
std::string UsageCache(Time now) {
  return fmt::format(
      R"({{"numStartups": 2, "cachedUsageUtilization": {{"fetchedAtMs": {}, "utilization": {{"limits": [
  {{"kind": "session", "percent": 42, "severity": "normal", "resets_at": "{}"}},
  {{"kind": "weekly_all", "percent": 10, "severity": "normal", "resets_at": "{}"}},
  {{"kind": "weekly_scoped", "percent": 100, "severity": "warning", "resets_at": "{}", "is_active": true,
    "scope": {{"model": {{"display_name": "Opus"}}}}}}]}}}}}})",
      UnixMilli(now), FormatRFC3339(now + 2 * kHour), FormatRFC3339(now + 36 * kHour),
      FormatRFC3339(now + 36 * kHour));
}

// One user message as a JSON line. The closing line feed belongs to the record, as transcripts
// hold one document per line.
std::string TranscriptLine(const std::string& session, const std::string& cwd, Time at) {
  return fmt::format(
      R"({{"type":"user","sessionId":"{}","timestamp":"{}","cwd":"{}","message":{{"role":"user","content":"hello"}}}})"
      "\n",
      session, FormatRFC3339Nano(at), cwd);
}

// A socket client subscribed to one topic; each line's data for it.
class TopicWatcher {
 public:
  // A failed connection is recorded as a test failure and leaves client_ empty. Wait then answers
  // nullopt at once, so the test stops at its own assertion.
  TopicWatcher(const std::string& socket, std::string topic) : topic_(std::move(topic)) {
    auto c = testing::SocketClient::Connect(socket);
    if (!c) {
      ADD_FAILURE() << c.error().text();
      return;
    }
    client_.emplace(std::move(*c));
    client_->Send(R"({"type":"subscribe","topics":[")" + topic_ + R"("],"client":"e2e"})");
  }
  // Reads until a line's data for the topic passes want; that data.
  std::optional<std::string> Wait(const std::function<bool(const std::string&)>& want,
                                  Duration timeout) {
    if (!client_) return std::nullopt;
    const bool taken = e2e::ReadTopic(*client_, topic_, timeout, [&](const std::string& data) {
      // Kept before want judges it, so after a timeout last() still shows the newest data that was
      // turned down.
      last_ = data;
      return want(data);
    });
    if (!taken) return std::nullopt;
    return last_;
  }
  const std::string& last() const { return last_; }

 private:
  std::string topic_;
  std::optional<testing::SocketClient> client_;
  std::string last_;
};

// Gives nullopt both for data that does not decode and for an id that is not listed. The tests
// dereference the result for a runtime whose presence their Wait has already checked.
std::optional<wire::Runtime> RuntimeOf(const std::string& data, std::string_view id) {
  auto rt = json::Decode<wire::Runtimes>(data);
  if (!rt) return std::nullopt;
  for (const wire::Runtime& r : rt->runtimes)
    if (r.id == id) return r;
  return std::nullopt;
}

// Each test gets its own home with a fake claude in it that starts out unanswering. A test starts
// the daemon, watches topics over the socket, and changes what the daemon finds by writing files
// under that home.
class DaemonLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_dir_ = h_.home() + "/fake";
    // The mode makes the script executable, which the daemon needs to start it. No answer file is
    // written here, so refreshes fail until a test adds one.
    LimWrite(fake_dir_ + "/claude", FakeClaude(fake_dir_), 0755);
  }
  // every is the refresh interval as the daemon reads it from its environment, such as "2s".
  // Returns only after the serving line was seen or the wait ran out; the second case is recorded
  // as a failure, and the process is still returned so that the test can print its output.
  std::unique_ptr<testing::Background> Start(const std::string& every,
                                             std::vector<std::string> env = {}) {
    env.push_back("KESH_CLAUDE=" + fake_dir_ + "/claude");
    env.push_back("KESH_REFRESH_INTERVAL=" + every);
    auto d = h_.Daemon({}, std::move(env));
    if (!d->WaitErr(kServing, kStartWithin)) ADD_FAILURE() << d->Out() << d->Out() << d->Err();
    return d;
  }
  int Starts() const { return LimCountLines(LimRead(fake_dir_ + "/starts"), "start"); }
  Home h_;
  std::string fake_dir_;
};

// Follows one daemon through both states: the refresh fails while the fake prints only blanks,
// then succeeds once its answer is in place, with the same subscription seeing the change. The
// last part checks that the refresh's own child session stays out of the sessions topic.
TEST_F(DaemonLimits, AFakeClaudeTakesTheRuntimesTopicFromUnavailableToOk) {
  // Claude Code ran here, but its settings hold no usage cache yet.
  LimWrite(h_.home() + "/.claude.json", R"({"numStartups": 1})");
  // Two seconds leaves time to read the unavailable state and still brings the next try well
  // within the 20-second wait below.
  auto d = Start("2s");
  ASSERT_TRUE(d->WaitErr("limits refresh failed (1 in a row): ", 20 * kSecond)) << d->Out() << d->Err();
  EXPECT_NE(d->Err().find("printed no usage — not signed in"), std::string::npos) << d->Out() << d->Err();

  TopicWatcher rt(h_.socket(), "runtimes");
  // Waits for a record that lists claude at all, whatever its state, so the dereference below has
  // a value.
  auto before = rt.Wait([](const std::string& data) { return RuntimeOf(data, "claude").has_value(); },
                        10 * kSecond);
  ASSERT_TRUE(before) << rt.last();
  const wire::Runtime claude = *RuntimeOf(*before, "claude");
  EXPECT_EQ(claude.state, "unavailable");
  EXPECT_NE(claude.unavailable_reason.find("no cachedUsageUtilization"), std::string::npos)
      << claude.unavailable_reason;
  const wire::Runtime codex = *RuntimeOf(*before, "codex");
  EXPECT_EQ(codex.state, "unavailable");
  EXPECT_EQ(codex.unavailable_reason, "no Codex rollout logs on this machine");

  // The fake now answers; the next tick refreshes.
  const std::string child_cwd = h_.state() + "/children";
  LimWrite(fake_dir_ + "/cache.json", UsageCache(Now()));
  LimWrite(fake_dir_ + "/child.jsonl", TranscriptLine("child-sid-1", child_cwd, Now()));
  // Written last, because the fake tests only for this file. Were it there first, a tick in
  // between would find no cache.json or child.jsonl to copy. Its content is not read, so empty
  // will do.
  LimWrite(fake_dir_ + "/answer", "");
  auto after = rt.Wait(
      [](const std::string& data) {
        auto c = RuntimeOf(data, "claude");
        return c && c->state == "ok";
      },
      20 * kSecond);
  ASSERT_TRUE(after) << rt.last() << d->Out() << d->Err();
  const wire::Runtime ok = *RuntimeOf(*after, "claude");
  // The cache's three limits part here: session and weekly_all become windows, while the one
  // scoped to a model goes to models.
  ASSERT_EQ(ok.windows.size(), 2u);
  EXPECT_EQ(ok.windows[0].label, "5-hour");
  EXPECT_EQ(ok.windows[0].percent, 42);
  EXPECT_EQ(ok.windows[1].label, "weekly");
  EXPECT_EQ(ok.windows[1].percent, 10);
  ASSERT_EQ(ok.models.size(), 1u);
  EXPECT_EQ(ok.models[0].name, "Opus");
  // The cache says "warning" for this limit at 100 percent, so the expected "critical" shows that
  // the file's word is not simply passed on.
  EXPECT_EQ(ok.models[0].severity, "critical");
  EXPECT_TRUE(ok.models[0].is_active);

  // An owner's session written after the child's transcript: once the
  // scan shows it, it has read the child's too, which must not show.
  TopicWatcher ses(h_.socket(), "sessions");
  const std::string owner_cwd = h_.home() + "/repo";
  std::filesystem::create_directories(owner_cwd);
  LimWrite(h_.home() + "/.claude/projects/-owner/owner-sid-1.jsonl",
           TranscriptLine("owner-sid-1", owner_cwd, Now()));
  // The sessions topic may publish before the new transcript is scanned, so earlier records are
  // passed over until the owner's session appears.
  auto seen = ses.Wait(
      [](const std::string& data) { return data.find("owner-sid-1") != std::string::npos; },
      30 * kSecond);
  ASSERT_TRUE(seen) << ses.last() << d->Out() << d->Err();
  EXPECT_EQ(seen->find("child-sid-1"), std::string::npos) << *seen;
  e2e::StopAndExpectDrain(*d);
}

// A reconciliation between two refreshes rebuilds every topic into a new
// record; the refresh after it that moves the runtimes still reaches a
// subscriber, and a fresh subscription reads it too.
TEST_F(DaemonLimits, ARefreshAfterAReconciliationReachesTheRuntimesTopic) {
  LimWrite(h_.home() + "/.claude.json", R"({"numStartups": 1})");
  // At 500 ms against a 2-second refresh, about four reconciliations fall between two refreshes.
  auto d = Start("2s", {"KESH_RECONCILE_INTERVAL=500ms"});
  ASSERT_TRUE(d->WaitErr("limits refresh failed (1 in a row): ", 20 * kSecond)) << d->Out() << d->Err();
  TopicWatcher rt(h_.socket(), "runtimes");
  auto before = rt.Wait([](const std::string& data) { return RuntimeOf(data, "claude").has_value(); },
                        10 * kSecond);
  ASSERT_TRUE(before) << rt.last();
  EXPECT_EQ(RuntimeOf(*before, "claude")->state, "unavailable");

  LimWrite(fake_dir_ + "/cache.json", UsageCache(Now()));
  LimWrite(fake_dir_ + "/child.jsonl",
           TranscriptLine("child-sid-1", h_.state() + "/children", Now()));
  LimWrite(fake_dir_ + "/answer", "");
  auto ok = [](const std::string& data) {
    auto c = RuntimeOf(data, "claude");
    return c && c->state == "ok";
  };
  ASSERT_TRUE(rt.Wait(ok, 20 * kSecond)) << rt.last() << d->Out() << d->Err();
  // Opened after the change, so this subscriber can get the ok state only from what the daemon now
  // holds, not from having watched the change.
  TopicWatcher fresh(h_.socket(), "runtimes");
  EXPECT_TRUE(fresh.Wait(ok, 5 * kSecond)) << fresh.last();
  e2e::StopAndExpectDrain(*d);
}

// With no answer file every start fails, and at 200 ms the three failures come quickly. The test
// then checks that the hold is announced once and that the fake is not started again.
TEST_F(DaemonLimits, RepeatedFailuresAreCountedThenHeld) {
  auto d = Start("200ms");
  ASSERT_TRUE(d->WaitErr("limits refresh failed (3 in a row): ", 20 * kSecond)) << d->Out() << d->Err();
  ASSERT_TRUE(d->WaitErr("limits refresh: backing off after repeated failures; the next try is at ",
                         5 * kSecond))
      << d->Out() << d->Err();
  // Ticks inside the four-minute hold start no child and log nothing more.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // One copy taken after the pause, so the checks below all judge the same text.
  const std::string err = d->Err();
  EXPECT_NE(err.find("(1 in a row): "), std::string::npos);
  EXPECT_NE(err.find("(2 in a row): "), std::string::npos);
  // The 1500 ms pause spans about seven ticks of 200 ms, so without the hold a fourth failure
  // would have had time to show.
  EXPECT_EQ(err.find("(4 in a row)"), std::string::npos) << err;
  EXPECT_EQ(LimCountLines(err, "backing off after repeated failures"), 1) << err;
  EXPECT_EQ(Starts(), 3);
  e2e::StopAndExpectDrain(*d);
}

// One rollout record carries two windows: the primary one reset 60 seconds ago, the secondary one
// resets in three days (259200 seconds). Only the first may read stale, and the runtime as a whole
// stays ok.
TEST_F(DaemonLimits, CodexRolloutWindowsReadStaleOnceTheirResetPasses) {
  const Time now = Now();
  const int64_t unix_now = UnixSeconds(now);
  // The day folder and the file name come from the same now, so they agree even when the test runs
  // across midnight.
  const std::string day = FormatLayout(now, "2006/01/02", 0);
  const std::string stamp = FormatLayout(now, "2006-01-02T15-04-05", 0);
  LimWrite(h_.home() + "/.codex/sessions/" + day + "/rollout-" + stamp + "-a-b-c-d-e.jsonl",
           fmt::format(
               R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":{{"last_token_usage":{{"input_tokens":5,"output_tokens":1,"total_tokens":6}}}},"rate_limits":{{"limit_id":"codex","plan_type":"plus","primary":{{"used_percent":30,"window_minutes":300,"resets_at":{}}},"secondary":{{"used_percent":81,"window_minutes":10080,"resets_at":{}}}}}}}}})"
               "\n",
               FormatRFC3339Nano(now), unix_now - 60, unix_now + 3 * 86400));
  // The next periodic refresh is two minutes off, beyond the 20-second wait, so the state read
  // here does not hang on one.
  auto d = Start("2m");
  TopicWatcher rt(h_.socket(), "runtimes");
  auto got = rt.Wait(
      [](const std::string& data) {
        auto c = RuntimeOf(data, "codex");
        return c && c->state != "unavailable";
      },
      20 * kSecond);
  ASSERT_TRUE(got) << rt.last() << d->Out() << d->Err();
  const wire::Runtime codex = *RuntimeOf(*got, "codex");
  EXPECT_EQ(codex.state, "ok");
  ASSERT_EQ(codex.windows.size(), 2u);
  // Labels follow the window's length: 300 minutes are 5 hours, and 10080 minutes are 7 days.
  EXPECT_EQ(codex.windows[0].label, "5-hour");
  EXPECT_EQ(codex.windows[0].state, "stale");
  EXPECT_EQ(codex.windows[1].label, "weekly");
  EXPECT_EQ(codex.windows[1].state, "ok");
  EXPECT_EQ(codex.windows[1].percent, 81);
  EXPECT_EQ(codex.windows[1].severity, "warning");
  EXPECT_EQ(codex.models_unavailable_reason, "plan-level only (premium)");
  e2e::StopAndExpectDrain(*d);
}

// The daemon publishes the spend topic and rebuilds it when a transcript
// brings new usage.
TEST_F(DaemonLimits, TheSpendTopicFollowsNewUsage) {
  auto d = Start("2m");
  TopicWatcher sp(h_.socket(), "spend");
  // Takes whatever comes first. It must be read before the transcript below is written, or the
  // topic might no longer be empty.
  auto first = sp.Wait([](const std::string&) { return true; }, 10 * kSecond);
  ASSERT_TRUE(first) << d->Out() << d->Err();
  auto empty = json::Decode<wire::Spend>(*first);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->by_model.empty());
  // The window names are listed even while there is no usage to fill them.
  EXPECT_EQ(empty->windows, (std::vector<std::string>{"today", "week", "session"}));
  const Time at = Now();
  // Exactly one million input tokens and zero of every other kind, so the cost checked below is
  // the model's input price per million tokens and nothing else adds to it.
  LimWrite(h_.home() + "/.claude/projects/-w/spent-1.jsonl",
           fmt::format(
               R"({{"type":"assistant","sessionId":"spent-1","timestamp":"{}","cwd":"/w","message":{{"id":"m1","model":"claude-opus-5","role":"assistant","content":[{{"type":"text","text":"x"}}],"usage":{{"input_tokens":1000000,"output_tokens":0,"cache_read_input_tokens":0,"cache_creation_input_tokens":0}}}}}})"
               "\n",
               FormatRFC3339Nano(at)));
  auto moved = sp.Wait([](const std::string& data) { return data.find("claude-opus-5") != std::string::npos; },
                       30 * kSecond);
  ASSERT_TRUE(moved) << sp.last() << d->Err();
  auto got = json::Decode<wire::Spend>(*moved);
  ASSERT_TRUE(got) << got.error().text();
  // One message from one model gives a single row, filed under "today", rather than one row for
  // each window.
  ASSERT_EQ(got->by_model.size(), 1u) << *moved;
  EXPECT_EQ(got->by_model[0].window, "today");
  EXPECT_EQ(got->by_model[0].tokens.input, 1000000);
  ASSERT_TRUE(got->by_model[0].cost);
  EXPECT_DOUBLE_EQ(got->by_model[0].cost->amount, 5.0);
  // The expected time is the record's own stamp cut to the minute: 12:34:56 gives 12:34:00.
  EXPECT_EQ(got->computed_at, kesh::Truncate(at, kMinute));
  EXPECT_FALSE(got->stale);
  e2e::StopAndExpectDrain(*d);
}

}  // namespace
}  // namespace kesh::cli
