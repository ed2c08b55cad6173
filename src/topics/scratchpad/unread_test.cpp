/*
 * Checks the sentences a scratchpad shows when a source could not be read. It feeds ScratchReads
 * values with chosen errors to ScratchUnreadSources, which gives one phrase and note per failed
 * source, and to ScratchHeldBecause, which folds failures into one sentence. A timeout is worded
 * differently from other errors, so both kinds are used.
 */
#include "topics/scratchpad/unread.h"

#include <gtest/gtest.h>

namespace kesh::topics::scratchpad {
namespace {

// The expected notes print hours and minutes alone, so the date is arbitrary.
Time T(int h, int m, int s) { return FromCivil(2025, 6, 2, h, m, s); }

TEST(ScratchSentences, UnreadSourcesAndHeld) {
  EXPECT_EQ(ScratchBoardLate(),
            "Kesh ran out of time before it read the board (30 s for this repository's reads); "
            "the tasks shown are from the last read.");
  EXPECT_NE(ScratchBoardLateFirst().find("(30 s for this repository's reads); no tasks"),
            std::string::npos);

  Error timeout(Code::kDeadlineExceeded, "context deadline exceeded");
  Error broken(Code::kIoError, "disk I/O error");
  // Fields left unset mean no error, so exactly one source is reported.
  ScratchReads first{.boardErr = timeout};
  std::vector<ScratchUnread> u = ScratchUnreadSources(first);
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].phrase, "the board in time");
  EXPECT_EQ(u[0].note,
            "Kesh ran out of time before it read the board (30 s for this repository's reads); no "
            "tasks are shown until a read finishes.");
  // With an earlier read behind it the page still has tasks to show, and the note changes to say
  // so.
  first.boardReadBefore = true;
  EXPECT_NE(ScratchUnreadSources(first)[0].note.find("the tasks shown are from the last read."),
            std::string::npos);

  ScratchReads two{.registryErr = broken, .memoryErr = broken};
  EXPECT_EQ(ScratchHeldBecause(two),
            "Kesh could not read your answers and this repository's settings and what you marked "
            "and what the list remembers, so this list is held as it was: nothing leaves it until "
            "Kesh can.");
  EXPECT_EQ(ScratchUnreadSources(two).size(), 2u);
  EXPECT_EQ(ScratchHeldBecause(ScratchReads{}), "");

  ScratchReads all{.releaseErr = broken, .releaseCheckedAt = T(7, 5, 0), .boardErr = broken};
  // The release note comes first, then the board.
  u = ScratchUnreadSources(all);
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(u[0].note, "Merged since the newest release: not checked since 07:05.");
  EXPECT_EQ(u[1], (ScratchUnread{"the board", "Kesh could not read the board."}));
  // A zero time means no check has happened, so no clock time is printed.
  all.releaseCheckedAt = Time{};
  EXPECT_EQ(ScratchUnreadSources(all)[0].note, "Merged since the newest release: not checked yet.");

  EXPECT_EQ(ScratchOverdueBecause(T(16, 4, 0)),
            "Kesh has not finished checking this list since 16:04 and what it reads has changed "
            "since; the list is as it was at 16:04.");
}

}  // namespace
}  // namespace kesh::topics::scratchpad
