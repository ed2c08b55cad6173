/*
 * Drives the observer's cache over real checkouts with times passed in by hand, so no test has to
 * sleep. Two counters tell the paths apart: walks_ rises when the cache falls back to a walk, and
 * fs_ records the disk steps the observer makes itself. A trusted read moves neither, a status
 * check shows only in fs_, and a walk shows in walks_. Calls to fs_ are cleared just before the
 * step being measured.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agentmap/corrections.h"
#include "agentmap/folder.h"
#include "testing/git_repo.h"
#include "testing/recording_fs.h"
#include "testing/temp_dir.h"

namespace kesh::agentmap {
namespace observer_inputs_test {
namespace {

using Step = testing::RecordingFileSystem::Step;
using testing::WriteFile;

RosterEntry Agent(std::string name, std::string charter) {
  RosterEntry e;
  // The ID copies the name before the next line moves it away; in the other order the ID would be
  // taken from a moved-from string.
  e.ID = name;
  e.Name = std::move(name);
  e.Charter = std::move(charter);
  return e;
}

const Time kT0 = FromUnix(1700000000);

// Real checkouts observed through a recording file system, with every walk
// counted.
class ObserverInputs : public ::testing::Test {
 protected:
  ObserverInputs()
      : obs_(fs_, [this](const std::string& checkout, const std::vector<RosterEntry>& roster) {
          ++walks_;
          return collect(checkout, roster);
        }) {}

  // docs/plan.md is cited but not written, so each checkout starts with one missing reference,
  // while docs/x.md is found.
  std::string Checkout(const std::string& name) {
    const std::string dir = root_.Sub(name);
    testing::InitRepo(dir);
    WriteFile(dir + "/.kesh/agent.toml", "[[agent]]\nname = \"a\"\n[[agent]]\nname = \"b\"\n");
    WriteFile(dir + "/agents/a.md", "# a\nHand the work to b; see docs/plan.md and docs/x.md.\n");
    WriteFile(dir + "/agents/b.md", "# b\nBuilds.\n");
    WriteFile(dir + "/docs/x.md", "Notes for a.\n");
    return dir;
  }
  const std::vector<RosterEntry> roster_ = {Agent("a", "agents/a.md"), Agent("b", "agents/b.md")};

  // What a walk of the checkout looks at now.
  size_t KeysOf(const std::string& dir) {
    // Calls collect directly, so counting the keys neither raises walks_ nor touches the
    // observer's cache.
    Result<Collected> got = collect(dir, roster_);
    EXPECT_TRUE(got);
    return got ? got->keys.size() : 0;
  }

  Result<std::shared_ptr<const closureRead>> At(const std::string& dir, Duration after,
                                                const std::vector<RosterEntry>* roster = nullptr) {
    return obs_.inputsFor(dir, roster ? *roster : roster_, kT0 + after);
  }

  testing::TempDir root_;
  testing::RecordingFileSystem fs_;
  // Atomic because the concurrent test walks from several threads.
  std::atomic<int> walks_{0};
  // Declared last, so that fs_ and walks_, which it uses through its constructor arguments, are
  // built before it and destroyed after it.
  Observer obs_;
};

TEST_F(ObserverInputs, TrustedFiveSecondsThenRevalidatedByStatusAlone) {
  const std::string dir = Checkout("r");
  auto first = At(dir, Duration{});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(walks_, 1);
  EXPECT_EQ((*first)->Inputs.Missing, std::vector<std::string>{"docs/plan.md"});
  EXPECT_EQ((*first)->Inputs.Fingerprint(),
            InputsFrom(collect(dir, roster_)->closure, roster_).Fingerprint());

  fs_.ClearCalls();
  auto second = At(dir, 4 * kSecond);
  ASSERT_TRUE(second);
  // Compares the shared pointers, so it proves the very same object came back and not an equal
  // copy.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(walks_, 1);
  EXPECT_TRUE(fs_.Calls().empty()) << "within the window nothing touches the disk";

  const size_t keys = KeysOf(dir);
  ASSERT_GE(keys, 5u) << "declarations, corrections, two charters, two references";
  fs_.ClearCalls();
  auto third = At(dir, 6 * kSecond);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, *first);
  EXPECT_EQ(walks_, 1);
  // One status call for each key and no other step: the check reads no file contents.
  EXPECT_EQ(size_t(fs_.Count(Step::kStat)), keys);
  EXPECT_EQ(fs_.Count(Step::kRead), 0);
  EXPECT_EQ(fs_.Calls().size(), keys);
  for (const auto& call : fs_.Calls()) EXPECT_TRUE(call.path.starts_with(dir + "/")) << call.path;

  // The check moved the entry's moment: the next window counts from it.
  fs_.ClearCalls();
  // The age is 10 - 6 = 4 seconds. Counted from the walk at 0 it would be 10, and the files would
  // be checked again.
  ASSERT_TRUE(At(dir, 10 * kSecond));
  EXPECT_TRUE(fs_.Calls().empty());
  EXPECT_EQ(walks_, 1);
}

TEST_F(ObserverInputs, AShortenedTrustEndsSooner) {
  ObserverTimings t;
  t.revalidate_after = 1 * kSecond;
  obs_.SetTimings(t);
  const std::string dir = Checkout("r");
  ASSERT_TRUE(At(dir, Duration{}));
  const size_t keys = KeysOf(dir);
  fs_.ClearCalls();
  // An age of 2 seconds is past the window of 1 second set above, though the default window would
  // still trust it.
  ASSERT_TRUE(At(dir, 2 * kSecond));
  EXPECT_EQ(size_t(fs_.Count(Step::kStat)), keys);
  EXPECT_EQ(walks_, 1);
}

TEST_F(ObserverInputs, ChangesSeenByStatusForceOneNewWalk) {
  struct Case {
    std::string what;
    std::function<void(const std::string& dir)> change;
  } cases[] = {
      {"a read file rewritten", [](const std::string& d) { WriteFile(d + "/docs/x.md", "Now b.\n"); }},
      {"a read file touched",
       [](const std::string& d) {
         // The first entry leaves the access time alone and the second sets the modification time.
         // The contents stay the same, so only the file's status can give the change away.
         const struct timespec times[2] = {{0, UTIME_OMIT}, {1234567, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (d + "/agents/b.md").c_str(), times, 0), 0);
       }},
      {"a file recorded as absent created",
       [](const std::string& d) { WriteFile(d + "/docs/plan.md", "The plan.\n"); }},
      {"a corrections file added",
       [](const std::string& d) {
         // The first walk recorded this file's key while it was absent, which is why creating it
         // is noticed.
         Corrections doc;
         doc.SetAlias("builder", "b", "", Time{});
         ASSERT_TRUE(SaveCorrections(d, doc));
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = Checkout("c" + std::to_string(n++));
    ASSERT_TRUE(At(dir, Duration{}));
    // walks_ runs on across the cases, so each compares with its own starting count.
    const int before = walks_;
    c.change(dir);
    // Inside the window the change is not looked for.
    ASSERT_TRUE(At(dir, 1 * kSecond));
    EXPECT_EQ(walks_, before);
    ASSERT_TRUE(At(dir, 6 * kSecond));
    EXPECT_EQ(walks_, before + 1);
    // The new walk at 6 seconds is 6 seconds old here, so its keys really are checked again and
    // not just trusted.
    ASSERT_TRUE(At(dir, 12 * kSecond));
    EXPECT_EQ(walks_, before + 1) << "the new walk's keys hold";
  }
}

TEST_F(ObserverInputs, ForgetAndANewRosterWalkAgain) {
  const std::string dir = Checkout("r");
  ASSERT_TRUE(At(dir, Duration{}));
  obs_.Forget("  ");
  ASSERT_TRUE(At(dir, 1 * kSecond));
  EXPECT_EQ(walks_, 1);
  obs_.Forget(dir);
  ASSERT_TRUE(At(dir, 2 * kSecond));
  EXPECT_EQ(walks_, 2);

  std::vector<RosterEntry> renamed = roster_;
  renamed[1].Name = "builder";
  // The entry walked at 2 seconds is only 1 second old, so the changed roster alone forces this
  // walk, even though the agent's ID is the same.
  auto got = At(dir, 3 * kSecond, &renamed);
  ASSERT_TRUE(got);
  EXPECT_EQ(walks_, 3);
  EXPECT_EQ((*got)->Inputs.Roster, renamed);
}

TEST_F(ObserverInputs, AFailedWalkIsCachedLikeAResult) {
  const std::string gone = root_.Sub("nowhere");
  auto first = At(gone, Duration{});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code(), Code::kNotFound);
  fs_.ClearCalls();
  auto again = At(gone, 2 * kSecond);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), first.error().text());
  EXPECT_EQ(walks_, 1);
  EXPECT_TRUE(fs_.Calls().empty());
  // Nothing was looked at, so nothing can vouch for it after the window.
  testing::InitRepo(gone);
  // The failure was stored with no keys, so past the window it goes straight to a walk, which now
  // finds a repository.
  EXPECT_TRUE(At(gone, 6 * kSecond));
  EXPECT_EQ(walks_, 2);
}

TEST_F(ObserverInputs, PruneDropsCheckoutsAndTheMatchersNoneUses) {
  const std::string a = Checkout("a"), b = Checkout("b"), c = Checkout("c");
  const std::vector<RosterEntry> other = {Agent("z", "agents/a.md")};
  auto ra = At(a, Duration{});
  auto rb = At(b, Duration{});
  auto rc = At(c, Duration{}, &other);
  ASSERT_TRUE(ra && rb && rc);
  EXPECT_EQ((*ra)->MatcherKey, (*rb)->MatcherKey) << "same roster, same aliases";
  EXPECT_NE((*ra)->MatcherKey, (*rc)->MatcherKey);
  // These pairs hold the compiled matchers alive past the prune. A rebuilt one therefore cannot
  // land at the old address, which keeps the pointer comparisons below sound. The alias list is
  // empty because the checkouts carry no corrections.
  const auto shared = obs_.matchers(roster_, {});
  const auto lone = obs_.matchers(other, {});
  EXPECT_EQ(shared.second, (*ra)->MatcherKey);
  EXPECT_EQ(obs_.matchers(roster_, {}).first, shared.first) << "compiled once";

  // Leaving out c drops its entry, the only one using the matchers for the other roster.
  obs_.prune({a, b}, {});
  EXPECT_EQ(walks_, 3);
  ASSERT_TRUE(At(a, 1 * kSecond));
  ASSERT_TRUE(At(b, 1 * kSecond));
  EXPECT_EQ(walks_, 3) << "kept entries stay trusted";
  EXPECT_EQ(obs_.matchers(roster_, {}).first, shared.first) << "still used by two checkouts";
  EXPECT_NE(obs_.matchers(other, {}).first, lone.first) << "compiled again once unused";
  // Only 1 second has passed, so the entry would still be trusted had it not been dropped.
  ASSERT_TRUE(At(c, 1 * kSecond, &other));
  EXPECT_EQ(walks_, 4) << "the dropped checkout walks again";
}

TEST_F(ObserverInputs, PruneDropsStoredFoldersNotWalked) {
  testing::TempDir state;
  Map m;
  m.schema = kMapSchema;
  m.repository_id = "r1";
  ASSERT_TRUE(SaveMap(state.path(), m));
  ASSERT_TRUE(obs_.load(state.path(), "r1"));
  fs_.ClearCalls();
  ASSERT_TRUE(obs_.load(state.path(), "r1"));
  EXPECT_EQ(fs_.Count(Step::kRead), 0);
  // Stored maps are kept by their folder, so the set must name what DirFor returns and not the
  // state directory.
  obs_.prune({}, {DirFor(state.path(), "r1")});
  ASSERT_TRUE(obs_.load(state.path(), "r1"));
  EXPECT_EQ(fs_.Count(Step::kRead), 0) << "a walked folder stays cached";
  obs_.prune({}, {});
  ASSERT_TRUE(obs_.load(state.path(), "r1"));
  EXPECT_GT(fs_.Count(Step::kRead), 0);
}

// Observation, correction requests and pruning run on several tasks.
TEST_F(ObserverInputs, ConcurrentCallersShareTheTables) {
  const std::string a = Checkout("a"), b = Checkout("b");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Odd and even threads start on different checkouts and then alternate, so both entries
        // are contended throughout.
        const std::string& dir = (i + t) % 2 ? a : b;
        // Time runs from 0 to 57 seconds in steps of 3, and each thread keeps its own, so trusted
        // reads, status checks and walks mix.
        auto got = At(dir, (i * 3) * kSecond);
        EXPECT_TRUE(got);
        if (t == 0 && i % 5 == 0) obs_.Forget(dir);
        // Pruning to a alone drops b and unused matchers while other threads may be asking for
        // them.
        if (t == 1 && i % 7 == 0) obs_.prune({a}, {});
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // The number of walks depends on how the threads interleave, so only the final answer is
  // checked.
  auto ra = At(a, 100 * kSecond);
  ASSERT_TRUE(ra);
  EXPECT_EQ((*ra)->Inputs.Roster, roster_);
}

}  // namespace
}  // namespace observer_inputs_test
}  // namespace kesh::agentmap
