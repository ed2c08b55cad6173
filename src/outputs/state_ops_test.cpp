/*
 * Checks ids, ordering, step sweeping, forgetting, loading of the legacy file and the file lock.
 * The State tests build their records in memory and look at what remains and what was marked; the
 * loading and locking tests work in a temporary folder. Populated supplies both Forget tests with
 * records placed around the cutoff, so a change there shifts the expected keys of both.
 * CapturedNotes stands in for the standard error writer while the messages of LoadJSON are
 * checked.
 */
#include "outputs/state/state_ops.h"
#include "outputs/state_repair.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "base/time.h"
#include "forge/pr_records.h"
#include "testing/temp_dir.h"

namespace kesh::outputs {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Doubles as the cutoff in the first Forget test. Records are dropped only when strictly older, so
// one stamped exactly kT0 stays and one a second earlier goes.
const Time kT0 = FromCivil(2026, 5, 1, 9, 0, 0);

// Collects the "kesh: ..." lines for the life of the object.
class CapturedNotes {
 public:
  // The new writer captures this, so the object must stay where it is until its destructor puts
  // the old writer back.
  CapturedNotes() : saved_(StateNotes()) {
    StateNotes() = [this](std::string_view line) { lines.emplace_back(line); };
  }
  ~CapturedNotes() { StateNotes() = saved_; }
  std::vector<std::string> lines;

 private:
  LineWriter saved_;
};

TEST(OutputIDs, NormalFormAndHash) {
  EXPECT_EQ(ShortHash("", 16), "cbf29ce484222325");
  EXPECT_EQ(ID(""), "out_cbf29ce48422");
  // Surrounding spaces and doubled slashes do not make a new id, but letter case does, as the /A
  // and /a pair below shows.
  EXPECT_EQ(ID("  /r//a.md "), ID("/r/a.md"));
  EXPECT_EQ(ID("https://x.test/a//"), ID("https://x.test/a"));
  EXPECT_NE(ID("https://x.test/A"), ID("https://x.test/a"));
  // The path is normalised from /r/./a to /r/a before hashing, while the session and the bar are
  // put in front of it.
  EXPECT_EQ(LegacyID("ses_1", "/r/./a"), "out_" + ShortHash("ses_1|/r/a", 12));
}

TEST(OutputOrder, NewerFirstAndStableSortedViews) {
  State s = NewState();
  // Two records share the time 5, so their expected order rests on the id as tie-breaker.
  for (auto [id, at] : {std::pair{"out_b", 5}, {"out_a", 5}, {"out_c", 9}}) {
    s.Announced->emplace(id, std::make_shared<const Announced>(
                                 Announced{.ID = id, .At = FromUnix(at)}));
  }
  std::vector<std::string> ids;
  for (const auto& a : AnnouncedSorted(s)) ids.push_back(a->ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"out_c", "out_a", "out_b"}));
  EXPECT_TRUE(DetectedSorted(State{}).empty());
}

