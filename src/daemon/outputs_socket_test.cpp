// The outputs topic over a real socket: a daemon on a real engine whose
// outputs pass read a Claude Code transcript fixture, and a subscribed
// client that sees its rows, then a review mark.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/json_record.h"
#include "base/time.h"
#include "config/config.h"
#include "daemon/testing/daemon_harness.h"
#include "daemon/testing/topic_lines.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "outputs/store.h"
#include "testing/temp_dir.h"
#include "topics/outputs/scan.h"
#include "wire/topics_outputs.h"

namespace kesh::daemon {
namespace {

using testing::DaemonHarness;
using testing::ReadUntil;

std::string OsHead(const std::string& sid, Time at) {
  return R"("sessionId":")" + sid + R"(","cwd":"/w","timestamp":")" + FormatRFC3339Nano(at) + "\"";
}
std::string OsTool(const std::string& sid, Time at, const std::string& id, const std::string& name,
                   const std::string& input) {
  return R"({"type":"assistant",)" + OsHead(sid, at) + R"(,"message":{"id":"m)" + id +
         R"(","role":"assistant","model":"claude-opus","content":[{"type":"tool_use","id":")" + id +
         R"(","name":")" + name + R"(","input":)" + input + "}]}}\n";
}
std::string OsResult(const std::string& sid, Time at, const std::string& id, const std::string& o) {
  return R"({"type":"user",)" + OsHead(sid, at) + R"(,"uuid":"r)" + id +
         R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id +
         R"(","content":)" + json::Encode(o).value() + "}]}}\n";
}

// The outputs topic a protocol line carries (a snapshot's or an update's);
// none for any other line.
std::optional<nlohmann::json> OutputsOf(std::string_view line) { return testing::TopicOfLine(line, "outputs"); }

// The topic's row of ref, or null.
const nlohmann::json* RowOf(const nlohmann::json& topic, const std::string& ref) {
  if (!topic.contains("outputs") || !topic["outputs"].is_array()) return nullptr;
  for (const nlohmann::json& row : topic["outputs"])
    if (row.value("ref", "") == ref) return &row;
  return nullptr;
}

// Whether a line's sessions topic shows a row for its pending work.
bool SessionsWithPendingWork(std::string_view line) {
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return false;
  const nlohmann::json* topic = nullptr;
  if (j.value("type", "") == "update" && j.value("topic", "") == "sessions" && j.contains("data"))
    topic = &j["data"];
  else if (j.value("type", "") == "snapshot" && j.contains("data") &&
           j["data"].contains("sessions"))
    topic = &j["data"]["sessions"];
  return topic != nullptr && topic->dump().find("it has work pending") != std::string::npos;
}

const std::string kPR = "https://github.com/acme/app/pull/7";
const std::string kFile = "/w/notes.md";

class OutputsSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string claude = tmp_.Sub("claude/projects");
    std::filesystem::create_directories(claude + "/-w");
    std::filesystem::create_directories(tmp_.Sub("codex/sessions"));
    testing::DaemonHarnessOptions o;
    o.keep_receipts = true;
    o.configure = [this, claude](config::Config& c) {
      c.ClaudeProjects = claude;
      c.CodexSessions = tmp_.Sub("codex/sessions");
      c.CodexIndex = tmp_.Sub("codex/session_index.jsonl");
      c.Retention = 14 * 24 * kHour;
      c.EndAfter = Duration::zero();
      c.OutputsHorizon = 24 * kHour;
      c.OutputsSessions = 25;
      c.OutputsWindow = 100;
      c.OutputsWorkingWindow = 50;
    };
    const Time t0 = SystemClock().Now() - kHour;
    const std::string sid = "s-1";
    testing::WriteFile(
        claude + "/-w/s-1.jsonl",
        R"({"type":"user",)" + OsHead(sid, t0) +
            R"(,"uuid":"u1","message":{"role":"user","content":"go"}})" "\n" +
            OsTool(sid, t0 + kSecond, "tw", "Write", R"({"file_path":"/w/notes.md","content":"hi"})") +
            OsResult(sid, t0 + 2 * kSecond, "tw", "File created successfully at: /w/notes.md") +
            OsTool(sid, t0 + 3 * kSecond, "tb", "Bash", R"({"command":"gh pr create --title Ship"})") +
            OsResult(sid, t0 + 4 * kSecond, "tb", kPR));
    auto d = DaemonHarness::StartEngine(o);
    ASSERT_TRUE(d) << d.error().text();
    d_ = std::move(*d);
  }

  // Reads c until a line's outputs topic satisfies pred; that topic.
  std::optional<nlohmann::json> ReadOutputsUntil(
      kesh::testing::SocketClient& c, const std::function<bool(const nlohmann::json&)>& pred,
      Duration timeout = 120 * kSecond) {
    std::optional<nlohmann::json> got;
    auto line = ReadUntil(
        c,
        [&](std::string_view l) {
          seen_.push_back(std::string(l.substr(0, 700)));
          std::optional<nlohmann::json> t = OutputsOf(l);
          if (!t || !pred(*t)) return false;
          got = std::move(t);
          return true;
        },
        timeout);
    if (!line) return std::nullopt;
    return got;
  }

  kesh::testing::TempDir tmp_;
  std::unique_ptr<DaemonHarness> d_;
  std::vector<std::string> seen_;  // the lines read, cut, shown on a failure
};

