// The identify tool through the real `kesh mcp`, with a real daemon and
// sessions recorded by the real hook.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "base/strings.h"
#include "cli/common/testing/e2e_home.h"
#include "forge/notices.h"
#include "outputs/store.h"
#include "registry/ids.h"
#include "registry/store.h"

namespace kesh::cli {
namespace {

using e2e::Home;

struct Answer {
  std::string text;   // a tool result's text
  std::string error;  // a protocol error's message
  int64_t code = 0;
};

// One identify call through a fresh `kesh mcp`, run from dir.
Answer Identify(const Home& h, const std::string& dir, const std::string& agent,
                const std::string& meta, std::vector<std::string> env = {}) {
  std::string params = R"({"name":"identify","arguments":{"agent":")" + agent + R"("})";
  if (!meta.empty()) params += R"(,"_meta":)" + meta;
  params += "}";
  const std::string in = e2e::kMCPInitialize +
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + params + "}\n";
  testing::ProgramResult r = testing::RunProgram(
      {"/usr/bin/env", "-C", dir, KESH_BINARY, "mcp"}, h.Env(std::move(env)), in);
  r.out = e2e::AfterInitialize(r.out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Answer a;
  auto doc = json::Document::Parse(TrimSpace(r.out));
  EXPECT_TRUE(doc) << r.out << r.err;
  if (!doc) return a;
  if (auto t = doc->root().Get("result").Get("content").At(0).Get("text").String()) a.text = *t;
  if (auto m = doc->root().Get("error").Get("message").String()) a.error = *m;
  a.code = doc->root().Get("error").Get("code").Int().value_or(0);
  return a;
}

TEST(IdentifyTool, BindsTheSessionAndRefusesToRelabelIt) {
  Home h;
  e2e::DaemonWithSession d = e2e::StartWithSession(h, "cc-id-1");
  ASSERT_TRUE(d.seen);
  const std::string id = d.seen->row.id.str();
  const std::vector<std::string> env = {"CLAUDE_CODE_SESSION_ID=cc-id-1"};

  Answer a = Identify(h, h.home(), "fenlow", R"({"claudecode/toolUseId":"toolu_x"})", env);
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(a.text, id + " is now fenlow (was unattributed), resolved by runtime_env.\n"
                         "Everything this session does from here — including its subagents — is "
                         "attributed to fenlow.");
  auto bound = d.watcher->WaitSession(
      "cc-id-1", [](const wire::Session& s) { return s.agent == "agt_fenlow"; }, 10 * kSecond);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->row.bound_by, "identified");

  // Again by the same agent: bound again, naming it on both sides.
  a = Identify(h, h.home(), "fenlow", "", env);
  EXPECT_TRUE(HasPrefix(a.text, id + " is now fenlow (was fenlow), resolved by runtime_env."))
      << a.text << a.error;

  auto before = registry::Registry::ReadSnapshotOf(h.state());
  a = Identify(h, h.home(), "ostra", "", env);
  EXPECT_EQ(a.code, -32602);
  EXPECT_EQ(a.error,
            "this session already belongs to fenlow, so Kesh will not relabel it as ostra.\n"
            "If you are a SUB-AGENT of fenlow, you do not need to identify — your launch already\n"
            "named you, and your work appears under fenlow as a run of this session.\n"
            "If this really is the wrong label, relabelling is a deliberate act:\n"
            "  kesh session bind ostra --session " + id);
  auto after = registry::Registry::ReadSnapshotOf(h.state());
  EXPECT_EQ(after->FindSession(id)->AgentID, "agt_fenlow");
  EXPECT_EQ(after->FindSession(id)->BoundAt, before->FindSession(id)->BoundAt);
  EXPECT_EQ(after->FindAgent("agt_ostra"), nullptr);

  a = Identify(h, h.home(), "", "", env);
  EXPECT_EQ(a.error, "identify needs the agent's name");
  e2e::StopAndExpectDrain(*d.daemon);
}

TEST(IdentifyTool, ASubAgentsCallLeavesTheSessionUnnamed) {
  Home h;
  e2e::DaemonWithSession d = e2e::StartWithSession(h, "cc-id-2");
  ASSERT_TRUE(d.seen);
  const std::string id = d.seen->row.id.str();
  const std::string repo = h.home() + "/repo";
  const std::string pre =
      R"({"session_id":"cc-id-2","hook_event_name":"PreToolUse","cwd":")" + repo +
      R"(","agent_id":"sub-9","agent_type":"general-purpose","tool_name":"mcp__kesh__identify",)"
      R"("tool_use_id":"toolu_T","tool_input":{"agent":"fenlow"}})";
  ASSERT_EQ(h.Kesh({"hook", "PreToolUse", "--runtime", "claude_code"}, pre).exit_code, 0);
  const auto notes = [&] {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(h.state() + "/subagent-claims", ec)) {
      n += e.path().filename().string().find(".identify.") != std::string::npos;
    }
    return n;
  };
  ASSERT_EQ(notes(), 1u) << "the hook filed the call's note";

  Answer a = Identify(h, h.home(), "fenlow", R"({"claudecode/toolUseId":"toolu_T"})",
                      {"CLAUDE_CODE_SESSION_ID=cc-id-2"});
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(a.text,
            id + " was left unnamed, and that is the right outcome.\n"
                 "Kesh saw this call come from a SUB-AGENT (general-purpose). A sub-agent shares "
                 "its parent's\n"
                 "session id, so naming it would have named the SESSION — the coordinator you are\n"
                 "running inside — as fenlow, and credited that coordinator's own work to you.\n"
                 "If you are a SUB-AGENT, you do not need to identify — your launch already named\n"
                 "you, and your work appears under this session as a run of it.\n"
                 "If the session itself really should be fenlow, its owner can say so "
                 "deliberately:\n"
                 "  kesh session bind fenlow --session " + id);
  EXPECT_EQ(notes(), 0u) << "the call's note was taken";
  EXPECT_EQ(registry::Registry::ReadSnapshotOf(h.state())->FindSession(id)->AgentID, "");
  e2e::StopAndExpectDrain(*d.daemon);
}

