#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "config/testing/state_config.h"
#include "engine/catalog.h"
#include "engine/engine.h"
#include "engine/assembly/fast_inputs.h"
#include "engine/maintain/maintain.h"
#include "places/state.h"
#include "testing/temp_dir.h"
#include "topics/health/assembly.h"
#include "topics/outputs/snapshot.h"
#include "platform/team_machine.h"
#include "team/identity.h"
#include "topics/team/pass.h"
#include "topics/team/state.h"
#include "topics/team/team.h"

namespace kesh::topics::team {
namespace {

// A fixed instant, so the tests that tick several times can space their calls by exact offsets
// from it.
const Time kArmNow = FromUnix(1'800'000'000);

// The mode matters as much as the body, since a state file that others may read is refused. The
// temporary stream closes at the end of its statement, so the text is written out before the mode
// changes, and chmod sets the exact bits whatever the umask is.
void writeFile(const std::string& path, const std::string& body, mode_t mode) {
  std::ofstream(path) << body;
  ::chmod(path.c_str(), mode);
}

// An engine of the team feature alone: its edges lead to topics other
// features build.
struct alone {
  // Kept beside the engine because the tests call passes on this same feature after the engine is
  // made.
  engine::Feature team;
  std::unique_ptr<engine::Engine> e;
};
// Returns through a parameter because the ASSERT macros need a void function. A failure leaves e
// null, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop before using it.
void teamAlone(const std::string& state, alone& out) {
  out.team = Declare();
  out.team.edges.clear();
  // The braces copy the feature into the list, so out.team is still whole afterwards.
  Result<std::shared_ptr<const engine::Catalog>> catalog = engine::Catalog::Make({out.team});
  ASSERT_TRUE(catalog) << catalog.error().text();
  engine::EngineOptions o;
  o.catalog = *catalog;
  out.e = engine::Engine::New(testing::StateConfig(state), std::move(o));
}

// Without a state folder, having no teams is a normal condition and not an error, and a tick with
// no runner must return false instead of failing.
TEST(TeamArm, NoStateFolderNoRunnerNoError) {
  std::unique_ptr<engine::Engine> e = engine::Engine::New(config::Config{});
  EXPECT_EQ(RunnerOf(*e), nullptr);
  EXPECT_FALSE(ErrOf(*e));
  EXPECT_FALSE(TeamTick(*e, Context(), kArmNow));
}

TEST(TeamArm, AStateFileOthersMayReadLeavesTheDaemonWithoutTeams) {
  testing::TempDir tmp;
  // Mode 0644 lets other users read the file that holds the key, and that alone is what makes
  // arming fail here.
  writeFile(tmp.Sub("team.json"), R"({"login":"ana","key":"k"})", 0644);
  std::unique_ptr<engine::Engine> e = engine::Engine::New(testing::StateConfig(tmp.path()));
  // The pass is listed even though arming fails, so the tick must cope with a missing runner.
  passes::PassList passes = Declare().passes(*e);
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_EQ(passes[0].name, "team look");
  EXPECT_EQ(RunnerOf(*e), nullptr);
  std::optional<Error> err = ErrOf(*e);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err->text().empty());
  // The search is for the key with its quotes, because a bare letter k could turn up in an
  // ordinary word.
  EXPECT_EQ(err->text().find("\"k\""), std::string::npos);  // the key never in the sentence
  EXPECT_FALSE(e->HeartbeatsWanted());
  EXPECT_FALSE(TeamTick(*e, Context(), kArmNow));
  // The list of teams belongs to the engine's shared state, so it is read with the engine's lock
  // held.
  EXPECT_TRUE(e->WithLock([&] { return places::WorkspaceTeamsLocked(*e).empty(); }));
}

TEST(TeamArm, SignedOutRunnerIsArmedAndThePassDoesNothing) {
  // The folder is empty: a missing state file means signed out, which arms a runner without an
  // error, unlike the unreadable-by-rule file above.
  testing::TempDir tmp;
  std::unique_ptr<engine::Engine> e = engine::Engine::New(testing::StateConfig(tmp.path()));
  (void)Declare().passes(*e);
  ASSERT_NE(RunnerOf(*e), nullptr);
  EXPECT_FALSE(ErrOf(*e));
  // Heartbeats are wanted as soon as a runner exists, even while it has no calls to make.
  EXPECT_TRUE(e->HeartbeatsWanted());
  EXPECT_FALSE(RunnerOf(*e)->WillCall());
  EXPECT_FALSE(TeamTick(*e, Context(), kArmNow));
  e->WithLock([&] {
    EXPECT_TRUE(places::WorkspaceTeamsLocked(*e).empty());
    // This checks that the health topic's overview callable has been set, without calling it.
    EXPECT_TRUE(static_cast<bool>(topics::health::HealthOf(*e).overview));
  });
}

TEST(TeamArm, TeamsReachTheWorkspacesInCanonicalForm) {
  testing::TempDir tmp;
  writeFile(tmp.Sub("team.json"),
            R"({"service":"http://127.0.0.1:1","key":"k","login":"ana","mode":"team",)"
            R"("teams":[{"id":"t1","name":"Core","role":"member",)"
            R"("repos":["github.com/acme/app"," ","git:/src/local"]}]})",
            0600);
  std::unique_ptr<engine::Engine> e = engine::Engine::New(testing::StateConfig(tmp.path()));
  (void)Declare().passes(*e);
  ASSERT_NE(RunnerOf(*e), nullptr);
  const std::vector<places::WorkspaceTeamDef> teams =
      e->WithLock([&] { return places::WorkspaceTeamsLocked(*e); });
  ASSERT_EQ(teams.size(), 1u);
  EXPECT_EQ(teams[0].ID, "t1");
  EXPECT_EQ(teams[0].Name, "Core");
  // The bare remote gains the "remote:" prefix, the blank entry is dropped, and the "git:" path
  // passes through unchanged, so three entries become two.
  EXPECT_EQ(teams[0].Repositories, (std::vector<std::string>{"remote:github.com/acme/app", "git:/src/local"}));
}

// A runner whose teammates the test sets.
class peopleRunner : public TeamRunner {
 public:
  // Keeps the pointer and not a copy, so an edit the test makes to its vector shows at the next
  // People call.
  explicit peopleRunner(std::vector<::kesh::outputs::Person>* people) : people_(people) {}
  bool WillCall() const override { return false; }
  void Tick(const Context&, Time, const std::function<::kesh::team::Inputs()>&) override {}
  ::kesh::team::State State() const override {
    ::kesh::team::State st;
    st.login = "ana";
    return st;
  }
  std::vector<::kesh::outputs::Person> People() const override { return *people_; }
  bool OverviewCallOwed(Time) const override { return false; }
  void SetOverviewRunner(OverviewRun, std::string) override {}
  ::kesh::health::OverviewStatus OverviewStatus(Time) const override {
    // Recognisable figures, which the test reads back through the health topic to show that the
    // status comes from this runner.
    return {.Runtime = "codex", .Calls = 3, .Ceiling = 24, .Why = ""};
  }
  std::optional<wire::TeamTopic> Topic(Time, std::optional<::kesh::team::HereRemotes>, ::kesh::team::PRStates,
                                       std::vector<::kesh::team::WorkspaceScope>, ::kesh::team::MeInputs) const override {
    return std::nullopt;
  }
  std::string TopicInputsKey(Time, std::optional<::kesh::team::HereRemotes>, ::kesh::team::PRStates,
                             std::vector<::kesh::team::WorkspaceScope>, ::kesh::team::MeInputs) const override {
    return "";
  }