TEST(StepRecords, EmptyWithdrawnLastAtAndSweep) {
  StepRecord stated{.State = "building", .Milestone = "m"};
  EXPECT_TRUE(Empty(stated));
  stated.Serving = "none";
  EXPECT_FALSE(Empty(stated));
  EXPECT_FALSE(Withdrawn(std::nullopt));
  // At is left at its zero value here, which is what makes this a withdrawal; StatedAt plays no
  // part.
  EXPECT_TRUE(Withdrawn(ETARecord{.StatedAt = kT0}));

  // Each source has its own offset from kT0: the step 0, the ETA 1, the plan's change 2 and the
  // completion 3 seconds. The 3 has to win.
  StepRecord step{.At = kT0, .Done = {DoneRecord{.At = kT0 + seconds(3)}},
                  .Plan = PlanRecord{.At = kT0, .ChangedAt = kT0 + seconds(2)},
                  .ETA = ETARecord{.StatedAt = kT0 + seconds(1)}};
  EXPECT_EQ(LastAt(step), kT0 + seconds(3));

  State s = NewState();
  s.Steps.emplace();
  // This step and the next were last active at kT0 + 3 s, well before the cutoff of kT0 + 1 h, so
  // only the name tells them apart. The fresh one lies an hour past the cutoff, and the null one
  // goes regardless.
  s.Steps->emplace("old", std::make_shared<const StepRecord>(step));
  s.Steps->emplace("named", std::make_shared<const StepRecord>(step));
  s.Steps->emplace("fresh", std::make_shared<const StepRecord>(StepRecord{.At = kT0 + hours(2)}));
  s.Steps->emplace("absent", nullptr);
  EXPECT_TRUE(SweepSteps(s, kT0 + hours(1), [](const std::string& k) { return k == "named"; }));
  EXPECT_EQ(s.Steps->size(), 2u);
  EXPECT_TRUE(s.Steps->contains("named"));
  EXPECT_TRUE(s.Steps->contains("fresh"));
  // The set must match exactly, so a sweep that marked a step it keeps would fail here.
  EXPECT_EQ(s.marks->at("steps").keys, (std::set<std::string>{"absent", "old"}));
  // The same sweep again finds nothing to remove. Without a named function, the step that only its
  // name protected goes too, which leaves the fresh one.
  EXPECT_FALSE(SweepSteps(s, kT0 + hours(1), [](const std::string& k) { return k == "named"; }));
  EXPECT_TRUE(SweepSteps(s, kT0 + hours(1), nullptr));
  EXPECT_EQ(s.Steps->size(), 1u);
}

// A state with records of a known session "ses_1" and a gone one "ses_2",
// on both sides of the cutoff kT0.
State Populated() {
  State s = NewState();
  auto announced = [&](std::string id, std::string ref, std::string session, Time at) {
    s.Announced->emplace(id, std::make_shared<const Announced>(
                                 Announced{.ID = id, .Kind = "pull_request", .Ref = ref,
                                           .Session = session, .At = at}));
    s.Reviewed->emplace(id, at);
  };
  auto detected = [&](std::string id, std::string ref, std::string session, Time at) {
    s.Detected->emplace(id, std::make_shared<const Detected>(
                                Detected{.ID = id, .Ref = ref, .Session = session, .At = at}));
    s.Reviewed->emplace(id, at);
  };
  // With cutoff kT0 and only ses_1 known, this announcement is one second too old. The next stays
  // although its session is gone, because announcements are not dropped by session.
  announced("out_old_known", "https://github.com/a/b/pull/1", "ses_1", kT0 - seconds(1));
  announced("out_new_gone", "#2", "ses_2", kT0);
  // Of these three detections only the first survives that cutoff: the second belongs to the gone
  // session and the third is one second too old.
  detected("out_d_known", "https://github.com/a/b/pull/3", "ses_1", kT0);
  detected("out_d_gone", "https://github.com/a/b/pull/4", "ses_2", kT0 + seconds(1));
  detected("out_d_old", "/r/a.md", "ses_1", kT0 - seconds(1));
  s.PRAlias.emplace();
  // Ties the short form used by out_new_gone to the row of pull 2; no other record here refers to
  // that row.
  s.PRAlias->emplace("#2", "https://github.com/a/b/pull/2");
  s.PRMergeConflictNotices.emplace();
  // Pull 6 gets a row and a notice but no record that refers to it, so its fate depends on keep_pr
  // alone.
  for (int n = 1; n <= 6; ++n) {
    const std::string url = "https://github.com/a/b/pull/" + std::to_string(n);
    s.PRs->emplace(url, std::make_shared<const PRState>(PRState{.URL = url, .State = "open"}));
    s.PRMergeConflictNotices->emplace(url + "#h", std::make_shared<const PRMergeConflictNotice>(
                                                      PRMergeConflictNotice{.URL = url}));
  }
  // An old detection of a pull request that discovery also holds.
  detected(ID("https://github.com/a/b/pull/5"), "https://github.com/a/b/pull/5", "ses_1",
           kT0 - seconds(1));
  s.PRDiscoveries.emplace();
  // ID() of this key equals the id of the old detection above, which is why the review mark
  // outlives that detection.
  s.PRDiscoveries->emplace("https://github.com/a/b/pull/5",
                           std::make_shared<const PRDiscovery>(PRDiscovery{}));
  s.PendingPRCreates.emplace();
  auto pending = [&](std::string key, PendingPRCreate p) {
    s.PendingPRCreates->emplace(key, std::make_shared<const PendingPRCreate>(p));
  };
  // Made before the cutoff but answered exactly at it, so it stays. The next one differs by a
  // single second in ResultAt and goes.
  pending("old_no_url", {.ResultKind = "no_url", .ResultAt = kT0, .Session = "ses_1",
                         .At = kT0 - seconds(5)});
  pending("old_no_url_early", {.ResultKind = "no_url", .ResultAt = kT0 - seconds(1),
                               .Session = "ses_1", .At = kT0 - seconds(5)});
  // This create and the next are recent and belong to the gone session; only the no_url kind is
  // exempt from the session test.
  pending("gone_session", {.Session = "ses_2", .At = kT0});
  pending("gone_no_url", {.ResultKind = "no_url", .Session = "ses_2", .At = kT0});
  s.Scanned->emplace("ses_2", std::make_shared<const Scan>(Scan{"ses_2", 1, kT0}));
  s.Scanned->emplace("ses_1", std::make_shared<const Scan>(Scan{"ses_1", 1, kT0}));
  s.Receipts->emplace("r_gone", std::make_shared<const AnnounceCall>(
                                    AnnounceCall{.Session = "ses_2", .At = kT0}));
  return s;
}