TEST(IdentifyTool, ACodexHelperThreadIsNamedByItsRole) {
  Home h;
  auto daemon = h.Daemon();
  ASSERT_TRUE(daemon->WaitErr(e2e::kServing, e2e::kStartWithin)) << daemon->Err();
  const std::string s = "0199a213-81c0-7800-8aa1-bbab2a035a53";
  const std::string t = "0199a213-81c0-7800-8aa1-bbab2a035a54";
  // The helper's rollout, in the folder of its day (the id's time, local).
  const std::string root = h.home() + "/.codex/sessions";
  for (const char* day : {"2025/09/30", "2025/10/01", "2025/10/02"}) {
    testing::WriteFile(root + "/" + day + "/rollout-x-" + t + ".jsonl",
                       R"({"timestamp":"2025-10-01T12:00:15Z","type":"session_meta","payload":{"id":")" +
                           t + R"(","cwd":"/w","source":{"subagent":{"thread_spawn":{"parent_thread_id":")" +
                           s + R"(","depth":1,"agent_role":"explorer"}}}}})" "\n");
  }
  Answer a = Identify(h, h.home(), "fenlow",
                      R"({"sessionId":")" + s + R"(","threadId":")" + t + R"("})");
  EXPECT_EQ(a.error, "");
  EXPECT_TRUE(HasPrefix(a.text, "ses_")) << a.text;
  EXPECT_NE(a.text.find(" was left unnamed, and that is the right outcome.\n"
                        "Kesh saw this call come from a SUB-AGENT (explorer)."),
            std::string::npos)
      << a.text;
  e2e::StopAndExpectDrain(*daemon);
}

TEST(IdentifyTool, AnEndedSessionNamedByTheEnvironmentIsRefused) {
  Home h;
  e2e::DaemonWithSession d = e2e::StartWithSession(h, "cc-id-3");
  ASSERT_TRUE(d.seen);
  const std::string id = d.seen->row.id.str();
  const std::string end = R"({"session_id":"cc-id-3","cwd":")" + h.home() + R"(/repo","reason":"logout"})";
  ASSERT_EQ(h.Kesh({"hook", "SessionEnd", "--runtime", "claude_code"}, end).exit_code, 0);
  ASSERT_TRUE(d.watcher->WaitSession(
      "cc-id-3", [](const wire::Session& s) { return !IsZero(s.ended_at); }, 10 * kSecond));
  auto st = registry::Registry::ReadSnapshotOf(h.state());
  const registry::Session* ended = st->FindSession(id);
  ASSERT_NE(ended, nullptr);
  ASSERT_FALSE(IsZero(ended->EndedAt));

  Answer a = Identify(h, h.home(), "fenlow", "", {"KESH_SESSION=" + id});
  EXPECT_EQ(a.code, -32602);
  EXPECT_EQ(a.error, "KESH_SESSION names " + id + ", which ended at " +
                         FormatRFC3339(ended->EndedAt) + " (" +
                         (ended->EndReason.empty() ? "unknown" : ended->EndReason) +
                         "); nothing live continues it.\nA `/clear` keeps the shell and its "
                         "exported session id — unset KESH_SESSION, or start a new session.");
  EXPECT_TRUE(HasSuffix(FormatRFC3339(ended->EndedAt), "Z"));
  e2e::StopAndExpectDrain(*d.daemon);
}


