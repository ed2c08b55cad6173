// The repository scan over a real engine, real git checkouts (one selected
// for writing, one declaring agents with a linked worktree, one declined)
// and real repos.json and workspaces.json files; and the pure pieces it is
// made of, by table.
#include "places/repos_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "agentmap/folder.h"
#include "agentmap/observe.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/path.h"
#include "config/testing/state_config.h"
#include "engine/engine.h"
#include "hooks/checkouts.h"
#include "onboard/selection.h"
#include "onboard/selection_file.h"
#include "onboard/canonical.h"
#include "places/seen_repos.h"
#include "places/state.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "work/core/repository.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "wire/topics_maps.h"
#include "workspaces/store.h"

namespace kesh::places {
namespace {

using kesh::testing::TempDir;

// The file name is dropped, then a .kesh folder if that is what remains at the end, so both
// /r/app/.kesh/agent.toml and /r/app/agent.toml give /r/app. Where nothing but the root or a
// relative path would be left, the answer is empty.
TEST(RepoOfDeclaration, TheCheckoutOfADeclarationsFile) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  ", ""},
      {"/r/app/.kesh/agent.toml", "/r/app"},
      {"/r/app/agent.toml", "/r/app"},
      {"/agent.toml", ""},
      {"/.kesh/agent.toml", ""},
      {"agent.toml", ""},
      {".kesh/agent.toml", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RepoOfDeclaration(c.in), c.want);
  }
}

TEST(PickCheckout, TheOwnersChoiceThenSelectedThenDeclaredThenByteOrder) {
  TempDir d;
  const std::string chosen = d.Sub("chosen");
  // Only this folder is made on disk. The candidates under /r don't exist, so the cases also show
  // that the owner's choice is checked for being a folder while the candidates are taken as given.
  std::filesystem::create_directories(chosen);
  // Preferences match a candidate's first string and the answer is its second: selecting
  // /r/sel-root gives /r/s. The list is out of order on purpose, with the byte-order winner /r/b
  // last, so taking the first entry would fail.
  const std::vector<CheckoutCandidate> cands = {
      {"/r/z-root", "/r/z"}, {"/r/sel-root", "/r/s"}, {"/r/decl-root", "/r/d"}, {"/r/b-root", "/r/b"}};
  // This one holds a selected and a declared root together, which shows that selected wins; the
  // next holds the declared root alone.
  CheckoutPreference both{.selected = {"/r/sel-root"}, .declared = {"/r/decl-root"}};
  CheckoutPreference declared{.declared = {"/r/decl-root"}};
  struct Case {
    std::string name, chosen;
    CheckoutPreference pref;
    std::string want;
  } cases[] = {
      {"chosen folder", chosen, both, chosen},
      {"chosen but gone", d.Sub("gone"), both, "/r/s"},
      {"selected", "", both, "/r/s"},
      {"declared", "", declared, "/r/d"},
      {"byte order", "", {}, "/r/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PickCheckout(c.chosen, cands, c.pref), c.want);
  }
  // With no candidates and no choice there is nothing to pick, and the answer is an empty string
  // rather than an error.
  EXPECT_EQ(PickCheckout("", {}, {}), "");
}

// The last argument says that reading the workspaces failed. A set is given when the rail is
// there, the workspaces were read and at least one usable id remains; otherwise the answer is
// nullopt, so callers can tell "unknown" from "not a place".
TEST(PlaceSet, UnknownUnlessTheRailAndTheWorkspacesRead) {
  workspaces::Store store;
  store.Workspaces.push_back(workspaces::Workspace{.Key = "w1", .Name = "Platform",
                                                   .Repositories = {"remote:h.com/o/Api"}});
  const std::vector<std::string> rail = {"remote:h.com/o/app", " "};
  const std::vector<std::string> empty;
  EXPECT_FALSE(PlaceSet(nullptr, &store, false));
  EXPECT_FALSE(PlaceSet(&rail, &store, true));
  EXPECT_FALSE(PlaceSet(&empty, nullptr, false));
  // Ids from both sources end up in one set of folded keys: Api from the workspace becomes api,
  // app comes from the rail, and the blank rail entry is dropped, which leaves two.
  std::optional<Keys> got = PlaceSet(&rail, &store, false);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Keys{"remote:h.com/o/api", "remote:h.com/o/app"}));
}

