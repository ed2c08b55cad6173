// An idempotency key's claim holds while its call could still be running
// and is taken over once it cannot: past its end (the call's deadline and a
// margin), or when the process that made it is known to have ended. A
// call only records or releases its own claim.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "platform/procfs.h"
#include "teamsvc/idempotency.h"
#include "teamsvc/stamp.h"
#include "teamsvc/testing/fake_request.h"
#include "teamsvc/testing/service_fixture.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace kesh::teamsvc {
namespace {

constexpr const char* kChildDb = "KESH_IDEM_CHILD_DB";
constexpr std::string_view kRoute = "POST /v1/teams";

// The boot and pid namespace of this process, as claims name them.
std::string scope() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string boot;
  std::getline(in, boot);
  std::string ns = std::filesystem::read_symlink("/proc/self/ns/pid").string();
  ns = ns.substr(ns.find('[') + 1);
  ns.pop_back();
  return std::string(TrimSpace(boot)) + "." + ns;
}

// The claimer text of a process: this boot and namespace, its pid and
// start ticks.
std::string claimerOf(pid_t pid, int64_t tick_shift = 0) {
  std::optional<platform::ProcStat> st = platform::ReadProcStat(pid);
  return fmt::format("{}/{}/{}/00000000000000aa", scope(), pid,
                     static_cast<int64_t>(st ? st->start_ticks : 1) + tick_shift);
}

// A pid that was a process of this boot and has ended.
pid_t endedPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// One WriteOnce call as the handler would make it, for machine "m".
struct Ran {
  int status = 0;
  std::string body, replay;
};
Ran writeOnce(Service& svc, const std::string& key, const WriteBody& body, const std::string& path = "/v1/teams") {
  testing::FakeRequest req("POST", path, {{"Idempotency-Key", key}}, "{}");
  http::Response res;
  ContextAndCancel cc = WithTimeout(Context(), 30 * kSecond);
  kesh::teamsvc::Call call{svc, req, res, cc.ctx, Caller{"p", "octo", "", "m", "box"}, {}, {}, {}, {}, {}};
  WriteOnce(call, body, [](http::Response& res, const CommittedWrite& done) {
    res.SetStatus(200);
    res.Write("{\"committed\":\"" + done.team_id + "\"}");
  });
  cc.cancel();
  return {res.status(), res.body(), std::string(http::HeaderValue(res.headers(), "Idempotent-Replay"))};
}

class IdempotencyTest : public testing::ServiceTest {
 protected:
  void plant(const std::string& route, const std::string& claimer, const std::string& until, Time created) {
    ASSERT_TRUE(svc_->db().Exec(ctx_,
                                "INSERT INTO idempotency (machine_id, key, route, status, body, created_at, "
                                "claimed_by, claim_until) VALUES ('m', 'k', ?, 0, '', ?, ?, ?)",
                                {route, Stamp(created), claimer, until}));
  }
  std::string claimedBy() {
    Result<sqldb::Row> r = svc_->db().QueryRow(ctx_, "SELECT claimed_by FROM idempotency WHERE key = 'k'");
    return r ? r->Text(0) : "<none>";
  }
};