TEST_F(OutputsSocket, ASubscriberSeesThePassRowsThenTheReviewMark) {
  ASSERT_TRUE(d_->server().FullPublished()->WaitFor(60 * kSecond));
  auto sub = d_->Connect();
  ASSERT_TRUE(sub) << sub.error().text();
  ASSERT_TRUE(sub->Send(R"({"type":"subscribe","topics":["outputs"]})"));

  engine::Engine& e = *d_->engine();
  e.ScanAt(SystemClock().Now());
  const wire::OutputScan pass = topics::outputs::ScanOutputs(e, SystemClock().Now());
  ASSERT_EQ(pass.sessions, 1);
  // The pass's writes reach a round through the journal tail's marks, and a
  // build that read the store before the pass may pay them: each try asks
  // for a whole build again, under one generous overall bound. The pass
  // keeps its record only after its writes, so a build between the two
  // shows the rows beside the record before it.
  const std::string pass_json = nlohmann::json::parse(json::Encode(pass).value()).dump();
  const auto has_both = [&pass_json](const nlohmann::json& t) {
    return RowOf(t, kPR) != nullptr && RowOf(t, kFile) != nullptr && t.contains("scanned") &&
           t["scanned"].dump() == pass_json;
  };
  std::optional<nlohmann::json> topic;
  for (int i = 0; i < 60 && !topic; ++i) {
    d_->paths().RequestFull();
    topic = ReadOutputsUntil(*sub, has_both, 2 * kSecond);
  }
  ASSERT_TRUE(topic) << ::testing::PrintToString(seen_);
  for (const std::string& ref : {kPR, kFile}) {
    const nlohmann::json* row = RowOf(*topic, ref);
    EXPECT_FALSE(row->value("class", "").empty()) << row->dump();
    EXPECT_FALSE(row->value("reviewed", false)) << row->dump();
  }
  EXPECT_EQ(topic->value("window", 0), 100);
  EXPECT_EQ(topic->value("rule", ""), wire::OutputOrderRuleFor(100, 50));
  EXPECT_GT(topic->value("fresh_window_hours", 0.0), 0.0);
  ASSERT_TRUE(topic->contains("scanned")) << topic->dump();
  // No second pass has run since: the topic's record is the one above.
  EXPECT_EQ((*topic)["scanned"].dump(), pass_json);

  const std::string id = RowOf(*topic, kFile)->value("id", "");
  ASSERT_FALSE(id.empty()) << topic->dump();
  auto c = d_->Connect();
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(c->Send(R"({"type":"review_output","id":"rv-1","ids":[")" + id + R"("]})"));
  auto answer = ReadUntil(
      *c, [](std::string_view l) { return l.find(R"("id":"rv-1")") != l.npos; }, 120 * kSecond);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find(R"("ok":true)"), std::string::npos) << *answer;

  // The republished topic carries the mark; the store write is awaited by
  // reading publications until one shows it.
  std::optional<nlohmann::json> marked = ReadOutputsUntil(*sub, [](const nlohmann::json& t) {
    const nlohmann::json* row = RowOf(t, kFile);
    return row != nullptr && row->value("reviewed", false);
  });
  ASSERT_TRUE(marked);
  EXPECT_TRUE(RowOf(*marked, kFile)->contains("reviewed_at")) << marked->dump();
  EXPECT_FALSE(RowOf(*marked, kPR)->value("reviewed", false));
}

TEST_F(OutputsSocket, ASessionsRowShowsThePendingWorkOfItsOpenPullRequest) {
  ASSERT_TRUE(d_->server().FullPublished()->WaitFor(60 * kSecond));
  auto sub = d_->Connect();
  ASSERT_TRUE(sub) << sub.error().text();
  ASSERT_TRUE(sub->Send(R"({"type":"subscribe","topics":["sessions"]})"));

  engine::Engine& e = *d_->engine();
  e.ScanAt(SystemClock().Now());
  (void)topics::outputs::ScanOutputs(e, SystemClock().Now());
  // The forge's answer that the pull request is open.
  auto& store = *engine::OutputsDb(e.Outputs());
  ASSERT_TRUE(store.Update([](kesh::outputs::State& s) {
    if (!s.PRs) s.PRs.emplace();
    s.PRs->insert_or_assign(kPR, std::make_shared<const kesh::outputs::PRState>(kesh::outputs::PRState{
                                     .URL = kPR, .State = "open", .At = SystemClock().Now()}));
    s.Mark("prs", kPR);
  }));
  // The quiet session, hidden while nothing was pending, is shown for it;
  // tried as above.
  std::optional<std::string> line;
  for (int i = 0; i < 60 && !line; ++i) {
    d_->paths().RequestFull();
    line = ReadUntil(*sub, SessionsWithPendingWork, 2 * kSecond);
  }
  EXPECT_TRUE(line);
}

