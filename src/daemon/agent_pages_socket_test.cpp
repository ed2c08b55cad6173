// The agent pages on a real daemon: a repository in a real git folder
// declares builder, the registry holds its live session, the daemon's
// work.db a question that session asked; a socket client reads the
// flowcharts topic's page, items and tier; the health build counts the
// declared agent. Answering the question through the store takes the item
// away and the page turns working.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/clock.h"
#include "base/path.h"
#include "config/config.h"
#include "daemon/testing/daemon_harness.h"
#include "daemon/testing/topic_lines.h"
#include "engine/engine.h"
#include "places/repos_scan.h"
#include "topics/health/assembly.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "testing/temp_dir.h"
#include "work/store.h"

namespace kesh::daemon {
namespace {

using testing::DaemonHarness;
using Json = nlohmann::json;

// The remote in the form the work store names it. The draft and the claim carry this string, while
// the git folder is given the https address of the same repository, so the two must be changed
// together.
constexpr char kOwn[] = "remote:github.com/acme/own";

// The command goes through the shell: the folder is quoted, but args is not, so it splits into
// separate git arguments. Name and email come with each call, so a commit works on a machine
// without git settings. A failed ASSERT here leaves this helper only; the test that called it goes
// on.
void PagesGit(const std::string& dir, const std::string& args) {
  const std::string cmd = "git -C '" + dir + "' -c user.email=t@t -c user.name=t " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The builder row of a flowcharts value; null when it has none.
Json BuilderRow(const Json& charts) {
  if (!charts.is_object() || !charts["flowcharts"].is_array()) return Json();
  for (const Json& row : charts["flowcharts"]) {
    // A row without an agent key reads as the empty string and is passed over, so it does not end
    // the search.
    if (row.value("agent", "") == "builder") return row;
  }
  return Json();
}

// A null row, which BuilderRow gives when builder is not listed, has the empty state. A waiting
// predicate then just answers false and reads the next line.
std::string PageState(const Json& row) {
  if (!row.is_object() || !row.contains("page")) return "";
  return row["page"].value("state", "");
}

// The row must be an object, because value() throws on null. Callers look at PageState first,
// which is empty for a null row. Missing lists count as empty.
bool HasQuestionItem(const Json& row) {
  for (const Json& entry : row.value("repositories", Json::array())) {
    for (const Json& item : entry.value("items", Json::array())) {
      if (item.value("kind", "") == "question") return true;
    }
  }
  return false;
}

TEST(AgentPagesSocket, TheDeclaredRowCarriesItsPageAndAnAnsweredQuestionLeavesIt) {
  kesh::testing::TempDir tmp;
  const std::string own = tmp.Sub("own");
  std::filesystem::create_directories(own + "/.kesh");
  // The branch is named here so that the machine's own default branch setting does not matter. The
  // declaration has to be written before the add, or the commit would not hold it.
  PagesGit(own, "init -q -b main");
  PagesGit(own, "remote add origin https://github.com/acme/own.git");
  kesh::testing::WriteFile(own + "/.kesh/agent.toml", "[[agent]]\nname = \"builder\"\n");
  PagesGit(own, "add -A");
  PagesGit(own, "commit -q -m one");

  testing::DaemonHarnessOptions opts;
  opts.configure = [](config::Config& c) {
    // Both windows are far longer than the five seconds given below as the age of the session's
    // last event, which nothing in this test renews.
    c.WorkingGap = 2 * kMinute;
    c.StallAfter = 10 * kMinute;
  };
  auto d = DaemonHarness::StartEngine(std::move(opts));
  ASSERT_TRUE(d) << d.error().text();
  engine::Engine& e = *(*d)->engine();
  const std::string agent_id = registry::AgentID("acme-own", "builder");
  // One reading of the clock serves the whole seed, so the ages keep their distance from each
  // other: first seen an hour ago, last seen a minute ago, last event five seconds ago.
  const Time now = SystemClock().Now();
  std::string sid;
  ASSERT_TRUE(e.Reg()->Model().Update([&](registry::State& st) {
    registry::Agent a;
    a.ID = agent_id;
    a.Name = "builder";
    a.Kind = "declared";
    a.Declared = true;
    a.DeclaredIn = own + "/.kesh/agent.toml";
    a.FirstSeenAt = now - kHour;
    a.LastSeenAt = now - kMinute;
    st.PutAgent(a);
    st.Touch(a.ID);
    // A hook-announced session in a turn, heard from seconds ago.
    registry::Session s;
    s.Runtime = "claude_code";
    s.NativeID = "n-builder";
    // The id is computed from the machine, the runtime and the native id, so those two session
    // fields must be filled before this line.
    s.ID = registry::SessionID(st.MachineID, s.Runtime, s.NativeID);
    s.AgentID = agent_id;
    s.Provenance = "observed";
    s.BoundBy = "declared";
    s.Discovery = "hook";
    s.TurnOpen = true;
    s.PID = ::getpid();  // a live process: this one
    s.Model = "claude-opus-4-1";
    s.Cwd = own;
    s.LastEventAt = now - 5 * kSecond;
    s.StartedAt = now - kHour;
    // Kept outside the callback, because the draft, the claim, the question and the expected page
    // all name this session.
    sid = s.ID;
    st.PutSession(s);
    st.Touch(s.ID);
  }));

  // A second handle on the daemon's own database file. The task, the question and later the answer
  // are written here and not through the engine, so the page can change only if the daemon picks
  // up another writer's work.
  auto writer = work::SQLite::Open(path::Join({(*d)->state(), "work.db"}), work::Options{});
  ASSERT_TRUE(writer) << writer.error().text();
  const Context bg = Context::Background();
  work::Draft draft;
  draft.Title = "Cache the prices";
  draft.Summary = "They are read on every page.";
  draft.Assignment = "builder";
  draft.Repository = kOwn;
  draft.BySession = sid;
  draft.Instruction = "file it";
  draft.IdempotencyKey = "cache";
  auto task = (*writer)->Create(bg, draft);
  ASSERT_TRUE(task) << task.error().text();
  work::ClaimReq claim{.Task = task->ID, .Repository = kOwn, .Session = sid, .Agent = "builder",
                       .Capacity = "available"};
  ASSERT_TRUE((*writer)->Claim(bg, claim));
  work::AskReq ask;
  ask.Task = task->ID;
  ask.Session = sid;
  ask.Question = "Which cache should it use?";
  auto asked = (*writer)->AskHuman(bg, std::move(ask));
  ASSERT_TRUE(asked) << asked.error().text();

  // Subscribed before the scan, so that values published because of the scan arrive on this
  // socket.
  auto sub = (*d)->Subscribe({"flowcharts"}, 5 * kSecond);
  ASSERT_TRUE(sub) << sub.error().text();
  places::ScanRepos(e, SystemClock().Now());
  // The health build, which comes before the flowcharts topic in a full
  // build, counts the declared agent from the scanned rows.
  EXPECT_EQ(e.WithLock([&] {
    return topics::health::HealthInputsLocked(e, SystemClock().Now(), nullptr, engine::MirrorInputs{}, std::nullopt, {})
        .AgentsDeclared;
  }), 1);

  // Lives outside the predicates, so the last row seen is there for the checks after the wait and
  // for the message when the wait fails.
  Json row;
  auto waiting = testing::ReadUntil(
      *sub,
      [&](std::string_view l) {
        auto charts = kesh::testing::TopicOfLine(l, "flowcharts");
        if (!charts) return false;
        row = BuilderRow(*charts);
        // Both must hold in one value. The state is tested first, which also keeps a null row from
        // reaching HasQuestionItem.
        return PageState(row) == "waiting_on_you" && HasQuestionItem(row);
      },
      60 * kSecond);
  ASSERT_TRUE(waiting) << "no flowcharts value with builder waiting on its question; last row: " << row.dump();
  // A reference into row, good only until the next wait assigns row again; the last check
  // therefore reads row["page"] afresh.
  const Json& page = row["page"];
  EXPECT_EQ(row["id"], agent_id);
  EXPECT_EQ(page["state_because"], "a question builder filed on the board is waiting on you") << page.dump();
  EXPECT_FALSE(page.value("state_sentence", "").empty()) << page.dump();
  ASSERT_TRUE(page["instances"].is_array()) << page.dump();
  ASSERT_EQ(page["instances"].size(), 1u) << page.dump();
  EXPECT_EQ(page["instances"][0]["session"], sid);
  EXPECT_EQ(page["running"]["sessions"], Json::array({sid})) << page.dump();
  ASSERT_FALSE(row["repositories"].empty()) << row.dump();
  EXPECT_EQ(row["repositories"][0]["tier"], "waiting") << row.dump();
  EXPECT_EQ(row["repositories"][0]["waiting"], 1) << row.dump();
  EXPECT_EQ(row["declaration_index"].is_number(), true) << row.dump();
  ASSERT_TRUE(row.contains("activity")) << row.dump();
  EXPECT_EQ(row["activity"]["recent"], true) << row.dump();

  work::AnswerReq answer{.Task = task->ID, .Answer = "the shared one", .Via = "app"};
  auto answered = (*writer)->Answer(bg, answer);
  ASSERT_TRUE(answered) << answered.error().text();
  // Reading goes on from where the first wait stopped on the same socket, so a working value sent
  // before the waiting one cannot satisfy it.
  auto working = testing::ReadUntil(
      *sub,
      [&](std::string_view l) {
        auto charts = kesh::testing::TopicOfLine(l, "flowcharts");
        if (!charts) return false;
        row = BuilderRow(*charts);
        return PageState(row) == "working";
      },
      60 * kSecond);
  ASSERT_TRUE(working) << "the page never turned working; last row: " << row.dump();
  // Checked on the first value that says working, not waited for: the state and the item have to
  // change in the same value.
  EXPECT_FALSE(HasQuestionItem(row)) << row.dump();
  EXPECT_EQ(row["page"]["state_because"], "builder is in a live session and it is producing") << row.dump();
}

}  // namespace
}  // namespace kesh::daemon