// Checkouts live under /var/tmp: /tmp is scratch.
class ReposScan : public ::testing::Test {
 protected:
  // HOME points at an empty folder for the length of a test, so the user's own files don't leak
  // in. Members are initialised in the order they are declared, so home_dir_ must stay above
  // home_, which takes its path.
  ReposScan() : repos_("/var/tmp"), home_("HOME", home_dir_.path()) {}

  // The registry is checked here because Declare and AddSession write through it without looking.
  void SetUp() override {
    e_ = engine::Engine::New(kesh::testing::StateConfig(state_.path()));
    ASSERT_TRUE(e_);
    ASSERT_NE(e_->Reg(), nullptr);
  }

  std::string Repo(const std::string& name) {
    const std::string dir = repos_.Sub(name);
    kesh::testing::InitRepo(dir);
    return dir;
  }
  // Makes the parent folders first, since opening an ofstream doesn't create them and the write
  // would be lost without a word.
  static void Put(const std::string& file, const std::string& text) {
    std::filesystem::create_directories(path::Dir(file));
    std::ofstream(file) << text;
  }
  // A repository declaring two agents with charters, committed, and a
  // linked worktree of it.
  std::pair<std::string, std::string> Declaring() {
    const std::string dir = Repo("team");
    Put(dir + "/.kesh/agent.toml",
        "[[agent]]\nname = \"planner\"\n[agent.charter]\npath = \"agents/planner.md\"\n"
        "[[agent]]\nname = \"reviewer\"\n[agent.charter]\npath = \"agents/reviewer.md\"\n");
    Put(dir + "/agents/planner.md", "# Planner\nPlans the work, then hands it to reviewer.\n");
    Put(dir + "/agents/reviewer.md", "# Reviewer\nReviews what planner made.\n");
    // The commit has to come before the worktree is added: a worktree is checked out from a
    // commit, so uncommitted files would be missing in it. It gets a branch of its own because git
    // won't check out one branch in two worktrees.
    kesh::testing::Git(dir, {"add", "-A"});
    kesh::testing::Git(dir, {"commit", "-q", "-m", "agents"});
    const std::string wt = repos_.Sub("team-wt");
    kesh::testing::Git(dir, {"worktree", "add", "-q", "-b", "side", wt});
    return {dir, wt};
  }
  // Decline comes after Confirm, so a folder named in both lists ends up declined. A failed ASSERT
  // in a helper like this leaves the helper, not the test that called it.
  void Select(const std::vector<std::string>& paths, const std::vector<std::string>& declined = {}) {
    onboard::Selection sel;
    const Time now = SystemClock().Now();
    sel.Confirm(paths, "test", now);
    if (!declined.empty()) sel.Decline(declined, now);
    ASSERT_TRUE(onboard::SaveSelection(state_.path(), sel));
  }
  // Puts a declared agent straight into the registry, with its id as its name. The folder of
  // declared_in is how the scan finds a checkout that isn't selected.
  void Declare(const std::string& id, const std::string& declared_in) {
    Status st = e_->Reg()->Model().Update([&](registry::State& s) {
      registry::Agent a;
      a.ID = id;
      a.Name = id;
      a.Declared = true;
      a.DeclaredIn = declared_in;
      s.Touch(a.ID);
      s.PutAgent(a);
    });
    ASSERT_TRUE(st) << st.error().text();
  }
  void Scan() { ScanRepos(*e_, SystemClock().Now()); }
  // The pointer is copied under the engine lock and the record it points to is const, so a test
  // can go on reading it after the lock is released, even if a later scan puts another record in
  // its place.
  std::shared_ptr<const wire::RepositoryMaps> Maps() {
    return e_->WithLock([&] { return StateOf(*e_).mapsRecord; });
  }
  std::optional<Keys> Places() {
    return e_->WithLock([&] { return PlaceSetLocked(*e_); });
  }
  // The generation moves when the maps record changes in content, so two equal readings mean that
  // the scan between them changed nothing.
  uint64_t Gen() {
    return e_->WithLock([&] { return static_cast<uint64_t>(StateOf(*e_).mapsGen); });
  }

