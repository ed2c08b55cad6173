/*
 * Drives teamTick and the pass that TeamPass declares against in-memory fakes. passWorld owns the
 * runner, the state and the counters, and its deps() hands teamTick callbacks that read and write
 * them, so a test sets a few fields, runs ticks at chosen times and reads back what was asked. The
 * page's key is an ordinary string there, and changing it in the middle of a tick is how a test
 * makes the page move. The TeamPass tests leave that world out and pass plain lambdas for the
 * tick, the marking and the teams key.
 */
#include "topics/team/pass.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/clock.h"

namespace kesh::topics::team {
namespace {

// A fixed time: teamTick takes its time as an argument, so a test steps a minute ahead by adding
// to this and never waits.
const Time kPassNow = FromUnix(1'800'000'000);

// A runner that records what the pass asks of it.
class fakeRunner : public TeamRunner {
 public:
  bool will_call = true;
  bool owed = true;
  int ticks = 0;
  int gathered = 0;
  std::vector<::kesh::outputs::Person> people;
  std::function<void()> during_tick;
  OverviewRun run;
  std::string runtime = "unset";
  int wired = 0;

  bool WillCall() const override { return will_call; }
  void Tick(const Context&, Time, const std::function<::kesh::team::Inputs()>& gather) override {
    ++ticks;
    gather();
    ++gathered;
    // Runs after the gathering, so a key changed here is seen only by a key read made once the
    // tick is over.
    if (during_tick) during_tick();
  }
  ::kesh::team::State State() const override { return {}; }
  std::vector<::kesh::outputs::Person> People() const override { return people; }
  bool OverviewCallOwed(Time) const override { return owed; }
  void SetOverviewRunner(OverviewRun r, std::string name) override {
    run = std::move(r);
    runtime = std::move(name);
    ++wired;
  }
  ::kesh::health::OverviewStatus OverviewStatus(Time) const override { return {}; }
  std::optional<wire::TeamTopic> Topic(Time, std::optional<::kesh::team::HereRemotes>, ::kesh::team::PRStates,
                                       std::vector<::kesh::team::WorkspaceScope>, ::kesh::team::MeInputs) const override {
    return std::nullopt;
  }
  std::string TopicInputsKey(Time, std::optional<::kesh::team::HereRemotes>, ::kesh::team::PRStates,
                             std::vector<::kesh::team::WorkspaceScope>, ::kesh::team::MeInputs) const override {
    return "";
  }
};

// The callbacks from deps() capture this object's address, so it must stay in place and outlive
// each tickDeps made from it.
struct passWorld {
  fakeRunner runner;
  TeamState state;
  std::string key = "k1";
  int keys = 0;
  std::vector<std::string> asked_runtimes;
  std::vector<std::string> lines;
  std::vector<std::string> ours;
  std::string claude_exe = "";
  std::string codex_exe = "/usr/bin/codex";
  std::vector<std::string> authored_models;
  int people_checks = 0;

  // Two calls give separate tickDeps over the same runner and state, so what one tick leaves in
  // the state is there for the next. published_key and await_first_build are not set here; a test
  // that needs one sets it on its own copy.
  tickDeps deps() {
    tickDeps d;
    d.runner = &runner;
    d.state = &state;
    d.topic_key = [this](dirRemotes&) {
      ++keys;
      return key;
    };
    d.gather = [](Time, dirRemotes&) { return ::kesh::team::Inputs{}; };
    d.resolve_runtime = [this](std::string_view name, Time) {
      asked_runtimes.emplace_back(name);
      ::kesh::runtimes::Choice c;
      c.Name = std::string(name);
      // Any name other than claude gets codex_exe.
      c.Exe = name == "claude" ? claude_exe : codex_exe;
      return c;
    };
    d.author = [this](const Context&, const ::kesh::runtimes::Choice& c, std::string_view) {
      authored_models.push_back(c.Name);
      ::kesh::runtimes::AuthoringCall call;
      call.Answer.Text = "It went well.";
      call.Answer.SessionID = "native-1";
      return call;
    };
    d.mark_ours = [this](const std::string& s) { ours.push_back(s); };
    d.people_moved = [this] { ++people_checks; };
    d.log = [this](std::string_view l) { lines.emplace_back(l); };
    return d;
  }
};

TEST(TeamTick, SignedOutOrSoloDoesNothing) {
  passWorld w;
  w.runner.will_call = false;
  EXPECT_FALSE(teamTick(w.deps(), Context(), kPassNow));
  EXPECT_EQ(w.runner.ticks, 0);
  // Zero keys shows that the pass gives up before it builds the inputs key, not merely before the
  // tick.
  EXPECT_EQ(w.keys, 0);
  EXPECT_EQ(w.runner.wired, 0);
  tickDeps none = w.deps();
  none.runner = nullptr;
  EXPECT_FALSE(teamTick(none, Context(), kPassNow));
}

TEST(TeamTick, TrueOnlyWhenTheKeyMoved) {
  passWorld w;
  EXPECT_FALSE(teamTick(w.deps(), Context(), kPassNow));
  // With no published key to compare with, the key is built twice, before and after the tick: k1
  // and k1 here, so nothing moved.
  EXPECT_EQ(w.keys, 2);
  EXPECT_EQ(w.runner.ticks, 1);
  EXPECT_EQ(w.runner.gathered, 1);
  EXPECT_EQ(w.people_checks, 1);
  w.runner.during_tick = [&w] { w.key = "k2"; };
  // The key is k1 before the tick and k2 after it. The world keeps k2, which is then the next
  // tick's starting value.
  EXPECT_TRUE(teamTick(w.deps(), Context(), kPassNow + 5 * kSecond));
  // An empty key (no topic, or a key that failed) against a set one moves.
  w.runner.during_tick = [&w] { w.key = ""; };
  EXPECT_TRUE(teamTick(w.deps(), Context(), kPassNow + 10 * kSecond));
}

// With the inputs key the page was last built from at hand, the inputs
// are keyed once a pass, after the tick, and compared with it: a tick that
// moved them, and inputs that moved since the last build, both count.
TEST(TeamTick, ComparesTheLastBuiltKeyWithOneBuildAfterTheTick) {
  struct Case {
    const char* name;
    std::string published;
    std::string during_tick;  // the key the page has after the tick
    bool moved;
  };
  const Case cases[] = {
      {"nothing moved", "k1", "k1", false},
      {"the tick moved the page", "k1", "k2", true},
      {"the page moved since it was last built", "k0", "k1", true},
      {"no page built yet", "", "k1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    passWorld w;
    int published_reads = 0;
    tickDeps d = w.deps();
    d.published_key = [&] {
      ++published_reads;
      return c.published;
    };
    // In the third case the world's key is k1 before and after the tick, so comparing those two
    // would report no move; only the published k0 shows it.
    w.runner.during_tick = [&w, &c] { w.key = c.during_tick; };
    EXPECT_EQ(teamTick(d, Context(), kPassNow), c.moved);
    // One build, not two: the published key takes the place of the build before the tick.
    EXPECT_EQ(w.keys, 1);
    EXPECT_EQ(published_reads, 1);
    EXPECT_EQ(w.runner.ticks, 1);
  }
}

TEST(TeamTick, SkipsBeforeTheFirstBuild) {
  passWorld w;
  tickDeps d = w.deps();
  // A false answer ends the pass before the tick, with a single log line as its only trace.
  d.await_first_build = [] { return false; };
  EXPECT_FALSE(teamTick(d, Context(), kPassNow));
  EXPECT_EQ(w.runner.ticks, 0);
  EXPECT_EQ(w.lines, (std::vector<std::string>{
                         "kesh: team pass skipped: Kesh has not finished its first build since it started; "
                         "try again in a moment"}));
}

TEST(TeamTick, OverviewRuntimeFallsBackToCodexAndIsChosenAtMostOncePerMinute) {
  passWorld w;
  const tickDeps d = w.deps();
  teamTick(d, Context(), kPassNow);
  // The order matters: claude is asked for first, and codex only after it.
  EXPECT_EQ(w.asked_runtimes, (std::vector<std::string>{"claude", "codex"}));
  EXPECT_EQ(w.runner.runtime, "codex");
  ASSERT_TRUE(w.runner.run);
  // Calls the stored function as the overview's writer would. The prompt goes to the author
  // callback, the answer's text comes back as the result, and its session id goes to mark_ours.
  Result<std::string> text = w.runner.run(Context(), "prompt");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "It went well.");
  EXPECT_EQ(w.authored_models, (std::vector<std::string>{"codex"}));
  EXPECT_EQ(w.ours, (std::vector<std::string>{"native-1"}));

  teamTick(d, Context(), kPassNow + 10 * kSecond);
  // Ten seconds after the first choice the minute still holds, so the runner set then stays in
  // place.
  EXPECT_EQ(w.runner.wired, 1);
  teamTick(d, Context(), kPassNow + 60 * kSecond);
  // The limit is inclusive: exactly 60 seconds after the first choice a new one is made.
  EXPECT_EQ(w.runner.wired, 2);
  // Nothing owed: not chosen again, however long it has been.
  w.runner.owed = false;
  teamTick(d, Context(), kPassNow + 10 * kMinute);
  EXPECT_EQ(w.runner.wired, 2);

  // Neither runtime: the writer gets no runner and an empty name.
  passWorld none;
  none.codex_exe = "";
  teamTick(none.deps(), Context(), kPassNow);
  EXPECT_FALSE(none.runner.run);
  EXPECT_EQ(none.runner.runtime, "");
}

TEST(TeamTick, AFailedOverviewRunStillMarksItsSession) {
  passWorld w;
  tickDeps d = w.deps();
  d.author = [](const Context&, const ::kesh::runtimes::Choice&, std::string_view) {
    ::kesh::runtimes::AuthoringCall call;
    call.Answer.SessionID = "native-2";
    // The call carries both a session id and an error. The error must reach the caller with its
    // text unchanged, and the session must be marked all the same.
    call.Err = std::unexpected(Error("codex: exit status 1"));
    return call;
  };
  teamTick(d, Context(), kPassNow);
  ASSERT_TRUE(w.runner.run);
  Result<std::string> text = w.runner.run(Context(), "prompt");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "codex: exit status 1");
  EXPECT_EQ(w.ours, (std::vector<std::string>{"native-2"}));
}

// The workspaces read only the teams' memberships: with their key at hand a
// tick that moved only the page (a board pull's times) marks the team
// topic alone, and one that moved the memberships marks the workspaces.
TEST(TeamPassDecl, MarksTheWorkspacesOnlyWhenTheTeamsMoved) {
  struct Case {
    const char* name;
    bool page;
    bool teams;
    std::vector<std::string> marked;
  };
  const Case cases[] = {
      {"nothing", false, false, {}},
      {"the page alone", true, false, {"team"}},
      {"the page and the teams", true, true, {"team", "workspaces"}},
      {"the teams alone", false, true, {"workspaces"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> marked;
    // Counts the calls, since an empty list alone could not tell no call from a call with nothing
    // in it.
    int marks = 0;
    std::string teams = "t_1\0Core\0";
    passes::Pass p = TeamPass(
        [&](const Context&, Time) {
          // The teams key grows inside the tick, so the pass sees a move only if it compares a
          // value taken before the tick with one taken after.
          if (c.teams) teams += "github.com/acme/app";
          return c.page;
        },
        [&](const std::vector<std::string>& t) {
          marked = t;
          ++marks;
        },
        kTeamEvery, 30 * kSecond, [&] { return teams; });
    const Context ctx;
    passes::Run r{.ctx = ctx, .clock = SystemClock(), .now = kPassNow};
    p.body(r);
    EXPECT_EQ(marked, c.marked);
    EXPECT_EQ(marks, c.marked.empty() ? 0 : 1);
  }
}

TEST(TeamPassDecl, MarksTeamAndWorkspacesOnAChange) {
  std::vector<std::string> marked;
  bool changed = false;
  // No teams key is given here, so the pass cannot tell the page from the memberships and marks
  // both topics on a change.
  passes::Pass p = TeamPass([&](const Context&, Time) { return changed; },
                            [&](const std::vector<std::string>& t) { marked = t; }, kTeamEvery, 30 * kSecond);
  EXPECT_EQ(p.name, "team look");
  EXPECT_EQ(p.period, 5 * kSecond);
  ASSERT_TRUE(p.gate);
  const Context ctx;
  passes::Run r{.ctx = ctx, .clock = SystemClock(), .now = kPassNow};
  p.body(r);
  EXPECT_TRUE(marked.empty());
  // The tick lambda holds this flag by reference, so the same pass can be run again with the other
  // answer.
  changed = true;
  p.body(r);
  EXPECT_EQ(marked, (std::vector<std::string>{"team", "workspaces"}));
}

}  // namespace
}  // namespace kesh::topics::team
