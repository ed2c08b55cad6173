// Codex sub-agent threads through the real daemon: a chain of threads counts
// for the top-level session that started it (tokens, threads, transcript
// pages, the bound agent's spend), threads whose chain has no single top
// count for no session, and a launch of a declared agent is credited to it
// in the runs topic.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json_read.h"
#include "base/strings.h"
#include "cli/common/testing/e2e_home.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "testing/process.h"
#include "wire/topics_runs.h"
#include "wire/transcript.h"

namespace kesh::cli::e2e {
namespace {

using kesh::testing::WriteFile;

constexpr Duration kWait = 30 * kSecond;
const std::vector<std::string> kQuick = {"KESH_SCAN_INTERVAL=300ms", "KESH_OUTPUTS_INTERVAL=1s"};

// A checkout of github.com/acme/app declaring builder, in repos (under
// /var/tmp: the resolver takes /tmp for scratch).
std::string BuilderRepo(const TempDir& repos) {
  const std::string repo = std::filesystem::canonical(repos.path()).string() + "/app";
  kesh::testing::InitRepo(repo);
  kesh::testing::Git(repo, {"remote", "add", "origin", "https://github.com/acme/app.git"});
  WriteFile(repo + "/.kesh/agent.toml", "[[agent]]\nname = \"builder\"\n");
  return repo;
}

std::string Id(int n) { return "0199a213-81c0-7800-8aa1-" + std::string(11, '0') + std::to_string(n); }

struct Rollout {
  std::string name;    // for the test's own reading
  std::string id;      // the rollout's own id
  std::string parent;  // empty for a top-level session
  int64_t input = 0, output = 0;
};

// The rollout's file in today's folder of the Codex tree: its meta (a
// thread's names its parent and its role), a prompt and one token count.
std::string Write(const Home& h, const std::string& cwd, const Rollout& r) {
  const Time at = Now() - 10 * kMinute;
  const std::string ts = FormatRFC3339Nano(at);
  const std::string day = FormatRFC3339(at).substr(0, 10);
  const std::string path = h.home() + "/.codex/sessions/" + day.substr(0, 4) + "/" + day.substr(5, 2) + "/" +
                           day.substr(8, 2) + "/rollout-" + day + "T09-00-00-" + r.name + "-" + r.id + ".jsonl";
  std::string source = R"("cli")";
  if (!r.parent.empty()) {
    source = R"({"subagent":{"thread_spawn":{"parent_thread_id":")" + r.parent +
             R"(","depth":1,"agent_path":"/root/)" + r.name + R"(","agent_role":"builder"}}})";
  }
  const std::string total = std::to_string(r.input + r.output);
  WriteFile(path,
            R"({"timestamp":")" + ts + R"(","type":"session_meta","payload":{"id":")" + r.id +
                R"(","timestamp":")" + ts + R"(","cwd":")" + cwd +
                R"(","originator":"codex_cli_rs","cli_version":"0.50.0","source":)" + source + "}}\n" +
                R"({"timestamp":")" + ts + R"(","type":"turn_context","payload":{"cwd":")" + cwd +
                R"(","model":"gpt-5-codex"}})" "\n" +
                R"({"timestamp":")" + ts + R"(","type":"response_item","payload":{"type":"message","role":"user",)" +
                R"("content":[{"type":"input_text","text":"the work of )" + r.name + R"("}]}})" "\n" +
                R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":{"type":"token_count","info":{)" +
                R"("total_token_usage":{"input_tokens":1,"cached_input_tokens":0,"output_tokens":1,"total_tokens":2},)" +
                R"("last_token_usage":{"input_tokens":)" + std::to_string(r.input) +
                R"(,"cached_input_tokens":0,"output_tokens":)" + std::to_string(r.output) +
                R"(,"total_tokens":)" + total + "}}}}\n");
  return path;
}

