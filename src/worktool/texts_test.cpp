/*
 * Pins the wording of the three text functions by comparing whole strings, so an edit to a
 * sentence in texts.cpp must be repeated here. Errors and tasks are built in memory, while the
 * sponsor comes from the same call that createdText makes.
 */
#include "worktool/texts.h"

#include <gtest/gtest.h>

#include "work/core/detail.h"
#include "workbridge/door.h"

namespace kesh::worktool {
namespace {

TEST(WorkErrorText, RefusalsNotFoundAndEverythingElse) {
  // Starts with the line break because the error's own message comes right before it on the first
  // line.
  const std::string unreachable_tail =
      "\nNothing was recorded. If you hold no claimed work, STOP here and say so — do not invent "
      "work, do not buffer it, do not carry on from memory. If you already hold a claim, keep "
      "working that task and record the result when the service is back.";
  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  // The wrapped cases expect the wrapping words to be gone, so "tool" and "work: claiming" must
  // not show; the last case expects its message kept in full.
  const std::vector<Case> cases = {
      {"a refusal wrapped twice",
       Wrap(Wrap(MakeRefusal("T-4 is already claimed by fenlow."), "work: claiming"), "tool"),
       "T-4 is already claimed by fenlow."},
      {"not found, wrapped", Wrap(Error(work::kErrNotFound), "no such task: T-9"),
       "there is no such task — check the id with `kesh work list`."},
      {"anything else", Error(Code::kIoError, "work: opening x: disk I/O error"),
       "the work service is unreachable: work: opening x: disk I/O error" + unreachable_tail},
  };
  for (const Case& c : cases) {
    // Names the case in a failure, as all of them share one EXPECT_EQ.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(workErrorText(c.err), c.want);
  }
}

TEST(CreatedText, BlockedNamesItsOpenBlockersAndReadyItsAssignment) {
  // Fetched at run time instead of written out, so the test holds no fixed sponsor; it relies on
  // createdText getting the same answer.
  const auto [sponsor, provenance] = workbridge::SponsorOf();
  const std::string head = " (sponsor: " + sponsor + " — " + provenance + ").";
  work::Task blocked;
  blocked.ID = "T-7";
  blocked.Assignment = "fenlow";
  blocked.State = "blocked";
  blocked.OpenBlockers = {"T-3", "P-2/build"};
  EXPECT_EQ(createdText(blocked),
            "created T-7 for fenlow" + head +
                " It is BLOCKED by T-3, P-2/build and becomes claimable when they finish — "
                "completed or failed, either way — or by the session that holds every one of "
                "them, as the same agent.");
  // The copy keeps both open blockers, which shows that State alone picks the sentence.
  work::Task ready = blocked;
  ready.State = "ready";
  EXPECT_EQ(createdText(ready),
            "created T-7 for fenlow" + head +
                " It is ready, and waits for a session of fenlow. Nothing else is needed from "
                "you: the work now exists outside this conversation.");
}

TEST(WorkCount, TheNounIsBareOnlyForOne) {
  EXPECT_EQ(workCount(1, "task"), "1 task");
  // Zero takes the plural, so the test in workCount must be for exactly one.
  EXPECT_EQ(workCount(0, "task"), "0 tasks");
  EXPECT_EQ(workCount(2, "plan"), "2 plans");
}

}  // namespace
}  // namespace kesh::worktool
