#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "base/utf8.h"
#include "store/db.h"
#include "testing/temp_dir.h"
#include "work/folds.h"
#include "work/stamp.h"
#include "work/store.h"

namespace kesh::work {
namespace {

Time K0() { return FromCivil(2026, 5, 1, 9, 0); }

class ClaimTest : public ::testing::Test {
 public:
  void SetUp() override { Reopen(); }
  void Reopen() {
    lease.reset();
    store.reset();
    Options o;
    o.Now = [this] { return now; };
    o.Judge = judge;
    o.ObservedCapped = [this](std::string_view s) { return s == capped; };
    if (live) o.SessionLive = [](std::string_view) { return true; };
    auto s = SQLite::Open(dir.Sub("work.db"), o);
    ASSERT_TRUE(s) << s.error().text();
    store = std::move(*s);
  }
  store::Db& db() {
    if (!lease) {
      auto c = store->conn();
      EXPECT_TRUE(c);
      lease.emplace(std::move(*c));
    }
    return **lease;
  }
  void Run(const std::string& sql) {
    auto r = db().Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }
  void Task(const std::string& id, const std::string& state = "ready",
            const std::string& repo = "github.com/octo/app", const std::string& agent = "builder") {
    auto r = db().Run(
        "INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, "
        "updated_at, repository) VALUES (?, ?, ?, 'me', ?, 's0', ?, ?, NULLIF(?, ''))",
        id, "title of " + id, agent, state, stamp(K0()), stamp(K0()), repo);
    ASSERT_TRUE(r) << r.error().text();
  }
  void Attempt(const std::string& task, int n, const std::string& session, bool live_attempt,
               const std::string& outcome = "handed_off", const std::string& cp = "",
               const std::string& agent = "builder", Time lease_end = Time{}) {
    if (IsZero(lease_end)) lease_end = now + kHour;
    auto r = db().Run(
        "INSERT INTO attempts (task_id, n, session, agent, started_at, lease_expires_at, ended_at, "
        "outcome, checkpoint_path, checkpoint_branch, checkpoint_sha, note) VALUES (?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, '')",
        task, n, session, agent, stamp(K0()), live_attempt ? std::optional(stamp(lease_end)) : std::nullopt,
        live_attempt ? std::nullopt : std::optional(stamp(K0() + kMinute)),
        live_attempt ? std::nullopt : std::optional(outcome), cp, cp.empty() ? "" : "feature",
        cp.empty() ? "" : "abc1234");
    ASSERT_TRUE(r) << r.error().text();
  }
  ClaimReq Req(const std::string& task, const std::string& session = "ses_me") {
    ClaimReq r;
    r.Task = task;
    r.Repository = "github.com/octo/app";
    r.Session = session;
    r.Agent = " Builder ";
    r.Capacity = "available";
    return r;
  }
  Result<Claimed> Claim(ClaimReq r) {
    lease.reset();
    return store->Claim(Context::Background(), std::move(r));
  }
  int64_t Count(const std::string& sql) {
    auto n = db().QueryInt64(sql);
    EXPECT_TRUE(n) << n.error().text();
    return n ? *n : -1;
  }

  kesh::testing::TempDir dir;
  Time now = K0() + kHour;
  bool judge = false;
  bool live = false;
  std::string capped = "ses_capped";
  std::unique_ptr<SQLite> store;
  std::optional<store::Pool::Lease> lease;
};

TEST_F(ClaimTest, TwoProcessesClaimingOneTaskLeaveOneAttempt) {
  Task("T-1");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    lease.reset();
    std::vector<pid_t> kids;
    for (const char* session : {"ses_a", "ses_b"}) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        auto s = SQLite::Open(dir.Sub("work.db"));
        if (!s) ::_exit(3);
        ClaimReq r = Req("T-1", session);
        auto got = (*s)->Claim(Context::Background(), r);
        if (got) ::_exit(0);
        const std::string other = std::string(session) == "ses_a" ? "ses_b" : "ses_a";
        ::_exit(got.error().text() == "T-1 is already claimed by " + other + "." ? 1 : 2);
      }
      kids.push_back(pid);
    }
    int won = 0, lost = 0;
    for (pid_t pid : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      won += WEXITSTATUS(status) == 0;
      lost += WEXITSTATUS(status) == 1;
    }
    EXPECT_EQ(won, 1);
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM attempts WHERE task_id = 'T-1' AND ended_at IS NULL"), 1);
    // Back to ready for the next round.
    Run("UPDATE attempts SET ended_at = '" + stamp(K0()) + "', outcome = 'handed_off', "
        "lease_expires_at = NULL WHERE ended_at IS NULL");
    Run("UPDATE tasks SET state = 'ready'");
  }
}

