/*
 * Brings one repository's page up to date for a pass and writes its lines to the registry.
 * Gathered inputs are reduced to a key; a kept build with that key and a fitting age is then
 * tested against a judgements key made from the reads it reported. If either test fails, the page
 * is built anew. The memo in the engine's scratchpad state links the passes, holding the kept
 * build, the last record's digest and time, and the first-seen times by repository ID. Recording
 * comes last and runs for reused pages too.
 */
#include "topics/scratchpad/reuse.h"

#include "topics/scratchpad/memo.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/hash.h"
#include "engine/engine.h"
#include "registry/store.h"
#include "topics/scratchpad/allowance.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/keys.h"
#include "work/core/repository.h"
#include "topics/scratchpad/tables/tables.h"

namespace kesh::topics::scratchpad {
bool scratchpadFresh(const scratchpadBuilt& b, Time now) {
  const Duration age = now - b.at;
  // The lower bound matters when the clock goes back: a build stamped 09:10 has age −5 minutes at
  // 09:05, which the upper bound alone would accept.
  return age >= Duration::zero() && age < kScratchReuseFor;
}

scratchpadPage restampScratchpad(scratchpadPage p, Time now, const TimeZone& loc) {
  p.CheckedAt = now;
  // A page without a support line does not gain one.
  if (!p.Support.empty()) p.Support = scratchSupportLine(now, loc);
  return p;
}

std::string scratchpadRecordDigest(const std::vector<ScratchpadItem>& items) {
  std::vector<std::string> lines;
  lines.reserve(items.size());
  for (const ScratchpadItem& it : items) {
    std::string line = it.Fingerprint;
    for (const std::string* part : {&it.Kind, &it.CheckVersion, &it.Headline}) {
      line += '\0';
      line += *part;
    }
    lines.push_back(std::move(line));
  }
  // Sorted so that the order of the items does not change the digest; a repeated item still counts
  // twice.
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\x01';
    joined += lines[i];
  }
  return Sha256Hex(joined);
}

Status recordScratchpad(engine::Engine& e, const scratchpadPage& page, Time now) {
  registry::Registry* reg = e.Reg();
  if (reg == nullptr || page.RepositoryID.empty()) return Ok();
  // Marks go before the returns below, so pages that are not recorded still drop their ended pins.
  // A failed deletion ends the call with nothing recorded.
  for (const std::string& fp : page.EndedPins) {
    Result<bool> gone = ScratchpadTables(*reg).DeleteScratchpadMark(page.RepositoryID, fp);
    if (!gone) return Fail(std::move(gone).error());
  }
  if (page.CodexOnly || !page.NotOnThisMac.empty() || page.SkipRecord) return Ok();
  const std::string digest = scratchpadRecordDigest(page.Record);
  scratchpadMemo& memo = scratchpadStateOf(e).scratchMemo;
  const std::optional<scratchpadRecorded> last = memo.with([&](scratchpadMemoTables& t) -> std::optional<scratchpadRecorded> {
    auto it = t.recorded.find(page.RepositoryID);
    if (it == t.recorded.end()) return std::nullopt;
    return it->second;
  });
  // With the same digest recorded at 09:00, a call at 09:09 skips the write, one at 09:10 writes,
  // and one at 08:59 writes because the clock went back.
  const bool write = !last || last->digest != digest || now < last->at || now - last->at >= kScratchReuseFor;
  if (!write) return Ok();
  Result<std::vector<ScratchpadItem>> left = ScratchpadTables(*reg).RecordScratchpadItems(page.RepositoryID, page.Record, now);
  if (!left) return Fail(std::move(left).error());
  // Set only after the registry write worked, so a failed write is tried again by the next pass.
  memo.with([&](scratchpadMemoTables& t) { t.recorded[page.RepositoryID] = {.digest = digest, .at = now}; });
  return Ok();
}

scratchpadPassed scratchpadForPass(engine::Engine& e, const Context& ctx, const scratchpadRepo& repo,
                                   std::string_view person, Time now, const scratchpadShared& shared) {
  ScratchpadState& st = scratchpadStateOf(e);
  scratchpadPassed out;
  out.inputs = gatherScratchpadWith(e, ctx, repo, person, now, shared);
  out.inputs.Memo = st.scratchMemo.entryMemo(repo.ID);
  // A reference, not a copy: once the memo is reset below, in.Memo is null as well.
  const scratchpadInputs& in = out.inputs;
  const scratchKey key = scratchpadInputsKey(in);
  // The kept build is copied out only when its key and age let it stand.
  std::optional<scratchpadBuilt> kept =
      st.scratchMemo.with([&](scratchpadMemoTables& t) -> std::optional<scratchpadBuilt> {
        auto it = t.built.find(repo.ID);
        if (!key.ok || it == t.built.end() || it->second.key != key.key || !scratchpadFresh(it->second, now))
          return std::nullopt;
        return it->second;
      });
  bool reuse = kept.has_value();
  if (reuse) {
    // This key depends on what the build read, so it can be checked only once a kept build has
    // been found.
    const scratchKey judged = scratchJudgementsKey(in, kept->reads);
    reuse = judged.ok && judged.key == kept->judged;
  }
  if (reuse) {
    out.page = restampScratchpad(std::move(kept->page), now, in.Loc);
  } else {
    st.scratchBuilds.fetch_add(1, std::memory_order_relaxed);
    // The miss count keeps running across builds, so this build's share is a difference: 40 before
    // and 43 after gives 3.
    const int64_t missed = in.Memo->misses();
    auto [page, reads] = buildScratchpadReads(in);
    out.pass.changed = in.Memo->misses() - missed;
    const scratchKey judged = scratchJudgementsKey(in, reads);
    const bool keep = key.ok && judged.ok;
    scratchpadBuilt b;
    // The page is copied because the caller gets it too; the reads can be moved because the
    // judgements key is already made.
    if (keep) b = {.key = key.key, .page = page, .at = now, .judged = judged.key, .reads = std::move(reads)};
    st.scratchMemo.putBuilt(repo.ID, std::move(b), keep);
    out.page = std::move(page);
    out.pass.built = true;
  }
  // Only the pass's own builds use the memo: the verbs' rebuilds over the
  // kept inputs compute directly.
  out.inputs.Memo.reset();
  out.pass.entries = entryCount(out.page);
  // A repository's first look is granted once, by the first page that
  // wants a check; never when the allowances or its items did not read.
  if (e.Reg() != nullptr && !in.MemoryErr && !shared.allowancesErr && !out.page.Asks.empty() &&
      !shared.allowances.contains(kesh::work::RepositoryKey(repo.ID))) {
    grantScratchAllowance(e, repo.ID, now, !in.Items.empty());
  }
  st.scratchMemo.with([&](scratchpadMemoTables& t) { t.firstSeen[repo.ID] = out.page.FirstSeen; });
  // A registry failure is logged and the page is still returned.
  if (Status s = recordScratchpad(e, out.page, now); !s) scratchpadSay(s.error());
  return out;
}

int64_t scratchpadBuilds(engine::Engine& e) {
  return scratchpadStateOf(e).scratchBuilds.load(std::memory_order_relaxed);
}

}  // namespace kesh::topics::scratchpad
