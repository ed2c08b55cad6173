// Codex sub-agent runs over a real socket: a daemon on a real engine whose
// scan reads Codex rollouts of a top-level session S, its thread T and T's
// thread U, and a client subscribed to the runs topic.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/time.h"
#include "config/config.h"
#include "daemon/testing/daemon_harness.h"
#include "daemon/testing/topic_lines.h"
#include "engine/engine.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "testing/temp_dir.h"

// Named apart: the component's tests are compiled together.
namespace kesh::daemon::codex_runs_socket {
namespace {

using testing::DaemonHarness;
using testing::ReadUntil;

std::string ThreadID(int n) { return "0199a213-81c0-7800-8aa1-" + std::string(11, '0') + std::to_string(n); }

// A rollout in the day's folder of the Codex tree: its meta (a thread's
// names its parent, its agent path and its role) and one token count.
void Rollout(const std::string& root, const std::string& id, const std::string& parent, const std::string& path,
             const std::string& role, Time at) {
  const std::string ts = FormatRFC3339Nano(at);
  const std::string day = FormatRFC3339(at).substr(0, 10);
  const std::string dir = root + "/" + day.substr(0, 4) + "/" + day.substr(5, 2) + "/" + day.substr(8, 2);
  std::string source = R"("cli")";
  if (!parent.empty()) {
    source = R"({"subagent":{"thread_spawn":{"parent_thread_id":")" + parent + R"(","depth":1,"agent_path":")" +
             path + R"(","agent_role":")" + role + R"("}}})";
  }
  testing::WriteFile(
      dir + "/rollout-" + day + "T09-00-00-" + id + ".jsonl",
      R"({"timestamp":")" + ts + R"(","type":"session_meta","payload":{"id":")" + id + R"(","timestamp":")" + ts +
          R"(","cwd":"/w/app","originator":"codex_cli_rs","cli_version":"0.50.0","source":)" + source + "}}\n" +
          R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":{"type":"token_count","info":{)" +
          R"("total_token_usage":{"input_tokens":1,"cached_input_tokens":0,"output_tokens":1,"total_tokens":2},)" +
          R"("last_token_usage":{"input_tokens":40,"cached_input_tokens":0,"output_tokens":4,"total_tokens":44}}}})" +
          "\n");
}

std::optional<nlohmann::json> RunsOf(std::string_view line) { return testing::TopicOfLine(line, "runs"); }

const nlohmann::json* RowOf(const nlohmann::json& topic, const std::string& id) {
  if (!topic.contains("runs") || !topic["runs"].is_array()) return nullptr;
  for (const nlohmann::json& r : topic["runs"])
    if (r.value("id", "") == id) return &r;
  return nullptr;
}

