#pragma once
// A board's intake budget: what decoding a check-in's board and admitting
// it may cost this machine, charged per element built in any list (people,
// machines, a summary's rows, paths) and per byte of text kept (strings, a
// machine's report), against an allowance that grows with the bytes the
// board weighs. An honest service writes every member of every entry it
// sends, so each element weighs tens of bytes at least and an honest board
// costs under three times its bytes once decoded (15.3 MB of 230 busy
// people: 26 MB charged; 20,000 teammates in 4.7 MB: 10 MB; intake_test
// prints both); an element of "{}" weighs three bytes and builds a record
// of hundreds. A board past its budget is refused whole, the previous one
// kept. A parse is charged too while it lives (json::ParseCost), so a
// list of such elements is refused before its tables are built: at 1 MiB
// and at 8 MiB of them in any list, the team pass peaks under 30 MB above
// idle (intake_test prints each).
//
// Plain values and pure functions.

#include <cstdint>

#include "base/error.h"
#include "base/json_read.h"

namespace kesh::team {

// Every board may cost this much, and this much more per byte of its text.
inline constexpr int64_t kIntakeFloor = int64_t{24} << 20;
inline constexpr int64_t kIntakePerByte = 4;

// A board refused for what it would cost; recognise it with Is.
inline constexpr Sentinel kErrBoardTooHeavy{"the board would cost this machine more than its intake allows",
                                            Code::kFailedPrecondition};

// A fresh budget for one board, before any of its bytes arrived.
inline json::DecodeBudget BoardBudget() { return json::DecodeBudget(kIntakeFloor); }
// The same for a board whose whole text is known.
inline json::DecodeBudget BoardBudget(size_t bytes) {
  return json::DecodeBudget(kIntakeFloor + static_cast<int64_t>(bytes) * kIntakePerByte);
}

// The budget of a board read back from team-cache.json, of that many bytes
// there: the file writes every member of every entry, so a board's text
// there weighs at least what the service sent; an honest board costs less
// than the floor and its bytes there once (a board too big for that is
// not restored, only pulled again), and a board that came before boards
// were charged, of elements the file writes out in full, costs far more.
inline json::DecodeBudget CachedBoardBudget(size_t bytes) {
  return json::DecodeBudget(kIntakeFloor + static_cast<int64_t>(bytes));
}

// The refusal of a board that spent budget: kErrBoardTooHeavy, naming what
// was charged and allowed.
Error BoardTooHeavyError(const json::DecodeBudget& budget);

}  // namespace kesh::team