TEST_P(IdempotencyTest, AClaimIsTakenOverOnlyOnceItsCallCannotStillBeRunning) {
  const Time now = clock_.Now();
  const std::string later = Stamp(now + kMinute), earlier = Stamp(now - kSecond);
  const std::string elsewhere = "0b0e0b0e-0000-0000-0000-000000000000.4026531836/4242/99/00000000000000bb";
  // This boot, another pid namespace (a container): its pid means nothing here.
  const std::string other_ns = scope() + "1/" + std::to_string(endedPid()) + "/99/00000000000000cc";
  const Time stale = now - svc_->CallDeadline() - svc_->ClaimMargin() - kSecond;
  struct Case {
    const char* name;
    std::string route, claimer, until;
    Time created;
    bool taken;
  };
  const Case cases[] = {
      {"another host, before its end", std::string(kRoute), elsewhere, later, now, false},
      {"another host, past its end", std::string(kRoute), elsewhere, earlier, now, true},
      {"this live process, before its end", std::string(kRoute), claimerOf(getpid()), later, now, false},
      {"this live process, past its end", std::string(kRoute), claimerOf(getpid()), earlier, now, true},
      {"an ended process, before its end", std::string(kRoute), claimerOf(endedPid()), later, now, true},
      {"a reused pid, before its end", std::string(kRoute), claimerOf(getpid(), 1), later, now, true},
      {"another pid namespace, before its end", std::string(kRoute), other_ns, later, now, false},
      {"an unreadable claimer, before its end", std::string(kRoute), "not/a/token", later, now, false},
      {"an unreadable end, fresh", std::string(kRoute), elsewhere, "soon", now, false},
      {"an older build's claim, fresh", std::string(kRoute), "", "", now, false},
      {"an older build's claim, past a call and margin", std::string(kRoute), "", "", stale, true},
      {"another route, past its end", "POST /v1/invites", elsewhere, earlier, now, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(svc_->db().Exec(ctx_, "DELETE FROM idempotency"));
    plant(c.route, c.claimer, c.until, c.created);
    Result<bool> claimed = svc_->Claim(ctx_, "m", "k", kRoute, "me", now + kMinute);
    ASSERT_TRUE(claimed) << claimed.error().text();
    EXPECT_EQ(*claimed, c.taken);
    EXPECT_EQ(claimedBy(), c.taken ? "me" : c.claimer);
  }
}

TEST_P(IdempotencyTest, AClaimTakenOverIsNeitherRecordedNorReleasedByItsFirstCall) {
  const Time now = clock_.Now();
  ASSERT_TRUE(svc_->Claim(ctx_, "m", "k", kRoute, "first", now + kSecond).value_or(false));
  EXPECT_FALSE(svc_->Claim(ctx_, "m", "k", kRoute, "second", now + kMinute).value_or(true));
  clock_.Advance(2 * kSecond);
  ASSERT_TRUE(svc_->Claim(ctx_, "m", "k", kRoute, "second", now + kMinute).value_or(false));
  EXPECT_FALSE(svc_->Claim(ctx_, "m", "k", kRoute, "third", now + kMinute).value_or(true));
  ASSERT_TRUE(svc_->Remember(ctx_, "m", "k", "first", 200, "late"));
  ASSERT_TRUE(svc_->Forget(ctx_, "m", "k", "first"));
  Result<std::optional<Service::KeptReply>> kept = svc_->Replay(ctx_, "m", "k");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->status, 0);
  ASSERT_TRUE(svc_->Remember(ctx_, "m", "k", "second", 201, "made"));
  kept = svc_->Replay(ctx_, "m", "k");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->status, 201);
  EXPECT_EQ((*kept)->body, "made");
}

// Run by AProcessKilledMidCallLeavesItsKeyToTheNextCall: claims key "k" for
// a create on the database it is given, says so on its standard output and
// waits inside the call until it is killed.
TEST(IdempotencyChild, ClaimsAndHangs) {
  const char* address = std::getenv(kChildDb);
  if (address == nullptr) GTEST_SKIP() << "run by AProcessKilledMidCallLeavesItsKeyToTheNextCall";
  kesh::testing::TempDir dir;
  Options o;
  o.forge = std::make_shared<FakeForge>();
  o.mailer = std::shared_ptr<Mailer>(DirMailer::New(dir.Sub("mail"))->release());
  auto svc = Service::Open(address, std::move(o));
  ASSERT_TRUE(svc) << svc.error().text();
  (void)writeOnce(**svc, "k", [](http::Response&, std::string*) {
    (void)!::write(1, "claimed\n", 8);
    for (;;) ::pause();
  });
}

TEST_P(IdempotencyTest, AProcessKilledMidCallLeavesItsKeyToTheNextCall) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildDb) + "=" + db_->address());
  std::vector<char*> ev;
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=IdempotencyChild.ClaimsAndHangs";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), &fa, nullptr, argv, ev.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // gtest's own lines come first; the child's word ends the wait.
  std::string said;
  char buf[256];
  while (said.find("claimed\n") == std::string::npos) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  ASSERT_NE(said.find("claimed\n"), std::string::npos) << said;

  std::atomic<int> runs{0};
  const WriteBody body = [&](http::Response& res, std::string*) {
    ++runs;
    res.SetStatus(200);
    res.Write("{\"ran\":true}");
  };
  // While the first call's process lives, its claim holds.
  Ran held = writeOnce(*svc_, "k", body);
  EXPECT_EQ(held.status, 409);
  EXPECT_NE(held.body.find("still in flight"), std::string::npos) << held.body;
  EXPECT_EQ(runs.load(), 0);

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ::close(out[0]);

  // Gone, its key goes to the next call, which runs the request once.
  Ran next = writeOnce(*svc_, "k", body);
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(next.body, "{\"ran\":true}");
  EXPECT_EQ(next.replay, "");
  Ran again = writeOnce(*svc_, "k", body);
  EXPECT_EQ(again.body, next.body);
  EXPECT_EQ(again.replay, "true");
  EXPECT_EQ(runs.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Dialects, IdempotencyTest, ::testing::ValuesIn(sqldb::testing::kBothDialects),
                         [](const auto& info) { return sqldb::testing::DialectName(info.param); });

}  // namespace
}  // namespace kesh::teamsvc
