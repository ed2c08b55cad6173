// The team pass against the real `kesh team serve` on each database: a
// machine signed in through the team runner's own sign-in flow, on a team
// over one repository, whose inputs (gathered as the pass gathers them,
// from a snapshot full of things that must stay home) are checked in
// through a recording proxy. Nothing but what the team may see leaves.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json_record.h"
#include "outputs/state/shelves.h"
#include "registry/model.h"
#include "sqldb/testing/test_database.h"
#include "team/runner.h"
#include "teamsvc/fake_forge.h"
#include "teamsvc/testing/proxy.h"
#include "teamsvc/testing/serve_fixture.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "topics/team/pass.h"
#include "topics/team/state.h"
#include "wire/topics_sessions.h"
#include "wire/topics_work.h"

namespace kesh::topics::team {
namespace {

using teamsvc::testing::Proxy;

// The one repository the teams here are made over; its sibling "secret" is known to the forge but
// belongs to no team.
constexpr std::string_view kServeApp = "github.com/Octo-Org/app";

// A file that cannot be opened reads as an empty string, so a database without a "-wal" file adds
// nothing to the search.
std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Holds one signed-in runner whose traffic passes through a recording proxy, plus the snapshot,
// sources and seams from which each test drives teamTick directly, without an engine.
class TeamPassServe : public teamsvc::testing::ServeFixture {
 protected:
  void SetUp() override {
    // A fatal failure inside a called function returns from that function alone; the wrapper makes
    // set-up stop here as well.
    ASSERT_NO_FATAL_FAILURE(ServeFixture::SetUp());
    data_.people["Octo"] = teamsvc::FakePerson{"1", "octo@example.com", "Octo"};
    // Octo administers both repositories, so when nothing about "secret" is sent, the cause is the
    // team's list and not a lack of access.
    data_.installations["Octo-Org"] = {std::string(kServeApp), "github.com/Octo-Org/secret"};
    data_.permissions[std::string(kServeApp)] = {{"Octo", "admin"}};
    data_.permissions["github.com/Octo-Org/secret"] = {{"Octo", "admin"}};
    WriteForge("Octo");
    ASSERT_NO_FATAL_FAILURE(Start());
    proxy_ = ProxyToService();
    ASSERT_TRUE(proxy_);

    state_dir_ = dir_.Sub("a");
    ::kesh::team::RunnerOptions o;
    o.clock = &clock_;
    o.client_timeout = 5 * kSecond;
    o.mo.present = [](const std::vector<std::string>&) { return mobridge::Presence{false, "no mo here"}; };
    o.log = [](std::string_view) {};
    auto r = ::kesh::team::NewRunner(state_dir_, o);
    ASSERT_TRUE(r) << r.error().text();
    // The raw pointer is taken while r still owns the runner; ownership moves into arm_ at the end
    // of set-up, after which r holds nothing.
    runner_ = r->get();
    // Sign-in dials the proxy rather than the service, so the requests of the runner it signs in
    // can be recorded.
    Result<::kesh::team::Client> open = ::kesh::team::Client::Dial(proxy_->url(), "");
    ASSERT_TRUE(open);
    const Status signed_in = teamsvc::testing::SignInOnClock(
        clock_, [&] { return runner_->Login().Run(Context(), *open, state_dir_); });
    ASSERT_TRUE(signed_in) << signed_in.error().text();
    // Taken after sign-in, since creating a team needs the runner's own signed-in client.
    Result<::kesh::team::Client> client = runner_->Client();
    ASSERT_TRUE(client);
    Result<::kesh::team::TeamRecord> made = client->Create(Context(), "Core", {std::string(kServeApp)});
    ASSERT_TRUE(made) << made.error().text();
    // The service knows the team once it is created; the runner must be told of it as well before
    // a pass can check in to it.
    ASSERT_TRUE(runner_->Remember(*made));
    core_ = made->id;
    arm_ = ArmOf(std::move(*r));
  }
  void TearDown() override {
    // The runner goes first, while the service and folders it was set up with are still there.
    arm_.reset();
    ServeFixture::TearDown();
  }

  // A folder of the temp home: the home path must never leave.
  std::string home(const std::string& rel) const { return dir_.Sub("work/" + rel); }

