/*
 * Drives the slot actions through workToolCall with JSON arguments, against the store fixture and
 * a git checkout in a temporary directory. The fixture swaps the process-wide load reader for one
 * that returns chosen numbers, so a test decides how busy the machine looks, and writes
 * .kesh/workers.toml to speak for the repository. Results are checked twice: in the reply's text,
 * and in the worker_slots table, where a refused call must leave no new row.
 */
#include "worktool/slots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registry/model.h"
#include "registry/store.h"
#include "slotlimit/slotlimit.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"
#include "work/testdata/store_fixture.h"
#include "worktool/actions.h"

namespace kesh::worktool {
namespace {

constexpr const char* kSlotsRepo = "github.com/octo/app";

class WorkSlots : public work::testdata::StoreFixture {
 public:
  WorkSlots() : StoreFixture(FromCivil(2026, 5, 1, 10, 0)) {}
  void SetUp() override {
    StoreFixture::SetUp();
    // The reader has to be saved before Load replaces it. It is a static shared by all tests in
    // the process, so TearDown puts it back.
    saved_reader_ = workSlotLoadReader();
    checkout = dir.Sub("app");
    kesh::testing::InitRepo(checkout);
    cfg.StateDir = dir.Sub("state");
    Load(1.0);
    // Files the task that the reserve calls name as T-1.
    ASSERT_EQ(FileFor("k1", kSlotsRepo), "T-1");
  }
  void TearDown() override { workSlotLoadReader() = saved_reader_; }

  // Replaces the reader with one that gives the same reading on each call. The middle number stays
  // 8, and with the default free_pct of 50 the load figure decides the outcome in the cases below.
  void Load(double load1, int64_t free_pct = 50) {
    workSlotLoadReader() = [load1, free_pct] { return Result<procs::MacLoad>(procs::MacLoad{load1, 8, free_pct}); };
  }
  void RepoAsks(const std::string& toml) { kesh::testing::WriteFile(checkout + "/.kesh/workers.toml", toml); }
  // Sets the machine's own busy line in the store, as opposed to RepoAsks, which writes the
  // repository's wish to its file.
  void MacLine(const std::string& prefer) {
    lease.reset();
    work::SlotSettings s;
    s.Prefer = prefer;
    ASSERT_TRUE(store->Capabilities().slots->SetSlotSettings(Context::Background(), s));
  }
  WorkCaller Caller() const {
    WorkCaller c;
    c.Session = "ses_run";
    c.Agent = "coordinator";
    c.Repository = kSlotsRepo;
    c.Cwd = checkout;
    return c;
  }
  workReply Call(const std::string& args, const WorkCaller& c) {
    lease.reset();
    return workToolCall(Context::Background(), cfg, *store, c, "", args);
  }
  workReply Call(const std::string& args) { return Call(args, Caller()); }
  // Counts rows straight from the table, so a slot written by a call that reported failure would
  // still show up.
  int64_t HeldSlots() { return Count("SELECT COUNT(*) FROM worker_slots WHERE released_at IS NULL"); }

  config::Config cfg;
  std::string checkout;

