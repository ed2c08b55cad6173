// The whole-arrangement check and apply, the folder check and the
// onboarding grouping over a real socket against a daemon on a real
// engine, real workspaces.json files and real git checkouts under a temp
// home folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/clock.h"
#include "base/path.h"
#include "daemon/testing/daemon_harness.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "outputs/store.h"
#include "places/repos_scan.h"
#include "places/state.h"
#include "places/workspace_verbs.h"
#include "testing/git_repo.h"
#include "testing/process.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "places/testdata/worked.h"

namespace kesh::daemon {
namespace {

using testing::DaemonHarness;
using testing::IsUpdate;
using testing::ReadUntil;

constexpr Duration kApplyWait = 30 * kSecond;

// A file that cannot be opened reads as an empty string, so a before-and-after comparison says
// something only once the file exists.
std::string FileBytes(const std::string& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Holds(std::string_view line, std::string_view part) { return line.find(part) != line.npos; }

// Gives each test its own home folder, HOME value and daemon. d_ is declared last and so destroyed
// first, while the home folder and the environment it was started in are still in place.
class ApplySocket : public ::testing::Test {
 protected:
  void SetUp() override {
    // Symbolic links are resolved here because the tests build expected absolute paths from home_
    // and compare them as text with the paths in the answers.
    home_ = std::filesystem::canonical(home_dir_.path()).string();
    // HOME is set before the engine starts, so the daemon never runs with the real home folder.
    env_.Set("HOME", home_);
    auto d = DaemonHarness::StartEngine();
    ASSERT_TRUE(d) << d.error().text();
    d_ = std::move(*d);
    ASSERT_TRUE(d_->server().FullPublished()->WaitFor(kApplyWait));
  }

  // A checkout under the home folder whose one commit is ago old.
  std::string Checkout(const std::string& rel, const std::string& origin, Duration ago) {
    const std::string dir = path::Join(home_, rel);
    std::filesystem::create_directories(dir);
    kesh::testing::Git(dir, {"init", "-q"});
    if (!origin.empty()) kesh::testing::Git(dir, {"remote", "add", "origin", origin});
    // The age becomes a raw git date, seconds since the epoch with a +0000 offset, so the local
    // time zone plays no part. An ago of kMinute dates the commit 60 seconds back.
    const auto when = std::chrono::system_clock::now() - std::chrono::nanoseconds(ago);
    const std::string date =
        "@" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                 when.time_since_epoch()).count()) + " +0000";
    const char* p = std::getenv("PATH");
    // PATH is passed on so that git can be found; the config variables and the HOME inside the
    // checkout keep the machine's own git settings, such as commit signing, away from the commit.
    kesh::testing::ProgramResult r = kesh::testing::RunProgram(
        {"git", "-C", dir, "commit", "-q", "--allow-empty", "-m", "start"},
        {std::string("PATH=") + (p ? p : "/usr/bin:/bin"), "HOME=" + dir, "GIT_CONFIG_NOSYSTEM=1",
         "GIT_CONFIG_GLOBAL=/dev/null", "GIT_AUTHOR_NAME=Test", "GIT_AUTHOR_EMAIL=t@example.com",
         "GIT_COMMITTER_NAME=Test", "GIT_COMMITTER_EMAIL=t@example.com",
         "GIT_AUTHOR_DATE=" + date, "GIT_COMMITTER_DATE=" + date});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return dir;
  }

  void Worked(const std::string& session, const std::string& id, Time at) {
    places::testdata::RecordWorked(*d_->engine(), session, id, at);
  }


  // Sends the line and reads the answer carrying id.
  std::string Ask(const std::string& line, const std::string& id) {
    // Each request gets a connection of its own. The id is searched with its quotes, so c-1 does
    // not match an answer for c-12. On failure the result is an empty string, and the caller's
    // positive checks then fail too.
    auto c = d_->Connect();
    EXPECT_TRUE(c);
    if (!c) return "";
    c->Send(line);
    auto got = ReadUntil(*c, [&](std::string_view l) { return Holds(l, "\"" + id + "\""); }, kApplyWait);
    EXPECT_TRUE(got) << id;
    return got.value_or("");
  }

  std::string File() const { return path::Join(d_->state(), "workspaces.json"); }

