// `kesh missions` and `kesh missions remove` through the real binary over
// real checkouts holding retired mission records, a real registry.db whose
// sessions worked in them and older per-mission message threads; and the
// calling session's agent.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/strings.h"
#include "config/config.h"
#include "kesh/dispatch.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/agent/missions_verb.h"
#include "cli/common/session_agent.h"
#include "cli/common/testing/mission_records.h"
#include "messaging/threads.h"
#include "testing/scoped_env.h"

namespace kesh::cli::missions_verb_test {
namespace {

using e2e::Home;
using testing_missions::MissionRepos;
using testing_missions::PutMission;
namespace sfs = std::filesystem;

// An empty `to` makes a thread addressed to nobody, with agent id and name both empty. Otherwise
// the id is derived from the name: `ostra` gives `agt_ostra`, which must match the id seeded in
// the registry for the thread to be mapped.
void LegacyThread(const std::string& state, const std::string& mission, const std::string& to) {
  messaging::Entry e{.kind = "ask", .id = "m-" + mission, .at = FromUnix(1767225600)};
  e.ask = messaging::AskEntry{.text = "q", .to = {.agent = to.empty() ? "" : "agt_" + to, .agent_name = to}};
  e.mission = mission;
  ASSERT_TRUE(messaging::NewThreads(state).Append(e));
}

TEST(MissionsVerb, TheNoticeForAnyOtherWord) {
  Home h;
  const std::string notice = std::string(MissionRetiredText()) + "\n";
  // The count includes the newline appended above, so the notice text itself holds eight.
  EXPECT_EQ(Count(notice, "\n"), 9u);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"missions"},
                                               std::vector<std::string>{"missions", "list"}}) {
    testing::ProgramResult r = h.Kesh(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, notice);
    EXPECT_EQ(r.err, "");
  }
  // The singular answers as the plural does.
  testing::ProgramResult r = h.Kesh({"mission"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, notice);
  EXPECT_EQ(r.err, "");
}

TEST(MissionsRemove, MovesTheThreadsThenRemovesEveryRepositorysRecords) {
  Home h;
  MissionRepos r;
  PutMission(r.alpha, "m-1");
  PutMission(r.alpha, "m-2");
  // A file deeper inside m-2 must not count as a record: alpha is still expected to report two.
  testing::WriteFile(r.alpha + "/.kesh/missions/m-2/lines/x.line", "a line\n");
  PutMission(r.alpha_wt, "w-1");  // a worktree is not a repository of its own
  PutMission(r.beta, "m-1");
  PutMission(r.beta, "m-2");
  // A clone's entry name reaches the terminal with its controls visible.
  testing::WriteFile(r.beta + "/.kesh/missions/m-\x1b[2J\a", "");
  // A link inside goes as a link; what it points at stays.
  testing::WriteFile(r.root.Sub("outside/keep.json"), "{}");
  ASSERT_EQ(::symlink(r.root.Sub("outside").c_str(), (r.beta + "/.kesh/missions/m-link").c_str()), 0);
  // ses-1 worked in alpha's worktree, yet the output must name alpha itself. The trailing slash on
  // beta's path must likewise not show up in the report or make a second repository of it.
  testing_missions::SeedRegistry(h.state(), {{"agt_ostra", "ostra"}},
                                 {{"ses-1", r.alpha_wt, "agt_ostra"}, {"ses-2", r.beta + "/", ""}});
  // The two threads cover both outcomes: `harbour` goes to a registered agent and is moved,
  // `shoal` names none and stays.
  LegacyThread(h.state(), "harbour", "ostra");
  LegacyThread(h.state(), "shoal", "");

  // Run from the test's home: the current folder is a repository of the
  // removal too.
  const auto remove = [&] {
    // `--ignored` is there to show that an extra argument changes nothing.
    return testing::RunProgram(
        {"/usr/bin/env", "-C", h.home(), KESH_BINARY, "missions", "remove", "--ignored"}, h.Env());
  };
  testing::ProgramResult res = remove();
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.err, "");
  // Records are the folder's direct entries, whatever their kind: beta's four are two mission
  // folders, a plain file and a link. They are listed in byte order, so the name with the escape
  // byte (0x1b) comes before m-1 (`1` is 0x31), and m-link comes last.
  EXPECT_EQ(res.out,
            "thread harbour → ostra's conversation\n"
            "thread shoal names no agent Kesh can map — kept as an earlier conversation\n" +
                h.home() + ": no mission records\n" +
                r.alpha + ": removed .kesh/missions/ — 2 record(s): m-1, m-2\n" +
                r.beta + ": removed .kesh/missions/ — 4 record(s): m-\\x1b[2J\\a, m-1, m-2, m-link\n"
                "\n"
                "Kesh never runs git on your tree: the deletions are changed files in each\n"
                "repo — commit them with your own git flow so teammates get them on pull.\n"
                "A teammate's older Kesh sees a normal empty missions panel, never an error.\n");
  EXPECT_FALSE(sfs::exists(r.alpha + "/.kesh/missions"));
  EXPECT_FALSE(sfs::exists(r.beta + "/.kesh/missions"));
  // Only the missions folder goes; its parent .kesh may hold other things and must stay.
  EXPECT_TRUE(sfs::exists(r.alpha + "/.kesh"));
  // The worktree's own copy is left in place, since only the main checkout is cleaned.
  EXPECT_TRUE(sfs::exists(r.alpha_wt + "/.kesh/missions/w-1/mission.json"));
  EXPECT_EQ(testing::ReadFile(r.root.Sub("outside/keep.json")), "{}");

  // The second run checks that the command can be repeated: it still exits 0, and the advice about
  // committing is gone because nothing was deleted.
  res = remove();
  ASSERT_EQ(res.exit_code, 0) << res.err;
  // The moved thread is not claimed again; the one that stayed still says so.
  EXPECT_EQ(res.out,
            "thread shoal names no agent Kesh can map — kept as an earlier conversation\n" + h.home() +
                ": no mission records\n" + r.alpha + ": no mission records\n" + r.beta +
                ": no mission records\n");
}