  TempDir state_;
  TempDir repos_;
  TempDir home_dir_;
  testing::ScopedEnv home_;
  // Declared last, so it is destroyed first: the engine goes away while its state folder, the
  // checkouts and the replaced HOME are still there.
  std::unique_ptr<engine::Engine> e_;
};

TEST_F(ReposScan, NothingKnownGivesAnEmptyRailAndUnknownPlaces) {
  Scan();
  // An empty record is not the same as none: the scan did run and read everything. The place set
  // is still unknown, because an empty set is reported that way.
  ASSERT_TRUE(Maps());
  EXPECT_TRUE(Maps()->maps.empty());
  EXPECT_FALSE(Places());
  e_->WithLock([&] {
    EXPECT_FALSE(StateOf(*e_).railReadFailed);
    EXPECT_TRUE(StateOf(*e_).workspacesRead);
    EXPECT_EQ(StateOf(*e_).scanGen, 1u);
  });
  // An unchanged scan moves no clock.
  const uint64_t gen = Gen();
  Scan();
  EXPECT_EQ(Gen(), gen);
  e_->WithLock([&] { EXPECT_EQ(StateOf(*e_).scanGen, 1u); });
}

// The places question and its stamp, which borrow the keys they read,
// answer as the place set does: any spelling of a member is a place, a
// blank id never is, both stay empty while the set is unknown, and the
// stamp moves with the set and only with it.
TEST_F(ReposScan, ThePlacesQuestionAndStampFollowThePlaceSet) {
  // An id of more than 4096 characters has to compare and stamp like a short one.
  const std::string big = "remote:github.com/acme/" + std::string(4096, 'b');
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> rail;
    std::vector<std::vector<std::string>> workspaces;
    bool read_failed;
  };
  // The first three cases give no set: no rail, a failed workspace read, and nothing but a blank
  // id. "rail and members" and "the same respelled" both fold to the same three keys, although the
  // second changes case and spacing, splits the members over two workspaces and repeats app. The
  // last adds lib, a fourth key.
  const std::vector<Case> cases = {
      {"no rail", std::nullopt, {{"remote:github.com/acme/app"}}, false},
      {"read failed", std::vector<std::string>{"remote:github.com/acme/app"}, {}, true},
      {"empty", std::vector<std::string>{}, {{"  "}}, false},
      {"rail and members", std::vector<std::string>{"remote:github.com/acme/App"}, {{big, "git:/x/.git"}},
       false},
      {"the same respelled", std::vector<std::string>{" remote:github.com/acme/app"},
       {{"GIT:/x/.git"}, {big, "remote:github.com/acme/APP"}}, false},
      {"one more", std::vector<std::string>{"remote:github.com/acme/app"},
       {{big, "git:/x/.git", "remote:github.com/acme/lib"}}, false},
  };
  // These mix other spellings of members, blanks, lib, which is a place in the last case alone,
  // and git:/y/.git, which is a place in none of them.
  const std::vector<std::string> probes = {"", " ", "remote:github.com/acme/app", "Remote:GitHub.com/acme/app ",
                                           big, "git:/x/.git", "remote:github.com/acme/lib", "git:/y/.git"};
  std::map<std::string, uint64_t> stamps;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    workspaces::Store store;
    for (const std::vector<std::string>& ids : c.workspaces) {
      // The size is read before the push, so the first workspace is ws:00000000 named W0 and the
      // next ends in 1, which keeps the keys distinct.
      store.Workspaces.push_back({.Key = "ws:0000000" + std::to_string(store.Workspaces.size()),
                                  .Name = "W" + std::to_string(store.Workspaces.size()),
                                  .Repositories = ids});
    }
    // The state is set by hand and asked three ways under one hold of the lock, so set, question
    // and stamp see the same input. With mapsRecord empty, the rail comes from placeRail.
    e_->WithLock([&] {
      PlacesState& st = StateOf(*e_);
      st.mapsRecord.reset();
      st.placeRail = c.rail;
      st.workspaceStore = std::make_shared<const workspaces::Store>(store);
      st.workspacesReadFailed = c.read_failed;
      st.railReadFailed = false;
      const std::optional<Keys> set = PlaceSetLocked(*e_);
      const std::function<bool(std::string_view)> is_place = PlacesLocked(*e_);
      // Taken before the return below, so the cases with an unknown set leave a stamp to compare
      // as well.
      stamps[c.name] = PlaceSetStampLocked(*e_);
      ASSERT_EQ(is_place != nullptr, set.has_value());
      if (!set) return;
      for (const std::string& id : probes) {
        // The expected answer folds the id with RepositoryKey and looks it up in the set, so the
        // quick question is held to the slower and simpler one.
        EXPECT_EQ(is_place(id), set->contains(work::RepositoryKey(id))) << id;
      }
    });
  }
  // The unknown cases share one stamp whatever the cause, and folded duplicates don't count, so a
  // consumer that watches the stamp is woken just when membership changes.
  EXPECT_EQ(stamps["no rail"], stamps["read failed"]);
  EXPECT_EQ(stamps["no rail"], stamps["empty"]);
  EXPECT_EQ(stamps["rail and members"], stamps["the same respelled"]);
  EXPECT_NE(stamps["rail and members"], stamps["no rail"]);
  EXPECT_NE(stamps["rail and members"], stamps["one more"]);
}

