#pragma once
// The sentences a repository's Scratchpad page gives for the reads behind it
// that failed or ran late, and the time one repository's reads may take.
//
// Plain values and pure functions; safe from any thread.

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "engine/enrich.h"

namespace kesh::topics::scratchpad {

// How long one repository's reads may take in a pass.
inline constexpr Duration kScratchpadRepoBudget = 30 * kSecond;

// The board's read ran out of kScratchpadRepoBudget, after an earlier read
// (Late) or before any (LateFirst).
const std::string& ScratchBoardLate();
const std::string& ScratchBoardLateFirst();

// The reads behind one repository's Scratchpad list that can fail.
struct ScratchReads {
  engine::ZoneFn zone;  // for clock times; UTC when empty
  std::optional<Error> releaseErr;
  Time releaseCheckedAt{};
  std::optional<Error> boardErr;
  bool boardReadBefore = false;
  std::optional<Error> registryErr;
  std::optional<Error> memoryErr;
};
struct ScratchUnread {
  std::string phrase;  // what could not be read, for the held sentence
  std::string note;    // the line shown on the repository's page
  bool operator==(const ScratchUnread&) const = default;
};
std::vector<ScratchUnread> ScratchUnreadSources(const ScratchReads& in);
// "" when every read worked; else the sentence that holds the list.
std::string ScratchHeldBecause(const ScratchReads& in);
std::string ScratchOverdueBecause(Time at, const engine::ZoneFn& zone = {});

}  // namespace kesh::topics::scratchpad
