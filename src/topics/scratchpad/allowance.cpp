/*
 * Stores a repository's first-look allowance as one JSON setting and works out whether it is open.
 * Granting and closing both write the whole record through putScratchAllowance. The number of
 * checks used is not part of that record: readScratchAllowances counts it again from the judgement
 * rows on each read.
 */
#include "topics/scratchpad/allowance.h"

#include "base/json_read.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "engine/engine.h"
#include "registry/store.h"
#include "topics/scratchpad/inputs.h"
#include "work/core/repository.h"
#include "topics/scratchpad/tables/tables.h"

namespace kesh::topics::scratchpad {
namespace {

// The stored members, in their stored order.
struct storedAllowance {
  Time granted;
  Time closed;
  bool late = false;
};
KESH_JSON_RECORD(storedAllowance, KESH_F(granted, "granted", json::kTimeNano),
                 KESH_F(closed, "closed", json::kTimeNano, json::kOmitZero),
                 KESH_F(late, "late", json::kOmitEmpty));

}  // namespace

// Both limits are exclusive: 149 used is open and 150 is not, and an age of exactly 24 hours is
// already too old.
bool scratchAllowance::open(Time now) const {
  return !IsZero(Granted) && IsZero(Closed) && Used < scratchJudgeFirstCap && now - Granted < scratchAllowanceLasts;
}

bool scratchAllowanceOpen(const scratchAllowance* a, Time now) { return a != nullptr && a->open(now); }

// Leaves repo and Used at their defaults, as the text holds neither; readScratchAllowances fills
// them in.
scratchAllowance parseScratchAllowance(std::string_view text) {
  Result<storedAllowance> got = json::Decode<storedAllowance>(text);
  // The closed-at-the-epoch answer: on this clock the epoch is the zero
  // instant, and with no grant the allowance is never open either way.
  if (!got || IsZero(got->granted)) return {.Granted = Time{}, .Closed = FromUnix(0)};
  return {.Granted = got->granted, .Closed = got->closed, .Late = got->late};
}

std::string encodeScratchAllowance(const scratchAllowance& a) {
  Result<std::string> s = json::Encode(storedAllowance{.granted = a.Granted, .closed = a.Closed, .late = a.Late});
  return s ? *s : std::string();
}

int64_t allowanceUsed(const std::vector<ScratchpadJudgement>& rows, std::string_view repo, Time since) {
  int64_t n = 0;
  for (const ScratchpadJudgement& j : rows) {
    if (j.FirstBuild && j.At >= since && kesh::work::SameRepository(j.RepoKey, repo)) n++;
  }
  return n;
}

Result<std::map<std::string, scratchAllowance>> readScratchAllowances(
    engine::Engine& e, const std::vector<ScratchpadJudgement>& rows) {
  std::map<std::string, scratchAllowance> out;
  registry::Registry* reg = e.Reg();
  if (reg == nullptr) return out;
  Result<std::map<std::string, std::string>> got = ScratchpadTables(*reg).ScratchpadSettings(kScratchAllowanceSetting);
  if (!got) return std::unexpected(std::move(got).error());
  for (const auto& [repo, text] : *got) {
    scratchAllowance a = parseScratchAllowance(text);
    a.repo = repo;
    // The count is complete only if rows reaches back to the grant.
    if (!IsZero(a.Granted)) a.Used = allowanceUsed(rows, repo, a.Granted);
    // The map key is the normal form, while a.repo keeps the stored spelling so that a later close
    // writes to the same setting. If two stored spellings share a key, the later one in map order
    // wins.
    out.insert_or_assign(kesh::work::RepositoryKey(repo), std::move(a));
  }
  return out;
}

// Replaces the record whole, so an earlier close is dropped along with the earlier grant.
void grantScratchAllowance(engine::Engine& e, std::string_view repo, Time now, bool late) {
  putScratchAllowance(e, repo, now, {.Granted = now, .Late = late});
}

// Needs a.repo set, as readScratchAllowances does. Grant time and Late are carried over because
// the write replaces them too.
void closeScratchAllowance(engine::Engine& e, const scratchAllowance& a, Time now) {
  putScratchAllowance(e, a.repo, now, {.Granted = a.Granted, .Closed = now, .Late = a.Late});
}

// Does nothing without a registry. Here now is the time of the write, apart from the times inside
// a.
void putScratchAllowance(engine::Engine& e, std::string_view repo, Time now, const scratchAllowance& a) {
  registry::Registry* reg = e.Reg();
  if (reg == nullptr) return;
  if (Status s = ScratchpadTables(*reg).PutScratchpadSetting(repo, kScratchAllowanceSetting, encodeScratchAllowance(a), now); !s) {
    scratchpadSay(s.error());
  }
}

}  // namespace kesh::topics::scratchpad