TEST_F(ReposScan, TheRailFoldsWorktreesAndLeavesTheDeclinedOut) {
  const std::string app = Repo("app");
  const std::string gone = Repo("declined");
  auto [team, wt] = Declaring();
  // The declined folder is also selected, so it would be on the rail if declining didn't take
  // precedence.
  Select({app, gone}, {gone});
  // The agents were declared in the worktree's copy of the file.
  Declare("agt_planner", wt + "/.kesh/agent.toml");
  // One agent points at the main checkout and the other at the worktree. Both must lead to a
  // single row, at the main checkout.
  Declare("agt_reviewer", team + "/.kesh/agent.toml");
  Scan();
  ASSERT_TRUE(Maps());
  std::vector<std::string> paths;
  std::vector<std::string> statuses;
  for (const wire::RepositoryMap& m : Maps()->maps) {
    paths.push_back(m.path);
    statuses.push_back(m.status);
  }
  // The record is ordered by repository id, not by path, so the paths are sorted before they are
  // compared.
  std::vector<std::string> got_sorted = paths;
  std::sort(got_sorted.begin(), got_sorted.end());
  std::vector<std::string> want_sorted = {app, team};
  std::sort(want_sorted.begin(), want_sorted.end());
  EXPECT_EQ(got_sorted, want_sorted);
  // Strictly less, so this checks the order and at the same time that no repository appears twice.
  for (size_t i = 0; i + 1 < Maps()->maps.size(); ++i) {
    EXPECT_LT(Maps()->maps[i].repository_id, Maps()->maps[i + 1].repository_id);
  }
  // No map was stored for either repository, so both are missing rather than ready.
  EXPECT_EQ(statuses, (std::vector<std::string>{"missing", "missing"}));
  // The declaring repository's inputs read both agents at the main checkout.
  e_->WithLock([&] {
    const auto& inputs = StateOf(*e_).repositoryInputs;
    ASSERT_EQ(inputs.size(), 2u);
    // Without this flag the test would pass if no input had the team path, since the checks in the
    // loop would then not run.
    bool seen = false;
    for (const auto& [id, o] : inputs) {
      if (o.Repo.Path != team) continue;
      seen = true;
      std::vector<std::string> names;
      for (const agentmap::RosterEntry& r : o.Repo.Roster) {
        // Built-in entries may share the roster with declared agents and are left out, so the
        // comparison is with the two names from agent.toml.
        if (!r.BuiltIn) names.push_back(r.Name);
      }
      EXPECT_EQ(names, (std::vector<std::string>{"planner", "reviewer"}));
      // An empty revision means that the inputs could not be read, and Unreadable then holds the
      // reason, so it is printed on failure.
      EXPECT_FALSE(o.Revision.empty()) << o.Unreadable;
    }
    EXPECT_TRUE(seen);
  });
  // The place set is the rail: the declined repository is not in it.
  std::optional<Keys> places = Places();
  ASSERT_TRUE(places);
  EXPECT_EQ(places->size(), 2u);
  EXPECT_FALSE(places->contains(work::RepositoryKey(agentmap::RepoRefFor(gone).id)));
  auto test = e_->WithLock([&] { return PlacesLocked(*e_); });
  ASSERT_TRUE(test);
  // The test takes a raw id and folds its spelling itself, whereas the set holds folded keys and
  // has to be asked with RepositoryKey.
  EXPECT_TRUE(test(agentmap::RepoRefFor(app).id));
  EXPECT_TRUE(places->contains(work::RepositoryKey(agentmap::RepoRefFor(team).id)));
  EXPECT_FALSE(test(agentmap::RepoRefFor(gone).id));
}

