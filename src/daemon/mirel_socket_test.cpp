// The project manager's lane end to end: a session bound to mirel through
// the hook intake's bind path amends a plan in motion on the daemon's real
// work.db, and a client subscribed to "mirel" and "plans" sees it work on
// the plan, with the placeholder mark, then wait on the owner: its prompt
// is a live question on the board, counted once in the scopes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "agenticon/glyph.h"
#include "base/path.h"
#include "daemon/testing/daemon_harness.h"
#include "daemon/testing/topic_lines.h"
#include "engine/engine.h"
#include "hooks/event.h"
#include "hooks/spool.h"
#include "work/core/stamp.h"
#include "work/store.h"

namespace kesh::topics::work {
namespace {

using kesh::testing::DaemonHarness;
using kesh::testing::IsUpdate;
using kesh::testing::ReadUntil;

constexpr char kMirelNative[] = "mirel-native-7";

bool MsHas(std::string_view l, std::string_view part) { return l.find(part) != std::string_view::npos; }

TEST(MirelSocket, AnAmendingMirelSessionWorksOnItsPlanThenWaitsOnYou) {
  auto d = DaemonHarness::StartEngine();
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_TRUE((*d)->server().FullPublished()->WaitFor(30 * kSecond));
  auto sub = (*d)->Subscribe({"sessions", "mirel", "plans", "scopes"}, 5 * kSecond);
  ASSERT_TRUE(sub) << sub.error().text();
  auto poker = (*d)->Connect();
  ASSERT_TRUE(poker) << poker.error().text();
  engine::Engine& e = *(*d)->engine();
  const std::string cwd = (*d)->dir().Sub("work");
  std::filesystem::create_directories(cwd);

  auto spool = [&](hooks::Event ev) {
    ev.runtime = "claude_code";
    ev.at = Now();
    ev.session_id = kMirelNative;
    ev.cwd = cwd;
    ASSERT_TRUE(e.Spool().Append(ev));
    ASSERT_TRUE(poker->Send(R"({"type":"poke"})"));
  };
  hooks::Event start;
  start.event = "SessionStart";
  start.bind = hooks::Bind{.Rule = "env", .Name = "mirel"};
  spool(start);
  hooks::Event tool;
  tool.event = "PreToolUse";
  tool.tool_name = "Bash";
  tool.tool_use_id = "toolu_01Build";
  spool(tool);

  auto row = ReadUntil(
      *sub, [](std::string_view l) { return IsUpdate(l, "sessions") && MsHas(l, kMirelNative); }, 60 * kSecond);
  ASSERT_TRUE(row) << "no sessions update with the mirel session";
  const size_t native = row->find(kMirelNative);
  const size_t id_at = row->rfind(R"("id":"ses_)", native);
  ASSERT_NE(id_at, std::string::npos) << *row;
  const std::string session = row->substr(id_at + 6, row->find('"', id_at + 6) - id_at - 6);

  // The plan in motion that this session amends.
  auto writer = kesh::work::SQLite::Open(path::Join({(*d)->state(), "work.db"}), kesh::work::Options{});
  ASSERT_TRUE(writer) << writer.error().text();
  const Context bg = Context::Background();
  const std::string shop = "remote:github.com/acme/shop";
  auto made = (*writer)->Capabilities().plans->CreatePlan(bg, {.Title = "Ship the cache", .Repository = shop, .Session = "ses_owner"});
  ASSERT_TRUE(made) << made.error().text();
  const std::string plan = made->ID;
  {
    auto c = (*writer)->core().conn();
    ASSERT_TRUE(c);
    const std::string at = kesh::work::stamp(Now());
    ASSERT_TRUE((*c)->Run("UPDATE plans SET state = 'in_motion', started_at = ? WHERE id = ?", at, plan));
    ASSERT_TRUE((*c)->Run("INSERT INTO plan_events (plan_id, at, kind, actor, data) VALUES (?, ?, 'amended', ?, ?)",
                          plan, at, session, R"({"instruction":"add a review step"})"));
  }
  // One more verb write, so the daemon's journal tail sees the store move.
  ASSERT_TRUE((*writer)->Capabilities().plans->CreatePlan(bg, {.Title = "Another", .Repository = shop}));

  // Both topics are read as they come, in whichever order they are published.
  auto await_both = [&](const std::function<bool(std::string_view)>& plans_ok,
                        const std::function<bool(std::string_view)>& mirel_ok, std::string& plans_line,
                        std::string& mirel_line) {
    return ReadUntil(
               *sub,
               [&](std::string_view l) {
                 if (IsUpdate(l, "plans") && plans_ok(l)) plans_line = std::string(l);
                 if (IsUpdate(l, "mirel") && mirel_ok(l)) mirel_line = std::string(l);
                 return !plans_line.empty() && !mirel_line.empty();
               },
               60 * kSecond)
        .has_value();
  };
  const std::string working = R"("working":[{"agent":"mirel","step":"","task":"","session":")" + session;
  std::string plans_line, mirel_line;
  ASSERT_TRUE(await_both(
      [&](std::string_view l) { return MsHas(l, working) && MsHas(l, "Idle. Mirel is amending this plan."); },
      [&](std::string_view l) { return MsHas(l, session) && MsHas(l, R"("verb":"amending")"); }, plans_line,
      mirel_line))
      << "no plans and mirel updates with mirel amending " << plan << "\n" << plans_line << "\n" << mirel_line;
  EXPECT_TRUE(MsHas(plans_line, R"("part":"amending")")) << plans_line;
  EXPECT_TRUE(MsHas(mirel_line, R"("tier":"live")")) << mirel_line;
  EXPECT_TRUE(MsHas(mirel_line, "mirel · amending " + plan)) << mirel_line;
  EXPECT_TRUE(MsHas(mirel_line, R"("folds":[{"repository":")" + shop + R"(","tier":"live")")) << mirel_line;
  // No checkout of the repository holds an icon and the plugin ships no
  // glyph: the fold carries the project manager's placeholder.
  EXPECT_TRUE(MsHas(mirel_line, R"("mark":")" + std::string(agenticon::Placeholder("mirel").d) +
                                    R"(","mark_viewbox":"0 0 24 24","mark_source":"placeholder")"))
      << mirel_line;