TEST(MissionsRemove, ALinkedOrFileRecordsFolderIsRefusedAndLeftAlone) {
  Home h;
  MissionRepos r;
  testing::WriteFile(r.root.Sub("target/m-9/mission.json"), R"({"id":"m-9"})");
  sfs::create_directories(r.alpha + "/.kesh");
  // Here the records folder itself is the link, unlike the earlier test where a link lay inside a
  // real folder. Following it would delete files outside the repository.
  ASSERT_EQ(::symlink(r.root.Sub("target").c_str(), (r.alpha + "/.kesh/missions").c_str()), 0);
  testing::WriteFile(r.beta + "/.kesh/missions", "not a folder");
  const std::string gamma = r.root.Sub("gamma");
  sfs::create_directories(gamma + "/.kesh/missions");  // empty: removed all the same
  // gamma is both a session's folder and the current folder of the run below, and must be reported
  // once.
  testing_missions::SeedRegistry(h.state(), {},
                                 {{"ses-1", r.alpha, ""}, {"ses-2", r.beta, ""}, {"ses-3", gamma, ""}});

  testing::ProgramResult res =
      testing::RunProgram({"/usr/bin/env", "-C", gamma, KESH_BINARY, "missions", "remove"}, h.Env());
  // Two refusals make the exit code 1, but they do not stop the run: gamma comes after both in the
  // registry and is still removed.
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_EQ(res.err, r.alpha + ": could not read " + r.alpha +
                         "/.kesh/missions: it is a symbolic link, not a folder\n" + r.beta +
                         ": could not read " + r.beta + "/.kesh/missions: open " + r.beta +
                         "/.kesh/missions: not a directory\n");
  // With no records the list of names is empty, which leaves the space after the colon. The commit
  // advice still follows because a folder was deleted.
  EXPECT_EQ(res.out, gamma + ": removed .kesh/missions/ — 0 record(s): \n\n"
                             "Kesh never runs git on your tree: the deletions are changed files in each\n"
                             "repo — commit them with your own git flow so teammates get them on pull.\n"
                             "A teammate's older Kesh sees a normal empty missions panel, never an error.\n");
  EXPECT_TRUE(sfs::is_symlink(r.alpha + "/.kesh/missions"));
  // Both the link and what it points at must survive, so neither was touched.
  EXPECT_TRUE(sfs::exists(r.root.Sub("target/m-9/mission.json")));
  EXPECT_EQ(testing::ReadFile(r.beta + "/.kesh/missions"), "not a folder");
  EXPECT_FALSE(sfs::exists(gamma + "/.kesh/missions"));
}

TEST(AgentForSession, TheBoundAgentsNameElseItsId) {
  testing::TempDir state;
  // The four sessions cover an agent with a name, an agent id missing from the registry, an agent
  // whose name is blank, and no agent at all.
  testing_missions::SeedRegistry(state.path(), {{"agt_ostra", "ostra"}, {"agt_blank", ""}},
                                 {{"ses_0000000000a1", "/srv/a", "agt_ostra"},
                                  {"ses_0000000000a2", "/srv/a", "agt_gone"},
                                  {"ses_0000000000a3", "/srv/a", "agt_blank"},
                                  {"ses_0000000000a4", "/srv/a", ""}});
  config::Config cfg;
  cfg.StateDir = state.path();
  struct Case {
    const char* session;
    const char* want;
  };
  // A name wins when there is one: a1 gives `ostra`. a2 and a3 have no usable name and fall back
  // to the id, while a4 has no agent and the last session is not in the registry, so both give an
  // empty string.
  const Case cases[] = {
      {"ses_0000000000a1", "ostra"},
      {"ses_0000000000a2", "agt_gone"},
      {"ses_0000000000a3", "agt_blank"},
      {"ses_0000000000a4", ""},
      {"ses_00000000dead", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    // The variable is set anew for each case and restored at the end of the iteration. With a null
    // caller, it is what identifies the session.
    testing::ScopedEnv env("KESH_SESSION", c.session);
    EXPECT_EQ(agentForSession(nullptr, "verdict", cfg), c.want);
  }
}

}  // namespace
}  // namespace kesh::cli::missions_verb_test