  kesh::testing::TempDir home_dir_;
  std::string home_;
  kesh::testing::ScopedEnv env_;
  std::unique_ptr<DaemonHarness> d_;
};

TEST_F(ApplySocket, TheDryRunAnswersRefusalsPicksAndTheReceipt) {
  Checkout("src/app", "git@github.com:acme/app.git", kMinute);
  const Time now = Now();
  // web was worked on two hours ago and api one hour ago, so without a pick the rule of most
  // recent work must choose api, although web is listed first.
  Worked("s1", "remote:github.com/acme/web", now - 2 * kHour);
  Worked("s2", "remote:github.com/acme/api", now - kHour);
  const std::string two =
      R"("workspaces":[{"name":"App","repositories":["remote:github.com/acme/app"]},)"
      R"({"name":"Platform","repositories":["remote:github.com/acme/web","remote:github.com/acme/api"]PICK}],)"
      R"("added":[{"id":"remote:github.com/acme/app","path":"~/src/app"}])";
  // The PICK marker stands right after the repositories array. An empty pick removes it and a
  // given one turns it into a further key, so the request is valid JSON both ways.
  const auto with_pick = [&](const std::string& pick) {
    std::string s = two;
    s.replace(s.find("PICK"), 4, pick.empty() ? "" : R"(,"pick":")" + pick + "\"");
    return s;
  };
  std::string line = Ask(R"({"type":"workspace_apply","id":"c-1","check":true,"picks":true,)" +
                             with_pick("") + "}",
                         "c-1");
  EXPECT_TRUE(Holds(line, R"("type":"workspace_checked","refusals":[],"picks":[)")) << line;
  EXPECT_FALSE(Holds(line, R"("sentence")")) << line;
  EXPECT_TRUE(Holds(line, R"({"in":"workspaces","index":0,"id":"remote:github.com/acme/app",)"
                          R"("reason":"its only repository","path":")" +
                              path::Join(home_, "src/app") + "\"}"))
      << line;
  EXPECT_TRUE(Holds(line, R"({"in":"workspaces","index":1,"id":"remote:github.com/acme/api",)"
                          R"("reason":"Kesh picked the one with the most recent work"})"))
      << line;
  EXPECT_TRUE(Holds(line, R"("receipt":"writes workspaces.json, and the instructions to app and api")"))
      << line;

  struct Case {
    std::string pick, want;
  };
  // The first pick overrides recency, since web is a member but older than api; the second falls
  // back to the recency rule and its reason.
  const std::vector<Case> cases = {
      {"remote:github.com/acme/web",
       R"({"in":"workspaces","index":1,"id":"remote:github.com/acme/web","reason":"you picked it"})"},
      // Not a member: not honoured.
      {"remote:github.com/acme/lab",
       R"("index":1,"id":"remote:github.com/acme/api","reason":"Kesh picked the one with the most recent work")"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].pick);
    const std::string id = "c-p" + std::to_string(i);
    line = Ask(R"({"type":"workspace_apply","id":")" + id + R"(","check":true,"picks":true,)" +
                   with_pick(cases[i].pick) + "}",
               id);
    EXPECT_TRUE(Holds(line, cases[i].want)) << line;
  }
  EXPECT_FALSE(std::filesystem::exists(File()));

  // A refusal about no edited workspace is the sentence; next to a located
  // one it is not shown.
  std::ofstream(File()) << R"({"version":1,"workspaces":[{"key":"ws:0000abcd","name":"Platform",)"
                           R"("repositories":["remote:github.com/acme/app"]}]})";
  const std::string stored = FileBytes(File());
  // Removing the one stored workspace leaves nothing to save. No edited workspace can be pointed
  // at, so refusals is empty and the text stands in the top-level sentence.
  line = Ask(R"({"type":"workspace_apply","id":"c-2","check":true,"remove":["ws:0000abcd"]})", "c-2");
  EXPECT_TRUE(Holds(line, R"("refusals":[],"sentence":"Select at least one repository.")")) << line;
  // platform collides with the stored Platform, so names are compared without regard to case here,
  // and the sentence uses the spelling of the request.
  line = Ask(R"({"type":"workspace_apply","id":"c-3","check":true,)"
             R"("workspaces":[{"name":"platform","repositories":["remote:github.com/acme/api"]}]})",
             "c-3");
  EXPECT_TRUE(Holds(line, R"("refusals":[{"in":"workspaces","index":0,"kind":"name",)"
                          R"("sentence":"Two workspaces are named platform."}])"))
      << line;
  // The pattern starts with the bracket that closes refusals, so it looks for a top-level sentence
  // and passes over the one inside the refusal.
  EXPECT_FALSE(Holds(line, R"(}],"sentence")")) << line;
  EXPECT_EQ(FileBytes(File()), stored);
}