// Keys come in the table's own iteration order. A missing table gives an empty list, so the result
// cannot tell it from an empty one.
template <class M>
std::vector<std::string> Keys(const SharedTable<M>& t) {
  std::vector<std::string> out;
  if (t) {
    for (const auto& [k, v] : *t) out.push_back(k);
  }
  return out;
}

TEST(Forget, CutoffAndGoneSessions) {
  State s = Populated();
  Forget(s, kT0, {"ses_1"});
  EXPECT_EQ(Keys(s.Announced), (std::vector<std::string>{"out_new_gone"}));
  EXPECT_EQ(Keys(s.Detected), (std::vector<std::string>{"out_d_known"}));
  EXPECT_EQ(Keys(s.Scanned), (std::vector<std::string>{"ses_1"}));
  EXPECT_EQ(Keys(s.PendingPRCreates), (std::vector<std::string>{"gone_no_url", "old_no_url"}));
  EXPECT_TRUE(s.Receipts->empty());
  // Review marks go with their records, except where a discovery has the id.
  const std::vector<std::string> reviewed = Keys(s.Reviewed);
  // Compared as a set, because the place of a hashed id among the other keys cannot be read from
  // the source.
  EXPECT_EQ(std::set<std::string>(reviewed.begin(), reviewed.end()),
            (std::set<std::string>{"out_d_known", "out_new_gone",
                                   ID("https://github.com/a/b/pull/5")}));
  // Referred: #2 through its alias, pull 3 by a detection, pull 5 discovered.
  EXPECT_EQ(Keys(s.PRs), (std::vector<std::string>{"https://github.com/a/b/pull/2",
                                                   "https://github.com/a/b/pull/3",
                                                   "https://github.com/a/b/pull/5"}));
  // Each of the six rows had one notice, so three are left with the three remaining rows.
  EXPECT_EQ(s.PRMergeConflictNotices->size(), 3u);
  EXPECT_TRUE(s.marks->at("announced").keys.contains("out_old_known"));
  EXPECT_TRUE(s.marks->at("prs").keys.contains("https://github.com/a/b/pull/6"));
  EXPECT_TRUE(s.marks->at("pr_merge_conflict_notices").keys.contains(
      "https://github.com/a/b/pull/6#h"));
}