  // Stands in for the engine's resolver: app and secret have remotes, local has a "git:" id
  // without one, and other folders give none.
  std::optional<wire::RepositoryRef> resolve(const std::string& folder) const {
    for (auto [rel, id] : {std::pair{"app", "remote:github.com/Octo-Org/app"},
                           {"secret", "remote:github.com/Octo-Org/secret"},
                           {"local", "git:/local"}}) {
      const std::string top = home(rel);
      // The added slash keeps the match on whole path parts: "work/app/sub" belongs to app, while
      // a folder named "work/apple" would not.
      if (folder == top || folder.starts_with(top + "/")) return wire::RepositoryRef{id, rel, "", top};
    }
    return std::nullopt;
  }

  // This machine's work, canaries and all.
  wire::Snapshot canarySnapshot() const {
    wire::Agents agents;
    wire::Sessions sessions;
    // Links an agent and its session both ways. The ids are copied into the agent before they are
    // moved into the session, so the order of the two halves matters.
    const auto live = [&](std::string agent, std::string ses, std::string cwd, std::string goal) {
      wire::Agent a;
      a.id = agent;
      a.name = agent;
      a.status.state = "working";
      a.current_session = ses;
      agents.agents.push_back(a);
      wire::Session s;
      s.id = std::move(ses);
      s.agent = std::move(agent);
      s.cwd = std::move(cwd);
      s.rare.Edit().goal = std::move(goal);
      s.started_at = t0_ - kHour;
      sessions.sessions.push_back(std::move(s));
    };
    // This session is in the team's repository, but its goal carries a home path and a sum of
    // money, and neither may be sent.
    live("agt_dev", "ses_1", home("app"), "fix /home/ana/.ssh/config and spend $40");
    // A subfolder still resolves to app, and this harmless goal is expected to reach the team.
    live("agt_builder", "ses_2", home("app/sub"), "Tidy the lexer");
    // This session and the next must stay home because of where they work: one in a repository
    // outside the team, the other in a folder with no remote.
    live("agt_spy", "ses_3", home("secret"), "canary secret goal");
    live("agt_loc", "ses_4", home("local"), "canary local goal");
    wire::Work work;
    // Gives one agent a single active, leased task in the named repository.
    const auto queue = [&](std::string agent, std::string repo, std::string id, std::string title) {
      wire::WorkAgent wa;
      wa.agent = std::move(agent);
      wa.repository = std::move(repo);
      wire::WorkTask t;
      t.id = std::move(id);
      t.title = std::move(title);
      t.state = "active";
      t.lease = "L";
      wa.tasks.push_back(t);
      work.agents.push_back(wa);
    };
    // The task in the team's repository is expected to be sent; the two after it repeat the
    // outside and remoteless cases for work.
    queue("builder", "remote:github.com/Octo-Org/app", "T-1", "Fix the login race");
    queue("spy", "remote:github.com/Octo-Org/secret", "T-2", "canary secret task");
    queue("loc", "git:/local", "T-3", "canary local task");
    wire::Snapshot snap;
    snap.Set(std::make_shared<const wire::Agents>(std::move(agents)));
    snap.Set(std::make_shared<const wire::Sessions>(std::move(sessions)));
    snap.Set(std::make_shared<const wire::Work>(std::move(work)));
    return snap;
  }

  // Gives the facts that do not come from the snapshot, above all the announced outputs; sources
  // left unset keep their defaults.
  teamSources canarySources() const {
    teamSources src;
    src.login = "Octo";
    src.display_name = "Octo";
    src.machine_name = "a";
    src.build = "b1";
    auto out = std::make_shared<::kesh::outputs::State>(::kesh::outputs::NewState());
    const auto put = [&](std::string id, std::string title, std::string ref, std::string audience,
                         std::string cwd) {
      out->Announced->emplace(id, std::make_shared<const ::kesh::outputs::Announced>(::kesh::outputs::Announced{
                                      .ID = id, .Kind = "doc", .Ref = ref, .Title = title, .Agent = "builder",
                                      .Cwd = cwd, .At = t0_ - kMinute, .Audience = audience}));
    };
    // The folder and audience would let this one through; the token count in its title is what
    // must not appear.
    put("out_1", "12k tokens used", "docs/a.md", "team", home("app"));
    // The reference is an absolute path outside the repository.
    put("out_2", "The hosts file", "/etc/hosts", "team", home("app"));
    // Meant for the owner, so it stays home although it comes from the team's repository.
    put("out_3", "canary for the owner", "docs/b.md", "owner", home("app"));
    // Meant for the team, but its folder has no remote to match a team's repository.
    put("out_4", "canary remoteless", "docs/c.md", "team", home("local"));
    // The one output of the five that the test expects to find in what was sent.
    put("out_5", "The release notes", "docs/notes.md", "team", home("app"));
    src.outputs = out;
    return src;
  }

