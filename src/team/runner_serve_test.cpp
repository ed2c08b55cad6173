// The team runner against the real `kesh team serve` with the fake forge's
// file, on each database: machines signed in through the runner's own
// sign-in flow, a team made and joined through the client, passes driven
// with the test's clock and inputs the test edits between passes, and a
// loopback proxy in front of each machine's service for the counts and the
// misbehaving answers.
#include "team/runner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json_record.h"
#include "outputs/row_people.h"
#include "sqldb/testing/test_database.h"
#include "platform/team_machine.h"
#include "team/login.h"
#include "team/mode.h"
#include "team/plans.h"
#include "team/words.h"
#include "teamsvc/fake_forge.h"
#include "teamsvc/testing/proxy.h"
#include "teamsvc/testing/serve_fixture.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kesh::team {
namespace {

using teamsvc::testing::Proxy;

constexpr std::string_view kApp = "github.com/Octo-Org/app";
constexpr std::string_view kLib = "github.com/Octo-Org/lib";

// The file's modification time and size; zeros when it is missing.
struct fileStamp {
  int64_t mod = 0, size = 0;
  mode_t mode = 0;
  friend bool operator==(const fileStamp&, const fileStamp&) = default;
};
fileStamp stampFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, st.st_size, st.st_mode & 07777};
}

// One machine: a state folder, its runner, its proxy, its inputs and log.
struct runnerMachine {
  std::string dir;
  std::unique_ptr<Proxy> proxy;
  std::unique_ptr<Runner> runner;
  Inputs inputs;
  mutable std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
  int gathered = 0;

  Gather gather() {
    return [this] {
      ++gathered;
      return inputs;
    };
  }
  std::vector<std::string> logged() const {
    std::lock_guard lock(mu);
    return lines;
  }
  Cached board(const std::string& team) const { return runner->Boards().Board(team).first; }
};

InputTask rootTask(std::string id, std::string title, std::string_view repo) {
  InputTask t;
  t.id = std::move(id);
  t.title = std::move(title);
  t.agent = "builder";
  t.state = "active";
  t.repo = std::string(repo);
  t.since = FromUnix(1700000000);
  return t;
}

// Whether any person of the board has a root task with this title.
bool boardShows(const Cached& c, std::string_view login, std::string_view title) {
  if (!c.board) return false;
  for (const BoardPerson& p : c.board->people) {
    if (p.login != login || !p.summary.decoded) continue;
    for (const SummaryTask& t : p.summary.decoded->root_tasks)
      if (t.title == title) return true;
  }
  return false;
}

class RunnerServe : public teamsvc::testing::ServeFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServeFixture::SetUp());
    data_.people["Octo"] = teamsvc::FakePerson{"1", "octo@example.com", "Octo"};
    data_.people["mona"] = teamsvc::FakePerson{"2", "", "Mona"};
    data_.installations["Octo-Org"] = {std::string(kApp), std::string(kLib)};
    data_.permissions[std::string(kApp)] = {{"Octo", "admin"}, {"mona", "write"}};
    data_.permissions[std::string(kLib)] = {{"Octo", "write"}, {"mona", "write"}};
    WriteForge("Octo");
    ASSERT_NO_FATAL_FAILURE(Start());
  }
  void TearDown() override {
    for (auto& m : machines_) m->runner.reset();
    ServeFixture::TearDown();
  }
  RunnerOptions options(runnerMachine* m, Duration client_timeout = 5 * kSecond) {
    RunnerOptions o;
    o.clock = &clock_;
    o.client_timeout = client_timeout;
    o.mo.present = [](const std::vector<std::string>&) { return mobridge::Presence{false, "no mo here"}; };
    o.log = [m](std::string_view line) {
      std::lock_guard lock(m->mu);
      m->lines.emplace_back(line);
    };
    return o;
  }
  // A machine signed in as who through its runner's sign-in flow, behind a
  // proxy of its own.
  runnerMachine& machine(const std::string& name, const std::string& who,
                         Duration client_timeout = 5 * kSecond) {
    auto m = std::make_unique<runnerMachine>();
    m->dir = dir_.Sub(name);
    m->proxy = ProxyToService();
    auto r = NewRunner(m->dir, options(m.get(), client_timeout));
    EXPECT_TRUE(r) << r.error().text();
    m->runner = std::move(*r);
    WriteForge(who);
    Result<Client> open = Client::Dial(m->proxy->url(), "");
    EXPECT_TRUE(open);
    const Status signed_in = teamsvc::testing::SignInOnClock(
        clock_, [&] { return m->runner->Login().Run(Context(), *open, m->dir); });
    EXPECT_TRUE(signed_in) << signed_in.error().text();
    m->inputs.person = {who, data_.people[who].name, name, "b1"};
    machines_.push_back(std::move(m));
    return *machines_.back();
  }
  Client client(runnerMachine& m) {
    Result<Client> c = m.runner->Client();
    EXPECT_TRUE(c) << c.error().text();
    return *c;
  }
  // Octo's team Core over app, joined by mona when given.
  TeamRecord makeTeam(runnerMachine& owner, runnerMachine* joiner, const std::string& name = "Core",
                      std::vector<std::string> repos = {std::string(kApp)}) {
    // A failed call ends the set-up there: its result holds no record to go on with.
    Result<TeamRecord> made = client(owner).Create(ctx_, name, repos);
    EXPECT_TRUE(made) << made.error().text();
    if (!made) return TeamRecord{};
    EXPECT_TRUE(owner.runner->Remember(*made));
    if (joiner != nullptr) {
      Result<Invitation> inv = client(owner).Invite(ctx_, made->id, "mona", "");
      EXPECT_TRUE(inv) << inv.error().text();
      if (!inv) return *made;
      Result<TeamRecord> joined = client(*joiner).Join(ctx_, inv->code);
      EXPECT_TRUE(joined) << joined.error().text();
      if (joined) {
        EXPECT_TRUE(joiner->runner->Remember(*joined));
      }
    }
    return *made;
  }
  void tick(runnerMachine& m, Time at) { m.runner->Tick(ctx_, at, m.gather()); }
  // Octo's machine a and mona's b on Core, each with a root task of its own.
  struct octoAndMona {
    runnerMachine& a;
    runnerMachine& b;
    TeamRecord core;
  };
  octoAndMona twoOnCore(Duration a_timeout = 5 * kSecond) {
    runnerMachine& a = machine("a", "Octo", a_timeout);
    runnerMachine& b = machine("b", "mona");
    TeamRecord core = makeTeam(a, &b);
    a.inputs.tasks = {rootTask("T-1", "Fix the login race", kApp)};
    b.inputs.tasks = {rootTask("T-7", "Tidy the lexer", kApp)};
    return {a, b, std::move(core)};
  }

  const Context ctx_ = Context::Background();
  testing::FakeClock clock_;
  std::vector<std::unique_ptr<runnerMachine>> machines_;
  const Time t0_ = FromUnix(1767225600);  // the passes' own clock
};

