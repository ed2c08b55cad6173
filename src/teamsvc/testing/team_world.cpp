/*
 * Puts a team service, its handler and a scriptable forge into one process for tests. SetUp lets
 * the base fixture make the database, then replaces the base's service with one that reaches the
 * forge through CountingForge. Requests go through the handler to the service and on to the
 * wrapper, which counts, refuses or holds a call before passing it to the file-backed fake. The
 * wrapper's switches and counts share one mutex, so a test can change them while calls run on
 * other threads.
 */
#include "teamsvc/testing/team_world.h"

#include <chrono>

#include "base/json_record.h"
#include "teamsvc/views.h"
#include "testing/temp_dir.h"

namespace kesh::teamsvc::testing {

// Counts before it looks at down_, so a refused call is counted too. The lock ends with this
// method, and the inner forge is called without it.
std::optional<Error> CountingForge::Enter(const std::string& op) {
  kesh::MutexLock lock(mu_);
  ++counts_[op];
  if (down_) return Error(Code::kUnavailable, "teamsvc: GitHub could not be reached: the test says so");
  return std::nullopt;
}

Result<teamsvc::DeviceCode> CountingForge::DeviceCode(const Context& ctx) {
  if (auto e = Enter("DeviceCode")) return Fail(*e);
  return inner_->DeviceCode(ctx);
}
Result<std::vector<Installation>> CountingForge::Installations(const Context& ctx) {
  if (auto e = Enter("Installations")) return Fail(*e);
  return inner_->Installations(ctx);
}
Result<std::string> CountingForge::Permission(const Context& ctx, const std::string& remote,
                                              const std::string& login) {
  if (auto e = Enter("Permission")) return Fail(*e);
  {
    // The scope releases the lock before the inner call. The failing remote is checked ahead of
    // the hold, so its calls never wait.
    kesh::MutexLock lock(mu_);
    // A second count per remote: two calls for "github.com/a/b" make both "Permission" and
    // "Permission github.com/a/b" 2, while Total() stays 2.
    ++counts_["Permission " + remote];
    if (remote == fail_remote_) return Fail(Code::kUnavailable, "GitHub answered 502 for the test: down");
    // Held only once: a later call passes while the first still waits.
    if (hold_ && !(hold_first_only_ && waiting_)) {
      // Stays set after Release, until the next Hold. That lets Entered report a call that has
      // already gone on, and under first_only it lets later calls pass.
      waiting_ = true;
      cv_.NotifyAll();
      while (hold_) cv_.Wait(mu_);
    }
  }
  return inner_->Permission(ctx, remote, login);
}
Result<PollResult> CountingForge::Poll(const Context& ctx, const std::string& device_code) {
  if (auto e = Enter("Poll")) return Fail(*e);
  return inner_->Poll(ctx, device_code);
}
Result<std::vector<ForgeRepo>> CountingForge::Repositories(const Context& ctx, const Installation& inst) {
  if (auto e = Enter("Repositories")) return Fail(*e);
  return inner_->Repositories(ctx, inst);
}
Result<User> CountingForge::WhoAmI(const Context& ctx, const Secret& token) {
  if (auto e = Enter("WhoAmI")) return Fail(*e);
  return inner_->WhoAmI(ctx, token);
}
int CountingForge::Count(const std::string& op) const {
  kesh::MutexLock lock(mu_);
  auto it = counts_.find(op);
  return it == counts_.end() ? 0 : it->second;
}
int CountingForge::Total() const {
  kesh::MutexLock lock(mu_);
  int n = 0;
  // Names with a space are the per-remote counts, already included under the plain "Permission".
  for (const auto& [op, c] : counts_)
    if (op.find(' ') == std::string::npos) n += c;
  return n;
}
// Applies to calls that start afterwards; one already held in Permission has passed this check and
// still reaches the inner forge.
void CountingForge::Down(bool down) {
  kesh::MutexLock lock(mu_);
  down_ = down;
}
void CountingForge::FailRemote(const std::string& remote) {
  kesh::MutexLock lock(mu_);
  fail_remote_ = remote;
}
void CountingForge::Hold(bool first_only) {
  kesh::MutexLock lock(mu_);
  hold_ = true;
  hold_first_only_ = first_only;
  // Without this, Entered would answer for a call of an earlier hold, and a first_only hold would
  // let its first call through.
  waiting_ = false;
}
bool CountingForge::Entered(Duration timeout) {
  kesh::MutexLock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!waiting_ && cv_.WaitUntil(mu_, until)) {
  }
  return waiting_;
}
// Lets all held calls go on. Their wait has no deadline, so each Hold needs a Release.
void CountingForge::Release() {
  kesh::MutexLock lock(mu_);
  hold_ = false;
  cv_.NotifyAll();
}