TEST(Forget, NoSessionsAndZeroCutoffRemovesOnlyUnreferencedPullRequests) {
  State s = Populated();
  const State before = s;
  // No record here is older than a zero time, and an empty set rules out no session, so all
  // records stay and hold pulls 1 to 5. Pull 6 is saved only by the function passed as keep_pr.
  Forget(s, Time{}, {}, [](const std::string& k) { return k.ends_with("/6"); });
  EXPECT_EQ(Keys(s.Announced), Keys(before.Announced));
  EXPECT_EQ(Keys(s.Detected), Keys(before.Detected));
  EXPECT_EQ(Keys(s.PendingPRCreates), Keys(before.PendingPRCreates));
  EXPECT_EQ(Keys(s.Reviewed), Keys(before.Reviewed));
  EXPECT_EQ(Keys(s.PRs), (std::vector<std::string>{
                             "https://github.com/a/b/pull/1", "https://github.com/a/b/pull/2",
                             "https://github.com/a/b/pull/3", "https://github.com/a/b/pull/4",
                             "https://github.com/a/b/pull/5", "https://github.com/a/b/pull/6"}));
  // Without keep_pr the unreferenced row goes and takes its notice along, so six notices become
  // five.
  Forget(s, Time{}, {});
  EXPECT_FALSE(s.PRs->contains("https://github.com/a/b/pull/6"));
  EXPECT_EQ(s.PRMergeConflictNotices->size(), 5u);
}

TEST(LegacyFile, CursorsVersionsAndCorruptFiles) {
  kesh::testing::TempDir dir;
  const std::string path = dir.Sub("outputs.json");
  const std::string cursors = R"("scanned":{"ses_1":{"session":"ses_1","seq":4,"at":"2026-05-01T09:00:00Z"}})";

  {
    CapturedNotes notes;
    // The document gives no version, yet the state answers 4, keeps its cursor and prints nothing.
    kesh::testing::WriteFile(path, "{" + cursors + ",\"pr_refs_repaired\":true}");
    LegacyLoad got = LoadJSON(path);
    ASSERT_TRUE(got.state);
    EXPECT_EQ(got.state->Version, 4);
    EXPECT_EQ(got.state->Scanned->size(), 1u);
    EXPECT_TRUE(got.state->Announced.has_value());
    EXPECT_TRUE(notes.lines.empty());
  }
  {
    CapturedNotes notes;
    // Version 3 is below 4, so the one cursor is dropped and the line reports a count of 1. The
    // null checks that the announced table is present after loading even when the document has
    // none.
    kesh::testing::WriteFile(path, "{\"version\":3,\"announced\":null," + cursors + "}");
    LegacyLoad got = LoadJSON(path);
    ASSERT_TRUE(got.state);
    EXPECT_EQ(got.state->Version, 4);
    EXPECT_TRUE(got.state->Scanned->empty());
    EXPECT_TRUE(got.state->Announced.has_value());
    EXPECT_TRUE(got.state->PRRefsRepaired);
    ASSERT_EQ(notes.lines.size(), 1u);
    EXPECT_EQ(notes.lines[0],
              "kesh: state was written at v3 and this is v4 — re-reading 1 transcript cursor(s) "
              "once, because the facts a new version adds live in events the old cursors had "
              "already passed\n");
  }
  {
    CapturedNotes notes;
    // The text stops inside an array, so decoding fails. The caller still gets a state and a note
    // but no error, since the reading itself worked. The line about the kept file comes before the
    // one about the new store.
    kesh::testing::WriteFile(path, "{\"announced\": [");
    LegacyLoad got = LoadJSON(path);
    ASSERT_TRUE(got.state);
    EXPECT_EQ(got.note, "outputs.json could not be parsed and was rebuilt");
    EXPECT_FALSE(got.error);
    EXPECT_TRUE(got.state->Announced->empty());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(kesh::testing::ReadFile(path + ".corrupt"), "{\"announced\": [");
    ASSERT_EQ(notes.lines.size(), 2u);
    EXPECT_EQ(notes.lines[0],
              "kesh: " + path + " could not be parsed; kept as " + path + ".corrupt\n");
    EXPECT_EQ(notes.lines[1],
              "kesh: starting a new outputs store (announcements in " + path + " are lost)\n");
  }
  // A missing file is the quiet case, with no state, note or error. The folder further down also
  // gives no state, but sets both note and error.
  LegacyLoad missing = LoadJSON(dir.Sub("none.json"));
  EXPECT_FALSE(missing.state);
  EXPECT_EQ(missing.note, "");
  EXPECT_FALSE(missing.error);

  std::filesystem::create_directory(dir.Sub("folder.json"));
  LegacyLoad unreadable = LoadJSON(dir.Sub("folder.json"));
  EXPECT_FALSE(unreadable.state);
  EXPECT_EQ(unreadable.note, "outputs.json could not be read");
  EXPECT_TRUE(unreadable.error);
}