// A second person signing in through the daemon's runner where the first
// one did: the runner takes the machine id the service gave at once.
TEST_P(RunnerServe, ASecondPersonsSignInGivesTheRunnerItsOwnMachineId) {
  runnerMachine& a = machine("a", "Octo");
  const std::string own = platform::MachineID(a.dir);
  EXPECT_EQ(a.runner->MachineID(), own);
  WriteForge("mona");
  Result<Client> open = Client::Dial(a.proxy->url(), "");
  ASSERT_TRUE(open);
  const Status signed_in =
      teamsvc::testing::SignInOnClock(clock_, [&] { return a.runner->Login().Run(Context(), *open, a.dir); });
  ASSERT_TRUE(signed_in) << signed_in.error().text();
  EXPECT_NE(a.runner->MachineID(), own);
  EXPECT_EQ(a.runner->MachineID(), MachineIDOf(a.dir));
}

TEST_P(RunnerServe, TwoMachinesCheckInOnlyWhenDueAndSeeEachOther) {
  const auto [a, b, core] = twoOnCore();
  const std::string cache = a.dir + "/team-cache.json";

  tick(a, t0_);
  EXPECT_EQ(a.proxy->Count(":checkin"), 1);
  const fileStamp first = stampFile(cache);
  ASSERT_NE(first.size, 0);
  EXPECT_EQ(first.mode, 0600);
  tick(b, t0_);
  EXPECT_TRUE(boardShows(b.board(core.id), "Octo", "Fix the login race"));
  EXPECT_EQ(b.runner->Reachable().reachable, true);

  // Five seconds on, equal inputs: no request, nothing built, no cache write.
  a.proxy->ResetCounts();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a rewrite would move the mtime
  tick(a, t0_ + 5 * kSecond);
  EXPECT_EQ(a.proxy->Count(""), 0) << a.proxy->Seen().front();
  EXPECT_EQ(a.runner->builds(), 1);
  EXPECT_EQ(stampFile(cache), first);

  // A changed title checks in at the next pass; B sees it at its next due pull.
  a.inputs.tasks[0].title = "Fix the login race for good";
  tick(a, t0_ + 10 * kSecond);
  EXPECT_EQ(a.proxy->Count(":checkin"), 1);
  EXPECT_EQ(a.runner->builds(), 2);
  b.proxy->ResetCounts();
  tick(b, t0_ + 10 * kSecond);
  EXPECT_EQ(b.proxy->Count(":checkin"), 0);
  EXPECT_FALSE(boardShows(b.board(core.id), "Octo", "Fix the login race for good"));
  tick(b, t0_ + 12500 * kMillisecond);
  EXPECT_EQ(b.proxy->Count(":checkin"), 1);
  EXPECT_TRUE(boardShows(b.board(core.id), "Octo", "Fix the login race for good"));

  // The heartbeat: 27.5 s after the last check-in, with nothing changed.
  a.proxy->ResetCounts();
  tick(a, t0_ + 37 * kSecond);
  EXPECT_EQ(a.proxy->Count(":checkin"), 1);  // the selected team's board was due
  a.proxy->ResetCounts();
  ASSERT_TRUE(a.runner->Select(""));
  tick(a, t0_ + 42 * kSecond);
  EXPECT_EQ(a.proxy->Count(":checkin"), 0);
  tick(a, t0_ + 64500 * kMillisecond);
  EXPECT_EQ(a.proxy->Count(":checkin"), 1);
  EXPECT_EQ(a.runner->Sender().LastSent(core.id).at, t0_ + 64500 * kMillisecond);
  EXPECT_TRUE(a.logged().empty()) << a.logged().front();
}

