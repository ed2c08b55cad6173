// Real `kesh daemon` processes, each with its own HOME and state folder,
// signed in to one real `kesh team serve` on 127.0.0.1 (GitHub played by
// the fake GitHub, every daemon's request passing a recording proxy), and
// read through their sockets' `team` topic: the page's modes, two machines
// seeing each other's work, a hostile teammate checking in by raw HTTP,
// what never leaves a machine, and the page frozen while the service is
// down or the switch says Solo.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <chrono>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/strings.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/mcp_session.h"
#include "cli/common/testing/work_sessions.h"
#include "platform/team_machine.h"
#include "sqldb/testing/test_database.h"
#include "team/client.h"
#include "team/state.h"
#include "team/summary.h"
#include "team/words.h"
#include "teamsvc/testing/fake_github_api.h"
#include "teamsvc/testing/proxy.h"
#include "teamsvc/testing/serve_child.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "wire/topics_team.h"
#include "wire/topics_workspaces.h"

// A namespace of its own: the file shares a unity batch with the other
// team tests of this binary.
namespace kesh::cli::team_daemon_e2e {
namespace {

using e2e::Home;
using teamsvc::testing::FakeGitHubAPI;
using teamsvc::testing::Proxy;
using teamsvc::testing::ServeChild;

constexpr Duration kPageWithin = 60 * kSecond;
const std::string kApp = "github.com/acme/app";
const std::string kOther = "github.com/acme/other";
const std::string kSeed = "team-e2e";

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A subscriber to one daemon's team topic that keeps every byte of it.
class TeamWatcher {
 public:
  explicit TeamWatcher(const std::string& socket) {
    auto c = testing::SocketClient::Connect(socket);
    if (!c) {
      ADD_FAILURE() << c.error().text();
      return;
    }
    client_.emplace(std::move(*c));
    client_->Send(R"({"type":"subscribe","topics":["team"],"client":"e2e"})");
  }
  using Want = std::function<bool(const wire::TeamTopic&)>;
  // The last page read when it passes want, else the first later one that
  // does; none at the deadline.
  std::optional<wire::TeamTopic> Wait(const Want& want, Duration timeout = kPageWithin) {
    if (last_ && want(*last_)) return last_;
    if (!client_) return std::nullopt;
    std::optional<wire::TeamTopic> got;
    e2e::ReadTopic(*client_, "team", timeout, [&](const std::string& data) {
      seen_ += data;
      seen_.push_back('\n');

      Result<wire::TeamTopic> page = json::Decode<wire::TeamTopic>(data);
      if (!page) {
        ADD_FAILURE() << page.error().text();
        return false;
      }
      last_ = *page;
      ++pages_;
      if (want(*page)) got = std::move(*page);
      return got.has_value();
    });
    return got;
  }
  // Every team page the subscriber received.
  const std::string& seen() const { return seen_; }
  const std::optional<wire::TeamTopic>& last() const { return last_; }
  // How many team pages arrived.
  int64_t pages() const { return pages_; }
  // Reads what arrives for a while, keeping it.
  void Drain(Duration d) {
    Wait([](const wire::TeamTopic&) { return false; }, d);
  }

 private:
  std::optional<testing::SocketClient> client_;
  std::optional<wire::TeamTopic> last_;
  std::string seen_;
  int64_t pages_ = 0;
};

const wire::Team* teamOf(const wire::TeamTopic& p) { return p.teams.size() == 1 ? &p.teams[0] : nullptr; }
const wire::TeamPerson* personOf(const wire::Team* t, const std::string& login) {
  if (t == nullptr) return nullptr;
  for (const wire::TeamPerson& p : t->people)
    if (p.login == login) return &p;
  return nullptr;
}

// Whether the one team's frozen sentence is the unreachable (or Solo)
// wording for its time. The wire's times are whole seconds, the daemon's
// were not, so the age in it may be a second either side.
bool frozenSentenceOf(const wire::TeamTopic& p, bool solo) {
  const wire::Team* t = teamOf(p);
  if (t == nullptr || !t->frozen) return false;
  for (Duration skew : {-kSecond, Duration::zero(), kSecond}) {
    const Time at = t->frozen->at;
    if (t->frozen->sentence == team::FrozenSentence(t->name, at, LocalOffset(at), p.at + skew, solo)) return true;
  }
  return false;
}

// A checkout of the remote (none: a repository without one) in dir.
void checkout(const std::string& dir, const std::string& remote) {
  testing::InitRepo(dir);
  if (!remote.empty()) testing::Git(dir, {"remote", "add", "origin", "https://" + remote + ".git"});
}

class TeamDaemonE2E : public ::testing::TestWithParam<sqldb::Dialect> {
 protected:
  void SetUp() override {
    auto t = sqldb::testing::TestDatabase::Make(GetParam());
    ASSERT_TRUE(t) << t.error().text();
    db_ = std::move(*t);
    auto f = FakeGitHubAPI::Start(false);
    ASSERT_TRUE(f) << f.error().text();
    github_ = std::move(*f);
    github_->AddInstallation("acme", 7, {{"acme/app", true}, {"acme/other", true}, {"acme/secret", true}});
    for (const char* repo : {"acme/app", "acme/other", "acme/secret"}) {
      github_->SetPermission(repo, "ana", "admin");
      github_->SetPermission(repo, "ben", "write");
      github_->SetPermission(repo, "cy", "write");
    }
    ASSERT_NO_FATAL_FAILURE(serve("127.0.0.1:0"));
    auto p = Proxy::Start(service_->url());
    ASSERT_TRUE(p) << p.error().text();
    proxy_ = std::move(*p);
  }
  void TearDown() override {
    for (auto& d : daemons_) d->Kill(SIGTERM);
    for (auto& d : daemons_) d->Wait(20 * kSecond);
    if (service_) service_->Stop(SIGTERM);
  }