TEST(CodexRunsSocket, NestedThreadsGetTheirParentsAndANewThreadFileItsRow) {
  kesh::testing::TempDir tmp;
  const std::string codex = tmp.Sub("codex/sessions");
  std::filesystem::create_directories(tmp.Sub("claude/projects"));
  std::filesystem::create_directories(codex);
  const Time t0 = SystemClock().Now() - kMinute;
  const std::string s = ThreadID(1), t = ThreadID(2), u = ThreadID(3), v = ThreadID(4);
  Rollout(codex, s, "", "", "", t0);
  Rollout(codex, t, s, "/root/t", "builder", t0 + kSecond);
  Rollout(codex, u, t, "/root/t/u", "tester", t0 + 2 * kSecond);
  testing::DaemonHarnessOptions o;
  o.configure = [&](config::Config& c) {
    c.ClaudeProjects = tmp.Sub("claude/projects");
    c.CodexSessions = codex;
    c.CodexIndex = tmp.Sub("codex/session_index.jsonl");
    c.Retention = 14 * 24 * kHour;
    c.WorkingGap = 2 * kMinute;
    c.StallAfter = 10 * kMinute;
    c.EndAfter = 4 * kHour;
    c.RunWindow = 200;
  };
  auto d = DaemonHarness::StartEngine(o);
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_TRUE((*d)->server().FullPublished()->WaitFor(60 * kSecond));
  engine::Engine& e = *(*d)->engine();
  e.ScanAt(SystemClock().Now());
  // S is bound to the builder.
  registry::Registry* reg = e.Reg();
  ASSERT_NE(reg, nullptr);
  const std::string root = registry::SessionID(reg->Model().Snapshot()->MachineID, "codex", s);
  ASSERT_NE(reg->Model().Snapshot()->FindSession(root), nullptr)
      << "the scan registers the top-level rollout";
  ASSERT_TRUE(reg->Model().Update([&](registry::State& st) {
    registry::Agent a;
    a.ID = "agt_builder";
    a.Name = "builder";
    st.Touch(a.ID);
    st.PutAgent(a);
    registry::Session* ses = st.EditSession(root);
    ses->AgentID = a.ID;
    st.Touch(root);
  }));

  auto sub = (*d)->Connect();
  ASSERT_TRUE(sub) << sub.error().text();
  ASSERT_TRUE(sub->Send(R"({"type":"subscribe","topics":["runs"]})"));
  std::optional<nlohmann::json> topic;
  // A topic with the row of id and, when root_input is set, the root's
  // tokens at that sum: the rows can be published before the spend that
  // counts the threads under the root.
  const auto holds = [&](const std::string& id, int root_input) {
    return [&, id, root_input](std::string_view l) {
      std::optional<nlohmann::json> got = RunsOf(l);
      if (!got || RowOf(*got, id) == nullptr) return false;
      if (root_input > 0) {
        const nlohmann::json* r = RowOf(*got, root);
        if (r == nullptr || (*r)["tokens"].value("input", 0) != root_input) return false;
      }
      topic = std::move(got);
      return true;
    };
  };
  const auto await = [&](const std::string& id, int root_input = 0) {
    topic.reset();
    for (int i = 0; i < 30 && !topic; ++i) {
      (*d)->paths().RequestFull();
      (void)ReadUntil(*sub, holds(id, root_input), 2 * kSecond);
    }
    return topic.has_value();
  };
  // The three threads' 40 input tokens each, all counted for the root,
  // before the check below that nothing moves.
  ASSERT_TRUE(await("codex-child:" + u, 120));
  const nlohmann::json* rt = RowOf(*topic, "codex-child:" + t);
  const nlohmann::json* ru = RowOf(*topic, "codex-child:" + u);
  ASSERT_NE(rt, nullptr) << topic->dump();
  EXPECT_EQ(rt->value("parent", ""), root);
  EXPECT_EQ(rt->value("agent", ""), "builder");
  EXPECT_EQ(rt->value("agent_id", ""), "agt_builder");
  EXPECT_EQ(rt->value("runtime", ""), "codex");
  ASSERT_TRUE(rt->contains("parent_agent")) << rt->dump();
  EXPECT_EQ((*rt)["parent_agent"], "builder");
  EXPECT_EQ(ru->value("parent", ""), "codex-child:" + t);
  EXPECT_FALSE(ru->contains("parent_agent")) << ru->dump();
  EXPECT_EQ(ru->value("agent", ""), "tester");
  EXPECT_EQ((*ru)["tokens"].value("input", 0), 40);

  // Nothing moved: a rebuild sends no new topic, and a new client is sent
  // the same one.
  const std::string sent = topic->dump();
  (*d)->paths().RequestFull();
  EXPECT_FALSE(ReadUntil(*sub, [](std::string_view l) { return RunsOf(l).has_value(); }, kSecond));
  auto fresh = (*d)->Connect();
  ASSERT_TRUE(fresh) << fresh.error().text();
  ASSERT_TRUE(fresh->Send(R"({"type":"subscribe","topics":["runs"]})"));
  std::optional<nlohmann::json> again;
  ASSERT_TRUE(ReadUntil(
      *fresh,
      [&](std::string_view l) {
        again = RunsOf(l);
        return again.has_value();
      },
      10 * kSecond));
  EXPECT_EQ(again->dump(), sent);

  // A thread file written after the first build is a row of the next.
  Rollout(codex, v, s, "/root/v", "writer", SystemClock().Now());
  e.ScanAt(SystemClock().Now());
  ASSERT_TRUE(await("codex-child:" + v)) << "no row for the new thread";
  const nlohmann::json* rv = RowOf(*topic, "codex-child:" + v);
  EXPECT_EQ(rv->value("parent", ""), root);
  EXPECT_EQ(rv->value("state", ""), "running");
  EXPECT_EQ(rv->value("live_by", ""), "this child's transcript has recent activity");
}

}  // namespace
}  // namespace kesh::daemon::codex_runs_socket