// The teammate whose report did not change since the last pull is held as
// that pull made them: the very admitted summary and report text, shared
// across the two boards; once it changes, the next pull makes it anew.
TEST_P(RunnerServe, APullTakesTheTeammatesReportItBringsAgainUnchanged) {
  const auto [a, b, core] = twoOnCore();
  tick(a, t0_);
  tick(b, t0_);
  const auto octo = [&](const Cached& c) -> const BoardPerson* {
    if (!c.board) return nullptr;
    for (const BoardPerson& p : c.board->people)
      if (p.login == "Octo" && p.summary.decoded && p.machines.size() == 1) return &p;
    return nullptr;
  };
  const Cached first = b.board(core.id);
  ASSERT_NE(octo(first), nullptr);

  tick(b, t0_ + 12500 * kMillisecond);
  const Cached second = b.board(core.id);
  ASSERT_NE(second.board, first.board);
  ASSERT_NE(octo(second), nullptr);
  EXPECT_TRUE(octo(second)->summary.decoded.SameAs(octo(first)->summary.decoded));
  EXPECT_TRUE(octo(second)->machines[0].summary.SameAs(octo(first)->machines[0].summary));

  a.inputs.tasks[0].title = "Fix the login race for good";
  tick(a, t0_ + 15 * kSecond);
  tick(b, t0_ + 25 * kSecond);
  const Cached third = b.board(core.id);
  ASSERT_TRUE(boardShows(third, "Octo", "Fix the login race for good"));
  EXPECT_FALSE(octo(third)->summary.decoded.SameAs(octo(second)->summary.decoded));
  EXPECT_FALSE(octo(third)->machines[0].summary.SameAs(octo(second)->machines[0].summary));
}

// A machine with 700 open root tasks, whose whole board would be more than
// twice what the service takes, still checks in: the rows least worth a
// teammate's attention are left out and counted, and it is not due again
// until something changes.
TEST_P(RunnerServe, ABusyMachineChecksInWithTheRowsThatDidNotFitLeftOut) {
  runnerMachine& a = machine("a", "Octo");
  runnerMachine& b = machine("b", "mona");
  const TeamRecord core = makeTeam(a, &b);
  const char* kStates[] = {"active", "ready", "ready", "blocked", "handed_off", "waiting"};
  for (int i = 0; i < 700; ++i) {
    InputTask t = rootTask(
        "T-" + std::to_string(1000 + i),
        "Move the claim check of the work ledger behind its lease " + std::to_string(i), kApp);
    t.state = kStates[i % 6];
    t.paths = {"src/work/ledger/claim_check.cpp", "src/work/ledger/lease.h"};
    a.inputs.tasks.push_back(std::move(t));
  }

  tick(a, t0_);
  EXPECT_EQ(a.proxy->Count(":checkin"), 1);
  EXPECT_EQ(a.board(core.id).sentence, "");
  EXPECT_TRUE(a.logged().empty()) << a.logged().front();
  const auto sent = a.runner->Sender().LastSent(core.id);
  ASSERT_TRUE(sent.found);
  EXPECT_EQ(sent.at, t0_);
  ASSERT_LT(sent.summary.root_tasks.size(), 700u);
  int64_t full = 0;
  for (const NotSentCount& c : sent.summary.local.not_sent)
    if (c.reason == NotSentTaskFull) full = c.n;
  EXPECT_EQ(full, 700 - static_cast<int64_t>(sent.summary.root_tasks.size()));
  EXPECT_EQ(sent.summary.counts.active, 117);

  // Recorded as sent, so the next pass sends nothing.
  a.proxy->ResetCounts();
  tick(a, t0_ + 5 * kSecond);
  EXPECT_EQ(a.proxy->Count(":checkin"), 0);

  // The teammate sees the active work.
  tick(b, t0_);
  EXPECT_TRUE(boardShows(b.board(core.id), "Octo",
                         "Move the claim check of the work ledger behind its lease 696"));
}