  // It asks the owner a question of its own: the plan waits on you.
  hooks::Event ask;
  ask.event = "PreToolUse";
  ask.tool_name = "AskUserQuestion";
  ask.tool_use_id = "toolu_01Ask";
  ask.question = "Which store should the cache use?";
  ask.questions = {hooks::AskQuestion{.question = "Which store should the cache use?"}};
  spool(ask);
  plans_line.clear();
  mirel_line.clear();
  // The machine scope's counts once the wait reaches them.
  std::optional<nlohmann::json> machine;
  auto machine_waits = [&machine](std::string_view l) {
    std::optional<nlohmann::json> v = kesh::testing::TopicOfLine(l, "scopes");
    if (!v) return;
    for (const nlohmann::json& sc : v->value("scopes", nlohmann::json::array())) {
      if (sc.value("kind", "") != "machine") continue;
      const nlohmann::json c = sc.value("counts", nlohmann::json::object());
      if (c.value("waiting", int64_t(0)) + c.value("waiting_mirel", int64_t(0)) > 0) machine = c;
    }
  };
  ASSERT_TRUE(ReadUntil(
                  *sub,
                  [&](std::string_view l) {
                    if (IsUpdate(l, "plans") && MsHas(l, "Mirel is waiting on you.")) plans_line = std::string(l);
                    if (IsUpdate(l, "mirel") && MsHas(l, R"("tier":"waits")")) mirel_line = std::string(l);
                    machine_waits(l);
                    return !plans_line.empty() && !mirel_line.empty() && machine.has_value();
                  },
                  60 * kSecond)
                  .has_value())
      << "no plans, mirel and scopes updates with mirel waiting on the owner\n"
      << plans_line << "\n"
      << mirel_line;
  EXPECT_TRUE(MsHas(mirel_line, "mirel · waits on you: Which store should the cache use?")) << mirel_line;
  // The prompt is on the board as a live question, the place the owner
  // answers it: the project manager's row does not count it a second time,
  // and the machine counts one thing waiting.
  EXPECT_FALSE(MsHas(mirel_line, R"("counted":true)")) << mirel_line;
  EXPECT_EQ(machine->value("waiting", int64_t(-1)), 1) << machine->dump();
  EXPECT_FALSE(machine->contains("waiting_mirel")) << machine->dump();
  EXPECT_EQ((*machine)["needs_you"]["yours"]["questions"], 1) << machine->dump();
}

}  // namespace
}  // namespace kesh::topics::work