 private:
  procs::MacLoadReader saved_reader_;
};

TEST_F(WorkSlots, ANewSlotMeetsTheLooseLineThenTheLineInForce) {
  // 24.0 over 8 is 3.0, the first number of the sooner line; 12.0 over 8 is 1.5, that of the
  // responsive line. The cases expect a load that just reaches a line to be refused by it.
  const procs::MacLoad heavy{24.0, 8, 50}, busy{12.0, 8, 50};
  const std::string stricter =
      "This repository's .kesh/workers.toml asks for the \"sooner\" busy line, but this machine's line is "
      "\"responsive\", and a repository may only make it stricter; `kesh work slots --prefer sooner` changes the "
      "machine's.";
  struct Case {
    std::string name;
    double load;
    std::string mac, repo;  // the machine's line; the repository's prefer ("" for no file)
    std::string want;       // the refusal, or "" when reserved
    std::string note;       // a note the reply carries
  };
  // The 12.0 cases separate the two lines: that load is reserved when both sides allow "sooner"
  // and refused once either side holds to "responsive". The last case has a light load, so the
  // note about the stricter machine line arrives on a successful reply.
  const std::vector<Case> cases = {
      {"heavy load meets the loose line", 24.0, "sooner", "", procs::BusyRefusal(heavy, kSoonerBusyLine), ""},
      {"responsive machine", 12.0, "responsive", "", procs::BusyRefusal(busy, kResponsiveBusyLine), ""},
      {"sooner machine", 12.0, "sooner", "", "", ""},
      {"repository asks responsive", 12.0, "sooner", "responsive", procs::BusyRefusal(busy, kResponsiveBusyLine), ""},
      {"repository asks sooner", 12.0, "responsive", "sooner", procs::BusyRefusal(busy, kResponsiveBusyLine) + "\n" + stricter,
       ""},
      {"repository asks sooner, light load", 1.0, "responsive", "sooner", "", stricter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both settings are put back for each case: the machine's line is written anew and the last
    // case's file is removed, or its prefer would leak into a case that wants no file.
    MacLine(c.mac);
    ::unlink((checkout + "/.kesh/workers.toml").c_str());
    if (!c.repo.empty()) RepoAsks("prefer = \"" + c.repo + "\"\n");
    Load(c.load);
    // Slots reserved by earlier cases stay held, so the count is compared with its value just
    // before the call and not with a fixed number.
    const int64_t before = HeldSlots();
    workReply r = Call(R"({"action":"reserve","task":"T-1"})");
    if (!c.want.empty()) {
      EXPECT_TRUE(r.failed);
      EXPECT_EQ(r.text, c.want);
      EXPECT_EQ(HeldSlots(), before);
    } else {
      EXPECT_FALSE(r.failed) << r.text;
      EXPECT_EQ(HeldSlots(), before + 1);
      if (!c.note.empty()) {
        EXPECT_TRUE(r.text.ends_with("\n" + c.note)) << r.text;
      }
    }
  }
}

TEST_F(WorkSlots, AnUnreadableLoadOrSettingsFileNeverRefuses) {
  workSlotLoadReader() = [] { return Result<procs::MacLoad>(Fail(Error("getloadavg failed"))); };
  // An array left open is not valid TOML, so the settings read yields a note instead of values.
  RepoAsks("limit = [\n");
  workReply r = Call(R"({"action":"reserve"})");
  ASSERT_FALSE(r.failed) << r.text;
  EXPECT_EQ(HeldSlots(), 1);
  // The expected notes come from the same functions the reply uses, which leaves the test to check
  // their order: the settings note first, the skipped load check last.
  const procs::MacCheck skipped = procs::CheckMac(kSoonerBusyLine, workSlotLoadReader());
  const slotlimit::Reading settings = slotlimit::RepoSettings(checkout);
  ASSERT_FALSE(settings.note.empty());
  EXPECT_TRUE(r.text.ends_with("\n" + settings.note + "\n" + skipped.skipped)) << r.text;

  // With no working directory the listing still succeeds and says why no repository limit was
  // applied.
  WorkCaller nowhere = Caller();
  nowhere.Cwd = "";
  Load(1.0);
  r = Call(R"({"action":"slots"})", nowhere);
  EXPECT_FALSE(r.failed) << r.text;
  EXPECT_TRUE(r.text.ends_with(
      "\nKesh could not tell which checkout this session stands in, so no repository limit was read."))
      << r.text;
}

TEST_F(WorkSlots, RenewingOrNamingAHeldSlotReadsNoLoad) {
  workReply first = Call(R"({"action":"reserve","task":"T-1"})");
  ASSERT_FALSE(first.failed) << first.text;
  // From here a new slot would be refused for load. Renewing S-1 must pass all the same, while the
  // reserve without a slot fails and leaves the count at 1.
  Load(1000.0, 0);
  workReply renewed = Call(R"({"action":"reserve","slot":"S-1"})");
  EXPECT_FALSE(renewed.failed) << renewed.text;
  workReply fresh = Call(R"({"action":"reserve"})");
  EXPECT_TRUE(fresh.failed);
  EXPECT_EQ(HeldSlots(), 1);

  workReply released = Call(R"({"action":"release","slot":"S-1"})");
  EXPECT_FALSE(released.failed) << released.text;
  EXPECT_EQ(HeldSlots(), 0);
  // S-9 was not reserved in this test, so releasing it comes back as a failure and not as a silent
  // success.
  workReply again = Call(R"({"action":"release","slot":"S-9"})");
  EXPECT_TRUE(again.failed) << again.text;
}

TEST_F(WorkSlots, SlotsShowsTheRepositoryLimitOnlyWhenItIsTighter) {
  lease.reset();
  ASSERT_TRUE(store->Capabilities().slots->SetSlotLimit(Context::Background(), 4));
  // The tighter limit is the one shown: 2 against the machine's 4 gives "0 of 2" with the
  // machine's figure beside it, while 6 against 4 gives a plain "0 of 4".
  RepoAsks("limit = 2\n");
  workReply r = Call(R"({"action":"slots"})");
  ASSERT_FALSE(r.failed) << r.text;
  EXPECT_EQ(r.text, "Worker slots on this machine: 0 of 2 slots held (this repository's limit; the machine's is 4).");
  RepoAsks("limit = 6\n");
  r = Call(R"({"action":"slots"})");
  EXPECT_EQ(r.text, "Worker slots on this machine: 0 of 4 slots held.");

  ASSERT_FALSE(Call(R"({"action":"reserve","helper":"agent-1","task":"T-1"})").failed);
  r = Call(R"({"action":"slots"})");
  // The rest of the holder's line is left open here; what is fixed is the count, the two-space
  // indent and the slot's id.
  EXPECT_TRUE(r.text.starts_with("Worker slots on this machine: 1 of 4 slots held.\n  S-1 — ")) << r.text;
}

TEST_F(WorkSlots, ACreditedHelperMayOnlyRead) {
  WorkCaller helper = Caller();
  helper.Credited = true;
  helper.Agent = "fenlow";
  for (const char* action : {"reserve", "release"}) {
    SCOPED_TRACE(action);
    // Both actions name S-1, which does not exist. The expected text shows that the caller is
    // turned away before the store looks the slot up.
    workReply r = Call(std::string(R"({"action":")") + action + R"(","slot":"S-1"})", helper);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.text, "A worker slot is held by the run that starts helpers, and this call came from a helper "
                      "launched as fenlow. Only the session that started it may " +
                          std::string(action) + " a slot.");
  }
  EXPECT_EQ(HeldSlots(), 0);
  EXPECT_FALSE(Call(R"({"action":"slots"})", helper).failed);
}

TEST_F(WorkSlots, AHelperNamedByItsAgentTypeIsWarnedAbout) {
  {
    // The inner scope writes the session and closes the registry before helperIsAnAgentName reads
    // a snapshot from the same state directory.
    std::unique_ptr<registry::Registry> reg = registry::Registry::New(cfg.StateDir);
    ASSERT_TRUE(reg->Model().Update([](registry::State& st) {
      registry::Session s;
      s.ID = "ses_run";
      s.Runtime = "claude_code";
      s.Threads["agent-7f3"] = registry::Thread{"agent-7f3", "reviewer", "", Time{}, Time{}, ""};
      st.PutSession(s);
      st.Touch("ses_run");
    }));
    ASSERT_TRUE(reg->Close());
  }
  // The thread's type is "reviewer", so the match ignores case. The thread's own id, an unknown
  // type, another session and an empty helper all answer false.
  EXPECT_TRUE(helperIsAnAgentName(cfg.StateDir, "ses_run", "Reviewer"));
  EXPECT_FALSE(helperIsAnAgentName(cfg.StateDir, "ses_run", "agent-7f3"));
  EXPECT_FALSE(helperIsAnAgentName(cfg.StateDir, "ses_run", "builder"));
  EXPECT_FALSE(helperIsAnAgentName(cfg.StateDir, "ses_other", "reviewer"));
  EXPECT_FALSE(helperIsAnAgentName(cfg.StateDir, "ses_run", ""));

  // The slot is first reserved without a helper because the warning is given on calls that name a
  // slot; the second call names S-1. The blanks around "reviewer" must be gone from the warning.
  ASSERT_FALSE(Call(R"({"action":"reserve"})").failed);
  workReply r = Call(R"({"action":"reserve","slot":"S-1","helper":" reviewer "})");
  ASSERT_FALSE(r.failed) << r.text;
  EXPECT_NE(r.text.find(" reviewer is the agent name of a helper in this session, not its id: name the helper by "
                        "the id its launch returned (the Agent tool's agent_id, or codex-child: followed by what "
                        "spawn_agent gave back — on Codex 0.163.0 a path, codex-child:/root/<task_name>), or Kesh "
                        "cannot see it end."),
            std::string::npos)
      << r.text;
  // The warning does not stop the store from recording the helper.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM worker_slots WHERE helper != ''"), 1);
}

}  // namespace
}  // namespace kesh::worktool
