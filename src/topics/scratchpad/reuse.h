#pragma once
// One repository's page for a pass: gathered, then the kept page reused
// while neither fingerprint moved and it is younger than ten minutes, else
// built anew and kept; the lines' first-seen times handed to the next
// build; the marks of ended pins removed and the page's lines remembered in
// the registry, at most once per ten minutes unless they changed.
//
// Runs on the repository's own thread; the pass runs every repository at
// once. The memo's mutex is held only for one map read or write, never
// across the gathering, the build, a key or a registry write.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/zone.h"
#include "topics/scratchpad/tables/records.h"
#include "topics/scratchpad/inputs.h"
#include "topics/scratchpad/page.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::scratchpad {

// How long a kept build, and a record of the lines, is good for.
inline constexpr Duration kScratchReuseFor = 10 * kMinute;

// What the pass logs for one repository.
struct scratchpadRepoPass {
  bool built = false;   // built, not reused
  int64_t entries = 0;  // dismissed entries, items and waiting lines
  int64_t changed = 0;  // entry-memo misses the build caused
  friend bool operator==(const scratchpadRepoPass&, const scratchpadRepoPass&) = default;
};

struct scratchpadPassed {
  scratchpadInputs inputs;
  scratchpadPage page;
  scratchpadRepoPass pass;
};

scratchpadPassed scratchpadForPass(engine::Engine& e, const Context& ctx, const scratchpadRepo& repo,
                                   std::string_view person, Time now, const scratchpadShared& shared);

// 0 ≤ now − the build's time < ten minutes.
bool scratchpadFresh(const scratchpadBuilt& b, Time now);
// The page checked at now: CheckedAt, and the support line worded again.
scratchpadPage restampScratchpad(scratchpadPage p, Time now, const TimeZone& loc);
// Removes the ended pins' marks, then records the page's lines unless the
// page is not recorded or the same lines were recorded within ten minutes.
[[nodiscard]] Status recordScratchpad(engine::Engine& e, const scratchpadPage& page, Time now);
// 64 hex digits over each item's fingerprint, kind, check version and
// headline; the times do not enter.
std::string scratchpadRecordDigest(const std::vector<ScratchpadItem>& items);

// The pages built so far.
int64_t scratchpadBuilds(engine::Engine& e);

}  // namespace kesh::topics::scratchpad
