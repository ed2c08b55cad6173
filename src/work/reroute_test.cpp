/*
 * Runs the store's reroute call against a database fixture. Tests seed tasks, attempts and
 * blockers with plain SQL, build a request with Req, adjust it through With, and compare the
 * returned sentence, the stored rows and the event. Refusals go through ExpectRefused, which also
 * proves that the call wrote nothing. The Reroute helper gives up the test's connection before the
 * store runs, and the checks read through db() afterwards. Sentences are compared whole, so a
 * change of wording in the store shows up here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "builtins/builtins.h"
#include "store/db.h"
#include "work/core/detail.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/fixtures.h"
#include "work/testdata/store_fixture.h"

namespace kesh::work {
namespace {

// Seeded rows are stamped with this instant, while the fixture is constructed with a time one hour
// later, so the seeds lie in the past.
Time RerouteT0() { return FromCivil(2026, 6, 3, 11, 0); }
// Already in lower case, so the key that Task derives with lower() is the same text, and expected
// rows can use this constant for both columns.
constexpr const char* kRerouteShop = "remote:github.com/acme/shop";
// Req puts this one in Fence, which is what lets a short form such as "acme/depot" resolve to it.
constexpr const char* kDepot = "remote:github.com/acme/depot";

// Fixture with three declared agents, one ended session, and helpers that write rows directly, so
// a test can start from any mix of state, attempt and hold without going through the store's own
// steps.
class RerouteTest : public testdata::StoreFixture {
 public:
  RerouteTest() : StoreFixture(RerouteT0() + kHour) {}
  void Configure(Options& o) override {
    // The order matters: the refusal for an unknown agent lists the names as they stand here.
    o.Declared = [] { return std::vector<std::string>{"fenlow", "bexley", "wrenfold"}; };
    // Only S-gone counts as ended. The time and the reason returned here reappear in the refusal
    // sentence, the reason in brackets.
    o.SessionEnded = [](std::string_view s) -> std::optional<SessionEnd> {
      if (s == "S-gone") return SessionEnd{RerouteT0(), "its process exited"};
      return std::nullopt;
    };
  }
  // Inserts a task row as given. A blank repo is stored as NULL in both repository columns, held
  // goes to reserved_for, and the state "folded" also points folded_into at T-1, which the refusal
  // for a folded task then names.
  void Task(const std::string& id, const std::string& state = "ready", const std::string& agent = "bexley",
            const std::string& repo = kRerouteShop, const std::string& held = "") {
    auto r = db().Run(
        "INSERT INTO tasks (id, title, summary, assignment, sponsor, state, reserved_for, created_by_session, "
        "created_at, updated_at, repository, repository_key, folded_into) VALUES (?, ?, ?, ?, 'me', ?, ?, 's0', ?, ?, "
        "NULLIF(?, ''), NULLIF(lower(?), ''), ?)",
        id, "title of " + id, "summary of " + id, agent, state, held, stamp(RerouteT0()), stamp(RerouteT0()), repo,
        repo, state == "folded" ? std::optional<std::string>("T-1") : std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Writes an attempt in one of two consistent shapes. A live one has a lease running an hour past
  // now and no end or outcome; a finished one has no lease, ended a minute after the base time and
  // was handed off. Checkpoint and note start blank, so whatever a test finds there later was
  // written by the reroute.
  void Attempt(const std::string& task, int n, const std::string& session, bool live,
               const std::string& agent = "fenlow") {
    auto r = db().Run(
        "INSERT INTO attempts (task_id, n, session, agent, started_at, lease_expires_at, ended_at, outcome, "
        "checkpoint_path, checkpoint_branch, checkpoint_sha, note) VALUES (?, ?, ?, ?, ?, ?, ?, ?, '', '', '', '')",
        task, n, session, agent, stamp(RerouteT0()), live ? std::optional(stamp(now + kHour)) : std::nullopt,
        live ? std::nullopt : std::optional(stamp(RerouteT0() + kMinute)),
        live ? std::nullopt : std::optional<std::string>("handed_off"));
    ASSERT_TRUE(r) << r.error().text();
  }
  // Makes task wait on another task. It adds only the edge and leaves the state alone, so the
  // caller seeds a fitting state itself.
  void Wait(const std::string& task, const std::string& on) {
    Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES ('" + task + "', '" + on +
        "', 'task')");
  }
  // A request that passes the checks for a default task: session S1, running as fenlow, stands in
  // the shop repository and carries the owner's words. A blank To means the relaying agent itself,
  // so tests that want another target must name it.
  static RerouteReq Req(const std::string& task = "T-4", const std::string& to = "") {
    RerouteReq r;
    r.Task = task;
    r.To = to;
    r.Instruction = "give T-4 to the other one";
    r.Session = "S1";
    r.Agent = "fenlow";
    r.Repository = kRerouteShop;
    r.Fence = {kDepot};
    return r;
  }
  // The lease is dropped first so that the test holds no connection of its own while the store
  // works. Rows, One and Count can still be called afterwards, because ExpectRefused itself reads
  // the rows on both sides of this call.
  Result<Rerouted> Reroute(RerouteReq r) {
    lease.reset();
    return store->Reroute(Context::Background(), std::move(r));
  }
  std::string Rows() { return testdata::RowsDump(db()); }
  // Checks a refusal from four sides: its exact sentence, that it is a Refusal and not a plain
  // failure, the task it is filed under, and an unchanged dump of the rows. A fatal assertion in
  // here ends only this helper; the calling test goes on with its next line.
  void ExpectRefused(RerouteReq r, const std::string& sentence, const std::string& task) {
    const std::string before = Rows();
    auto got = Reroute(std::move(r));
    ASSERT_FALSE(got) << got->Sentence;
    EXPECT_EQ(got.error().text(), sentence);
    const Refusal* ref = AsRefusal(got.error());
    ASSERT_NE(ref, nullptr) << got.error().text();
    EXPECT_EQ(ref->task, task) << sentence;
    EXPECT_EQ(Rows(), before) << sentence;
  }
  std::string One(const std::string& sql) {
    auto rows = testdata::Column(db(), sql);
    return rows.empty() ? std::string("<none>") : rows[0];
  }
};

// Takes the request by value and returns the edited copy, so one table row can state just the
// field in which it differs from Req.
template <class Edit>
RerouteReq With(RerouteReq r, Edit edit) {
  edit(r);
  return r;
}

// The second row breaks two things at once, a blank task and a blank instruction, and the
// instruction is what gets reported, with "the task" in place of an id. The refusal for an unknown
// agent carries no task, although T-4 was asked for.
TEST_F(RerouteTest, TheChecksBeforeTheTransactionRefuseInOrderAndWriteNothing) {
  Task("T-4");
  // The sentence is taken from the builtin itself, so the table follows its wording. Only its
  // start and end are pinned here; the start also shows that "WrenFold " is trimmed and
  // lower-cased before it is printed.
  const std::string wrenfold = builtins::LocalOf("WrenFold ")->NoTaskStep();
  ASSERT_TRUE(wrenfold.starts_with("wrenfold ") && wrenfold.ends_with("; it takes no task step.")) << wrenfold;
  struct Case {
    RerouteReq req;
    std::string sentence, task;
  } cases[] = {
      {With(Req(), [](RerouteReq& r) { r.Instruction = "  "; }),
       "a reroute needs your owner's words — `instruction`, verbatim, naming T-4. Reroute only on your owner's "
       "explicit word; never on your own judgement. Nothing was moved.",
       "T-4"},
      {With(Req(" "), [](RerouteReq& r) { r.Instruction = ""; }),
       "a reroute needs your owner's words — `instruction`, verbatim, naming the task. Reroute only on your owner's "
       "explicit word; never on your own judgement. Nothing was moved.",
       ""},
      {With(Req(), [](RerouteReq& r) { r.Agent = " "; }),
       "a reroute needs an agent to relay it, and this session is not bound to one — start it with `kesh run "
       "<agent>` or --agent. Nothing was moved.",
       "T-4"},
      {With(Req(), [](RerouteReq& r) { r.Session = ""; }), "a reroute needs the relaying session's id.", "T-4"},
      {With(Req(), [](RerouteReq& r) { r.Session = "S-gone"; }),
       "S-gone ended at 2026-06-03T11:00:00Z (its process exited) and cannot reroute T-4 — run `kesh identify` to see "
       "which session you are now.",
       "T-4"},
      {Req("T-4", "nobody"),
       "no agent named \"nobody\" is declared here — the declared agents are fenlow, bexley, wrenfold.", ""},
      {Req("T-4", "WrenFold "), wrenfold, "T-4"},
  };
  // One seeded T-4 serves the whole table, because ExpectRefused checks after each row that
  // nothing was changed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sentence);
    ExpectRefused(c.req, c.sentence, c.task);
  }

  // The same target that was refused above is accepted once LaneDeclared is set. The sentence says
  // "from bexley", as the refusals left the task with its first agent.
  auto declared = Reroute(With(Req("T-4", "wrenfold"), [](RerouteReq& r) { r.LaneDeclared = true; }));
  ASSERT_TRUE(declared) << declared.error().text();
  EXPECT_EQ(declared->Sentence, "rerouted T-4 from bexley to wrenfold. It is ready for wrenfold, and offered to its "
                                "sessions.");
}

// Each row seeds T-4 afresh and follows one successful reroute into the row it leaves behind. With
// a blank To and ToRepository " acme/depot ", for example, the words are trimmed and resolved
// through Fence, the target agent becomes fenlow, and both repository columns change together.
TEST_F(RerouteTest, ReroutesOnARealFile) {
  struct Case {
    std::string name;
    std::string state, agent, repo, held;
    RerouteReq req;
    std::string sentence, after;  // after: state|assignment|repository|repository_key|reserved_for
  } cases[] = {
      {"a blank to is the relaying agent", "ready", "bexley", kRerouteShop, "", Req(),
       "rerouted T-4 from bexley to fenlow. It is ready for fenlow — claim it to start.",
       std::string("ready|fenlow|") + kRerouteShop + "|" + kRerouteShop + "|"},
      {"only to_repository moves it to the relaying agent", "ready", "bexley", kRerouteShop, "",
       With(Req(), [](RerouteReq& r) { r.ToRepository = " acme/depot "; }),
       std::string("rerouted T-4 from bexley in ") + kRerouteShop + " to fenlow in " + kDepot +
           ". It is ready for fenlow — claim it to start.",
       std::string("ready|fenlow|") + kDepot + "|" + kDepot + "|"},
      {"two blank repositories are one address", "ready", "fenlow", "", "",
       With(Req("T-4", "bexley"), [](RerouteReq& r) { r.Repository = ""; }),
       "rerouted T-4 from fenlow to bexley. It is ready for bexley, and offered to its sessions.", "ready|bexley|||"},
      {"a waiting task stays waiting", "waiting_for_human", "fenlow", kRerouteShop, "", Req("T-4", "bexley"),
       "rerouted T-4 from fenlow to bexley. It is still waiting on your owner's answer; when they answer, it goes to "
       "bexley.",
       std::string("waiting_for_human|bexley|") + kRerouteShop + "|" + kRerouteShop + "|"},
      {"a held ready task's hold is released", "ready", "fenlow", kRerouteShop, "S2", Req("T-4", "bexley"),
       "rerouted T-4 from fenlow to bexley. The hold for S2 was released; the answer stays on the task. It is ready "
       "for bexley, and offered to its sessions.",
       std::string("ready|bexley|") + kRerouteShop + "|" + kRerouteShop + "|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables are emptied for each case, so T-4 can be inserted again and the count of one
    // event below belongs to this case alone.
    Run("DELETE FROM events");
    Run("DELETE FROM tasks");
    Task("T-4", c.state, c.agent, c.repo, c.held);
    auto got = Reroute(c.req);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Sentence, c.sentence);
    EXPECT_EQ(got->From, c.agent);
    // For rows without a hold this is the empty string; only the row held for S2 reports a
    // released session.
    EXPECT_EQ(got->HoldReleasedFor, c.held);
    // Repository columns may be NULL, and in SQL joining NULL with || makes the whole text NULL,
    // hence COALESCE. A blank repository therefore reads as "ready|bexley|||".
    EXPECT_EQ(One("SELECT state || '|' || assignment || '|' || COALESCE(repository, '') || '|' || "
                  "COALESCE(repository_key, '') || '|' || reserved_for FROM tasks WHERE id = 'T-4'"),
              c.after);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'rerouted' AND actor = 'S1' AND task_id = 'T-4'"), 1);
  }
  // The loop cleared the events before its last case, so the one left is from the held task:
  // released hold S2, fenlow to bexley. The text is compared whole, which also fixes the key
  // order, here alphabetical.
  const std::string data = One("SELECT data FROM events WHERE kind = 'rerouted'");
  EXPECT_EQ(data, std::string(R"({"by_agent":"fenlow","from":"fenlow","from_repository":")") + kRerouteShop +
                      R"(","hold_released_for":"S2","instruction":"give T-4 to the other one","relayed_by":"S1",)" +
                      R"("to":"bexley","to_repository":")" + kRerouteShop + R"("})")
      << "the last case's event";
}

TEST_F(RerouteTest, BlockedTasksStayBlockedAndEndedOnesAreRefused) {
  Task("T-1");
  Task("T-4", "blocked");
  // T-1 is ready and so not finished, which makes it an open blocker: the agent changes, but the
  // state does not.
  Wait("T-4", "T-1");
  auto got = Reroute(Req());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Sentence,
            "rerouted T-4 from bexley to fenlow. It stays blocked by T-1, and becomes ready for fenlow when they "
            "finish.");

  struct Case {
    std::string state, sentence;
  } cases[] = {
      {"folded", "T-5 was folded into T-1 — its work goes on there; reroute T-1 instead."},
      {"declined", "T-5 was declined — your owner said not to file it, and there is nothing to reroute."},
      {"completed", "T-5 is closed — it completed already, and there is nothing to reroute."},
      {"failed", "T-5 is closed — it failed already, and there is nothing to reroute."},
      {"draft", "T-5 is a draft — it is not filed yet. Once the owner says yes it can be rerouted."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    // T-5 is removed and inserted again, since every case reuses the same id with another state.
    Run("DELETE FROM tasks WHERE id = 'T-5'");
    Task("T-5", c.state);
    ExpectRefused(Req("T-5"), c.sentence, "T-5");
  }
  // This relies on the reroute at the top of the test, which already gave T-4 to fenlow.
  ExpectRefused(Req("T-4", "fenlow"),
                std::string("T-4 is already for fenlow in ") + kRerouteShop + " — there is nothing to reroute.", "T-4");
  // Agent and repository are compared without regard to letter case, so these spellings name the
  // address the task already has. The sentence prints the stored forms.
  ExpectRefused(With(Req("T-4", "Fenlow"), [](RerouteReq& r) { r.ToRepository = "REMOTE:github.com/Acme/Shop"; }),
                std::string("T-4 is already for fenlow in ") + kRerouteShop + " — there is nothing to reroute.", "T-4");
  lease.reset();
  // An id without a row is checked by error kind alone; the wording is not pinned here.
  auto missing = store->Reroute(Context::Background(), Req("T-77"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotFound)) << missing.error().text();
}

TEST_F(RerouteTest, OnlyFromWhereTheTaskCouldBeClaimed) {
  Task("T-4", "ready", "bexley", "remote:github.com/acme/far");
  Task("T-6");
  // The request stands in the shop repository while T-4 belongs to another one, so the refusal
  // names both places.
  ExpectRefused(Req(),
                std::string("T-4 is bexley's work in remote:github.com/acme/far, and this session is standing in ") +
                    kRerouteShop + " — a task is rerouted only from where it could be claimed.",
                "T-4");
  // T-6 lies in the session's own repository, so the location check above passes. It is the
  // agent's declared home, a different repository, that refuses this one.
  ExpectRefused(With(Req("T-6"), [](RerouteReq& r) { r.AgentHomes = {"remote:github.com/acme/home"}; }),
                std::string("fenlow cannot reroute T-6 here: this session is standing in ") + kRerouteShop +
                    ", and fenlow is declared in remote:github.com/acme/home.",
                "T-6");
}

TEST_F(RerouteTest, TheRelayingSessionsAttemptEndsHandedOffCarryingTheCheckpoint) {
  Task("T-1");
  Task("T-4", "active", "fenlow");
  // A finished attempt by another session comes first, so the test can tell that the reroute ends
  // S1's live attempt 2 and not simply the first one on the task.
  Attempt("T-4", 1, "S0", false);
  Attempt("T-4", 2, "S1", true);
  auto got = Reroute(With(Req("T-4", "bexley"), [](RerouteReq& r) {
    r.Checkpoint = " ckpt/a ";
    r.Branch = "feature";
    r.SHA = "abc123";
  }));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Sentence, "rerouted T-4 from fenlow to bexley. Your attempt 2 ended as handed off, carrying the "
                           "checkpoint ckpt/a. It is ready for bexley, and offered to its sessions.");
  EXPECT_EQ(got->EndedAttempt, 2);
  EXPECT_EQ(got->Task.State, "ready");
  // The checkpoint path is stored without its surrounding blanks. The closing "1|1" means that
  // ended_at was set and the lease removed, so the attempt no longer counts as live.
  EXPECT_EQ(One("SELECT outcome || '|' || checkpoint_path || '|' || checkpoint_branch || '|' || checkpoint_sha || '|' "
                "|| note || '|' || (ended_at IS NOT NULL) || '|' || (lease_expires_at IS NULL) FROM attempts WHERE "
                "task_id = 'T-4' AND n = 2"),
            "handed_off|ckpt/a|feature|abc123|rerouted to bexley|1|1");
  const std::string data = One("SELECT data FROM events WHERE kind = 'rerouted'");
  // A run of neighbouring keys is enough here: it shows the checkpoint and the ended attempt's
  // number in the event without repeating the whole object.
  EXPECT_NE(data.find(R"("branch":"feature","by_agent":"fenlow","checkpoint":"ckpt/a","ended_attempt":2,)"),
            std::string::npos)
      << data;

  // With an open blocker the task goes back to blocked.
  Task("T-7", "active", "fenlow");
  Wait("T-7", "T-1");
  Attempt("T-7", 1, "S1", true);
  // No checkpoint is given this time, so the sentence about the ended attempt stops at "handed
  // off" and names none.
  auto blocked = Reroute(Req("T-7", "bexley"));
  ASSERT_TRUE(blocked) << blocked.error().text();
  EXPECT_EQ(blocked->Task.State, "blocked");
  EXPECT_EQ(blocked->Sentence, "rerouted T-7 from fenlow to bexley. Your attempt 1 ended as handed off. It stays "
                               "blocked by T-1, and becomes ready for bexley when they finish.");
}

TEST_F(RerouteTest, AnotherSessionsClaimACheckpointWithoutAnAttemptAndAHeldDependentRefuse) {
  Task("T-4", "active", "fenlow");
  // The live attempt is S9's, while the request comes from S1. Asking for bexley, the agent S9
  // runs as, makes no difference: the claim belongs to the session.
  Attempt("T-4", 1, "S9", true, "bexley");
  ExpectRefused(Req("T-4", "bexley"),
                "T-4 is being worked by S9 (bexley) — it cannot be rerouted out of another session's claim. That "
                "session hands it off, or its session ends.",
                "T-4");

  Task("T-3");
  // T-3 has no attempt at all, so there would be no row to record the checkpoint on; the call is
  // refused instead of dropping the value silently.
  ExpectRefused(With(Req("T-3"), [](RerouteReq& r) { r.Checkpoint = "ckpt/a"; }),
                "a checkpoint is recorded on the attempt a reroute ends, and this session holds no live attempt on T-3 "
                "— leave `checkpoint` out, or claim it first. Nothing was moved.",
                "T-3");

  Task("T-6", "active", "fenlow");
  Attempt("T-6", 1, "S1", true);
  Task("T-5", "active", "fenlow");
  Attempt("T-5", 1, "S1", true);
  // S1 now holds both tasks, and T-5 waits on T-6. Giving T-6 away would leave S1 working on a
  // task whose blocker is open again.
  Wait("T-5", "T-6");
  ExpectRefused(Req("T-6", "bexley"),
                "T-6 cannot be rerouted while you hold T-5, which waits on it — hand off T-5 first. Nothing was moved.",
                "T-6");
  // States directly that S1's attempt on T-6 is still open after the refusal.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attempts WHERE task_id = 'T-6' AND ended_at IS NULL"), 1);
}

TEST_F(RerouteTest, RepositoryWordsAndAnIssueThatStays) {
  Task("T-4", "ready", "fenlow");
  // "shop" fits both the repository the session stands in and the one placed in Fence, so the
  // store lists the two and chooses neither.
  ExpectRefused(
      With(Req("T-4"), [](RerouteReq& r) {
        r.ToRepository = "shop";
        r.Fence = {"remote:github.com/other/shop"};
      }),
      std::string("\"shop\" names more than one repository — ") + kRerouteShop +
          ", remote:github.com/other/shop. Say which with its full id; Kesh will not pick one for you. Nothing was "
          "moved.",
      "T-4");
  ExpectRefused(With(Req("T-4"), [](RerouteReq& r) { r.ToRepository = "nowhere"; }),
                "\"nowhere\" is not a repository Kesh can place. Write it as the origin (`github.com/Owner/name`) or "
                "its full id, or leave it out to keep T-4 in its own repository. Nothing was moved.",
                "T-4");

  // The issue row keeps its repository without the "remote:" prefix that task rows carry, so the
  // two columns are not interchangeable text.
  Run(std::string("INSERT INTO task_issue (task_id, repository_key, number, label_state, linked_at) VALUES ('T-4', "
                  "'github.com/acme/shop', 12, 'offered', 'x')"));
  ExpectRefused(With(Req("T-4", "bexley"), [](RerouteReq& r) { r.ToRepository = kDepot; }),
                std::string("T-4 cannot move to ") + kDepot +
                    ": its GitHub issue #12 stays where it is, and an issue does not move between repositories. "
                    "Reroute it to another agent in " +
                    kRerouteShop + ", or file a new task there. Nothing was moved.",
                "T-4");
  auto got = Reroute(Req("T-4", "bexley"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(One("SELECT label_state FROM task_issue WHERE task_id = 'T-4'"), "");
  EXPECT_EQ(got->Task.Assignment, "bexley");
}

TEST_F(RerouteTest, AFailureAfterTheAttemptEndedRollsEverythingBack) {
  Task("T-4", "active", "fenlow");
  Attempt("T-4", 1, "S1", true);
  // The trigger lets the earlier writes succeed and fails the insert of the event, so the
  // unchanged dump below can only come from a rollback of the whole reroute. Its text, "no event",
  // ends the error message.
  Run("CREATE TRIGGER no_reroute BEFORE INSERT ON events WHEN NEW.kind = 'rerouted' BEGIN SELECT RAISE(ABORT, 'no "
      "event'); END");
  const std::string before = Rows();
  auto got = Reroute(Req("T-4", "bexley"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "work: appending a rerouted event on T-4: no event");
  // A database failure must not look like a refusal, which would tell the caller that a rule had
  // said no.
  EXPECT_EQ(AsRefusal(got.error()), nullptr);
  EXPECT_EQ(Rows(), before);
  EXPECT_EQ(One("SELECT state || '|' || assignment FROM tasks WHERE id = 'T-4'"), "active|fenlow");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attempts WHERE task_id = 'T-4' AND ended_at IS NULL"), 1);
}

TEST_F(RerouteTest, AFileWithoutTheIssueTablesStillReroutesAndMoves) {
  Task("T-4", "ready", "fenlow");
  // With the issue table gone, both ways through are tried: a move to another repository, where a
  // linked issue would otherwise be looked for, and a plain change of agent.
  Run("DROP TABLE task_issue");
  auto got = Reroute(With(Req("T-4", "bexley"), [](RerouteReq& r) { r.ToRepository = kDepot; }));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Task.Repository, kDepot);
  Task("T-5", "ready", "fenlow");
  auto stays = Reroute(Req("T-5", "bexley"));
  ASSERT_TRUE(stays) << stays.error().text();
}

}  // namespace
}  // namespace kesh::work