void TeamWorld::SetUp() {
  ServiceTest::SetUp();
  forge_file_ = db_->dir().Sub("forge.json");
  WriteForge(data_);
  auto f = FakeForge::New(forge_file_);
  ASSERT_TRUE(f) << f.error().text();
  std::shared_ptr<FakeForge> fake(std::move(*f));
  fake->now = clock_.Fn();
  counting_ = std::make_shared<CountingForge>(fake);
  // Ends the base fixture's service before another opens on the same database.
  svc_.reset();
  Options o = BaseOptions();
  // A failing draw returns before scripted is called, so it uses up nothing of the script. The
  // lambda reads random_fails_ at each draw, so a test can switch it at run time.
  o.random = [this, scripted = ScriptedRandom(7)](std::span<uint8_t> out) -> Status {
    if (random_fails_) return Fail(Code::kUnavailable, "getrandom: the test says so");
    return scripted(out);
  };
  o.limits = limits_;
  o.checkins_at_once = checkins_at_once_;
  // Runs last, so it can override anything set above, limits and random source included.
  if (tune_) tune_(o);
  auto svc = Service::Open(db_->address(), std::move(o));
  ASSERT_TRUE(svc) << svc.error().text();
  svc_ = std::move(*svc);
  // Bound to this service: a test that replaces svc_ needs a new handler as well.
  handler_ = std::make_unique<Handler>(*svc_);
}

// Needs counting_ to be set. A mailer that fails is recorded as a test failure, and the options
// come back without one.
Options TeamWorld::BaseOptions() {
  Options o;
  o.forge = counting_;
  auto mailer = DirMailer::New(db_->dir().Sub("mail"));
  EXPECT_TRUE(mailer) << mailer.error().text();
  if (mailer) o.mailer = std::move(*mailer);
  o.now = clock_.Fn();
  return o;
}

void TeamWorld::WriteForge(const FakeData& data) {
  data_ = data;
  kesh::testing::WriteFile(forge_file_, json::Encode(data).value());
}

TeamWorld::Signed TeamWorld::SignIn(const std::string& login, const std::string& machine) {
  FakeData d = data_;
  d.device_flow.auto_confirm_as = login;
  // An unknown login is added on the fly. The size is taken before the insertion, so with two
  // people present the new one gets "12".
  if (!d.people.contains(login)) d.people[login] = FakePerson{"1" + std::to_string(d.people.size()), "", login};
  // Also stores the change in data_, so people added here are still there for later sign-ins.
  WriteForge(d);
  Reply started = Call(*handler_, "POST", "/v1/login");
  EXPECT_EQ(started.status, 200) << started.body;
  Result<LoginStart> start = json::Decode<LoginStart>(started.body);
  EXPECT_TRUE(start);
  if (!start) return {};
  FinishLoginReq req{start->login_id, machine, login + "-laptop", "test"};
  Reply finished = Call(*handler_, "POST", "/v1/login:finish", "", json::Encode(req).value());
  EXPECT_EQ(finished.status, 200) << finished.body;
  Result<FinishLoginReply> fin = json::Decode<FinishLoginReply>(finished.body);
  EXPECT_TRUE(fin && fin->state == "confirmed") << finished.body;
  // Puts successive sign-ins at least a second apart on the service's clock.
  clock_.Advance(kSecond);
  if (!fin) return {};
  return Signed{fin->key, fin->person_id, fin->machine_id};
}

Reply TeamWorld::Send(const std::string& method, const std::string& target, const std::string& key,
                      std::optional<std::string> body, const std::string& idem) {
  return Call(*handler_, method, target, key, std::move(body), idem);
}

std::string TeamWorld::MakeTeam(const std::string& key, const std::string& name,
                                const std::vector<std::string>& repos) {
  Reply r = Send("POST", "/v1/teams", key, json::Encode(CreateTeamReq{name, repos}).value());
  EXPECT_EQ(r.status, 200) << r.body;
  Result<TeamView> v = json::Decode<TeamView>(r.body);
  return v ? v->id : "";
}

// Reads the first column of the first row; -1 marks a failed query, so it cannot pass for a count
// of zero.
int64_t TeamWorld::Count(const sqldb::Sql& q) {
  Result<sqldb::Row> r = svc_->db().QueryRow(Context(), q);
  return r ? r->Int64(0) : -1;
}

std::string TeamWorld::Dump() {
  Result<std::string> d = DumpTables(svc_->db());
  return d ? *d : d.error().text();
}

}  // namespace kesh::teamsvc::testing