 private:
  std::vector<::kesh::outputs::Person>* people_;
};

TEST(TeamArm, TeammatesReachTheOutputsTopicOnlyWhenTheyMoved) {
  testing::TempDir tmp;
  std::unique_ptr<engine::Engine> e = engine::Engine::New(testing::StateConfig(tmp.path()));
  std::vector<::kesh::outputs::Person> people;
  // The factory has to be set before passes runs, because that call is what makes the runner.
  StateOf(*e).new_runner = [&people](const std::string&) -> Result<std::unique_ptr<TeamRunner>> {
    return std::make_unique<peopleRunner>(&people);
  };
  (void)Declare().passes(*e);
  // An empty list compared with nothing published counts as unchanged, so the pointer in the
  // outputs topic stays null instead of pointing to an empty vector.
  markOutputsIfPeopleMoved(*e);
  EXPECT_FALSE(topics::outputs::TeamPeople(*e).load());  // none before, none now: nothing moved
  people = {{"bo", "Bo Ek"}};
  markOutputsIfPeopleMoved(*e);
  std::shared_ptr<const std::vector<::kesh::outputs::Person>> held = topics::outputs::TeamPeople(*e).load();
  ASSERT_TRUE(held);
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0].Name, "Bo Ek");
  // The login stays "bo" and just the display name changes, so a comparison by login or by list
  // length would miss this move.
  people[0].Name = "Bo Eklund";
  markOutputsIfPeopleMoved(*e);
  EXPECT_EQ((*topics::outputs::TeamPeople(*e).load())[0].Name, "Bo Eklund");
  // The status is asked of the health topic, not of the runner, which proves that arming connected
  // the two.
  const ::kesh::health::OverviewStatus st =
      e->WithLock([&] { return topics::health::overviewStatusLocked(*e, kArmNow); });
  EXPECT_EQ(st.Runtime, "codex");
  EXPECT_EQ(st.Calls, 3);
}