TEST(LegacyFile, RelocatesReviewMarksAndVerdictsToOutputIDs) {
  State s = NewState();
  s.Announced->emplace("x", std::make_shared<const Announced>(
                                Announced{.Ref = "a.md", .Session = "ses_1", .Cwd = "/r"}));
  // The relative a.md is resolved against /r before hashing, so the old and the new id are both
  // built from /r/a.md.
  const std::string old_id = LegacyID("ses_1", "/r/a.md");
  s.Reviewed->emplace(old_id, kT0);
  s.Verdicts.emplace();
  s.Verdicts->emplace(old_id, std::make_shared<const Verdict>(Verdict{.Verdict = "approved"}));
  EXPECT_TRUE(RelocateToLocationIDs(s));
  EXPECT_EQ(s.Reviewed->at(ID("/r/a.md")), kT0);
  EXPECT_EQ(s.Verdicts->at(ID("/r/a.md"))->Verdict, "approved");
  // Relocation copies and does not move. As the new id is now taken, the second run reports no
  // change.
  EXPECT_TRUE(s.Reviewed->contains(old_id));
  EXPECT_FALSE(RelocateToLocationIDs(s));
}

TEST(LockFile, HeldByAnotherProcessMakesUsWait) {
  kesh::testing::TempDir dir;
  const std::string folder = dir.Sub("state/locks");
  const std::string lock_path = folder + "/notices.lock";
  const std::string marker = dir.Sub("released");
  // One pipe carries the child's word that it has the lock, the other the parent's permission to
  // let go of it.
  int held[2], go[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(go), 0);
  // The child is made before the waiter thread exists, since fork carries over only the calling
  // thread.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = FlockFile(folder, lock_path);
    char c = lock ? 'y' : 'n';
    // The exit codes 2 and 3 make a broken pipe exchange show up in the status check at the end.
    if (write(held[1], &c, 1) != 1) _exit(2);
    if (read(go[0], &c, 1) != 1) _exit(3);
    // Written while the lock is still held, so whoever gets the lock after the child's exit must
    // find the file. A waiter that did not block would most likely look too early.
    kesh::testing::WriteFile(marker, "done");
    _exit(0);  // the lock goes with the process
  }
  char c = 0;
  ASSERT_EQ(read(held[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  std::atomic<bool> saw_marker{false};
  std::thread waiter([&] {
    auto lock = FlockFile(folder, lock_path);
    // A failed assertion in here returns from the lambda only; saw_marker then stays false and its
    // check fails as well.
    ASSERT_TRUE(lock) << lock.error().text();
    saw_marker = std::filesystem::exists(marker);
  });
  // Gives the waiter time to reach the lock; what is checked is the order.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(write(go[1], "x", 1), 1);
  waiter.join();
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(saw_marker);
  for (int fd : {held[0], held[1], go[0], go[1]}) close(fd);
}

TEST(LockFile, RefusesALinkOrAnythingButAFile) {
  kesh::testing::TempDir dir;
  kesh::testing::WriteFile(dir.Sub("target"), "");
  // The target is a regular file, so it is the link itself that must be refused.
  std::filesystem::create_symlink(dir.Sub("target"), dir.Sub("link.lock"));
  auto linked = FlockFile(dir.path(), dir.Sub("link.lock"));
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().text().find("link.lock"), std::string::npos) << linked.error().text();

  // The expected message shows that the FIFO gets past open and is turned away by the type check.
  // On Linux, opening one for both reading and writing does not wait for a peer.
  ASSERT_EQ(mkfifo(dir.Sub("fifo.lock").c_str(), 0600), 0);
  auto fifo = FlockFile(dir.path(), dir.Sub("fifo.lock"));
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().text().find("not a regular file"), std::string::npos);

  // The folder does not exist yet; FlockFile has to make it before the lock file.
  auto ok = FlockFile(dir.Sub("new"), dir.Sub("new/x.lock"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(std::filesystem::status(dir.Sub("new/x.lock")).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace kesh::outputs