TEST_F(ClaimTest, RefusalsWriteNothing) {
  Task("T-1");                        // ready
  Task("T-2", "active");              // mine already
  Attempt("T-2", 1, "ses_me", true);
  Task("T-3", "ready", "github.com/octo/app", "reviewer");
  Task("T-4", "ready", "github.com/far/away");
  Task("T-5", "draft");
  Task("T-6", "ready");
  Run("UPDATE tasks SET reserved_for = 'ses_other' WHERE id = 'T-6'");
  Task("T-7", "active");
  Attempt("T-7", 1, "ses_other", true, "", "", "builder", now - kMinute);
  Task("T-8", "completed");
  Task("T-9", "folded");
  Run("UPDATE tasks SET folded_into = 'T-1' WHERE id = 'T-9'");
  Task("T-10", "declined");
  Task("T-11", "waiting_for_human");
  Task("T-12", "blocked");
  Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES ('T-12', 'T-1', 'task')");
  Task("T-13", "active");
  Attempt("T-13", 1, "ses_other", true);
  // A recorded exhausted capacity outranks the stated available.
  ASSERT_TRUE(db().Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES (?, 'heartbeat', "
                       "'T-13', 'ses_tired', '{\"capacity\":\"exhausted\"}')",
                       stamp(K0())));
  ASSERT_TRUE(db().Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES (?, 'claimed', "
                       "'T-13', 'ses_capped', '{\"capacity\":\"available\"}')",
                       stamp(K0())));

  struct Case {
    const char* name;
    std::function<void(ClaimReq&)> change;
    std::string sentence;
  } cases[] = {
      {"no agent", [](ClaimReq& r) { r.Agent = " "; },
       "a claim needs an agent to be FOR, and this session is not bound to one — start it with "
       "`kesh run <agent>` or --agent."},
      {"no session", [](ClaimReq& r) { r.Session = ""; }, "a claim needs the claiming session's id."},
      {"already mine, even draining", [](ClaimReq& r) { r.Task = "T-2"; r.Capacity = "draining"; },
       "you already hold T-2 — attempt 1, yours while your session is alive. Carry on; no new "
       "attempt was opened."},
      {"draining", [](ClaimReq& r) { r.Capacity = "draining"; },
       "you declared draining — finish or hand off. ses_me cannot take T-1."},
      {"exhausted recorded", [](ClaimReq& r) { r.Session = "ses_tired"; },
       "ses_tired has reached its plan's usage limit — it cannot claim T-1."},
      {"capped with available recorded", [](ClaimReq& r) { r.Session = "ses_capped"; },
       "builder reports available; its session is capped — treating as exhausted. ses_capped has "
       "reached its plan's usage limit — it cannot claim T-1."},
      {"another agent's", [](ClaimReq& r) { r.Task = "T-3"; },
       "T-3 is reviewer's work, not builder's."},
      {"homes outside the fence", [](ClaimReq& r) { r.AgentHomes = {"github.com/x/y"}; },
       "builder cannot claim T-1 here: this session is standing in github.com/octo/app, and "
       "builder is declared in github.com/x/y."},
      {"no repository", [](ClaimReq& r) { r.Repository = ""; r.AgentHomes = {"github.com/x/y"}; },
       "builder cannot claim T-1 here: this session is standing in no repository Kesh can place, "
       "and builder is declared in github.com/x/y."},
      {"outside the fence", [](ClaimReq& r) { r.Task = "T-4"; },
       "T-4 is builder's work in github.com/far/away, not builder's in github.com/octo/app."},
      {"a draft", [](ClaimReq& r) { r.Task = "T-5"; },
       "T-5 is a draft — it waits for the owner's yes and can be claimed once it is filed."},
      {"held for another, judge off", [](ClaimReq& r) { r.Task = "T-6"; },
       "T-6 is held for ses_other, which asked the question it was waiting on. It is offered to "
       "that session first; when that session ends the hold is released. Kesh's daemon has not"},
      {"active, lease ended", [](ClaimReq& r) { r.Task = "T-7"; },
       "T-7 is already claimed by ses_other. Kesh's daemon has not"},
      {"active", [](ClaimReq& r) { r.Task = "T-13"; }, "T-13 is already claimed by ses_other."},
      {"closed", [](ClaimReq& r) { r.Task = "T-8"; }, "T-8 is closed — it completed already."},
      {"folded", [](ClaimReq& r) { r.Task = "T-9"; },
       "T-9 was folded into T-1 — its work goes on there; claim T-1 instead."},
      {"declined", [](ClaimReq& r) { r.Task = "T-10"; },
       "T-10 was declined — your owner said not to file it, so there is nothing to claim."},
      {"waiting", [](ClaimReq& r) { r.Task = "T-11"; },
       "T-11 is waiting on a question — if you already have the answer, record it first with "
       "`work answer`."},
      {"blocked, not held", [](ClaimReq& r) { r.Task = "T-12"; },
       "T-12 is blocked by T-1 — it becomes claimable when they finish, or by the session that "
       "holds every one of them (this session does not hold T-1)."},
  };
  const int64_t attempts = Count("SELECT COUNT(*) FROM attempts");
  const int64_t events = Count("SELECT COUNT(*) FROM events");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClaimReq r = Req("T-1");
    c.change(r);
    auto got = Claim(r);
    ASSERT_FALSE(got);
    const Refusal* refusal = AsRefusal(got.error());
    ASSERT_NE(refusal, nullptr) << got.error().text();
    EXPECT_TRUE(refusal->sentence.starts_with(c.sentence)) << refusal->sentence;
    EXPECT_EQ(refusal->task, r.Task);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM attempts"), attempts);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), events);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.claim'"), 0);
  }

  // With the judge on, the hold's sentence stands alone.
  judge = true;
  Reopen();
  auto held = Claim(Req("T-6"));
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().text().ends_with("when that session ends the hold is released."))
      << held.error().text();
}