  void serve(const std::string& addr) {
    std::vector<std::string> env = {"GITHUB_APP_ID=" + std::string(FakeGitHubAPI::kAppID),
                                    "GITHUB_CLIENT_ID=" + std::string(FakeGitHubAPI::kClientID),
                                    "GITHUB_APP_PRIVATE_KEY=" + github_->keys().pkcs1,
                                    "KESH_TEAM_GITHUB_API=" + github_->url(),
                                    "KESH_TEAM_GITHUB_WEB=" + github_->url()};
    auto c = ServeChild::Start(KESH_BINARY,
                               {"--db", db_->address(), "--forge", "github", "--mail-dir", dir_.Sub("mail"),
                                "--addr", addr},
                               teamsvc::testing::ChildEnv(dir_.path(), std::move(env)));
    ASSERT_TRUE(c) << c.error().text();
    service_ = std::move(*c);
  }

  // The daemon of a machine, its team requests through the proxy and its
  // team pass never stretched while idle.
  testing::Background& daemon(const Home& h) {
    daemons_.push_back(h.Daemon({}, {"KESH_TEAM_SERVICE_URL=" + proxy_->url(), "KESH_TEAM_IDLE_EVERY=5s",
                                     "KESH_REPOS_IDLE_EVERY=5s", "KESH_MACHINE_SEED=" + kSeed}));
    testing::Background& d = *daemons_.back();
    EXPECT_TRUE(d.WaitErr(e2e::kServing, e2e::kStartWithin)) << d.Err();
    return d;
  }