// Gathering has to work on an engine that has built nothing yet. The login comes from the runner
// passed in, the machine and build from the platform and the program, and the lists that depend on
// a build are empty rather than an error.
TEST(TeamArm, GatheringOverTheEnginesOwnStoresBeforeAnyBuild) {
  testing::TempDir tmp;
  std::unique_ptr<engine::Engine> e = engine::Engine::New(testing::StateConfig(tmp.path()));
  std::vector<::kesh::outputs::Person> people;
  peopleRunner r(&people);
  EXPECT_FALSE(PassTopics(*e));
  dirRemotes memo = NewDirRemotes(*e);
  const ::kesh::team::Inputs in = GatherInputs(*e, r, kArmNow, memo);
  EXPECT_EQ(in.person.login, "ana");
  EXPECT_EQ(in.person.machine, platform::MachineName());
  EXPECT_EQ(in.person.build, ::kesh::team::BuildStamp());
  EXPECT_EQ(in.capacity, "available");
  EXPECT_TRUE(in.agents.empty());
  EXPECT_TRUE(in.tasks.empty());
  EXPECT_TRUE(in.plans.empty());
}

TEST(TeamArm, TheFullBuildPublishesTheTeamPageFromTheRunner) {
  testing::TempDir tmp;
  writeFile(tmp.Sub("team.json"),
            R"({"service":"http://127.0.0.1:1","key":"k","login":"ana","mode":"team","selected":"t1",)"
            R"("teams":[{"id":"t1","name":"Core","role":"owner","repos":["github.com/acme/app"]}]})",
            0600);
  alone a;
  ASSERT_NO_FATAL_FAILURE(teamAlone(tmp.path(), a));
  std::unique_ptr<engine::Engine>& e = a.e;
  (void)a.team.passes(*e);
  ASSERT_NE(RunnerOf(*e), nullptr);
  // The snapshot is kept in a local because t below points into it.
  const wire::Snapshot snap = e->Snapshot(kArmNow);
  const wire::TeamTopic* t = snap.team.As<wire::TeamTopic>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->mode, "team");
  EXPECT_EQ(t->selected, "t1");
  // The page shows the service's host and port without the scheme that the state file carries.
  EXPECT_EQ(t->service.host, "127.0.0.1:1");
  ASSERT_EQ(t->teams.size(), 1u);
  EXPECT_EQ(t->teams[0].name, "Core");
  ASSERT_EQ(t->teams[0].repos.size(), 1u);
  EXPECT_EQ(t->teams[0].repos[0].remote, "github.com/acme/app");
  // No tick has run, so the page holds what the state file says about the team and no people yet.
  EXPECT_TRUE(t->teams[0].people.empty());
  EXPECT_FALSE(t->teams[0].frozen.has_value());
  // The key the pass compares is the page's steady key.
  dirRemotes memo = NewDirRemotes(*e);
  // The page is made again for a moment thirty seconds later, and its steady key must be the same.
  // If the passing of time changed the key, the page would look moved at each pass.
  const std::optional<wire::TeamTopic> again =
      e->WithLock([&] { return teamLockedAt(*e, kArmNow + std::chrono::seconds(30), memo); });
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again->SteadyKey(), *t->SteadyKey());
}

// A signed-in runner whose page inputs' key the test sets, counting the
// pages asked of it.
class keyedRunner : public TeamRunner {
 public:
  // The test changes this text to play the part of moved inputs. Topic copies it into the page as
  // well, so a page built after the change also differs in content.
  std::string key = "k1";
  // The counters are mutable because the methods that raise them are const in the interface.
  mutable std::atomic<int> pages = 0;
  mutable std::atomic<int> keys = 0;

