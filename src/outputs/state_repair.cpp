/*
 * Trims old and orphaned records from a State and turns the legacy JSON document into a current
 * one. These are two separate paths: Forget works on a state already in memory, while LoadJSON
 * reads, decodes and then passes its result through RepairLoaded. What they share is the matching
 * of review marks to records by ids derived from a location.
 */
#include "outputs/state_repair.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "base/files.h"
#include "forge/pr_records.h"
#include "outputs/state/state_ops.h"

namespace kesh::outputs {
namespace {

// The legacy file held every record in one document; well past any real
// one, small enough to refuse a runaway file.
constexpr size_t kLegacyMaxBytes = size_t{1} << 30;

void Note(std::string_view line) { StateNotes()(line); }

}  // namespace

// With cutoff 09:00:00 and ses_1 as the only known session, a detection of ses_2 at 09:00:01 goes
// for its session, one of ses_1 at 08:59:59 goes for its age, and one of ses_1 at 09:00:00 stays.
// If nothing else refers to the pull request of a dropped detection, its row goes too, unless
// keep_pr accepts it.
void Forget(State& s, Time before, const std::set<std::string, std::less<>>& sessions,
            const std::function<bool(const std::string&)>& keep_pr) {
  auto gone = [&](std::string_view session) {
    return !sessions.empty() && !sessions.contains(session);
  };
  // The predicate answers true for an entry to drop and is given null values too, so one that
  // reads the value must check it first. Erasing already yields the next iterator; advancing as
  // well would skip an entry.
  auto drop_keys = [&](auto& table, std::string_view shelf, auto&& pred) {
    if (!table) return;
    for (auto it = table->begin(); it != table->end();) {
      if (!pred(it->first, it->second)) {
        ++it;
        continue;
      }
      s.Mark(shelf, it->first);
      it = table->erase(it);
    }
  };
  auto gone_key = [&](const std::string& key, const auto&) { return gone(key); };
  drop_keys(s.WorkingRepositories, "working_repositories", gone_key);
  drop_keys(s.RepositoryCounted, "repository_counted", gone_key);
  drop_keys(s.SubagentCounted, "subagent_counted", gone_key);
  drop_keys(s.ClaimCounted, "claim_counted", gone_key);
  drop_keys(s.SpawnCounted, "spawn_counted", gone_key);
  drop_keys(s.RepositoryEntriesVersion, "repository_entries_version", gone_key);
  drop_keys(s.Scanned, "scanned", gone_key);

  // A review mark stays while a discovered pull request has the same id.
  std::set<std::string, std::less<>> discovered_ids;
  if (s.PRDiscoveries) {
    // Hashing the key gives the id that a record of the same location has, so the mark can be kept
    // after that record is dropped.
    for (const auto& [key, d] : *s.PRDiscoveries) discovered_ids.insert(ID(key));
  }
  auto forget_review = [&](const std::string& id) {
    if (discovered_ids.contains(id) || !s.Reviewed) return;
    if (auto it = s.Reviewed->find(id); it != s.Reviewed->end()) {
      s.Reviewed->erase(it);
      s.Mark("reviewed", id);
    }
  };
  std::vector<std::string> unreviewed;
  drop_keys(s.Detected, "detected", [&](const std::string& id, const Ref<outputs::Detected>& d) {
    const bool drop = !d || d->At < before || gone(d->Session);
    if (drop) unreviewed.push_back(id);
    return drop;
  });
  drop_keys(s.Announced, "announced", [&](const std::string& id, const Ref<outputs::Announced>& a) {
    const bool drop = !a || a->At < before;
    if (drop) unreviewed.push_back(id);
    return drop;
  });
  for (const std::string& id : unreviewed) forget_review(id);

  drop_keys(s.PendingPRCreates, "pending_pr_creates",
            [&](const std::string&, const Ref<PendingPRCreate>& p) {
              if (!p) return true;
              const bool no_url = p->ResultKind == "no_url";
              if (p->At < before && !(no_url && !IsZero(p->ResultAt) && p->ResultAt >= before)) {
                return true;
              }
              // Reached only by creates that passed the age test; one without a URL stays even
              // when its session is gone.
              return !no_url && gone(p->Session);
            });
  drop_keys(s.Receipts, "receipts", [&](const std::string&, const Ref<AnnounceCall>& r) {
    return !r || r->At < before || gone(r->Session);
  });

  std::set<std::string, std::less<>> referred;
  if (s.PRDiscoveries) {
    for (const auto& [key, d] : *s.PRDiscoveries) referred.insert(key);
  }
  // Reads the tables as the drops above left them, so a removed record no longer holds its pull
  // request.
  if (s.Detected) {
    for (const auto& [id, d] : *s.Detected) {
      if (d) referred.insert(Normalise(d->Ref));
    }
  }
  if (s.Announced) {
    for (const auto& [id, a] : *s.Announced) {
      if (!a) continue;
      std::string n = Normalise(a->Ref);
      if (s.PRAlias) {
        if (auto it = s.PRAlias->find(n); it != s.PRAlias->end()) referred.insert(it->second);
      }
      referred.insert(std::move(n));
    }
  }
  const size_t prs_before = s.PRs ? s.PRs->size() : 0;
  drop_keys(s.PRs, "prs", [&](const std::string& key, const auto&) {
    // Asked only about keys that nothing refers to; an empty keep_pr saves none of them.
    return !referred.contains(key) && !(keep_pr && keep_pr(key));
  });
  if ((s.PRs ? s.PRs->size() : 0) != prs_before) {
    s.pr_keys.reset();
    s.pr_twins.reset();
  }
  // Has to follow the removal of rows, or notices of the pull requests just dropped would remain.
  PruneMergeConflictsWithoutRow(s);
}

// Answers true whenever the bare-number repair ran, even if it found nothing to change. A current
// state with that flag set and nothing to relocate answers false.
bool RepairLoaded(State& s) {
  bool changed = RelocateToLocationIDs(s);
  if (!s.PRRefsRepaired) {
    RepairBareNumberPRs(s);
    changed = true;
  }
  // Has to run before the version is raised below, since the old number is both compared and
  // printed. A v3 state with one cursor reports 1 and goes on with an empty table.
  if (s.Version < kStateVersion && s.Scanned && !s.Scanned->empty()) {
    Note(fmt::format(
        "kesh: state was written at v{} and this is v{} — re-reading {} transcript cursor(s) "
        "once, because the facts a new version adds live in events the old cursors had already "
        "passed\n",
        s.Version, kStateVersion, s.Scanned->size()));
    s.Scanned.emplace();
    changed = true;
  }
  if (s.Version != kStateVersion) {
    s.Version = kStateVersion;
    changed = true;
  }
  return changed;
}

LegacyLoad LoadJSON(const std::string& path) {
  LegacyLoad out;
  Result<std::string> text = ReadFileBoundedNoFollow(path, kLegacyMaxBytes);
  if (!text) {
    // A missing file returns with state, note and error all unset, which sets it apart from a
    // failed read.
    if (text.error().code() == Code::kNotFound) return out;
    out.note = "outputs.json could not be read";
    out.error = std::move(text.error());
    return out;
  }
  State s = NewState();
  if (!DecodeDocument(*text, s)) {
    KeepCorrupt(path);
    Note(
        fmt::format("kesh: starting a new outputs store (announcements in {} are lost)\n", path));
    s = NewState();
    out.note = "outputs.json could not be parsed and was rebuilt";
  }
  // A document can hold null for one of these tables, so they are made again after decoding and
  // before the repair.
  for (std::string_view n : kAlwaysMade) ShelfByName(n)->Ensure(s);
  RepairLoaded(s);
  out.state = std::move(s);
  return out;
}

}  // namespace kesh::outputs