TEST_F(ApplySocket, TheApplySavesScansOnceAndRefusesAStaleFolder) {
  Checkout("src/app", "git@github.com:acme/app.git", kMinute);
  // The hook is kept by the engine, which outlives this test body, so the counter is shared rather
  // than a local captured by reference. It is atomic because the scan may run on another thread
  // than the test's.
  auto scans = std::make_shared<std::atomic<int>>(0);
  engine::Engine& e = *d_->engine();
  e.WithLock([&] {
    places::StateOf(e).scanRepos = [scans, &e] {
      ++*scans;
      places::ScanRepos(e, SystemClock().Now());
    };
  });
  // Subscribed before the apply, so the update it causes cannot go by unseen.
  auto sub = d_->Subscribe({"workspaces"}, kApplyWait);
  ASSERT_TRUE(sub) << sub.error().text();

  std::string line = Ask(
      R"({"type":"workspace_apply","id":"a-1","workspaces":[)"
      R"({"name":"Platform","repositories":["remote:github.com/acme/app","remote:github.com/acme/api"]},)"
      R"({"name":"Web","repositories":["remote:github.com/acme/web"]}]})",
      "a-1");
  EXPECT_TRUE(Holds(line, R"("type":"command_result")")) << line;
  EXPECT_TRUE(Holds(line, R"("ok":true,"keys":["ws:)")) << line;
  EXPECT_EQ(*scans, 0);
  auto update = ReadUntil(
      *sub,
      [](std::string_view l) {
        return IsUpdate(l, "workspaces") && Holds(l, R"("name":"Platform")") && Holds(l, R"("name":"Web")");
      },
      kApplyWait);
  ASSERT_TRUE(update);

  // With an added folder the scan runs once.
  line = Ask(R"({"type":"workspace_apply","id":"a-2","workspaces":[)"
             R"({"name":"App","repositories":["remote:github.com/acme/app"]}],)"
             R"("added":[{"id":"remote:github.com/acme/app","path":"~/src/app"}]})",
             "a-2");
  EXPECT_TRUE(Holds(line, R"("ok":true)")) << line;
  // The counter runs over the whole test: 0 after the first apply, 1 here, and still 1 after the
  // refused one below.
  EXPECT_EQ(*scans, 1);
  // The request gave ~/src/app; the file holds the absolute path.
  EXPECT_TRUE(Holds(FileBytes(File()), path::Join(home_, "src/app")));

  // A folder that now holds another repository: nothing is saved.
  const std::string before = FileBytes(File());
  // The checkout at ~/src/app has acme/app as its origin, while the request claims it for api. One
  // bad folder stops the entire apply, so the new workspace is not saved either.
  line = Ask(R"({"type":"workspace_apply","id":"a-3","workspaces":[)"
             R"({"name":"Api","repositories":["remote:github.com/acme/api"]}],)"
             R"("added":[{"id":"remote:github.com/acme/api","path":"~/src/app"}]})",
             "a-3");
  EXPECT_TRUE(Holds(line, R"("type":"workspace_refused","request":"workspace_apply",)"
                          R"("sentence":"Nothing was saved.",)"
                          R"("refusals":[{"in":"added","index":0,"kind":"other",)"
                          R"("sentence":"~/src/app is no longer api."}])"))
      << line;
  EXPECT_EQ(FileBytes(File()), before);
  EXPECT_EQ(*scans, 1);
}

TEST_F(ApplySocket, TheFolderCheckAnswersEveryFolder) {
  // Dated 62 seconds back, a little past the minute, so that cutting the date to whole seconds
  // still leaves the answer at 1 min ago.
  Checkout("src/app", "git@github.com:acme/app.git", kMinute + 2 * kSecond);
  std::filesystem::create_directories(path::Join(home_, "tmp/notes"));
  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases = {
      {"   ", R"("ok":false,"sentence":"Type the path of a git checkout.")"},
      {"~/tmp/notes", R"("ok":false,"sentence":"~/tmp/notes is not a git repository.")"},
      {"~/src/app",
       R"("ok":true,"sentence":"a git checkout · origin acme/app · last commit 1 min ago","repository":{)"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    const std::string id = "f-" + std::to_string(i);
    std::string line =
        Ask(R"({"type":"folder_check","id":")" + id + R"(","path":")" + cases[i].path + "\"}", id);
    EXPECT_TRUE(Holds(line, R"("type":"folder_checked",)" + cases[i].want)) << line;
    // Only the last case, i == 2, carries a repository. With its quotes the key cannot match the
    // words "not a git repository" in the second sentence.
    EXPECT_EQ(Holds(line, R"("repository")"), i == 2) << line;
  }
  std::string line = Ask(R"({"type":"folder_check","id":"f-r","path":"~/src/app"})", "f-r");
  EXPECT_TRUE(Holds(line, R"("id":"remote:github.com/acme/app","name":"app","line2":"acme",)"
                          R"("display":"~/src/app",)"))
      << line;
  EXPECT_TRUE(Holds(line, R"("tag":"added by you")")) << line;
  EXPECT_FALSE(std::filesystem::exists(File()));
}

TEST_F(ApplySocket, TheOnboardingGroupingShowsInTheOnboardTopic) {
  const std::string app = Checkout("src/app", "git@github.com:acme/app.git", kMinute);
  std::filesystem::create_directories(path::Join(home_, "tmp/notes"));
  engine::Engine& e = *d_->engine();
  wire::WorkspaceSuggestion file{.id = "sg:editor_file:1", .evidence = "editor_file", .name = "team"};
  file.repositories = {{.id = "remote:github.com/acme/app"}, {.id = "remote:github.com/acme/api"}};
  e.WithLock([&] { places::StateOf(e).workspaceEvidence = {file}; });
  auto sub = d_->Subscribe({"onboard"}, kApplyWait);
  ASSERT_TRUE(sub) << sub.error().text();
  auto c = d_->Connect();
  ASSERT_TRUE(c);
  const std::string notes = path::Join(home_, "tmp/notes");
  // Four forms in one list: a checkout path, the same path with a trailing slash, a remote id that
  // has no checkout, and a folder without git. for_repos must give them back exactly as sent.
  const std::string repos = "[\"" + app + "\",\"" + app + "/\",\"remote:github.com/acme/api\",\"" +
                            notes + "\"]";
  c->Send(R"({"type":"onboard_grouping","repos":)" + repos + "}");
  auto update = ReadUntil(
      *sub, [](std::string_view l) { return IsUpdate(l, "onboard") && Holds(l, R"("grouping")"); },
      kApplyWait);
  ASSERT_TRUE(update);
  EXPECT_TRUE(Holds(*update, R"("grouping":{"for_repos":)" + repos + R"(,"groups":[{"name":"team",)"
                             R"("evidence":"editor_file","sentence":"from team.code-workspace",)"
                             R"("repositories":[{"id":"remote:github.com/acme/app",)"))
      << *update;
  EXPECT_TRUE(Holds(*update, R"("path":")" + app + "\"")) << *update;
  // Cuts out api's own object, up to its first closing brace, because app's object in the same
  // line does have a path.
  const size_t api = update->find(R"({"id":"remote:github.com/acme/api")");
  ASSERT_NE(api, std::string::npos) << *update;
  EXPECT_FALSE(Holds(update->substr(api, update->find('}', api) - api), R"("path")")) << *update;

  // These requests carry no id; their effect is awaited in the topic. An empty list must leave a
  // grouping with empty arrays, not drop the key.
  c->Send(R"({"type":"onboard_grouping","repos":[]})");
  update = ReadUntil(
      *sub,
      [](std::string_view l) {
        return IsUpdate(l, "onboard") && Holds(l, R"("grouping":{"for_repos":[],"groups":[]})");
      },
      kApplyWait);
  EXPECT_TRUE(update);
}

}  // namespace
}  // namespace kesh::daemon