TEST_F(ReposScan, TwoRootsOfOneRepositoryGiveOneInputAtTheChosenCheckout) {
  auto [team, wt] = Declaring();
  // Both checkouts selected: one input, at the first selected by path.
  Select({team, wt});
  Scan();
  ASSERT_TRUE(Maps());
  ASSERT_EQ(Maps()->maps.size(), 1u);
  // The path of team is a prefix of the path of team-wt, so it sorts first and the main checkout
  // is expected here. The policy below then names the worktree, so the second scan has to move the
  // row.
  const std::string first = std::min(team, wt);
  EXPECT_EQ(Maps()->maps[0].path, first);
  // The owner's chosen checkout wins while it is a folder.
  const std::string other = first == team ? wt : team;
  const std::string id = Maps()->maps[0].repository_id;
  // The policy is stored under the id from the first scan. It is found again although the row
  // changes folder, because both checkouts belong to the same repository id.
  agentmap::Policy p{.schema = 2, .repository_id = id, .auto_refresh = false, .path = other,
                     .generated_by = "click", .runtime = "claude"};
  ASSERT_TRUE(agentmap::SavePolicy(state_.path(), p));
  Scan();
  ASSERT_EQ(Maps()->maps.size(), 1u);
  EXPECT_EQ(Maps()->maps[0].path, other);
}