TEST_P(RunnerServe, AnUnreachableServiceFreezesTheBoardUntilTheNextArrival) {
  runnerMachine& a = machine("a", "Octo");
  const TeamRecord core = makeTeam(a, nullptr);
  a.inputs.tasks = {rootTask("T-1", "Fix the login race", kApp)};
  tick(a, t0_);
  ASSERT_NE(a.board(core.id).board, nullptr);
  EXPECT_EQ(a.runner->Reachable().since, t0_);

  a.proxy->Dark(true);
  a.inputs.tasks[0].title = "Fix the login race for good";
  tick(a, t0_ + 5 * kSecond);
  Cached frozen = a.board(core.id);
  EXPECT_TRUE(frozen.frozen);
  EXPECT_TRUE(boardShows(frozen, "Octo", "Fix the login race"));
  EXPECT_EQ(frozen.at, t0_);
  EXPECT_FALSE(a.runner->Reachable().reachable);
  EXPECT_EQ(a.runner->Reachable().since, t0_ + 5 * kSecond);
  const Summary kept = a.runner->Sender().LastSent(core.id).summary;
  ASSERT_EQ(kept.root_tasks.size(), 1u);
  EXPECT_FALSE(kept.root_tasks[0].title.ends_with("good"));

  a.proxy->Light();
  tick(a, t0_ + 10 * kSecond);  // the change is still unsent, so it is due
  Cached back = a.board(core.id);
  EXPECT_FALSE(back.frozen);
  EXPECT_TRUE(boardShows(back, "Octo", "Fix the login race for good"));
  EXPECT_TRUE(a.runner->Reachable().reachable);
  EXPECT_EQ(a.runner->Reachable().since, t0_ + 10 * kSecond);
}

TEST_P(RunnerServe, OneTeamReachedIsEnoughForReachable) {
  runnerMachine& a = machine("a", "Octo");
  const TeamRecord core = makeTeam(a, nullptr, "Core", {std::string(kApp)});
  const TeamRecord ops = makeTeam(a, nullptr, "Ops", {std::string(kLib)});
  a.inputs.tasks = {rootTask("T-1", "Fix the login race", kApp), rootTask("T-2", "Rotate", kLib)};
  a.proxy->Dark(true, Duration::zero(), ops.id);
  tick(a, t0_);
  EXPECT_TRUE(a.runner->Reachable().reachable);
  EXPECT_FALSE(a.board(core.id).frozen);
  EXPECT_TRUE(a.board(ops.id).frozen);
  EXPECT_EQ(a.board(ops.id).board, nullptr);
  EXPECT_TRUE(a.runner->Sender().LastSent(core.id).found);
  EXPECT_FALSE(a.runner->Sender().LastSent(ops.id).found);
}

TEST_P(RunnerServe, ARefusalAndAMisroutedBoardAreShownAndNotTaken) {
  const auto [a, b, core] = twoOnCore();
  tick(a, t0_);

  // A board that names another team is refused rather than adopted.
  b.proxy->RewriteTeamID("t_00000000000000ff");
  tick(b, t0_);
  Cached misrouted = b.board(core.id);
  EXPECT_EQ(misrouted.local, MisroutedBoard("Core", core.id, "t_00000000000000ff"));
  EXPECT_EQ(misrouted.board, nullptr);
  EXPECT_FALSE(b.runner->Sender().LastSent(core.id).found);
  EXPECT_TRUE(b.runner->Reachable().reachable);
  b.proxy->RewriteTeamID("");
  tick(b, t0_ + kSecond);  // nothing was recorded as sent, so it is due
  ASSERT_TRUE(boardShows(b.board(core.id), "Octo", "Fix the login race"));
  EXPECT_EQ(b.board(core.id).local, "");

  // The owner removes mona: the service's sentence, the last board kept.
  ASSERT_TRUE(client(a).Person(ctx_, core.id, "mona", "remove"));
  b.inputs.tasks[0].title = "Tidy the lexer again";
  tick(b, t0_ + 2 * kSecond);
  Cached refused = b.board(core.id);
  EXPECT_FALSE(refused.sentence.empty());
  EXPECT_FALSE(refused.frozen);
  EXPECT_TRUE(boardShows(refused, "Octo", "Fix the login race"));
  EXPECT_TRUE(b.runner->Reachable().reachable);
  const Summary b_sent = b.runner->Sender().LastSent(core.id).summary;
  ASSERT_EQ(b_sent.root_tasks.size(), 1u);
  EXPECT_EQ(b_sent.root_tasks[0].title, "Tidy the lexer");
}