TEST_F(ClaimTest, AClaimOpensTheNextAttemptAndHandsBackWhatToRead) {
  Task("T-1");
  Attempt("T-1", 1, "s1", false);
  Attempt("T-1", 2, "s2", false, "handed_off", "/w/one");
  Attempt("T-1", 3, "s3", false, "failed");
  ASSERT_TRUE(db().Run(
      "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind, options, "
      "answer, answered_at, answered_via, recommended, satisfied_by_url, satisfied_by_repo, "
      "satisfied_by_number, satisfied_by_state) VALUES ('T-1', 'Which port?', 's2', ?, 'words', '', "
      "'8080', ?, 'app', '', '', '', '', '')",
      stamp(K0()), stamp(K0() + kMinute)));
  auto got = Claim(Req("T-1"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Attempt, 4);
  EXPECT_EQ(got->Task.State, "active");
  EXPECT_EQ(got->LeaseExpiresAt, now + kDefaultLease);
  EXPECT_EQ(got->Sentence,
            "claimed T-1 as attempt 4. Kesh cannot vouch for this session yet, so heartbeat every "
            "few minutes to keep it. checkpoint: /w/one — on feature@abc1234 — read it first. the "
            "answer to \"Which port?\" is: 8080");
  auto st = db().PrepareUncached("SELECT actor, data FROM events WHERE kind = 'claimed'");
  ASSERT_TRUE(st && *st->Step());
  EXPECT_EQ(st->Text(0), "ses_me");
  EXPECT_EQ(st->Text(1), "{\"agent\":\"builder\",\"attempt\":4,\"capacity\":\"available\","
                         "\"lease_expires_at\":\"" + stamp(now + kDefaultLease) + "\"}");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.claim'"), 1);

  // The largest lease saturates at the end of time instead of wrapping round.
  Task("T-2");
  ClaimReq huge = Req("T-2");
  huge.Lease = Duration::max();
  auto far = Claim(huge);
  ASSERT_TRUE(far) << far.error().text();
  EXPECT_EQ(far->LeaseExpiresAt, Time::max());
  EXPECT_GT(far->LeaseExpiresAt, now);
}

TEST_F(ClaimTest, HeldAndGroupClaims) {
  live = true;
  Reopen();
  Task("T-1", "ready");
  Run("UPDATE tasks SET reserved_for = 'ses_me' WHERE id = 'T-1'");
  auto held = Claim(Req("T-1"));
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_TRUE(held->Held);
  EXPECT_EQ(held->Task.ReservedFor, "");
  EXPECT_NE(held->Sentence.find("It is yours while your session is alive. this task was held for "
                                "you — it is the continuation of your own question"),
            std::string::npos)
      << held->Sentence;

  // T-3 waits on T-1 (held above as "builder") and on T-2, held under
  // another spelling of the agent's name: the group is claimable.
  Task("T-2", "active");
  Attempt("T-2", 1, "ses_me", true, "", "", "BUILDER");
  Task("T-3", "blocked");
  Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES ('T-3', 'T-1', "
      "'task'), ('T-3', 'T-2', 'task')");
  auto group = Claim(Req("T-3"));
  ASSERT_TRUE(group) << group.error().text();
  EXPECT_EQ(group->Group, (std::vector<std::string>{"T-1", "T-2"}));
  EXPECT_TRUE(group->Sentence.ends_with(
      " T-3 was claimed as part of the group this session holds: it waits on T-1, T-2, which this "
      "session holds — finish those first."))
      << group->Sentence;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'claimed' AND "
                  "json_extract(data, '$.group') IS NOT NULL AND json_extract(data, '$.held') IS NULL"),
            1);
}