TEST_F(ReposScan, AnUnreadableSelectionHidesNothingAndLogsOnce) {
  Put(path::Join(state_.path(), "repos.json"), "{not json");
  // The capture starts before the first scan, since the one line expected is written there and the
  // second scan stays quiet.
  LogCapture logs;
  Scan();
  Scan();
  int lines = 0;
  for (const std::string& m : logs.Messages()) {
    if (m.starts_with(kPlacesUnknownLog)) ++lines;
  }
  EXPECT_EQ(lines, 1);
  e_->WithLock([&] { EXPECT_TRUE(StateOf(*e_).railReadFailed); });
  // After a failed read the places are unknown, not empty, so nothing is treated as lying outside
  // them.
  EXPECT_FALSE(Places());
  // A clean read clears it; failing again logs again.
  std::filesystem::remove(path::Join(state_.path(), "repos.json"));
  // A missing repos.json counts as a clean read with nothing selected, which ends the failure and
  // arms the log line again.
  Scan();
  e_->WithLock([&] { EXPECT_FALSE(StateOf(*e_).railReadFailed); });
  Put(path::Join(state_.path(), "repos.json"), "{still not json");
  Scan();
  // The capture still holds the earlier messages, so the expected count is the whole total: one
  // line for each of the two failures.
  lines = 0;
  for (const std::string& m : logs.Messages()) {
    if (m.starts_with(kPlacesUnknownLog)) ++lines;
  }
  EXPECT_EQ(lines, 2);
}

// The record is there but has no rows: the scan succeeded, and declining outweighed the selection.
TEST_F(ReposScan, ASelectedRepositoryThatIsDeclinedIsNotOnTheRail) {
  const std::string app = Repo("app");
  Select({app}, {app});
  Scan();
  ASSERT_TRUE(Maps());
  EXPECT_TRUE(Maps()->maps.empty());
}

// Places can be answered before the first full scan: LoadPlaces fills placeRail and reads the
// workspaces but makes no maps record.
TEST_F(ReposScan, LoadPlacesReadsTheRailAndTheWorkspacesOnly) {
  const std::string app = Repo("app");
  Select({app});
  LoadPlaces(*e_);
  e_->WithLock([&] {
    const PlacesState& st = StateOf(*e_);
    ASSERT_TRUE(st.placeRail);
    EXPECT_EQ(st.placeRail->size(), 1u);
    EXPECT_FALSE(st.mapsRecord);
    EXPECT_TRUE(st.workspacesRead);
  });
  std::optional<Keys> places = Places();
  ASSERT_TRUE(places);
  EXPECT_TRUE(places->contains(work::RepositoryKey(agentmap::RepoRefFor(app).id)));
}

// A session in a folder, started now.
void AddSession(engine::Engine& e, const std::string& id, const std::string& cwd) {
  // The folder isn't checked here, so a session can be added before its folder exists.
  Status st = e.Reg()->Model().Update([&](registry::State& s) {
    registry::Session ses;
    ses.ID = id;
    ses.NativeID = id;
    ses.Cwd = cwd;
    ses.StartedAt = SystemClock().Now();
    s.Touch(ses.ID);
    s.PutSession(ses);
  });
  ASSERT_TRUE(st) << st.error().text();
}

// Counts nanoseconds, because whole seconds would miss a second write within the same second. It
// uses EXPECT, since a gtest ASSERT can't be used in a function that returns a value; if stat
// fails the result is 0.
int64_t MtimeNanos(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

TEST_F(ReposScan, ARepositoryFirstSeenAfterTheQuestionIsNotedOnce) {
  const std::string file = state_.path() + "/repos.json";
  const std::string old = Repo("old"), fresh = Repo("fresh");
  AddSession(*e_, "ses_old", old);

  // Before the owner was asked nothing is written, whatever the scans see.
  Scan();
  EXPECT_FALSE(std::filesystem::exists(file));

  onboard::Selection sel;
  sel.version = 1;
  sel.Confirm({old}, "terminal", SystemClock().Now());
  // asked_at records that the owner has been asked; without it the scan above left repos.json
  // unwritten.
  sel.asked_at = SystemClock().Now();
  sel.asked_by = "terminal";
  ASSERT_TRUE(onboard::SaveSelection(state_.path(), sel));
  Scan();
  Result<onboard::Selection> got = onboard::LoadSelection(state_.path());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->seen.empty());  // the only folder is selected

  const Time before = SystemClock().Now();
  AddSession(*e_, "ses_fresh", fresh + "/src");
  // Made before the scan, so the scan finds a real folder inside the repository when it looks at
  // the session's cwd.
  std::filesystem::create_directories(fresh + "/src");
  Scan();
  got = onboard::LoadSelection(state_.path());
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->seen.size(), 1u);
  // The session ran in fresh/src, but what is noted is the canonical path of the repository that
  // holds it.
  EXPECT_EQ(got->seen[0].path, onboard::Canonical(fresh));
  EXPECT_EQ(got->seen[0].first_seen, Truncate(got->seen[0].first_seen, kSecond));
  // first_seen is kept in whole seconds, so the bound is cut down too. A scan at 10.9 s notes 10
  // s, which would fail against an uncut start of 10.7 s.
  EXPECT_GE(got->seen[0].first_seen, Truncate(before, kSecond));
  e_->WithLock([&] {
    ASSERT_TRUE(StateOf(*e_).seenCwds);
    // The memory in the state keeps the session's folder as written, not the repository, so the
    // next scan can pass over it without asking git.
    EXPECT_TRUE(StateOf(*e_).seenCwds->contains(fresh + "/src"));
  });

  // No new folder: repos.json is not written again.
  const int64_t at = MtimeNanos(file);
  Scan();
  EXPECT_EQ(MtimeNanos(file), at);
  EXPECT_EQ(onboard::LoadSelection(state_.path())->seen.size(), 1u);
}