TEST_P(RunnerServe, AGuardRefusalIsPrintedOnceAndItsClearingOnce) {
  runnerMachine& a = machine("a", "Octo");
  const TeamRecord core = makeTeam(a, nullptr);
  a.inputs.tasks = {rootTask("T-1", "Fix the login race", kApp)};
  const std::string good_machine = a.inputs.person.machine;
  a.inputs.person.machine = "laptop\nin two lines";
  const std::string refusal =
      "nothing was sent for Core · this machine's own check refused the summary: the machine "
      "name spans lines, so it is transcript text rather than a title";
  for (int i = 0; i < 5; ++i) tick(a, t0_ + i * 5 * kSecond);
  EXPECT_EQ(a.proxy->Count(":checkin"), 0);
  EXPECT_EQ(a.runner->builds(), 1);  // the refusal stands until the inputs move
  EXPECT_EQ(a.board(core.id).local, refusal);
  EXPECT_EQ(a.logged(), (std::vector<std::string>{"kesh: " + refusal + "\n"}));
  EXPECT_FALSE(a.runner->Reachable().reachable);
  EXPECT_TRUE(IsZero(a.runner->Reachable().since));  // no verdict without a call

  a.inputs.person.machine = good_machine;
  tick(a, t0_ + 25 * kSecond);
  tick(a, t0_ + 30 * kSecond);
  EXPECT_EQ(a.proxy->Count(":checkin"), 1);
  EXPECT_EQ(a.board(core.id).local, "");
  ASSERT_EQ(a.logged().size(), 2u);
  EXPECT_EQ(a.logged()[1],
            "kesh: Core is being checked in again — this machine's own check no longer refuses "
            "the summary\n");
}

TEST_P(RunnerServe, ARestartRestoresWhatWasSentAndPulledAndEveryTeamIsDueAtOnce) {
  const auto [a, b, core] = twoOnCore();
  tick(b, t0_);
  tick(a, t0_);
  ASSERT_TRUE(boardShows(a.board(core.id), "mona", "Tidy the lexer"));

  RunnerOptions o = options(&a);
  Result<std::unique_ptr<Runner>> again = NewRunner(a.dir, o);
  ASSERT_TRUE(again) << again.error().text();
  Runner& r = **again;
  const Summary read_back = r.Sender().LastSent(core.id).summary;
  ASSERT_EQ(read_back.root_tasks.size(), 1u);
  EXPECT_EQ(read_back.root_tasks[0].title, "Fix the login race");
  EXPECT_EQ(r.Sender().LastSent(core.id).at, t0_);
  auto [entry, found] = r.Boards().Board(core.id);
  ASSERT_TRUE(found);
  EXPECT_TRUE(boardShows(entry, "mona", "Tidy the lexer"));
  EXPECT_TRUE(r.Boards().Due(core.id, core.id, t0_ + kSecond));
  a.proxy->ResetCounts();
  r.Tick(ctx_, t0_ + kSecond, a.gather());  // equal inputs, but the board is due
  EXPECT_EQ(a.proxy->Count(":checkin"), 1);

  // A cache others may read is not trusted.
  ASSERT_EQ(::chmod((a.dir + "/team-cache.json").c_str(), 0644), 0);
  Result<std::unique_ptr<Runner>> loose = NewRunner(a.dir, o);
  ASSERT_TRUE(loose) << loose.error().text();
  EXPECT_FALSE((*loose)->Sender().LastSent(core.id).found);
  EXPECT_FALSE((*loose)->Boards().Board(core.id).second);
}

TEST_P(RunnerServe, TeamJsonWrittenOrRemovedElsewhereIsNoticed) {
  runnerMachine& a = machine("a", "Octo");
  makeTeam(a, nullptr);
  a.inputs.tasks = {rootTask("T-1", "Fix the login race", kApp)};
  const std::string file = a.dir + "/team.json";

  // Another runner (a `team` verb) flips the switch: this one sees it.
  Result<std::unique_ptr<Runner>> verb = NewRunner(a.dir, options(&a));
  ASSERT_TRUE(verb) << verb.error().text();
  ASSERT_TRUE((*verb)->SetMode("solo"));
  EXPECT_EQ(a.runner->State().mode, "solo");
  EXPECT_FALSE(a.runner->WillCall());
  a.proxy->ResetCounts();
  tick(a, t0_);
  EXPECT_EQ(a.proxy->Count(""), 0);
  ASSERT_TRUE((*verb)->SetMode("team"));
  EXPECT_TRUE(a.runner->WillCall());

  // Made readable by others: the last good state serves; a new runner fails.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), nullptr, 0), 0);  // the stamp moves
  EXPECT_TRUE(a.runner->State().SignedIn());
  Result<std::unique_ptr<Runner>> refused = NewRunner(a.dir, options(&a));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("Run `chmod 600 " + file + "` and try again"),
            std::string::npos)
      << refused.error().text();
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

  // Removed: signed out, nothing asked of the service.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  EXPECT_FALSE(a.runner->WillCall());
  a.proxy->ResetCounts();
  tick(a, t0_ + kMinute);
  EXPECT_EQ(a.proxy->Count(""), 0);
  EXPECT_EQ(a.gathered, 0);
}