  // A person signed in through the service's device flow (GitHub
  // confirming at once): their key, for the machine of the state folder.
  std::string signIn(const std::string& state_dir, const std::string& login, int64_t id) {
    github_->SetUser({login, id, login + "@example.com", login});
    github_->ScriptPolls({"token"});
    Result<team::Client> c = team::Client::Dial(service_->url(), "");
    EXPECT_TRUE(c);
    if (!c) return "";
    Result<team::LoginStart> s = c->LoginStart(Context());
    EXPECT_TRUE(s) << s.error().text();
    if (!s) return "";
    Result<team::LoginFinish> f =
        c->LoginFinish(Context(), s->login_id, platform::MachineID(state_dir), "desk-" + login, "e2e");
    EXPECT_TRUE(f && f->state == "confirmed") << (f ? f->sentence : f.error().text());
    return f ? f->key.Reveal() : "";
  }
  // Signs the machine of h in as login and writes its team.json as a
  // confirmed sign-in does.
  std::string signInMachine(const Home& h, const std::string& login, int64_t id) {
    const std::string key = signIn(h.state(), login, id);
    team::State st;
    st.service = proxy_->url();
    st.key = Secret(key);
    st.login = login;
    st.name = login;
    st.signed_in_at = Now();
    st.mode = "team";
    EXPECT_TRUE(team::Save(h.state(), st));
    return key;
  }
  void editState(const Home& h, const std::function<void(team::State&)>& edit) {
    Result<team::State> st = team::Load(h.state());
    ASSERT_TRUE(st) << st.error().text();
    edit(*st);
    ASSERT_TRUE(team::Save(h.state(), *st));
  }
  void remember(const Home& h, const team::TeamRecord& r) {
    editState(h, [&](team::State& st) {
      if (!st.teams) st.teams.emplace();
      st.teams->push_back(r.Membership());
      if (st.selected.empty()) st.selected = r.id;
    });
  }
  team::Client client(const std::string& key) {
    Result<team::Client> c = team::Client::Dial(service_->url(), key);
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  // The invited person joins with the code the inviter was shown.
  team::TeamRecord join(const std::string& owner_key, const std::string& team, const std::string& login,
                        const std::string& key) {
    Result<team::Invitation> inv = client(owner_key).Invite(Context(), team, login, "");
    EXPECT_TRUE(inv) << inv.error().text();
    if (!inv) return {};
    Result<team::TeamRecord> joined = client(key).Join(Context(), inv->code);
    EXPECT_TRUE(joined) << joined.error().text();
    return joined ? *joined : team::TeamRecord{};
  }

  // A session of the agent started in folder by the real SessionStart hook.
  void startSession(const Home& h, const std::string& native, const std::string& agent,
                    const std::string& folder) {
    testing::ProgramResult r = h.Kesh({"hook", "SessionStart", "--runtime", "claude_code"},
                                      e2e::StartPayload(native, folder), {"KESH_AGENT=" + agent});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  // A deliverable announced from folder; a relative one is written first,
  // since a document on no disk is refused.
  void announce(const Home& h, const std::string& folder, const std::string& ref, const std::string& title,
                const std::string& audience) {
    if (!ref.starts_with("/")) testing::WriteFile(folder + "/" + ref, "# " + title + "\n");
    std::vector<std::string> argv = {"/usr/bin/env", "-C", folder,   KESH_BINARY, "announce", "document",
                                     ref,            "--title",      title, "--for", audience, "--agent", "build"};
    testing::ProgramResult r = testing::RunProgram(argv, h.Env());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  // Whether the proxy passed n more check-ins than it had, within the time.
  bool waitCheckins(int64_t n, Duration timeout = kPageWithin) const {
    const int64_t want = proxy_->Count(":checkin") + n;
    const auto deadline = e2e::SteadyClock::now() + std::chrono::nanoseconds(timeout.count());
    while (e2e::SteadyClock::now() < deadline) {
      if (proxy_->Count(":checkin") >= want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  // Every byte the proxy passed on, but for the Authorization headers; and
  // whether key was in one of those.
  std::string sentBytes(const std::string& key, bool* key_in_authorization) const {
    std::string sent;
    for (const Proxy::Recorded& r : proxy_->Requests()) {
      sent += r.target;
      sent += r.body;
      for (const auto& [name, value] : r.headers) {
        if (name == "Authorization") {
          if (value.find(key) != std::string::npos) *key_in_authorization = true;
          continue;
        }
        sent += value;
      }
    }
    return sent;
  }

  testing::ScopedEnv seed_{"KESH_MACHINE_SEED", kSeed};
  kesh::testing::TempDir dir_;
  std::unique_ptr<sqldb::testing::TestDatabase> db_;
  std::unique_ptr<FakeGitHubAPI> github_;
  std::unique_ptr<ServeChild> service_;
  std::unique_ptr<Proxy> proxy_;
  std::vector<std::unique_ptr<testing::Background>> daemons_;
};

// A teammate's summary as C's machine checks it in, bypassing every check
// of its own.
std::string checkinBody(const std::string& summary_json) { return R"({"summary":)" + summary_json + "}"; }

TEST_P(TeamDaemonE2E, TwoMachinesAHostileTeammateAndNothingLeavesButWhatTheTeamMaySee) {
  Home a, b;
  daemon(a);
  TeamWatcher wa(a.socket());

  // Signed out: no team, no invitation, the service this machine would use.
  std::optional<wire::TeamTopic> page = wa.Wait([](const wire::TeamTopic& p) { return p.mode == "signed_out"; });
  ASSERT_TRUE(page) << (wa.last() ? json::Encode(*wa.last()).value() : "no page");
  EXPECT_TRUE(page->teams.empty());
  EXPECT_TRUE(page->invites.empty());
  EXPECT_EQ(page->service.host, team::hostOf(proxy_->url()));
  EXPECT_NE(wa.seen().find(R"("teams":[])"), std::string::npos) << wa.seen();
  EXPECT_NE(wa.seen().find(R"("invites":[])"), std::string::npos);
  EXPECT_EQ(proxy_->Count(""), 0) << "a signed-out machine called the service";

  // Signed in on no team: the sentence names the login.
  const std::string ana = signInMachine(a, "ana", 1);
  page = wa.Wait([](const wire::TeamTopic& p) { return p.mode == "none"; });
  ASSERT_TRUE(page);
  EXPECT_NE(page->service.sentence.find("ana"), std::string::npos) << page->service.sentence;

  // On a team before its first board: the service holds every check-in back.
  Result<team::TeamRecord> core = client(ana).Create(Context(), "Core", {kApp, kOther});
  ASSERT_TRUE(core) << core.error().text();
  proxy_->Dark(true, Duration::zero(), ":checkin");
  remember(a, *core);
  page = wa.Wait([](const wire::TeamTopic& p) { return p.mode == "team" && teamOf(p) != nullptr; });
  ASSERT_TRUE(page);
  {
    const wire::Team& t = page->teams[0];
    ASSERT_EQ(t.repos.size(), 2u);
    EXPECT_EQ(t.repos[0].remote, kApp);
    EXPECT_TRUE(t.people.empty());
    EXPECT_TRUE(t.overlaps.empty());
    EXPECT_EQ(t.members_total, 0);
    EXPECT_TRUE(IsZero(t.last_board_at));
    EXPECT_FALSE(t.frozen);
  }
  proxy_->Light();
  page = wa.Wait([](const wire::TeamTopic& p) {
    const wire::Team* t = teamOf(p);
    return t != nullptr && !t->people.empty() && !IsZero(t->last_sent_at);
  });
  ASSERT_TRUE(page) << a.home();
  ASSERT_EQ(page->teams[0].people.size(), 1u);
  EXPECT_TRUE(page->teams[0].people[0].me);
  EXPECT_EQ(page->teams[0].people[0].login, "ana");

  // A's work, with what must stay home.
  const std::string a_app = a.home() + "/work/app", a_secret = a.home() + "/work/secret",
                    a_local = a.home() + "/work/local";
  checkout(a_app, kApp);
  checkout(a_secret, "github.com/acme/secret");
  checkout(a_local, "");
  startSession(a, "sa-build", "build", a_app);
  startSession(a, "sa-spy", "spy", a_secret);
  startSession(a, "sa-loc", "loc", a_local);
  startSession(a, "sa-home", "homer", a.home());
  announce(a, a_app, "docs/notes.md", "The release notes", "team");
  announce(a, a_app, "docs/a.md", "12k tokens used", "team");
  announce(a, a_app, "/etc/hosts", "The hosts file", "team");
  announce(a, a_app, "docs/b.md", "canary for the owner", "owner");
  announce(a, a_local, "docs/c.md", "canary remoteless", "team");

  // B, another person on another machine, joins by invitation.
  const std::string ben = signInMachine(b, "ben", 2);
  remember(b, join(ana, core->id, "ben", ben));
  daemon(b);
  TeamWatcher wb(b.socket());
  const std::string b_app = b.home() + "/work/app";
  checkout(b_app, kApp);
  startSession(b, "sb-build", "build", b_app);

  // B sees A's agent and deliverable, and its cached board keeps them with
  // A's machine name.
  page = wb.Wait([](const wire::TeamTopic& p) {
    const wire::TeamPerson* p_ana = personOf(teamOf(p), "ana");
    if (p_ana == nullptr) return false;
    bool agent = false, deliverable = false;
    for (const wire::TeamAgent& x : p_ana->agents) agent = agent || (x.name == "build" && x.repo == kApp);
    for (const wire::TeamDeliverable& x : p_ana->deliverables) deliverable = deliverable || x.title == "The release notes";
    return agent && deliverable;
  });
  ASSERT_TRUE(page) << (wb.last() ? json::Encode(*wb.last()).value() : "no page");
  const std::string b_cache = readAll(b.state() + "/team-cache.json");
  EXPECT_NE(b_cache.find("The release notes"), std::string::npos) << b_cache;
  // The board is written compact inside the indented file.
  const size_t ana_at = b_cache.find(R"("login":"ana")");
  ASSERT_NE(ana_at, std::string::npos) << b_cache;
  EXPECT_EQ(b_cache.find(R"("machine":")" + platform::MachineName() + "\"", ana_at),
            b_cache.find(R"("machine":")", ana_at))
      << b_cache;

  // The workspaces A's sessions ran in know the team.
  {
    auto c = testing::SocketClient::Connect(a.socket());
    ASSERT_TRUE(c) << c.error().text();
    c->Send(R"({"type":"subscribe","topics":["workspaces"],"client":"e2e"})");
    std::optional<wire::Workspaces> ws = e2e::WaitTopic<wire::Workspaces>(
        *c,
        [](const wire::Workspaces& w) {
          for (const wire::WorkspaceEntry& e : w.entries) {
            if (json::Encode(e.repositories).value_or("").find("acme/app") == std::string::npos) continue;
            for (const wire::WorkspaceTeam& t : e.teams)
              if (t.name == "Core") return true;
          }
          return false;
        },
        kPageWithin);
    EXPECT_TRUE(ws) << "no workspace holding acme/app lists the team";
  }

  // A sees where its work meets B's: one agent of one name in one repository.
  page = wa.Wait([](const wire::TeamTopic& p) {
    const wire::Team* t = teamOf(p);
    return t != nullptr && t->overlaps.size() == 1 && personOf(t, "ben") != nullptr;
  });
  ASSERT_TRUE(page) << (wa.last() ? json::Encode(*wa.last()).value() : "no page");
  {
    const wire::TeamOverlap& o = page->teams[0].overlaps[0];
    EXPECT_EQ(o.with, "ben");
    EXPECT_EQ(o.kind, "same_agent");
    EXPECT_EQ(o.strength, "likely");
    EXPECT_FALSE(page->teams[0].footer.empty()) << "a likely overlap is counted";
  }

  // C checks in by raw HTTP. Everything C plants stays off A's page.
  const std::string cy = signIn(dir_.Sub("c-state"), "cy", 3);
  ASSERT_FALSE(join(ana, core->id, "cy", cy).id.empty());
  const std::string home_goal = "tidy /home/cy/.ssh/config", cost_question = "Is $40 too much for this?",
                    fenced = "```\nrm -rf /\n```", odd_capacity = "overdrive";
  team::Summary hostile;
  hostile.team = core->id;
  hostile.person = {"cy", "cy", "desk-cy", "e2e"};
  hostile.capacity = odd_capacity;
  hostile.agents = {{.name = "build", .repo = kApp, .goal = home_goal, .state = "working", .capacity = "available"},
                    {.name = "lint", .repo = kApp, .goal = "Lint the parser", .state = "working",
                     .capacity = odd_capacity}};
  hostile.questions = {{.task = "T-9", .agent = "lint", .asked_at = Now(), .text = cost_question, .repo = kApp}};
  hostile.root_tasks = {{.id = "T-9", .title = "Lint the parser", .summary = fenced, .agent = "lint",
                         .state = "active", .repo = kApp}};
  struct Case {
    std::string name;
    std::string summary;
    std::string not_shown;
  };
  // Planted: the person's capacity word, the build agent's goal, the lint
  // agent's capacity word, the task's summary and the question.
  const std::vector<Case> cases = {
      {"planted rows", json::Encode(hostile).value(), team::RowsNotShown(5, false)},
      {"not a summary", R"({"counts":"none"})", team::RowsNotShown(0, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<http::ClientReply> r =
        teamsvc::testing::CallServe(*service_, "POST", "/v1/teams/" + core->id + ":checkin", cy, checkinBody(c.summary));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->status, 200) << r->body;
    page = wa.Wait([&](const wire::TeamTopic& p) {
      const wire::TeamPerson* who = personOf(teamOf(p), "cy");
      return who != nullptr && who->not_shown == c.not_shown;
    });
    ASSERT_TRUE(page) << (wa.last() ? json::Encode(*wa.last()).value() : "no page");
  }
  for (const std::string& planted : {home_goal, cost_question, std::string("rm -rf"), odd_capacity}) {
    EXPECT_EQ(wa.seen().find(planted), std::string::npos) << planted;
  }

  // A's canaries are in no byte of the service's database file (a
  // repository taken off the team takes its rows with it, so before that).
  const std::vector<std::string> canaries = {"canary", "acme/secret", "12k tokens", "/etc/hosts",
                                             a.home(), b.home(),      "homer",      ana, ben};
  if (GetParam() == sqldb::Dialect::kSqlite) {
    const std::string stored = readAll(db_->address()) + readAll(db_->address() + "-wal");
    ASSERT_NE(stored.find("The release notes"), std::string::npos);
    for (const std::string& c : canaries) EXPECT_EQ(stored.find(c), std::string::npos) << c;
  }

  // A repository taken off the team: A's later check-ins carry nothing of it.
  ASSERT_TRUE(client(ana).RemoveRepo(Context(), core->id, kApp));
  page = wa.Wait([](const wire::TeamTopic& p) {
    const wire::Team* t = teamOf(p);
    return t != nullptr && t->repos.size() == 1 && t->repos[0].remote == kOther;
  });
  ASSERT_TRUE(page) << (wa.last() ? json::Encode(*wa.last()).value() : "no page");
  const size_t before = proxy_->Requests().size();
  const std::string a_other = a.home() + "/work/other";
  checkout(a_other, kOther);
  startSession(a, "sa-docs", "docs", a_other);
  page = wa.Wait([](const wire::TeamTopic& p) {
    const wire::Team* t = teamOf(p);
    if (t == nullptr || t->people.empty()) return false;
    for (const wire::TeamAgent& x : t->people[0].agents)
      if (x.name == "docs") return true;
    return false;
  });
  ASSERT_TRUE(page) << (wa.last() ? json::Encode(*wa.last()).value() : "no page");
  // B works in the other repository too: where A's work meets B's is now
  // only a shared repository, weak and not counted.
  const std::string b_other = b.home() + "/work/other";
  checkout(b_other, kOther);
  startSession(b, "sb-lint", "lint", b_other);
  page = wa.Wait([](const wire::TeamTopic& p) {
    const wire::Team* t = teamOf(p);
    return t != nullptr && t->overlaps.size() == 1 && t->overlaps[0].kind == "same_repo";
  });
  ASSERT_TRUE(page) << (wa.last() ? json::Encode(*wa.last()).value() : "no page");
  EXPECT_EQ(page->teams[0].overlaps[0].with, "ben");
  EXPECT_EQ(page->teams[0].overlaps[0].strength, "weak");
  EXPECT_EQ(page->teams[0].footer, "") << "a weak overlap is not counted";

  const std::vector<Proxy::Recorded> all = proxy_->Requests();
  int later = 0;
  for (size_t i = before; i < all.size(); ++i) {
    if (!all[i].target.ends_with(":checkin") || all[i].body.find("\"login\":\"ana\"") == std::string::npos) continue;
    ++later;
    EXPECT_EQ(all[i].body.find("acme/app"), std::string::npos) << all[i].body;
  }
  EXPECT_GT(later, 0);

  // What left A and B: none of A's canaries, each key only in its
  // Authorization header.
  bool ana_in_auth = false, ben_in_auth = false;
  const std::string sent = sentBytes(ana, &ana_in_auth);
  sentBytes(ben, &ben_in_auth);
  EXPECT_TRUE(ana_in_auth);
  EXPECT_TRUE(ben_in_auth);
  for (const std::string& c : canaries) EXPECT_EQ(sent.find(c), std::string::npos) << c;
  EXPECT_NE(sent.find("The release notes"), std::string::npos);

}

// Tasks filed through the real `kesh mcp` in a signed-in machine's
// checkout: the ordinary titles the guard once took for secrets reach the
// board, counted; the nine shapes that once reached the service in tasks'
// summaries stay home, each blanked, counted and named on the sent panel,
// and no byte of them is sent or stored.
TEST_P(TeamDaemonE2E, OrdinaryTitlesReachTheBoardAndNineSecretShapesNeverLeave) {
  Home a;
  const std::string a_app = a.home() + "/work/app";
  checkout(a_app, kApp);
  testing::WriteFile(a_app + "/.kesh/agent.toml", "[[agent]]\nname = \"build\"\n\n[[agent]]\nname = \"filer\"\n");
  testing_work::RecordBoundSessions(a, a_app, {{.agent = "filer", .session = "ses_00000000b001"}});
  const std::vector<std::string> titles = {
      "Add basic iOS support",      "Basic GitHub integration",  "Write basic e2e tests",
      "Add basic TypeScript types", "Basic 2FA flow for admins", "basic IPv6 support in the proxy",
      "Token: v2 migration plan",   "Secret: re-enable rotation",
  };
  // Each summary with the distinctive run of it that must never leave.
  struct shape {
    std::string title;
    std::string summary;
    std::string tell;
  };
  const std::vector<shape> shapes = {
      {"Rotate the Hugging Face token", "Use hf_AbCdEfGhIjKlMnOpQrStUvWxYz12345678 for now.", "QrStUvWxYz12345678"},
      // The work tool refuses a word with a slash in it as a path: the
      // secret and the account key below use the other signs of base64.
      {"Rotate the AWS secret", "The key is wJalrXUtnFEMI+K7MDENG+bPxRfiCYEXAMPLEKEY today.", "bPxRfiCYEXAMPLEKEY"},
      {"Rotate the SendGrid key",
       "Mail goes out with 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 for now.",
       "hI7jK8lM9nO0pQ1r"},
      {"Rotate the Twilio key", "SMS uses SK0123456789abcdef0123456789abcdef today.", "SK0123456789abcdef"},
      {"Rotate the storage account key",
       "Storage uses AccountKey=Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq+"
       "K1SZFPTOtr+KBHBeksoGMGw== today.",
       "KBHBeksoGMGw"},
      {"Rotate the DigitalOcean token", "Deploys use dop_v1_b7e4c0a1d2f39586" + Repeat("0a1b2c3d", 6) + " today.",
       "b7e4c0a1d2f39586"},
      {"Rotate the export link",
       "Exports go to https://acme.blob.core.windows.net/c/x.txt?sv=2022-11-02&sp=r&sig="
       "bW9ja1NpZ25hdHVyZVZhbHVlMTIzNDU2Nzg5MA%3D%3D for now.",
       "bW9ja1NpZ25hdHVyZVZhbHVl"},
      {"Rotate the Slack webhook",
       "Alerts post to https://hooks.slack.com/services/T00000000/B00000000/XXXXXXXXXXXXXXXXXXXXXXXX today.",
       "XXXXXXXXXXXXXXXXXXXXXXXX"},
      {"Rotate the GitHub token", "CI uses ghp_\u200BR8d2KqLmZ4xV7nTpW1sYb9cHfJ3uGe1CaNV5 for now.",
       "R8d2KqLmZ4xV7nTpW1sYb9cHfJ3uGe"},
  };
  {
    testing::TempDir logs;
    testing_mcp::MCPSession s(KESH_BINARY, a.Env({"KESH_SESSION=ses_00000000b001"}), logs.Sub("stderr"), a_app);
    ASSERT_TRUE(s.initialized()) << testing::ReadFile(logs.Sub("stderr"));
    std::vector<std::pair<std::string, std::string>> all;
    for (const std::string& t : titles) all.emplace_back(t, "Filed for the team.");
    for (const shape& x : shapes) all.emplace_back(x.title, x.summary);
    for (const auto& [title, summary] : all) {
      SCOPED_TRACE(title);
      const std::string args = R"({"action":"create","for":"build","title":)" + json::Encode(title).value() +
                               R"(,"summary":)" + json::Encode(summary).value() +
                               R"(,"instruction":"file it for build"})";
      testing_mcp::ToolReply r = s.Call("work", args);
      ASSERT_FALSE(r.isError) << r.line;
      ASSERT_TRUE(r.text.starts_with("created T-")) << r.text;
    }
  }

  const std::string ana = signInMachine(a, "ana", 1);
  Result<team::TeamRecord> core = client(ana).Create(Context(), "Core", {kApp});
  ASSERT_TRUE(core) << core.error().text();
  remember(a, *core);
  daemon(a);
  TeamWatcher wa(a.socket());

  // The board the service sent back carries every task as ana's, the
  // eight titles among them; the panel of what was sent counts the nine
  // summaries held back under their reason.
  const size_t rows = titles.size() + shapes.size();
  std::optional<wire::TeamTopic> page = wa.Wait([&](const wire::TeamTopic& p) {
    const wire::TeamPerson* me = personOf(teamOf(p), "ana");
    return me != nullptr && me->root_tasks.size() == rows;
  });
  ASSERT_TRUE(page) << (wa.last() ? json::Encode(*wa.last()).value() : "no page");
  {
    const wire::Team& t = page->teams[0];
    std::set<std::string> shown;
    for (const wire::TeamRootTask& r : personOf(&t, "ana")->root_tasks) shown.insert(r.title);
    for (const std::string& title : titles) EXPECT_TRUE(shown.contains(title)) << title;
    EXPECT_EQ(t.sent.root_tasks.total, static_cast<int64_t>(rows)) << json::Encode(t.sent).value();
    EXPECT_NE(t.sent.not_sent.find("9 summaries"), std::string::npos) << json::Encode(t.sent).value();
    EXPECT_NE(t.sent.not_sent.find("their summaries hold a word shaped like a key, token or password"),
              std::string::npos)
        << json::Encode(t.sent).value();
  }

  // No byte of the nine left the machine or was stored by the service.
  bool ana_in_auth = false;
  const std::string sent = sentBytes(ana, &ana_in_auth);
  EXPECT_NE(sent.find("Basic 2FA flow for admins"), std::string::npos);
  std::vector<std::string> stored_at;
  if (GetParam() == sqldb::Dialect::kSqlite) stored_at = {db_->address(), db_->address() + "-wal"};
  std::string stored;
  for (const std::string& f : stored_at) stored += readAll(f);
  for (const shape& x : shapes) {
    EXPECT_EQ(sent.find(x.tell), std::string::npos) << x.title;
    EXPECT_EQ(wa.seen().find(x.tell), std::string::npos) << x.title;
    if (!stored.empty()) {
      EXPECT_EQ(stored.find(x.tell), std::string::npos) << x.title;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, TeamDaemonE2E, ::testing::ValuesIn(sqldb::testing::kBothDialects),
                         [](const auto& info) { return sqldb::testing::DialectName(info.param); });

// The page frozen while the service is down and on Solo, over SQLite.
class TeamDaemonFrozenE2E : public TeamDaemonE2E {};

TEST_P(TeamDaemonFrozenE2E, KilledServiceFreezesThePageAndSoloFreezesItAtOnceWithoutARequest) {
  Home a;
  const std::string ana = signInMachine(a, "ana", 1);
  Result<team::TeamRecord> core = client(ana).Create(Context(), "Core", {kApp});
  ASSERT_TRUE(core) << core.error().text();
  remember(a, *core);
  daemon(a);
  TeamWatcher wa(a.socket());
  std::optional<wire::TeamTopic> page = wa.Wait([](const wire::TeamTopic& p) {
    const wire::Team* t = teamOf(p);
    return t != nullptr && !IsZero(t->last_board_at) && !t->people.empty();
  });
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->teams[0].frozen);

  // While nothing happens but the heartbeat's pulls, each arriving board
  // moves the page (its time is no age) and the passes between them, where
  // only ages moved, publish nothing.
  ASSERT_TRUE(waitCheckins(2));
  wa.Drain(2 * kSecond);
  const int64_t settled = wa.pages(), pulled = proxy_->Count(":checkin");
  ASSERT_TRUE(waitCheckins(2));
  wa.Drain(2 * kSecond);
  EXPECT_LE(wa.pages() - settled, proxy_->Count(":checkin") - pulled);

  // Killed: the page keeps the last board's rows, frozen at its time.
  const std::string addr = service_->addr();
  EXPECT_EQ(service_->Stop(SIGKILL), 128 + SIGKILL);
  service_.reset();
  page = wa.Wait([](const wire::TeamTopic& p) {
    const wire::Team* t = teamOf(p);
    return t != nullptr && t->frozen.has_value();
  });
  ASSERT_TRUE(page) << (wa.last() ? json::Encode(*wa.last()).value() : "no page");
  {
    const wire::Team& t = page->teams[0];
    EXPECT_EQ(t.frozen->at, t.last_board_at);
    EXPECT_TRUE(frozenSentenceOf(*page, false)) << t.frozen->sentence;
    EXPECT_EQ(t.summary_line, "");
    EXPECT_EQ(t.footer, "");
    ASSERT_EQ(t.people.size(), 1u);
    EXPECT_EQ(t.people[0].login, "ana");
  }
  const Time frozen_at = page->teams[0].frozen->at;

  // Restarted where it was: unfrozen at the next board.
  ASSERT_NO_FATAL_FAILURE(serve(addr));
  page = wa.Wait([&](const wire::TeamTopic& p) {
    const wire::Team* t = teamOf(p);
    return t != nullptr && !t->frozen && t->last_board_at > frozen_at;
  });
  ASSERT_TRUE(page) << (wa.last() ? json::Encode(*wa.last()).value() : "no page");
  EXPECT_FALSE(page->teams[0].summary_line.empty());

  // Solo: frozen with the Solo wording, and nothing more is asked of the
  // service.
  editState(a, [](team::State& st) { st.mode = "solo"; });
  page = wa.Wait([](const wire::TeamTopic& p) {
    const wire::Team* t = teamOf(p);
    return p.mode == "solo" && t != nullptr && t->frozen.has_value();
  });
  ASSERT_TRUE(page) << (wa.last() ? json::Encode(*wa.last()).value() : "no page");
  {
    const wire::Team& t = page->teams[0];
    EXPECT_TRUE(frozenSentenceOf(*page, true)) << t.frozen->sentence;
  }
  proxy_->ResetCounts();
  // Four passes of the daemon's team loop.
  std::this_thread::sleep_for(std::chrono::seconds(20));
  EXPECT_EQ(proxy_->Count(""), 0) << ::testing::PrintToString(proxy_->Seen());
}

INSTANTIATE_TEST_SUITE_P(Sqlite, TeamDaemonFrozenE2E, ::testing::Values(sqldb::Dialect::kSqlite),
                         [](const auto& info) { return sqldb::testing::DialectName(info.param); });

}  // namespace
}  // namespace kesh::cli::team_daemon_e2e