TEST(NoteSeenRepos, NothingHappensWithoutAnAnswerAFolderOrANewSession) {
  TempDir state, repos("/var/tmp");
  const std::string repo = repos.Sub("r");
  kesh::testing::InitRepo(repo);
  registry::State st;
  auto s = std::make_shared<registry::Session>();
  s->ID = "ses_1";
  s->Cwd = repo;
  st.Sessions[s->ID] = s;
  const Time now = SystemClock().Now();
  // The caller keeps this between calls. It stays nullopt until a readable repos.json shows that
  // the owner was asked, so folders met before that are looked at again later.
  std::optional<SeenFolders> seen;

  EXPECT_FALSE(NoteSeenRepos("", &st, "", seen, now));
  EXPECT_FALSE(NoteSeenRepos(state.path(), nullptr, "", seen, now));
  // Never asked, and a repos.json that does not parse: nothing, and the
  // next scan looks again.
  EXPECT_FALSE(NoteSeenRepos(state.path(), &st, "", seen, now));
  EXPECT_FALSE(seen);
  kesh::testing::WriteFile(state.path() + "/repos.json", "{ not json");
  EXPECT_FALSE(NoteSeenRepos(state.path(), &st, "", seen, now));
  EXPECT_FALSE(seen);
  // A file that doesn't parse is left as it is; writing a new one would lose what the owner had in
  // it.
  EXPECT_EQ(kesh::testing::ReadFile(state.path() + "/repos.json"), "{ not json");

  onboard::Selection asked;
  asked.asked_at = now;
  asked.asked_by = "app";
  ASSERT_TRUE(onboard::SaveSelection(state.path(), asked));
  // True means that a repository was newly noted. Nothing is selected in this file, so the
  // repository is still a candidate.
  EXPECT_TRUE(NoteSeenRepos(state.path(), &st, "", seen, now));
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, SeenFolders{repo});
  // Seen folders again: false, and nothing is looked at.
  EXPECT_FALSE(NoteSeenRepos(state.path(), &st, "", seen, now));
  // A new folder that adds no candidate: false, but the folder is remembered.
  auto s2 = std::make_shared<registry::Session>(*s);
  s2->ID = "ses_2";
  // The trailing slash makes it another folder as a string but the same repository, so the memory
  // grows to two while repos.json gains nothing.
  s2->Cwd = repo + "/";
  st.Sessions[s2->ID] = s2;
  EXPECT_FALSE(NoteSeenRepos(state.path(), &st, "", seen, now));
  EXPECT_EQ(seen->size(), 2u);
}