TEST_P(RunnerServe, TheBoardsMembershipIsAdoptedOnlyWhenItDiffers) {
  runnerMachine& a = machine("a", "Octo");
  const TeamRecord core = makeTeam(a, nullptr, "Core", {std::string(kApp), std::string(kLib)});
  a.inputs.tasks = {rootTask("T-1", "Fix the login race", kApp)};
  const std::string file = a.dir + "/team.json";
  const fileStamp before = stampFile(file);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a rewrite would move the mtime
  tick(a, t0_);
  EXPECT_EQ(stampFile(file), before);

  ASSERT_TRUE(client(a).RemoveRepo(ctx_, core.id, kLib));
  ASSERT_TRUE(client(a).Rename(ctx_, core.id, "Core 2"));
  tick(a, t0_ + 15 * kSecond);  // the selected team's board is due
  const State st = a.runner->State();
  ASSERT_EQ(st.Teams().size(), 1u);
  EXPECT_EQ(st.Teams()[0], (Membership{core.id, "Core 2", "owner", {std::string(kApp)}}));
  EXPECT_NE(stampFile(file), before);
  EXPECT_EQ(stampFile(file).mode, 0600);
}

TEST_P(RunnerServe, ARepositoryTakenOffTheTeamIsLearntFromTheRefusalAndLeftOutAfter) {
  runnerMachine& a = machine("a", "Octo");
  runnerMachine& b = machine("b", "mona");
  const TeamRecord core = makeTeam(a, &b, "Core", {std::string(kApp), std::string(kLib)});
  a.inputs.tasks = {rootTask("T-1", "Fix the login race", kApp), rootTask("T-2", "Rotate", kLib)};
  tick(a, t0_);
  ASSERT_EQ(a.proxy->Count(":checkin"), 1);

  // The service refuses a summary with a row of a repository it no longer
  // lists for the team; no board comes back to learn that from.
  ASSERT_TRUE(client(a).RemoveRepo(ctx_, core.id, kLib));
  a.inputs.tasks[0].title = "Fix the login race for good";
  a.proxy->ResetCounts();
  tick(a, t0_ + 5 * kSecond);
  ASSERT_EQ(a.proxy->Count(":checkin"), 1);
  EXPECT_FALSE(a.board(core.id).sentence.empty());
  EXPECT_EQ(a.proxy->Count("GET /v1/teams"), 1);
  ASSERT_EQ(a.runner->State().Teams().size(), 1u);
  EXPECT_EQ(a.runner->State().Teams()[0].repos, std::vector<std::string>{std::string(kApp)});

  // The next check-in goes through without the row.
  const size_t before = a.proxy->Requests().size();
  tick(a, t0_ + 10 * kSecond);
  const std::vector<Proxy::Recorded> sent = a.proxy->Requests();
  ASSERT_GT(sent.size(), before);
  EXPECT_EQ(sent.back().body.find("Octo-Org/lib"), std::string::npos) << sent.back().body;
  EXPECT_NE(sent.back().body.find("Fix the login race for good"), std::string::npos);
  EXPECT_EQ(a.board(core.id).sentence, "");
  EXPECT_TRUE(boardShows(a.board(core.id), "Octo", "Fix the login race for good"));

  // Refusals that go on (mona removed from the team) ask for the
  // membership once a minute at most.
  b.inputs.tasks = {rootTask("T-7", "Tidy the lexer", kApp)};
  ASSERT_TRUE(client(a).Person(ctx_, core.id, "mona", "remove"));
  std::string asked;
  for (int i = 0; i < 14; ++i) {
    b.proxy->ResetCounts();
    b.inputs.tasks[0].title = "Tidy the lexer, take " + std::to_string(i);
    tick(b, t0_ + (15 + 5 * i) * kSecond);
    EXPECT_EQ(b.proxy->Count(":checkin"), 1);
    asked += b.proxy->Count("GET /v1/teams") ? 'x' : '.';
  }
  EXPECT_EQ(asked, "x...........x.");
  EXPECT_EQ(b.runner->State().Teams().size(), 1u) << "a team the service no longer lists is not forgotten here";
}

InputPlan inputPlan(std::string id, std::string_view repo, Time changed) {
  InputPlan p;
  p.id = std::move(id);
  p.title = "Ship the door";
  p.repo = std::string(repo);
  p.state = "in_motion";
  p.changed_at = changed;
  p.goal = "The door ships.";
  p.steps = {InputPlanStep{.key = "build", .kind = "task", .title = "Build it", .state = "ready"}};
  return p;
}

std::vector<std::string> putsOf(const Proxy& p) {
  std::vector<std::string> puts;
  for (const std::string& s : p.Seen()) {
    if (s.starts_with("PUT ")) puts.push_back(s.substr(s.rfind('/') + 1));
  }
  return puts;
}

