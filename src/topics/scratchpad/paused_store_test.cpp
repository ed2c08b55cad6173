// Paused work as it reaches a page from real parts: a work.db on a clock
// the test drives, where a task blocked by another is handed off after its
// blocker completed, and the repository's session in registry.db works in
// a real git checkout.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "config/testing/state_config.h"
#include "engine/engine.h"
#include "registry/model.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/entry.h"
#include "topics/scratchpad/inputs.h"
#include "topics/scratchpad/testing/work_fixture.h"
#include "work/core/core.h"
#include "work/core/requests.h"
#include "work/store.h"

namespace kesh::topics::scratchpad::paused_store_cases {
namespace {

// The store runs on clock_, which the test moves, while pages are built for the fixed now_.
// Members are destroyed in reverse order, so e_ goes first, while the directories and the HOME
// override it ran with still exist.
class PausedFromStores : public ::testing::Test {
 protected:
  PausedFromStores() : home_("HOME", home_dir_.path()) {}

  void SetUp() override {
    // Whole seconds, so times derived from it carry no fraction.
    now_ = FromUnix(UnixSeconds(Now()));
    clock_ = now_ - 60 * kHour;
    // Symlinks are resolved so that dir_ matches the path git itself reports for the checkout.
    dir_ = std::filesystem::canonical(repos_.path()).string() + "/kesh";
    kesh::testing::InitRepo(dir_);
    kesh::testing::Git(dir_, {"remote", "add", "origin", "https://github.com/acme/kesh.git"});
    // This one key goes into the tasks, the claims and the gathering, so all of them mean the same
    // repository.
    repo_ = defaultScratchResolve()(dir_);
    ASSERT_FALSE(repo_.empty());
    e_ = engine::Engine::New(kesh::testing::StateConfig(state_.path()),
                             scratchtest::WorkDBOptions(state_.path(), &clock_, &store_));
    ASSERT_TRUE(e_);
    ScratchpadState& st = scratchpadStateOf(*e_);
    // This reader and the next answer with an empty success, so no release or worktree from them
    // can add to the page.
    st.scratchpadRelease = [](const Context&, const std::string&) -> Result<kesh::outputs::Release> {
      return kesh::outputs::Release{};
    };
    st.scratchpadWorktrees = [](const Context&,
                                const std::string&) -> Result<std::vector<kesh::outputs::WorktreeAge>> {
      return std::vector<kesh::outputs::WorktreeAge>{};
    };
    registry::Session s;
    s.ID = "ses_app";
    s.NativeID = "native-ses_app";
    s.Runtime = "claude";
    s.BoundBy = "adhoc";
    s.Cwd = dir_;
    s.StartedAt = now_ - 2 * kHour;
    s.LastEventAt = now_ - kHour;
    ASSERT_TRUE(e_->Reg()->Model().Update([&](registry::State& state) {
      state.Touch(s.ID);
      state.PutSession(s);
    }));
    (void)Gather();  // the work store opens with the board's first read
    ASSERT_NE(store_, nullptr);
  }

  // Uses now_ and not clock_, so moving the store's clock changes when things were recorded but
  // not the moment the page is built for.
  scratchpadInputs Gather() {
    const scratchpadShared shared = readScratchpadShared(*e_, now_);
    return gatherScratchpadWith(*e_, Context::Background(), {.ID = repo_, .ShortName = "kesh", .Dir = dir_}, "", now_,
                                shared);
  }

  // A failed ASSERT in a helper returns from the helper alone; the test body would go on after it.
  void Claim(const std::string& task, const std::string& session) {
    auto c = store_->Claim(Context::Background(), {.Task = task, .Repository = repo_, .Session = session,
                                                   .Agent = "builder", .Capacity = "available"});
    ASSERT_TRUE(c) << c.error().text();
  }

  kesh::testing::TempDir state_;
  kesh::testing::TempDir repos_;
  kesh::testing::TempDir home_dir_;
  kesh::testing::ScopedEnv home_;
  std::string dir_;
  std::string repo_;
  Time now_;
  Time clock_;
  kesh::work::SQLite* store_ = nullptr;
  std::unique_ptr<engine::Engine> e_;
};

// In hours before now_: the blocker is claimed at 60 and completed at 50, the task is created at
// 48 and handed off at 40. The wait counts from the later of completion and handoff, so it is 40
// hours, over the 24-hour limit.
TEST_F(PausedFromStores, AHandoffAfterItsBlockerCompletedIsPausedUntilClaimed) {
  const Context bg = Context::Background();
  const std::string blocker = scratchtest::FileTask(*store_, repo_, "ses_planner", "Build the uploader");
  ASSERT_FALSE(blocker.empty());
  Claim(blocker, "ses_a");
  clock_ = now_ - 50 * kHour;
  const Time completed = clock_;
  ASSERT_TRUE(store_->Complete(bg, {.Task = blocker, .Session = "ses_a"}));

  clock_ = now_ - 48 * kHour;
  kesh::work::Draft d;
  d.Title = "Wire the upload";
  d.Summary = "The button uploads.";
  d.Assignment = "builder";
  d.Repository = repo_;
  d.BySession = "ses_planner";
  d.ByAgent = "planner";
  d.Instruction = "file it";
  d.IdempotencyKey = "wire";
  // The blocker is already complete here, so the task can be claimed at once.
  d.BlockedBy = {blocker};
  auto t = store_->Create(bg, d);
  ASSERT_TRUE(t) << t.error().text();
  const std::string task = t->ID;
  Claim(task, "ses_b");
  clock_ = now_ - 40 * kHour;
  const Time handed = clock_;
  // The checkpoint is 40 hours old, short of the three days a checkpoint line needs, so only the
  // blocker rule can produce the line.
  auto h = store_->Handoff(bg, {.Task = task, .Session = "ses_b", .Checkpoint = ".kesh/checkpoints/wire.md"});
  ASSERT_TRUE(h) << h.error().text();

  scratchpadInputs in = Gather();
  ASSERT_FALSE(in.BoardErr) << in.BoardErr->text();
  const scratchpadPage page = buildScratchpadReads(in).first;
  const scratchpadSection* paused = nullptr;
  for (const scratchpadSection& s : page.Sections) {
    if (s.Kind == "paused") paused = &s;
  }
  ASSERT_NE(paused, nullptr);
  ASSERT_EQ(paused->Items.size(), 1u);
  const scratchpadEntry& e = paused->Items[0];
  EXPECT_EQ(e.ID, "paused:blocker:" + blocker);
  // The headline carries the blocker's completion day, while the label and e.at below carry the
  // handoff.
  EXPECT_EQ(e.Headline, task + " is ready again: its blocker " + blocker + " completed " +
                            scratchDay(in.Loc, completed) + ", and nobody has claimed it since");
  EXPECT_EQ(e.Check.Text, "Ready; nobody claimed it since.");
  EXPECT_EQ(e.Source.Label,
            task + " \u00b7 handed off " + scratchDay(in.Loc, handed) + " " + scratchClock(in.Loc, handed));
  EXPECT_EQ(e.at, handed);

  // Claimed again: the last attempt runs, and the line leaves.
  clock_ = now_ - kHour;
  // The new attempt has no end, so paused() skips the task and no group is left to make a section.
  Claim(task, "ses_c");
  const scratchpadPage again = buildScratchpadReads(Gather()).first;
  for (const scratchpadSection& s : again.Sections) EXPECT_NE(s.Kind, "paused");
}

}  // namespace
}  // namespace kesh::topics::scratchpad::paused_store_cases