  bool WillCall() const override { return true; }
  void Tick(const Context&, Time, const std::function<::kesh::team::Inputs()>&) override {}
  ::kesh::team::State State() const override {
    ::kesh::team::State st;
    st.login = "ana";
    return st;
  }
  std::vector<::kesh::outputs::Person> People() const override { return {}; }
  bool OverviewCallOwed(Time) const override { return false; }
  void SetOverviewRunner(OverviewRun, std::string) override {}
  ::kesh::health::OverviewStatus OverviewStatus(Time) const override { return {}; }
  std::optional<wire::TeamTopic> Topic(Time now, std::optional<::kesh::team::HereRemotes>, ::kesh::team::PRStates,
                                       std::vector<::kesh::team::WorkspaceScope>, ::kesh::team::MeInputs) const override {
    ++pages;
    wire::TeamTopic t;
    t.at = now;
    t.mode = "team";
    t.selected = key;
    return t;
  }
  std::string TopicInputsKey(Time, std::optional<::kesh::team::HereRemotes>, ::kesh::team::PRStates,
                             std::vector<::kesh::team::WorkspaceScope>, ::kesh::team::MeInputs) const override {
    ++keys;
    return key;
  }
};

// The pass keys the page's inputs and never builds the page: a pass where
// nothing moved since the engine's last build of it says so without a page,
// one where the inputs moved says so (until a build takes them) still
// without one, and the engine's maintenance pass is the one page built.
TEST(TeamArm, ThePassBuildsNoPageAndMovesOnlyWithThePagesInputs) {
  testing::TempDir tmp;
  alone a;
  ASSERT_NO_FATAL_FAILURE(teamAlone(tmp.path(), a));
  std::unique_ptr<engine::Engine>& e = a.e;
  engine::Feature& team = a.team;
  keyedRunner* r = nullptr;
  StateOf(*e).new_runner = [&r](const std::string&) -> Result<std::unique_ptr<TeamRunner>> {
    auto made = std::make_unique<keyedRunner>();
    // The raw pointer is taken before ownership leaves with the return, so that the test can still
    // steer and count the runner. It is good for as long as the engine keeps that runner.
    r = made.get();
    return made;
  };
  (void)team.passes(*e);
  ASSERT_NE(r, nullptr);
  // A warm engine, as its first full build leaves it.
  e->SetFastLocked(std::make_shared<engine::FastInputs>());
  // Asks the maintenance pass for the team topic alone. An ASSERT inside the lambda leaves just
  // the lambda, so after a failed build the page counts below are what show it.
  const auto build = [&e](Time now) {
    engine::PassOutcome out = e->Maintain().Pass(now, {.want = {"team"}});
    ASSERT_TRUE(out.has_value()) << out.error().site << ": " << out.error().r;
  };

  build(kArmNow);
  const int built = r->pages;
  EXPECT_EQ(built, 1);

  // The key is still the one recorded at the build, so the tick reports no change. The page count
  // must stand still while the key has been asked for at least once.
  EXPECT_FALSE(TeamTick(*e, Context(), kArmNow + 5 * kSecond));
  EXPECT_EQ(r->pages, built);
  EXPECT_GE(r->keys, 1);

  r->key = "k2";
  // Two ticks in a row report the move: a tick does not record the new key as seen, so the page
  // stays marked until a build takes it. If the first tick recorded it, a build that came late or
  // failed would lose the change.
  EXPECT_TRUE(TeamTick(*e, Context(), kArmNow + 10 * kSecond));
  EXPECT_TRUE(TeamTick(*e, Context(), kArmNow + 15 * kSecond));
  EXPECT_EQ(r->pages, built);

  build(kArmNow + 20 * kSecond);
  EXPECT_EQ(r->pages, built + 1);
  // The build recorded "k2", so the same key that was reported as moved twice is now unchanged.
  EXPECT_FALSE(TeamTick(*e, Context(), kArmNow + 25 * kSecond));

  // A build the engine did not keep leaves it holding another page than the
  // one the keys were recorded with: the pass marks the page again.
  {
    // The mutex guards the recorded page key, and the inner block lets go of it before the next
    // tick runs.
    std::lock_guard lock(StateOf(*e).mu);
    StateOf(*e).built_page_key = "a page the engine never kept";
  }
  // The inputs key is still "k2", so the mismatch in the page key alone has to produce this
  // answer.
  EXPECT_TRUE(TeamTick(*e, Context(), kArmNow + 30 * kSecond));
}

}  // namespace
}  // namespace kesh::topics::team