TEST_P(RunnerServe, PlanCopiesGoInIdOrderOnceAndATeammateReadsThemBack) {
  runnerMachine& a = machine("a", "Octo");
  runnerMachine& b = machine("b", "mona");
  const TeamRecord core = makeTeam(a, &b);
  a.inputs.plans = {inputPlan("P-2", kApp, t0_), inputPlan("P-10", kApp, t0_), inputPlan("P-3", kApp, t0_)};
  a.proxy->ResetCounts();
  tick(a, t0_);
  EXPECT_EQ(putsOf(*a.proxy), (std::vector<std::string>{"P-10", "P-2", "P-3"}));
  tick(a, t0_ + 30 * kSecond);  // the heartbeat: the copies are unchanged
  EXPECT_EQ(a.proxy->Count(":checkin"), 2);
  EXPECT_EQ(putsOf(*a.proxy).size(), 3u);
  a.inputs.plans[0].title = "Ship the back door";  // the row moves, not the copy
  a.inputs.plans[1].goal = "The door ships today.";
  tick(a, t0_ + 35 * kSecond);
  EXPECT_EQ(putsOf(*a.proxy), (std::vector<std::string>{"P-10", "P-2", "P-3", "P-10"}));

  const Summary sent = a.runner->Sender().LastSent(core.id).summary;
  ASSERT_TRUE(sent.copies.contains("P-10"));
  const PlanCopy& mine = sent.copies.at("P-10");
  Result<Client::fetchedCopy> got =
      client(b).GetPlanCopy(ctx_, core.id, a.runner->MachineID(), "P-10", "");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(got->not_modified);
  EXPECT_EQ(json::Encode(got->copy).value(), json::Encode(mine).value());
  EXPECT_EQ(CopyHash(got->copy), got->copy.hash);
  Result<Client::fetchedCopy> same =
      client(b).GetPlanCopy(ctx_, core.id, a.runner->MachineID(), "P-10", got->copy.hash);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_TRUE(same->not_modified);
  EXPECT_EQ(same->copy, PlanCopy{});
  Result<Client::fetchedCopy> none =
      client(b).GetPlanCopy(ctx_, core.id, a.runner->MachineID(), "P-99", "");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrNoCopy)) << none.error().text();
}

TEST_P(RunnerServe, AServiceWithoutPlanCopiesIsLeftAloneAnHourAndADownOneBacksOff) {
  runnerMachine& a = machine("a", "Octo");
  const TeamRecord core = makeTeam(a, nullptr);
  a.inputs.plans = {inputPlan("P-1", kApp, t0_)};
  a.proxy->SetCopies(Proxy::Copies::kNotFoundBare);
  a.proxy->ResetCounts();
  tick(a, t0_);
  EXPECT_EQ(putsOf(*a.proxy).size(), 1u);
  bool old = false;
  a.runner->TopicWith(t0_, std::nullopt, {}, {}, {}, [&](const TopicInputs& in) {
    old = in.plan_copies_old.contains(core.id);
  });
  EXPECT_TRUE(old);
  a.inputs.plans[0].goal = "Changed.";
  tick(a, t0_ + 5 * kSecond);
  tick(a, t0_ + 59 * kMinute);
  EXPECT_EQ(a.proxy->Count(":checkin"), 3);
  EXPECT_EQ(putsOf(*a.proxy).size(), 1u);  // no PUT within the hour
  a.proxy->SetCopies(Proxy::Copies::kPass);
  a.inputs.plans[0].goal = "Changed again.";
  tick(a, t0_ + 61 * kMinute);
  EXPECT_EQ(putsOf(*a.proxy).size(), 2u);

  // Uploads to a dark service wait 1, 2, 4, 8 and 16 minutes; a success
  // ends the back-off.
  const Summary s = a.runner->Sender().LastSent(core.id).summary;
  // A check-in that failed leaves nothing to go on with: the test ends
  // there rather than reading past an empty list.
  ASSERT_FALSE(s.copies.empty());
  ASSERT_EQ(a.runner->State().Teams().size(), 1u);
  const Membership m = a.runner->State().Teams()[0];
  planCopies up;
  const Client c = client(a);
  a.proxy->Dark(true, Duration::zero(), "/plans");
  Time at = t0_;
  for (int wait : {1, 2, 4, 8, 16}) {
    const size_t before = putsOf(*a.proxy).size();
    EXPECT_TRUE(up.upload(ctx_, c, at, m, s).empty());
    EXPECT_EQ(putsOf(*a.proxy).size(), before + 1) << wait;
    up.upload(ctx_, c, at + wait * kMinute - kSecond, m, s);
    EXPECT_EQ(putsOf(*a.proxy).size(), before + 1) << wait;
    at += wait * kMinute;
  }
  a.proxy->Light();
  up.upload(ctx_, c, at, m, s);
  const size_t sent = putsOf(*a.proxy).size();
  up.upload(ctx_, c, at + kSecond, m, s);
  EXPECT_EQ(putsOf(*a.proxy).size(), sent);  // sent, so done for the hour
  Summary changed = s;
  changed.copies.begin()->second.hash = "0000000000000000";  // as a changed copy would be
  a.proxy->Dark(true, Duration::zero(), "/plans");
  up.upload(ctx_, c, at + 2 * kSecond, m, changed);
  a.proxy->Light();
  up.upload(ctx_, c, at + 2 * kSecond + kMinute, m, changed);  // back to one minute
  EXPECT_EQ(putsOf(*a.proxy).size(), sent + 2);
}