TEST_F(ClaimTest, TheAddendaBlockKeepsTheNewestAndCutsLongWords) {
  Task("T-1");
  std::string long_words(4001, 'x');
  for (int i = 1; i <= 30; ++i) {
    ASSERT_TRUE(db().Run(
        "INSERT INTO task_addenda (task_id, kind, title, summary, description, by_session, "
        "by_agent, discovered_from, at) VALUES ('T-1', ?, ?, 'a line\nand another', ?, 's', ?, ?, ?)",
        i == 30 ? "finding" : i == 29 ? "fold" : "note", "words " + std::to_string(i),
        i == 28 ? long_words : std::string(), i == 27 ? "" : "planner", i == 26 ? "T-9" : "",
        stamp(K0())));
  }
  auto got = Claim(Req("T-1"));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->Addenda.size(), 30u);
  const std::string& s = got->Sentence;
  EXPECT_NE(s.find(" added since it was filed (30) — read these too:\n  7. \"words 7\" — added by planner:"
                   "\n     a line\n     and another"),
            std::string::npos)
      << s;
  EXPECT_EQ(s.find("\n  6. "), std::string::npos);
  EXPECT_NE(s.find("\n  26. \"words 26\" — added by planner while working T-9:"), std::string::npos);
  EXPECT_NE(s.find("\n  27. \"words 27\" — added by a session with no agent:"), std::string::npos);
  EXPECT_NE(s.find("\n     " + std::string(4000, 'x') + std::string(kCutNote)), std::string::npos);
  EXPECT_NE(s.find("\n  29. \"words 29\" — folded in from a folded task by planner:"), std::string::npos);
  EXPECT_NE(s.find("\n  30. [finding 30] \"words 30\" — found by planner:"), std::string::npos);
  EXPECT_TRUE(s.ends_with("\n  6 more — kesh work show T-1\n  Tick a finding off as you finish it: "
                          "send the number shown as `[finding N]` (not its place in the list) in "
                          "`findings_done` on a heartbeat, or on complete."))
      << s.substr(s.size() - 300);
  auto [kept, left_out] = BoundAddenda(got->Addenda);
  EXPECT_EQ(left_out, 6u);
  EXPECT_EQ(kept.front().Title, "words 7");
  EXPECT_EQ(RuneCount(kept[21].Description), 4000 + RuneCount(kCutNote));
  EXPECT_EQ(AddendaText("T-1", {}), "");
}

}  // namespace
}  // namespace kesh::work