// Held notices reach the agent's next session once: its pull request's
// change ends the answer and leaves the file, a merge conflict that has gone
// since is dropped and settled instead of told, another agent's stays.
TEST(IdentifyTool, HeldNoticesEndTheAnswerAndLeaveTheFile) {
  Home h;
  e2e::DaemonWithSession d = e2e::StartWithSession(h, "cc-id-4");
  ASSERT_TRUE(d.seen);
  const std::string id = d.seen->row.id.str();
  const Time now = Now();
  const std::string merged = "https://github.com/acme/shop/pull/7";
  const std::string fixed = "https://github.com/acme/shop/pull/8";
  const std::string theirs = "https://github.com/acme/shop/pull/9";
  {
    auto out = outputs::Store::Open(h.state());
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_TRUE((*out)->Update([&](outputs::State& st) {
      st.PRs.emplace();
      st.PRMergeConflictNotices.emplace();
      auto pr = std::make_shared<outputs::PRState>();
      pr->URL = fixed;
      pr->State = "open";
      pr->Mergeable = "mergeable";
      pr->HeadSHA = "h1";
      st.PRs->insert_or_assign(fixed, pr);
      st.Mark("prs", fixed);
      auto rec = std::make_shared<outputs::PRMergeConflictNotice>();
      rec->URL = fixed;
      rec->HeadSHA = "h1";
      rec->Seen = now - kHour;
      st.PRMergeConflictNotices->insert_or_assign(fixed + "#h1", rec);
      st.Mark("pr_merge_conflict_notices", fixed + "#h1");
    }));
    ASSERT_TRUE((*out)->Close());
  }
  const outputs::NoticeStore notices = outputs::NewNotices(h.state());
  const auto notice = [&](const std::string& agent, const std::string& url, const std::string& kind) {
    outputs::HeldNotice n;
    n.AgentID = agent;
    n.Kind = kind;
    n.URL = url;
    n.From = "open";
    n.To = kind == "pr_state" ? "merged" : "";
    n.SHA = "h1";
    n.At = now - kHour;
    n.Seen = now - kHour;
    return n;
  };
  ASSERT_TRUE(notices.Update(now, [&](outputs::Notices& set) {
    outputs::HoldNotice(set, notice("agt_fenlow", merged, "pr_state"), now);
    outputs::HoldNotice(set, notice("agt_fenlow", fixed, "pr_merge_conflict"), now);
    outputs::HoldNotice(set, notice("agt_ostra", theirs, "pr_state"), now);
  }));
  auto held = notices.Read();
  ASSERT_TRUE(held);
  ASSERT_EQ(held->Held.size(), 3u);
  const std::string told = outputs::NoticeLine("fenlow", held->Held[0]);
  ASSERT_NE(told.find(merged), std::string::npos) << told;

  const std::vector<std::string> env = {"CLAUDE_CODE_SESSION_ID=cc-id-4"};
  const std::string bound = id + " is now fenlow (was unattributed), resolved by runtime_env.\n"
                                 "Everything this session does from here — including its "
                                 "subagents — is attributed to fenlow.";
  Answer a = Identify(h, h.home(), "fenlow", "", env);
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(a.text, bound + "\n\n" + told);

  auto left = notices.Read();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->Held.size(), 1u);
  EXPECT_EQ(left->Held[0].URL, theirs);
  auto out = outputs::Store::Open(h.state());
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)->Snapshot()->PRMergeConflictNotices->at(fixed + "#h1")->Settled, "superseded");
  (void)(*out)->Close();

  a = Identify(h, h.home(), "fenlow", "", env);
  EXPECT_TRUE(HasPrefix(a.text, id + " is now fenlow (was fenlow)")) << a.text << a.error;
  EXPECT_EQ(a.text.find("Since fenlow last ran"), std::string::npos) << "told once: " << a.text;
  e2e::StopAndExpectDrain(*d.daemon);
}

}  // namespace
}  // namespace kesh::cli