TEST_P(RunnerServe, ARefusedCopyIsHeldAnHourAndPrintedOncePerHash) {
  runnerMachine& a = machine("a", "Octo");
  const TeamRecord core = makeTeam(a, nullptr);
  a.inputs.plans = {inputPlan("P-1", kApp, t0_)};
  tick(a, t0_);
  ASSERT_EQ(a.runner->State().Teams().size(), 1u);
  const Membership m = a.runner->State().Teams()[0];
  Summary s = a.runner->Sender().LastSent(core.id).summary;
  ASSERT_TRUE(s.copies.contains("P-1"));
  // A copy of a plan the last summary does not list: the service refuses it.
  PlanCopy stray = s.copies.at("P-1");
  stray.id = "P-77";
  stray.hash = CopyHash(stray);
  s.copies["P-77"] = stray;
  // And one of a repository not on the team: this machine refuses it.
  PlanCopy foreign = s.copies.at("P-1");
  foreign.id = "P-78";
  foreign.repo = "github.com/else/where";
  foreign.hash = CopyHash(foreign);
  s.copies["P-78"] = foreign;

  planCopies up;
  const Client c = client(a);
  std::vector<std::string> lines = up.upload(ctx_, c, t0_, m, s);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("the copy of plan P-77 for Core was refused: ")) << lines[0];
  EXPECT_EQ(lines[1],
            "the copy of plan P-78 for Core was refused: this summary may not leave the machine: "
            "plan P-78 is in github.com/else/where, which is not a repository of team \"Core\"");
  EXPECT_EQ(up.refused(core.id, t0_), 2);
  a.proxy->ResetCounts();
  EXPECT_TRUE(up.upload(ctx_, c, t0_ + 59 * kMinute, m, s).empty());
  EXPECT_EQ(putsOf(*a.proxy).size(), 0u);  // all held or done
  EXPECT_TRUE(up.upload(ctx_, c, t0_ + 61 * kMinute, m, s).empty());  // refused again, not printed
  EXPECT_EQ(putsOf(*a.proxy), (std::vector<std::string>{"P-1", "P-77"}));
  EXPECT_EQ(up.refused(core.id, t0_ + 121 * kMinute), 0);
  stray.goal = "Another goal.";
  stray.hash = CopyHash(stray);
  s.copies["P-77"] = stray;
  lines = up.upload(ctx_, c, t0_ + 62 * kMinute, m, s);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("the copy of plan P-77 for Core was refused: ")) << lines[0];
}

TEST_P(RunnerServe, ReadersAndTheTeamListDoNotWaitOnAStalledCheckIn) {
  // The client waits longer than the test does: only Light ends the stall.
  const auto [a, b, core] = twoOnCore(30 * kMinute);
  tick(b, t0_);
  tick(a, t0_);
  ASSERT_EQ(a.proxy->Count(":checkin"), 1);

  // The next check-in stalls in the proxy until the test lets it go.
  a.proxy->Dark(true, 10 * kMinute, ":checkin");
  a.inputs.tasks[0].title = "Fix the login race for good";
  std::thread pass([&] { tick(a, t0_ + 5 * kSecond); });
  for (int i = 0; i < 24000 && a.proxy->Count(":checkin") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(a.proxy->Count(":checkin"), 2) << "the pass never reached the service";

  std::atomic<int> finished = 0;
  std::vector<std::thread> readers;
  Runner& r = *a.runner;
  readers.emplace_back([&] {
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(r.State().SignedIn());
    ++finished;
  });
  readers.emplace_back([&] {
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(r.Select(i % 2 ? core.id : ""));
    ++finished;
  });
  readers.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      EXPECT_FALSE(r.People().empty());
      EXPECT_TRUE(r.Boards().Board(core.id).second);
      (void)r.Login().Read();
    }
    ++finished;
  });
  readers.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(r.Update([i](State& s) { s.name = "Octo " + std::to_string(i); }));
      EXPECT_TRUE(r.Forget("t_00000000000000aa"));  // a team it is not on
    }
    ++finished;
  });
  // Every reader ends while the check-in is still held in the proxy.
  // A reader held behind the check-in would never end before Light; the
  // bound only keeps a broken build from hanging.
  for (int i = 0; i < 24000 && finished < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(finished.load(), 4) << "a reader waited on the stalled check-in";
  a.proxy->Light();
  pass.join();
  for (std::thread& t : readers) t.join();
  EXPECT_TRUE(a.board(core.id).frozen);  // the stall ended in a 502
  EXPECT_EQ(a.runner->State().name, "Octo 19");
}

INSTANTIATE_TEST_SUITE_P(Dialects, RunnerServe, ::testing::ValuesIn(sqldb::testing::kBothDialects),
                         [](const auto& info) { return sqldb::testing::DialectName(info.param); });

}  // namespace
}  // namespace kesh::team