// The runs topic of a line (a snapshot's or an update's); none otherwise.
std::optional<nlohmann::json> RunsOf(std::string_view line) { return testing::TopicOfLine(line, "runs"); }

TEST(RunsSocket, ASessionWaitingOnItsForegroundLaunchHasALiveRootAndASubAgentRow) {
  kesh::testing::TempDir tmp;
  const std::string claude = tmp.Sub("claude/projects");
  std::filesystem::create_directories(claude + "/-w");
  std::filesystem::create_directories(tmp.Sub("codex/sessions"));
  // The launch is the last line: the session is working on it.
  const Time t0 = SystemClock().Now() - 2 * kSecond;
  testing::WriteFile(
      claude + "/-w/s-1.jsonl",
      R"({"type":"user",)" + OsHead("s-1", t0) +
          R"(,"uuid":"u1","message":{"role":"user","content":"review the change"}})" "\n" +
          OsTool("s-1", t0 + kSecond, "tk", "Task",
                 R"({"subagent_type":"reviewer","description":"Review it","prompt":"look at the diff"})"));
  testing::DaemonHarnessOptions o;
  o.configure = [&](config::Config& c) {
    c.ClaudeProjects = claude;
    c.CodexSessions = tmp.Sub("codex/sessions");
    c.CodexIndex = tmp.Sub("codex/session_index.jsonl");
    c.Retention = 14 * 24 * kHour;
    c.WorkingGap = 2 * kMinute;
    c.StallAfter = 10 * kMinute;
    c.EndAfter = 4 * kHour;
    c.OutputsHorizon = 24 * kHour;
    c.OutputsSessions = 25;
    c.RunWindow = 200;
  };
  auto d = DaemonHarness::StartEngine(o);
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_TRUE((*d)->server().FullPublished()->WaitFor(60 * kSecond));
  auto sub = (*d)->Connect();
  ASSERT_TRUE(sub) << sub.error().text();
  ASSERT_TRUE(sub->Send(R"({"type":"subscribe","topics":["runs"]})"));
  engine::Engine& e = *(*d)->engine();
  e.ScanAt(SystemClock().Now());
  ASSERT_EQ(topics::outputs::ScanOutputs(e, SystemClock().Now()).sessions, 1);

  std::optional<nlohmann::json> topic;
  const auto has_child = [&](std::string_view l) {
    std::optional<nlohmann::json> t = RunsOf(l);
    if (!t || !(*t).contains("runs") || !(*t)["runs"].is_array()) return false;
    for (const nlohmann::json& r : (*t)["runs"])
      if (r.value("parent", "") != "") {
        topic = std::move(t);
        return true;
      }
    return false;
  };
  // Tried as the outputs are above.
  for (int i = 0; i < 60 && !topic; ++i) {
    (*d)->paths().RequestFull();
    (void)ReadUntil(*sub, has_child, 2 * kSecond);
  }
  ASSERT_TRUE(topic);
  const nlohmann::json& runs = (*topic)["runs"];
  ASSERT_EQ(runs.size(), 2u) << topic->dump();
  const nlohmann::json& root = runs[0];
  const nlohmann::json& child = runs[1];
  EXPECT_TRUE(root.value("live", false)) << root.dump();
  EXPECT_EQ(root.value("live_by", ""), "its session is working");
  EXPECT_EQ(child.value("parent", ""), root.value("id", "x"));
  EXPECT_EQ(child.value("agent_by", ""), "spawn_call");
  EXPECT_EQ(child.value("agent", ""), "reviewer");
  EXPECT_TRUE(child.value("live", false)) << child.dump();
  EXPECT_TRUE(child.contains("parent_agent")) << child.dump();
  EXPECT_FALSE(child.value("brief", "").empty()) << child.dump();
  EXPECT_EQ(child.value("tokens_unknown_because", ""),
            "a sub-agent that runs inside its parent's turn reports no cost of its own");
  EXPECT_EQ(topic->value("total", 0), 2);
  EXPECT_EQ(topic->value("rows", 0), 2);
  EXPECT_EQ(topic->value("window", 0), 200);
  ASSERT_TRUE(topic->contains("authority")) << topic->dump();
}

}  // namespace
}  // namespace kesh::daemon
