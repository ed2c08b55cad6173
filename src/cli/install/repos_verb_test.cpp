// `kesh repos` in this process over a real registry.db, repos.json and
// workspaces.json, with real checkouts whose charters get the contract
// block; and its words through the real binary.
#include "cli/install/repos_verb.h"
#include "cli/install/repos_members.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "integrate/charters.h"
#include "onboard/candidates.h"
#include "onboard/canonical.h"
#include "onboard/selection_file.h"
#include "onboard/typed_paths.h"
#include "registry/ids.h"
#include "registry/model.h"
#include "registry/store.h"
#include "repos/checkout_resolver.h"
#include "testing/captured_file.h"
#include "testing/git_repo.h"
#include "testing/process.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "workspaces/store.h"

namespace kesh::cli::repos_verb_test {
namespace {

namespace fs = std::filesystem;
using kesh::testing::ReadFile;
using kesh::testing::WriteFile;

// What one run left behind, so a test can check the exit code and both streams together.
struct Ran {
  int code;
  std::string out, err;
};

// Gives each test a home of its own with one checkout, `~/app`, that has two charters and one
// recorded session. The working directory and two onboard functions are global to the process, so
// TearDown puts them back for the tests that follow.
class ReposVerb : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made canonical first, because the code under test reports canonical paths and the tests
    // compare them as plain strings. A temporary directory reached through a symbolic link would
    // otherwise not match.
    home_ = onboard::Canonical(tmp_.path()) + "/home";
    fs::create_directories(home_ + "/work");
    env_.Set("HOME", home_);
    old_cwd_ = fs::current_path();
    // The list takes the working directory as one of its inputs; a plain folder under the test's
    // home keeps the developer's own directory out of the results.
    fs::current_path(home_ + "/work");
    // Saved before they are replaced below, since the accessors return references to the shared
    // functions.
    saved_temp_ = onboard::IsTemporary();
    saved_hidden_ = onboard::HiddenDataRoots();
    // These checkouts live in a temporary directory, so the test for temporary paths is made to
    // answer no. The replacement holds in this process only; a binary started by a test does not
    // see it.
    onboard::IsTemporary() = [](std::string_view) { return false; };
    onboard::HiddenDataRoots() = [] { return std::vector<std::string>{}; };
    app_ = home_ + "/app";
    kesh::testing::InitRepo(app_);
    WriteFile(app_ + "/.claude/agents/builder.md", "# builder\n");
    WriteFile(app_ + "/.claude/agents/reviewer.md", "# reviewer\n");
    WriteFile(app_ + "/src/main.c", "");
    Seen("s1", app_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    onboard::IsTemporary() = saved_temp_;
    onboard::HiddenDataRoots() = saved_hidden_;
  }
  std::string State() const { return home_ + "/state"; }
  // Records a session that ran in `cwd`, which is how a checkout becomes known to the list. The ID
  // is derived from the machine, the runtime and `native`, so each session needs its own `native`,
  // such as "s1" and "s2".
  void Seen(const std::string& native, const std::string& cwd) {
    auto reg = registry::Registry::New(State());
    Status st = reg->Model().Update([&](registry::State& s) {
      registry::Session ses;
      ses.Runtime = "claude_code";
      ses.NativeID = native;
      ses.ID = registry::SessionID(s.MachineID, ses.Runtime, native);
      ses.Cwd = cwd;
      ses.StartedAt = started_;
      s.PutSession(ses);
      s.Touch(ses.ID);
    });
    // A fatal assertion in a helper leaves only the helper; the calling test goes on, with the
    // failure already recorded.
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  // Hands a verb two captured files in place of stdout and stderr, so it can be called directly
  // without starting a process.
  template <class F>
  Ran Run(F f) {
    kesh::testing::CapturedFile out, err;
    const int code = f(out.file(), err.file());
    return {code, out.text(), err.text()};
  }

  kesh::testing::TempDir tmp_;
  kesh::testing::ScopedEnv env_;
  // An hour back: "today" or "yesterday" by the local day, as the list words it.
  const Time started_ = Now() - kHour;
  std::string home_, app_;
  fs::path old_cwd_;
  std::function<bool(std::string_view)> saved_temp_;
  std::function<std::vector<std::string>()> saved_hidden_;
};

// `~/app` has charters but no `.kesh/agent.toml`, so it counts as having no agents and opens
// unticked.
TEST_F(ReposVerb, WithoutAnAnswerTheListShowsTheInstallsTicks) {
  Ran r = Run([&](std::FILE* o, std::FILE* e) { return reposList(State(), false, o, e); });
  EXPECT_EQ(r.code, 0) << r.err;
  // Compared whole, so a change to wording, spacing or line breaks in the list shows up here. The
  // age of the session is the one part computed at run time.
  EXPECT_EQ(r.out,
            "Kesh has seen sessions in 1 place. It will write only where you say.\n"
            "Ticked: repositories that already declare agents.\n"
            "\n"
            "  [ ] ~/app   no agents · 1 session · last " +
                onboard::LastWords(started_, Now()) +
                "\n"
                "  not listed: 1 place in directories that are not repositories\n"
            "\n"
            "Kesh writes a small contract block into the charters of the repositories\n"
            "you select. Nothing else is touched. Change this later with `kesh repos`.\n"
            "\n"
            "Nobody has answered yet — these are the ticks install would open with.\n"
            "`kesh integrate install` asks; `kesh repos add <path>` answers one at a time.\n");
  r = Run([&](std::FILE* o, std::FILE* e) { return reposList(State(), true, o, e); });
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("{\n  \"asked_at\": null,\n  \"candidates\": [\n    {\n      \"path\": \"" + app_ + "\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"selected\": false"), std::string::npos);
  // Looking at the list, as text or as JSON, must not create the consent file.
  EXPECT_FALSE(fs::exists(State() + "/repos.json"));
}

TEST_F(ReposVerb, AddSelectsTheCheckoutRootAndWritesItsChartersRemoveTouchesNothing) {
  // Given a folder inside the checkout on purpose: everything checked below must name the root,
  // `~/app`.
  Ran r = Run([&](std::FILE* o, std::FILE* e) { return reposAdd(State(), app_ + "/src", o, e); });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Kesh may now write in ~/app.\n")) << r.out;
  EXPECT_NE(r.out.find("  builder: " + app_ + "/.claude/agents/builder.md\n"), std::string::npos) << r.out;
  // The order of the names is stable because they are gathered in a sorted set.
  EXPECT_NE(r.out.find("2 charters changed in your working tree (app: builder, reviewer)."), std::string::npos)
      << r.out;
  for (const char* name : {"builder", "reviewer"}) {
    const std::string text = ReadFile(app_ + "/.claude/agents/" + name + ".md");
    EXPECT_NE(text.find(integrate::CharterBody()), std::string::npos) << name;
  }
  // Read back from disk, so this checks what was saved and not what the call held in memory.
  Result<onboard::Selection> sel = onboard::LoadSelection(State());
  ASSERT_TRUE(sel.has_value());
  ASSERT_EQ(sel->selected.size(), 1u);
  EXPECT_EQ(sel->selected[0].path, app_);
  EXPECT_EQ(sel->selected[0].by, "repos add");
  ASSERT_NE(sel->WrittenIn(app_), nullptr);
  // Both charters must be on record, since the later removal takes its count from here.
  EXPECT_EQ(sel->WrittenIn(app_)->charters.size(), 2u);

  // An invitation by path is no answer to the question, but it is recorded:
  // the checkout is ticked as install would open with it, the sentence says
  // why, and what was written is listed.
  r = Run([&](std::FILE* o, std::FILE* e) { return reposList(State(), false, o, e); });
  EXPECT_NE(r.out.find("  [x] ~/app"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nTicked: repositories that already declare agents, and those Kesh may already write in.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Nobody has answered yet"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("What Kesh wrote, and where uninstall would remove it from:\n  ~/app   contract " +
                       integrate::ContractVersion() + ", today\n"),
            std::string::npos)
      << r.out;

  // Taken after the add, block included, so the comparison further down shows that removing left
  // the file byte for byte the same.
  const std::string builder = ReadFile(app_ + "/.claude/agents/builder.md");
  r = Run([&](std::FILE* o, std::FILE* e) { return reposRemove(State(), app_, o, e); });
  EXPECT_EQ(r.code, 0);
  // The start and the end are checked apart because the date between them depends on the day the
  // test runs.
  EXPECT_TRUE(r.out.starts_with("Kesh will no longer write in ~/app.\nThe contract block it wrote on ")) << r.out;
  EXPECT_TRUE(r.out.ends_with(" is still in 2 charters; `kesh integrate uninstall --repo ~/app` removes it.\n"))
      << r.out;
  EXPECT_EQ(ReadFile(app_ + "/.claude/agents/builder.md"), builder);
  sel = onboard::LoadSelection(State());
  // Both are checked: the refusal is recorded as such, and the permission is gone.
  EXPECT_TRUE(sel->IsDeclined(app_));
  EXPECT_FALSE(sel->IsWritable(app_));
}

// A checkout no session ran in, added by path, is listed at once, text and
// JSON alike; once the question is answered a tick is where Kesh may write,
// and the sentence says that instead.
TEST_F(ReposVerb, AnAddedCheckoutIsListedAndTheTicksFollowTheirSentence) {
  // No session is registered for this checkout, so only the recorded invitation can bring it into
  // the list.
  const std::string fresh = home_ + "/fresh";
  kesh::testing::InitRepo(fresh);
  WriteFile(fresh + "/.kesh/agent.toml", "[[agent]]\nname = \"builder\"\n");
  // Runs the real binary with an environment given in full. Each call is a new process, so the
  // list can know about the add only through the files in the state directory.
  auto kesh = [&](std::vector<std::string> args) {
    args.insert(args.begin(), KESH_BINARY);
    return kesh::testing::RunProgram(args, {"HOME=" + home_, "KESH_STATE_DIR=" + State(), "PATH=/usr/bin:/bin"});
  };
  kesh::testing::ProgramResult r = kesh({"repos", "add", fresh});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = kesh({"repos"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  [x] ~/fresh   1 agent declared · no sessions yet\n"), std::string::npos) << r.out;
  r = kesh({"repos", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_NE(r.out.find("\"path\": \"" + fresh + "\""), std::string::npos) << r.out;
  // Starts at this checkout's `path`, the first field of its row. Cutting at the next closing
  // brace then keeps a `selected` from another row from satisfying the check.
  const std::string row = r.out.substr(r.out.find("\"path\": \"" + fresh + "\""));
  EXPECT_NE(row.substr(0, row.find('}')).find("\"selected\": true"), std::string::npos) << row;

  // Answered, with ~/app declaring an agent and left out: the tick is the
  // answer, and the sentence says what a tick means now.
  WriteFile(app_ + "/.kesh/agent.toml", "[[agent]]\nname = \"reviewer\"\n");
  Result<onboard::Selection> sel = onboard::LoadSelection(State());
  ASSERT_TRUE(sel.has_value());
  // `~/app` now declares an agent, which would tick it before an answer. The refusal together with
  // `asked_at` shows that the recorded answer wins once the question is settled.
  sel->Decline({app_}, Now());
  sel->asked_at = Now();
  sel->asked_by = "terminal";
  ASSERT_TRUE(onboard::SaveSelection(State(), *sel));
  // Called in this process, where the replaced check for temporary paths applies, because the row
  // of `~/app` is expected too.
  Ran listed = Run([&](std::FILE* o, std::FILE* e) { return reposList(State(), false, o, e); });
  r.out = listed.out;
  EXPECT_NE(r.out.find("\nTicked: repositories Kesh may write in.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  [ ] ~/app "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  [x] ~/fresh "), std::string::npos) << r.out;
}

TEST_F(ReposVerb, AddRefusesAPlainFolderAndAFailedCharterStillSavesTheOthers) {
  Ran r = Run([&](std::FILE* o, std::FILE* e) { return reposAdd(State(), home_ + "/work", o, e); });
  EXPECT_EQ(r.code, 2);
  // The message repeats the path as it was typed, and the refusal comes before anything is saved.
  EXPECT_EQ(r.err, "kesh repos add: " + home_ + "/work is not a git checkout on disk\n");
  EXPECT_FALSE(fs::exists(State() + "/repos.json"));

  // A charter whose block lost its end marker fails; the other is still
  // written, and the selection saved.
  const std::string& body = integrate::CharterBody();
  // Keeps the block's first line only: the position of the first newline plus one is the length up
  // to and including it. The charter then holds an opening without its end.
  WriteFile(app_ + "/.claude/agents/builder.md", "# builder\n" + body.substr(0, body.find('\n') + 1));
  r = Run([&](std::FILE* o, std::FILE* e) { return reposAdd(State(), app_, o, e); });
  // A partial failure gives exit code 1, yet the checks below still expect the other charter
  // written and the consent stored.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("  builder: FAILED: "), std::string::npos) << r.out;
  EXPECT_NE(ReadFile(app_ + "/.claude/agents/reviewer.md").find(body), std::string::npos);
  Result<onboard::Selection> sel = onboard::LoadSelection(State());
  ASSERT_TRUE(sel.has_value());
  EXPECT_TRUE(sel->IsWritable(app_));
}

// Both checkouts declare an agent and have a session, so membership in the workspace is the only
// thing that sets their ticks apart.
TEST_F(ReposVerb, AWorkspaceMemberFollowsTheRecordedAnswer) {
  const std::string member = home_ + "/member";
  kesh::testing::InitRepo(member);
  WriteFile(member + "/.kesh/agent.toml", "[[agent]]\nname = \"builder\"\n");
  WriteFile(app_ + "/.kesh/agent.toml", "[[agent]]\nname = \"builder\"\n");
  Seen("s2", member);
  // A workspace lists repositories by ID, not by path, so the ID is resolved from the checkout the
  // way other code would find it.
  std::optional<outputs::RepoRef> ref = outputs::ResolveWorkingRepository(member);
  ASSERT_TRUE(ref.has_value());
  workspaces::Store ws;
  workspaces::Workspace w;
  w.Key = "ws:0000000a";
  w.Name = "Apps";
  w.Repositories = {ref->id};
  ws.Workspaces.push_back(w);
  ASSERT_TRUE(workspaces::Save(State(), ws));

  // Only the path is filled in, as that is enough here to match a row to a workspace member.
  const std::vector<onboard::Candidate> rows = {{.Path = app_}, {.Path = member}};
  const auto [members, loaded] = workspaceMembersAmong(State(), rows);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(members, (std::set<std::string>{member}));
  // A state directory that does not exist gives no members.
  EXPECT_EQ(workspaceMembersAmong(home_ + "/nowhere", rows).first.size(), 0u);

  Ran r = Run([&](std::FILE* o, std::FILE* e) { return reposList(State(), false, o, e); });
  EXPECT_NE(r.out.find("  [x] ~/app "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  [ ] ~/member "), std::string::npos) << r.out;
  // The member declares an agent and is left unticked: the sentence says so.
  EXPECT_NE(r.out.find("\nTicked: repositories that already declare agents — except where Kesh may not write yet: "
                       "one removed, or a workspace's member not yet selected.\n"),
            std::string::npos)
      << r.out;

  onboard::Selection sel;
  // With the member confirmed, its tick must follow that answer. Traced through: row 0, `~/app`,
  // is no member and stays false; row 1 is a member Kesh may write in and turns true; the third
  // tick has no row and stays true.
  sel.Confirm({member}, "terminal", Now());
  EXPECT_EQ(preTickMembers(rows, {false, false, true}, members, sel), (onboard::Ticks{false, true, true}));
}

// Runs the real binary in an empty home, so any file in the state directory would have come from
// the refused command itself.
TEST(ReposWords, UsageErrorsWriteNothing) {
  kesh::testing::TempDir home;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err_start;
  };
  const Case cases[] = {
      {{"repos", "add"}, 2, "kesh repos add: missing the repository's path\nRun \"kesh repos add --help\" for the usage.\n"},
      {{"repos", "rm"}, 2, "kesh repos rm: missing the repository's path\nRun \"kesh repos rm --help\" for the usage.\n"},
      {{"repos", "list"}, 2, "kesh repos: unknown subcommand \"list\"\n\nkesh repos — "},
      {{"repos", "add", home.path()}, 2, "kesh repos add: " + home.path() + " is not a git checkout on disk\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), KESH_BINARY);
    kesh::testing::ProgramResult r = kesh::testing::RunProgram(
        argv, {"HOME=" + home.path(), "KESH_STATE_DIR=" + home.Sub("state"), "PATH=/usr/bin:/bin"});
    EXPECT_EQ(r.exit_code, c.code);
    // Only the start is compared, because the message for an unknown word goes on with the whole
    // help text.
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(home.Sub("state/repos.json")));
  }
}

}  // namespace
}  // namespace kesh::cli::repos_verb_test