TEST(KnownRepositoriesRead, DeclarationsAreReadInTheMainCheckoutOnceEach) {
  TempDir base("/var/tmp");
  const std::string main = base.Sub("main");
  kesh::testing::InitRepo(main);
  std::filesystem::create_directories(main + "/.kesh");
  std::ofstream(main + "/.kesh/agent.toml") << "[[agent]]\nname = \"a\"\n";
  const std::string none = base.Sub("none");
  kesh::testing::InitRepo(none);
  std::filesystem::create_directories(none + "/.kesh");
  // This file parses but declares no agent, so its repository must not be among the folders, and
  // it is no error either.
  std::ofstream(none + "/.kesh/agent.toml") << "# nobody\n";
  const std::string broken = base.Sub("broken");
  kesh::testing::InitRepo(broken);
  std::filesystem::create_directories(broken + "/.kesh");
  std::ofstream(broken + "/.kesh/agent.toml") << "[[agent]\nname=";
  const std::string wt = base.Sub("wt");
  // The declaration in main was not committed, so the worktree has no copy of it. Its path in the
  // list below can yield agents just because the file is read in the main checkout.
  kesh::testing::Git(main, {"worktree", "add", "-q", "-b", "side", wt});

  hooks::StandingPass pass;
  // Counts the calls to names, to show that a file listed twice is read once.
  int reads = 0;
  auto names = [&](const std::string& p) {
    ++reads;
    return pass.Names(p);
  };
  auto in_main = [&](const std::string& p) { return pass.ReadFrom(p); };
  onboard::Selection sel;
  const std::vector<std::string> declared = {
      wt + "/.kesh/agent.toml", main + "/.kesh/agent.toml", none + "/.kesh/agent.toml",
      base.Sub("missing") + "/.kesh/agent.toml", broken + "/.kesh/agent.toml",
      broken + "/.kesh/agent.toml"};
  KnownRead got = KnownRepositoriesRead(sel, declared, names, in_main, {});
  EXPECT_EQ(got.folders, (std::vector<std::string>{main}));
  // One broken file doesn't spoil the answer: the folders that could be read are returned beside
  // the error. The missing file raises none, and the error names the broken one.
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(got.err->text().starts_with("agent declaration " + broken + "/.kesh/agent.toml: "))
      << got.err->text();
  // The worktree's file is the main checkout's: read once, like the broken one.
  EXPECT_EQ(reads, 4);

  // A declined repository's unreadable file is no error.
  onboard::Selection declined;
  declined.Decline({broken}, SystemClock().Now());
  KnownRead quiet = KnownRepositoriesRead(declined, {broken + "/.kesh/agent.toml"}, names, in_main, {});
  EXPECT_TRUE(quiet.folders.empty());
  EXPECT_FALSE(quiet.err);
}

TEST(DeclinedRoots, ADeclinedRepositoryAndItsWorktrees) {
  TempDir base("/var/tmp");
  const std::string main = base.Sub("main");
  kesh::testing::InitRepo(main);
  const std::string wt = base.Sub("wt");
  kesh::testing::Git(main, {"worktree", "add", "-q", "-b", "side", wt});
  onboard::Selection none;
  // With nothing declined there is no function at all, so a caller has to test it before calling
  // it.
  EXPECT_FALSE(DeclinedRoots(none));
  onboard::Selection sel;
  sel.Decline({main}, SystemClock().Now());
  auto declined = DeclinedRoots(sel);
  ASSERT_TRUE(declined);
  // A trailing slash makes no difference, and the worktree counts as declined although only the
  // main checkout was named. An unrelated folder and a blank path do not.
  EXPECT_TRUE(declined(main));
  EXPECT_TRUE(declined(main + "/"));
  EXPECT_TRUE(declined(wt));
  EXPECT_FALSE(declined(base.Sub("other")));
  EXPECT_FALSE(declined("  "));
}

}  // namespace
}  // namespace kesh::places