// The data of the envelope a `--json` verb printed.
template <class T>
std::optional<T> Printed(const Home& h, std::vector<std::string> args) {
  testing::ProgramResult r = h.Kesh(std::move(args));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto env = wire::DecodeLine<wire::Envelope>(TrimSpace(r.out));
  if (!env) {
    ADD_FAILURE() << env.error().text() << ": " << r.out;
    return std::nullopt;
  }
  auto v = json::Decode<T>(env->data.bytes);
  if (!v) ADD_FAILURE() << v.error().text() << ": " << r.out;
  return v ? std::optional<T>(std::move(*v)) : std::nullopt;
}

std::optional<wire::TranscriptPage> Page(const Home& h, const std::string& session) {
  testing::ProgramResult r = h.Kesh({"transcript", "--json", "--limit", "0", session});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto p = json::Decode<wire::TranscriptPage>(r.out);
  if (!p) ADD_FAILURE() << p.error().text() << ": " << r.out;
  return p ? std::optional<wire::TranscriptPage>(std::move(*p)) : std::nullopt;
}

std::vector<std::string> FilesOf(const wire::TranscriptPage& p) {
  std::vector<std::string> out;
  for (const auto& f : p.files) out.push_back(f.path);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CodexThreadsDaemon, AChainOfThreadsCountsForItsTopSessionAndItsBoundAgent) {
  Home h;
  TempDir repos("/var/tmp");
  const std::string repo = BuilderRepo(repos);
  // S started T, and T started U. Q started X, which R's rollout also names
  // as its own, and X started Y; A and B name each other.
  const Rollout s{"s", Id(1), "", 100, 10}, t{"t", Id(2), Id(1), 200, 20}, u{"u", Id(3), Id(2), 400, 40};
  const Rollout q{"q", Id(4), "", 1000, 1}, x1{"x1", Id(5), Id(4), 2000, 2}, x2{"x2", Id(5), Id(6), 4000, 4},
      y{"y", Id(7), Id(5), 8000, 8}, a{"a", Id(8), Id(9), 16000, 16}, b{"b", Id(9), Id(8), 32000, 32};
  std::map<std::string, std::string> path;
  for (const Rollout* r : {&s, &t, &u, &q, &x1, &x2, &y, &a, &b}) path[r->name] = Write(h, repo, *r);

  auto d = h.Daemon({}, kQuick);
  ASSERT_TRUE(d->WaitErr(kServing, kStartWithin)) << d->Err();
  SessionsWatcher w(h.socket());
  std::optional<SessionsWatcher::Seen> seen = w.WaitSession(s.id, nullptr, kWait);
  ASSERT_TRUE(seen) << d->Err();
  const std::string sid = seen->row.id.str();

  std::optional<wire::Sessions> ses = Printed<wire::Sessions>(h, {"sessions", "--json", "--no-refresh"});
  ASSERT_TRUE(ses);
  std::map<std::string, wire::Tokens> by_native;
  wire::Tokens all;
  for (const wire::Session& row : ses->sessions) {
    by_native[row.key.native_session_id.str()] = row.tokens;
    all.input += row.tokens.input;
    all.output += row.tokens.output;
  }
  EXPECT_EQ(by_native[s.id], (wire::Tokens{.input = 700, .output = 70}));
  EXPECT_EQ(by_native[q.id], (wire::Tokens{.input = 3000, .output = 3})) << "X's file naming Q";
  EXPECT_EQ(by_native[Id(6)], (wire::Tokens{.input = 4000, .output = 4})) << "X's file naming R";
  for (const std::string& thread : {t.id, u.id, x1.id, y.id, a.id, b.id})
    EXPECT_FALSE(by_native.contains(thread)) << thread << " is no session of its own";
  EXPECT_EQ(all, (wire::Tokens{.input = 7700, .output = 77})) << "Y, A and B count for no session";
  const wire::Session* srow = nullptr;
  for (const wire::Session& row : ses->sessions)
    if (row.id == sid) srow = &row;
  ASSERT_NE(srow, nullptr);
  std::map<std::string, int64_t> threads;
  for (const wire::Thread& th : srow->rare->threads) threads[th.id] = th.tokens.input;
  EXPECT_EQ(threads, (std::map<std::string, int64_t>{{t.id, 200}, {u.id, 400}}));

  // S's transcript pages all three files; U's own door finds its file.
  std::optional<wire::TranscriptPage> whole = Page(h, sid);
  ASSERT_TRUE(whole);
  std::vector<std::string> want = {path["s"], path["t"], path["u"]};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(FilesOf(*whole), want);
  std::optional<wire::TranscriptPage> child = Page(h, "codex-child:" + u.id);
  ASSERT_TRUE(child);
  EXPECT_EQ(FilesOf(*child), std::vector<std::string>{path["u"]});
  EXPECT_NE(h.Kesh({"transcript", "codex-child:" + u.id}).out.find("the work of u"), std::string::npos);

  // Bound to the declared builder, S's threads are builder's spend too.
  const std::string builder = registry::AgentID("acme-app", "builder");
  testing::ProgramResult bind = testing::RunProgram(
      {"/usr/bin/env", "-C", repo, KESH_BINARY, "session", "bind", "builder", "--session", sid}, h.Env());
  ASSERT_EQ(bind.exit_code, 0) << bind.err;
  std::optional<wire::AgentSpend> spend;
  const auto deadline = SteadyClock::now() + std::chrono::seconds(30);
  while (!spend && SteadyClock::now() < deadline) {
    std::optional<wire::Agents> ag = Printed<wire::Agents>(h, {"agents", "--json"});
    if (!ag) break;
    for (const wire::Agent& agent : ag->agents)
      if (agent.id == builder && agent.spend && agent.spend->tokens.input > 0) spend = agent.spend;
    if (!spend) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(spend) << d->Err();
  EXPECT_EQ(spend->tokens, (wire::Tokens{.input = 700, .output = 70})) << "U's samples included";
  StopAndExpectDrain(*d);
}

TEST(CodexThreadsDaemon, ALaunchOfADeclaredAgentIsCreditedToItInTheRuns) {
  Home h;
  TempDir repos("/var/tmp");
  const std::string repo = BuilderRepo(repos);
  const std::string native = "cc-launch-1";
  const std::string ts = FormatRFC3339Nano(Now() - kMinute);
  WriteFile(h.home() + "/.claude/projects/-app/" + native + ".jsonl",
            R"({"type":"user","sessionId":")" + native + R"(","cwd":")" + repo + R"(","timestamp":")" + ts +
                R"(","uuid":"u1","message":{"role":"user","content":"build it"}})" "\n" +
                R"({"type":"assistant","sessionId":")" + native + R"(","cwd":")" + repo + R"(","timestamp":")" +
                ts + R"(","uuid":"a1","message":{"id":"m1","role":"assistant","model":"claude-opus",)" +
                R"("content":[{"type":"tool_use","id":"toolu_b1","name":"Task","input":{"subagent_type":"builder",)" +
                R"("description":"build the thing","prompt":"Build it."}}]}})" "\n");
  auto d = h.Daemon({}, kQuick);
  ASSERT_TRUE(d->WaitErr(kServing, kStartWithin)) << d->Err();
  auto c = SocketClient::Connect(h.socket());
  ASSERT_TRUE(c) << c.error().text();
  c->Send(R"({"type":"subscribe","topics":["runs"],"client":"e2e"})");
  const std::string builder = registry::AgentID("acme-app", "builder");
  std::string parent_agent = "?", last;
  std::optional<wire::Runs> runs = WaitTopic<wire::Runs>(
      *c,
      [&](const wire::Runs& r) {
        last.clear();
        for (const wire::Run& row : r.runs) last += row.id + " " + row.agent_id + " " + row.agent + "; ";
        for (const wire::Run& row : r.runs)
          if (row.id == "toolu_b1" && row.agent_id == builder) {
            for (const wire::Run& p : r.runs)
              if (p.id == row.lineage->parent) parent_agent = p.agent_id;
            return true;
          }
        return false;
      },
      kWait);
  ASSERT_TRUE(runs) << last << "\n" << d->Err();
  EXPECT_EQ(parent_agent, "") << "the launching session is bound to no agent";
  StopAndExpectDrain(*d);
}

}  // namespace
}  // namespace kesh::cli::e2e
