/*
 * Checks worker slots: reserving, naming, renewing and releasing them, and the limits that bound
 * them. ReserveSlot does several jobs, chosen by which request fields are filled, and its outcome
 * is read from the sentence or refusal text it returns. Tests also count rows in the store's
 * tables, to prove that a refusal changed nothing. One test forks two processes onto the same
 * database file to show that the limit holds between processes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "store/db.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "work/tasks/slots.h"
#include "work/core/stamp.h"
#include "work/store.h"

namespace kesh::work {
namespace {

Time SlotK0() { return FromCivil(2026, 9, 1, 9, 0); }

// Each test gets its own database in a temporary directory, with a configured limit of three
// slots.
class SlotTest : public ::testing::Test {
 public:
  void SetUp() override {
    Options o;
    // The store asks the member for the time, so a test moves the clock by assigning to now.
    o.Now = [this] { return now; };
    o.WorkerSlots = 3;
    auto s = SQLite::Open(dir.Sub("work.db"), o);
    ASSERT_TRUE(s) << s.error().text();
    store = std::move(*s);
  }
  // Leases a connection for one query and returns it on leaving. A failed query gives -1, which no
  // count can equal.
  int64_t Count(const std::string& sql) {
    auto c = store->core().conn();
    EXPECT_TRUE(c);
    auto n = (**c).QueryInt64(sql);
    EXPECT_TRUE(n) << sql;
    return n ? *n : -1;
  }
  void Exec(const std::string& sql) {
    auto c = store->core().conn();
    ASSERT_TRUE(c);
    ASSERT_TRUE((**c).Exec(sql)) << sql;
  }
  // An empty slot asks for a new one. A given slot is named when a helper is given too, and
  // otherwise renewed or tied to the task.
  ReserveSlotReq Req(const std::string& session, const std::string& slot = "", const std::string& helper = "",
                     const std::string& task = "") {
    ReserveSlotReq r;
    r.Session = session;
    r.Agent = "kesh-coordinator";
    r.Repository = "github.com/octo/app";
    r.Slot = slot;
    r.Helper = helper;
    r.Task = task;
    return r;
  }
  // An unexpected success is marked "<done>", so it cannot pass for the refusal a test looks for.
  std::string Refused(const Result<Slot>& r) { return r ? "<done> " + r->Sentence : r.error().text(); }

  kesh::testing::TempDir dir;
  Time now = SlotK0();
  std::unique_ptr<SQLite> store;
};

TEST_F(SlotTest, TwoProcessesNeverReservePastTheLimit) {
  // The machine's limit is stored in the database, so the children see 4 although they open the
  // file without options.
  ASSERT_TRUE(store->Capabilities().slots->SetSlotLimit(Context::Background(), 4));
  ASSERT_TRUE(store->Capabilities().slots->ReserveSlot(Context::Background(), Req("ses_first")));
  std::vector<int> codes = kesh::testing::RunForked(2, [&](int i) {
    // Each child opens its own store, since a SQLite connection must not be carried across a fork.
    auto s = SQLite::Open(dir.Sub("work.db"));
    if (!s) return 3;
    ReserveSlotReq r = Req("ses_" + std::to_string(i));
    // One slot is already held, so a repository limit of 2 leaves a single place for two
    // contenders.
    r.RepoLimit = 2;
    auto got = (*s)->Capabilities().slots->ReserveSlot(Context::Background(), r);
    // Results go through files because the children share no memory with the parent. The exit code
    // is 0 for a slot, 1 for a refusal and 3 for a store that did not open.
    std::ofstream(dir.Sub("out" + std::to_string(i))) << (got ? got->Sentence : got.error().text());
    return got ? 0 : 1;
  });
  ASSERT_EQ(codes.size(), 2u);
  std::vector<std::string> out;
  for (int i = 0; i < 2; ++i) {
    std::stringstream text;
    text << std::ifstream(dir.Sub("out" + std::to_string(i))).rdbuf();
    out.push_back(text.str());
  }
  // Either child may win. Sorting puts the refusal first, as "No worker" comes before "Slot".
  std::sort(out.begin(), out.end());
  EXPECT_TRUE(out[0].starts_with("No worker slot is free: 2 of 2 slots held (this repository's limit; the machine's is "
                                 "4).\n  S-1 — kesh-coordinator (ses_first) in octo/app, helper not named yet, since "))
      << out[0];
  // The holder of S-2 is whichever child won, so the session is matched only up to its number.
  EXPECT_TRUE(out[0].find("\n  S-2 — kesh-coordinator (ses_") != std::string::npos) << out[0];
  EXPECT_TRUE(out[0].ends_with("Do not start another helper until one is free.")) << out[0];
  EXPECT_TRUE(out[1].starts_with("Slot S-2 is yours: 2 of 2 slots held (this repository's limit; the machine's is 4). "
                                 "Name its helper"))
      << out[1];
  EXPECT_EQ(Count("SELECT COUNT(*) FROM worker_slots"), 2);
  // A repository limit above the machine's, or zero, leaves the machine's 4 in force, and the
  // sentence drops its note about the repository. The two passes fill slots three and four.
  for (int limit : {6, 0}) {
    ReserveSlotReq r = Req("ses_more");
    r.RepoLimit = limit;
    auto got = store->Capabilities().slots->ReserveSlot(Context::Background(), r);
    ASSERT_TRUE(got) << got.error().text();
    // The count is taken after the reservation, so it includes the new slot: 3, then 4.
    EXPECT_NE(got->Sentence.find(": " + std::to_string(Count("SELECT COUNT(*) FROM worker_slots")) +
                                 " of 4 slots held. "),
              std::string::npos)
        << got->Sentence;
  }
  EXPECT_TRUE(Refused(store->Capabilities().slots->ReserveSlot(Context::Background(), Req("ses_more")))
                  .starts_with("No worker slot is free: 4 of 4 slots held.\n"));
}

TEST_F(SlotTest, OnlyTheReservingRunNamesRenewsAndReleasesItsSlot) {
  // Slots may be tied only to tasks that exist, so T-3 and T-4 are planted and T-9 is left out.
  Exec("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, updated_at) VALUES "
       "('T-3', 'a', 'builder', 'me', 'ready', 's', '" + stamp(now) + "', '" + stamp(now) + "'), ('T-4', 'b', "
       "'builder', 'me', 'ready', 's', '" + stamp(now) + "', '" + stamp(now) + "')");
  auto first = store->Capabilities().slots->ReserveSlot(Context::Background(), Req("ses_a", "", "", "T-3"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->ID, "S-1");
  EXPECT_TRUE(first->Sentence.starts_with("Slot S-1 is yours, a start of T-3: 1 of 3 slots held. "));
  const std::string lease = stamp(now + kDefaultLease);
  // A minute passes, so a later refreshed_at shows that the slot was renewed after it was
  // reserved.
  now += kMinute;
  struct Step {
    std::string name;
    ReserveSlotReq req;
    std::string want;  // the sentence, or the refusal
  };
  // The steps run in order on one store, and later ones rely on H having been named in the first.
  // Slot ids are matched without regard to case or outer spaces, so " s-1 " is S-1. Naming H again
  // succeeds with the same sentence, while a different helper, task or session is refused.
  const std::vector<Step> steps = {
      {"name H", Req("ses_a", "S-1", "H"), "S-1 is now held for helper H, a start of T-3."},
      {"name H again", Req("ses_a", " s-1 ", "H"), "S-1 is now held for helper H, a start of T-3."},
      {"another helper", Req("ses_a", "S-1", "G"),
       "S-1 is already held for helper H: a slot is one helper. Reserve another slot for another helper."},
      {"H elsewhere", Req("ses_b", "", "H"),
       "Helper H is already named on S-1, held by kesh-coordinator (ses_a). A helper takes one slot: use S-1, or name "
       "the new helper by the id its launch returned."},
      {"tie T-4", Req("ses_a", "S-1", "", "T-4"),
       "S-1 is the start of T-3: a slot is one start of one task. Reserve another slot for T-4."},
      {"tie T-3", Req("ses_a", "S-1", "", "T-3"), "S-1 renewed, a start of T-3: held while your session is alive."},
      {"no such task", Req("ses_a", "", "", "T-9"), "There is no task T-9 in this machine's work store; nothing was changed."},
      {"another session names", Req("ses_b", "s-1", "H"),
       "S-1 is held by kesh-coordinator (ses_a), not by this session: only the run that reserved a slot may name, "
       "renew or release it."},
      {"another session renews", Req("ses_b", "S-1"),
       "S-1 is held by kesh-coordinator (ses_a), not by this session: only the run that reserved a slot may name, "
       "renew or release it."},
      {"no session", Req(" "), "A worker slot is held by a session, and Kesh could not work out which session this is."},
      {"no such slot", Req("ses_a", "S-9"), "There is no worker slot S-9 on this machine. `slots` lists the held ones."},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Counted before the call, so that a refusal can be shown to leave no journal row.
    const int64_t rows = Count("SELECT COUNT(*) FROM journal");
    auto got = store->Capabilities().slots->ReserveSlot(Context::Background(), s.req);
    EXPECT_EQ(got ? got->Sentence : got.error().text(), s.want);
    if (!got) {
      // The error must be a refusal meant for the caller, not a failure of the store.
      EXPECT_NE(AsRefusal(got.error()), nullptr);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM journal"), rows);
    }
  }
  // One row matching all four values shows that the refused steps altered neither the helper nor
  // the task, and that the renewal was stored.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM worker_slots WHERE id = 'S-1' AND helper = 'H' AND task = 'T-3' AND "
                  "refreshed_at = '" + stamp(now) + "'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.slot_name' AND entity = 'S-1'"), 1)
      << "naming the same helper again changes nothing";
  (void)lease;

  auto other = store->Capabilities().slots->ReleaseSlot(Context::Background(), "ses_b", "S-1", 0);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().text().starts_with("S-1 is held by kesh-coordinator (ses_a)"));
  auto freed = store->Capabilities().slots->ReleaseSlot(Context::Background(), " ses_a ", " s-1 ", 0);
  ASSERT_TRUE(freed) << freed.error().text();
  // The first member tells whether the slot had already been released: false here, true for the
  // repeat below, which succeeds without freeing anything more.
  EXPECT_FALSE(freed->first);
  EXPECT_EQ(freed->second.Sentence, "S-1 is free: 0 of 3 slots held.");
  auto again = store->Capabilities().slots->ReleaseSlot(Context::Background(), "ses_a", "S-1", 0);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->first);
  EXPECT_TRUE(again->second.Sentence.starts_with("S-1 was already released at ")) << again->second.Sentence;
  EXPECT_TRUE(again->second.Sentence.ends_with(", because its run released it. 0 of 3 slots held."))
      << again->second.Sentence;
  // A released slot cannot be renewed; the run has to reserve a new one.
  EXPECT_TRUE(Refused(store->Capabilities().slots->ReserveSlot(Context::Background(), Req("ses_a", "S-1")))
                  .ends_with(", because its run released it. Reserve a new slot."));
  // The slot stays on record after its release as a start of T-3, only no longer held.
  auto starts = store->Capabilities().task_starts->SlotsOfTask(Context::Background(), "T-3");
  ASSERT_TRUE(starts);
  ASSERT_EQ(starts->size(), 1u);
  EXPECT_EQ((*starts)[0].Task, "T-3");
  EXPECT_FALSE((*starts)[0].Held());
}

TEST_F(SlotTest, SettingsAndStoredLimits) {
  auto big = store->Capabilities().slots->SetSlotSettings(Context::Background(), SlotSettings{17, std::nullopt});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "The worker-slot limit is a number from 1 to 16; 17 is not. Nothing was changed.");
  auto quick = store->Capabilities().slots->SetSlotSettings(Context::Background(), SlotSettings{std::nullopt, "quick"});
  ASSERT_FALSE(quick);
  EXPECT_EQ(quick.error().text(), "The busy line is \"responsive\" or \"sooner\"; \"quick\" is neither. Nothing was changed.");
  // The pattern covers both the limit and the busy-line kinds, so neither refused setting was
  // journaled.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind LIKE 'work.slot_%'"), 0);
  // Planted past the setter's checks. Stored text that is out of range or not a plain number is
  // ignored, and the configured limit of 3 applies; even " +5" and "5.0" are not read as 5.
  for (const char* stored : {"17", "0", "x", " +5", "5.0"}) {
    SCOPED_TRACE(stored);
    // The upsert lets each pass overwrite the single stored value.
    Exec(std::string("INSERT INTO meta (key, value) VALUES ('worker_slot_limit', '") + stored +
         "') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    auto v = store->Capabilities().slots->Slots(Context::Background());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Limit, 3);
  }
  // Both settings change in one call, replacing the unusable limit left by the loop.
  auto set = store->Capabilities().slots->SetSlotSettings(Context::Background(), SlotSettings{5, "sooner"});
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(set->Limit, 5);
  EXPECT_EQ(set->Prefer, "sooner");
  EXPECT_EQ(store->Capabilities().slots->BusyLine(Context::Background()), "sooner");
  // Leaves the limit unset in the request, so no second limit row may appear in the journal.
  ASSERT_TRUE(store->Capabilities().slots->SetSlotSettings(Context::Background(), SlotSettings{std::nullopt, "responsive"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.slot_limit' AND entity = 'worker_slot_limit'"), 1);
  // The busy line was sent twice, as "sooner" and then "responsive", yet one journal row is
  // expected.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.slot_prefer' AND entity = 'worker_busy_line'"), 1);
  // The lower limit is the one shown: 6 gives way to the machine's 4 without a note, while 3
  // undercuts it and is explained.
  EXPECT_EQ(SlotCountWords(2, 4, 6), "2 of 4 slots held");
  EXPECT_EQ(SlotCountWords(2, 4, 3), "2 of 3 slots held (this repository's limit; the machine's is 4)");
  EXPECT_EQ(SlotRepositoryWords(""), "no recorded repository");
}

}  // namespace
}  // namespace kesh::work