  // The closures hold snap and src by reference, so both must outlive the returned value, and a
  // snapshot changed between passes is seen by the next one. With neither key function set,
  // teamTick compares two empty keys and returns false.
  tickDeps deps(const wire::Snapshot& snap, const teamSources& src) {
    tickDeps d;
    d.runner = arm_.get();
    d.state = &state_;
    d.gather = [&snap, &src](Time now, dirRemotes& memo) { return teamInputsAt(now, memo, snap, src); };
    d.resolve = [this](const std::string& f) { return resolve(f); };
    return d;
  }

  const Time t0_ = FromUnix(1767225600);
  // The runner is given this clock's address, so it is declared before arm_ and outlives it.
  testing::FakeClock clock_;
  std::unique_ptr<Proxy> proxy_;
  std::string state_dir_;
  ::kesh::team::Runner* runner_ = nullptr;  // owned by arm_
  std::unique_ptr<TeamRunner> arm_;
  TeamState state_;
  std::string core_;  // the team made at set-up, selected
};

TEST_P(TeamPassServe, NothingLeavesButWhatTheTeamMaySee) {
  const wire::Snapshot snap = canarySnapshot();
  const teamSources src = canarySources();
  const tickDeps d = deps(snap, src);
  // Set-up spoke to the service through the same proxy, so the counts start again to cover this
  // pass alone.
  proxy_->ResetCounts();
  EXPECT_FALSE(teamTick(d, Context(), t0_));  // no page yet: the key never moves
  ASSERT_EQ(proxy_->Count(":checkin"), 1);

  const std::string key = runner_->State().key.Reveal();
  // An empty key would be found in any text, which would make the header check below meaningless
  // and the canary check fail.
  ASSERT_FALSE(key.empty());
  const std::vector<std::string> canaries = {
      "canary", "Octo-Org/secret", "/home/ana", "$40", "12k tokens", "/etc/hosts", dir_.path(), key};
  // Gathers the request bodies and header values into one text, so that one search covers them
  // all.
  std::string sent;
  bool key_in_authorization = false;
  for (const Proxy::Recorded& r : proxy_->Requests()) {
    sent += r.body;
    for (const auto& [name, value] : r.headers) {
      if (name == "Authorization") {
        // This header is where the key has to travel, so it is checked here and left out of the
        // text searched for canaries.
        key_in_authorization = key_in_authorization || value.find(key) != std::string::npos;
        continue;
      }
      sent += value;
    }
  }
  EXPECT_TRUE(key_in_authorization);
  for (const std::string& c : canaries) EXPECT_EQ(sent.find(c), std::string::npos) << c;
  // What the team may see did leave.
  EXPECT_NE(sent.find("Fix the login race"), std::string::npos);
  // A pass that sent nothing would satisfy the canary checks, so these finds show that real work
  // was sent.
  EXPECT_NE(sent.find("Tidy the lexer"), std::string::npos);
  EXPECT_NE(sent.find("The release notes"), std::string::npos);

  // With SQLite the database is a local file, so what the service stored can be searched byte for
  // byte too.
  if (GetParam() == sqldb::Dialect::kSqlite) {
    // The service is stopped before its files are read, so they do not change during the search.
    child_->Stop(SIGTERM);
    child_.reset();
    // Committed rows may still sit in SQLite's write-ahead log, so both files are searched as one
    // text.
    const std::string stored = readAll(db_->address()) + readAll(db_->address() + "-wal");
    // Finding a permitted title first shows that stored text is readable by this search; otherwise
    // the missing canaries would prove nothing.
    ASSERT_NE(stored.find("Fix the login race"), std::string::npos);
    for (const std::string& c : canaries) {
      if (c == key) continue;  // the service keeps the key's hash, never checked here byte for byte
      EXPECT_EQ(stored.find(c), std::string::npos) << c;
    }
  }
}

TEST_P(TeamPassServe, SoloSendsNothing) {
  ASSERT_TRUE(runner_->SetMode("solo"));
  const wire::Snapshot snap = canarySnapshot();
  const teamSources src = canarySources();
  const tickDeps d = deps(snap, src);
  proxy_->ResetCounts();
  // The passes run from 0 to 115 s, past four heartbeats of 27.5 s, so a check-in that was merely
  // late would show.
  for (int i = 0; i < 24; ++i) EXPECT_FALSE(teamTick(d, Context(), t0_ + i * 5 * kSecond));
  EXPECT_EQ(proxy_->Count(""), 0);
  ASSERT_TRUE(runner_->SetMode("team"));
  // The same inputs check in at the next pass once the mode is back, so the silence before came
  // from Solo and not from the set-up.
  teamTick(d, Context(), t0_ + 2 * kMinute);
  EXPECT_EQ(proxy_->Count(":checkin"), 1);
}

TEST_P(TeamPassServe, PacingOfTwoTeamsAsTheServiceSeesIt) {
  Result<::kesh::team::Client> client = runner_->Client();
  ASSERT_TRUE(client);
  Result<::kesh::team::TeamRecord> ops = client->Create(Context(), "Ops", {std::string(kServeApp)});
  ASSERT_TRUE(ops) << ops.error().text();
  ASSERT_TRUE(runner_->Remember(*ops));
  // The paces expected below depend on which team is selected, so remembering a second one must
  // not have changed it.
  ASSERT_EQ(runner_->State().selected, core_);
  wire::Snapshot snap = canarySnapshot();
  const teamSources src = canarySources();
  const tickDeps d = deps(snap, src);
  // Each route begins with its team's id, which lets the proxy count the two teams apart.
  const std::string core_route = core_ + ":checkin", ops_route = ops->id + ":checkin";

  // While nothing changes: the selected team every third pass (its board
  // is pulled every 15 s), the other every sixth (the 27.5 s heartbeat).
  std::string core_passes, ops_passes;
  // Thirteen passes cover 0 to 60 s. Counts are reset before each, so every mark stands for one
  // pass.
  for (int i = 0; i < 13; ++i) {
    proxy_->ResetCounts();
    teamTick(d, Context(), t0_ + i * 5 * kSecond);
    core_passes += proxy_->Count(core_route) ? 'x' : '.';
    ops_passes += proxy_->Count(ops_route) ? 'x' : '.';
  }
  // The selected team is due at 0, 15, 30, 45 and 60 s, which are passes 0, 3, 6, 9 and 12.
  EXPECT_EQ(core_passes, "x..x..x..x..x");
  // At 25 s the heartbeat is not yet due, so it goes out at 30 s; the next falls due at 57.5 s and
  // goes out at 60 s.
  EXPECT_EQ(ops_passes, "x.....x.....x");

  // A new session in the team's repository: both check in at the next pass.
  auto agents = std::make_shared<wire::Agents>(*snap.Get<wire::Agents>());
  // The snapshot holds its topics as const, so they are copied, extended and set again rather than
  // edited in place.
  auto sessions = std::make_shared<wire::Sessions>(*snap.Get<wire::Sessions>());
  wire::Agent a;
  a.id = "agt_newcomer";
  a.name = a.id;
  a.status.state = "working";
  a.current_session = "ses_9";
  agents->agents.push_back(a);
  wire::Session s;
  s.id = "ses_9";
  s.agent = "agt_newcomer";
  // Both teams are over this repository, so the one session is news to each of them.
  s.cwd = home("app");
  s.rare.Edit().goal = "Write the changelog";
  sessions->sessions.push_back(s);
  snap.Set(std::shared_ptr<const wire::Agents>(std::move(agents)));
  snap.Set(std::shared_ptr<const wire::Sessions>(std::move(sessions)));
  proxy_->ResetCounts();
  // This is 65 s. Unchanged, the selected team would wait until 75 s and the other until 90 s, so
  // both check-ins come from the new session.
  teamTick(d, Context(), t0_ + 13 * 5 * kSecond);
  EXPECT_EQ(proxy_->Count(core_route), 1);
  EXPECT_EQ(proxy_->Count(ops_route), 1);
}

// Runs each test once per database dialect, with the dialect's name in the test's name.
INSTANTIATE_TEST_SUITE_P(Dialects, TeamPassServe, ::testing::ValuesIn(sqldb::testing::kBothDialects),
                         [](const auto& info) { return sqldb::testing::DialectName(info.param); });

}  // namespace
}  // namespace kesh::topics::team
