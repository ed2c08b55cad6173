/*
 * Turns the gathered inputs of a page into two SHA-256 keys, each in two steps: a record function
 * reduces the inputs to the facts that matter, then keyOf streams that record's JSON into the
 * hash. Clock readings are mostly replaced by what they decide, such as the local day or whether a
 * lease runs, so a key holds still until one of those facts flips. The inputs record points into
 * the inputs, which must outlive it. The judgements record also needs what the last build read,
 * with its SHAs sorted. Failure shows as ok false, not as an error.
 */
#include "topics/scratchpad/keys.h"

#include <algorithm>
#include <memory>

#include "base/hash.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/sync/shared_slot.h"
#include "forge/pr_sections.h"
#include "relatedwork/scratchpad_judge.h"
#include "topics/scratchpad/allowance.h"
#include "topics/scratchpad/entry.h"
#include "topics/scratchpad/judge.h"
#include "topics/scratchpad/near.h"
#include "work/board/recent.h"
#include "work/core/repository.h"

namespace kesh::topics::scratchpad {
namespace {

using keySeam = std::function<bool(std::string_view)>;
SharedSlot<const keySeam>& seam() {
  static SharedSlot<const keySeam> s;
  return s;
}
// Holds its own reference to the function while calling it, so a seam replaced meanwhile stays
// alive until the call returns. No seam means no forced failure.
bool seamFails(std::string_view which) {
  const std::shared_ptr<const keySeam> s = seam().load();
  return s && *s && (*s)(which);
}

std::string textOf(const std::optional<Error>& err) { return err ? err->text() : ""; }

// The SHA-256 of a key record's JSON, handed to the hash in pieces as the
// encoder writes it rather than held whole; ok false when the record cannot
// be written (a time outside the years 0 to 9999) or the seam says so, and
// the page is then built.
template <class R>
scratchKey keyOf(const R& r, std::string_view which) {
  if (seamFails(which)) return {};
  Sha256Hasher h;
  const Status s = json::EncodeToSink(r, {}, [&h](std::string_view piece) -> Status {
    h.Update(piece);
    return Ok();
  }, 64 * 1024);
  // The hasher may already hold part of the record here, so the digest is dropped. Failed keys all
  // carry the same zero bytes, so check ok before comparing keys.
  if (!s) return {};
  return {.key = h.Final(), .ok = true};
}

}  // namespace

const std::map<std::string_view, std::string_view>& scratchpadInputsUnkeyed() {
  static const std::map<std::string_view, std::string_view> m = {
      {"Now",
       "read only through what it flips (the day, each session's window, each lease, the allowance, the "
       "judge's in-flight bound), which the key states; the day-scale windows are caught by the ten-minute "
       "age limit"},
      {"Memo", "a cache; what it serves is a pure function of keyed inputs"},
      {"JudgeIndex", "derived from the judgements and the clock; the facts the page reads from it are keyed"},
      {"Judgements", "keyed per repository by the judgements key, over the rows the page read"},
  };
  return m;
}

std::vector<scratchKeyTask> scratchKeyTasks(const std::vector<kesh::work::ScratchpadTask>& tasks, Time now) {
  std::vector<scratchKeyTask> out;
  out.reserve(tasks.size());
  for (const kesh::work::ScratchpadTask& t : tasks) {
    scratchKeyTask k{.task = t};
    // An open task's update time moves with a mere heartbeat and would change the key without
    // changing the page. A closed task keeps its time.
    if (!t.Closed()) k.task.UpdatedAt = Time{};
    // Asked of the untouched task t, because the loop below clears the leases in the copy.
    k.Working = scratchBeingWorked(t, now);
    for (kesh::work::Attempt& a : k.task.Attempts) {
      a.LeaseExpiresAt.reset();
      a.Kept = 0;
    }
    out.push_back(std::move(k));
  }
  return out;
}

// A pull request with a change time and the state "merged" answers false at once. One in the state
// "unknown" goes on to the sections, where an empty phrase list or sections without items also
// give false.
bool scratchPRReadsCheckedAt(const scratchPR& pr, const std::vector<std::string>& phrases) {
  if (!IsZero(pr.ChangedAt) && pr.State != "unknown") return false;
  return std::any_of(pr.Sections.begin(), pr.Sections.end(), [&](const kesh::outputs::PRSection& s) {
    return !s.Items.empty() && std::any_of(phrases.begin(), phrases.end(), [&](const std::string& p) {
      return kesh::outputs::HeadingMatches(s.Heading, p);
    });
  });
}

keyrecord::scratchpadInputsKey scratchpadInputsKeyRecord(const scratchpadInputs& in) {
  keyrecord::scratchpadInputsKey r;
  r.RepoID.p = &in.RepoID;
  r.ShortName.p = &in.ShortName;
  r.Answers.p = &in.Answers;
  r.Statements.p = &in.Statements;
  r.Marks.p = &in.Marks;
  r.Items.p = &in.Items;
  r.SeenThrough.p = &in.SeenThrough;
  r.BoardReadBefore.p = &in.BoardReadBefore;
  r.Headings.p = &in.Headings;
  r.Release.p = &in.Release;
  r.Worktrees.p = &in.Worktrees;
  r.FirstSeen.p = &in.FirstSeen;
  r.JudgeAbsent.p = &in.JudgeAbsent;
  r.AgentPurposes.p = &in.AgentPurposes;
  r.LostQuestions.p = &in.LostQuestions;
  r.QuestionsUnread.p = &in.QuestionsUnread;
  r.LostSessions.p = &in.LostSessions;
  r.Loc = in.Loc.name();
  // The zone offset is taken at Now itself, so daylight saving is respected: 22:59:59 UTC on 7
  // March 2024 is still the 7th in Berlin, and one second later is the 8th.
  r.Day = FormatDate(in.Now, in.Loc.OffsetAt(in.Now));
  const Time since = in.Now - 72 * kHour;
  r.Sessions.reserve(in.Sessions.size());
  for (const scratchSession& s : in.Sessions) {
    // Only the comparison is recorded, not the event time. An event exactly 72 hours old still
    // counts as inside.
    r.Sessions.push_back(
        {.ID = s.ID, .NativeID = s.NativeID, .Runtime = s.Runtime, .InWindow = s.LastEventAt >= since, .Live = s.Live});
  }
  // Sorting makes the key independent of the order the sessions arrive in; sessions with equal IDs
  // keep their input order.
  std::stable_sort(r.Sessions.begin(), r.Sessions.end(),
                   [](const keyrecord::session& a, const keyrecord::session& b) { return a.ID < b.ID; });
  r.Tasks = scratchKeyTasks(in.Tasks, in.Now);
  r.BoardErr = textOf(in.BoardErr);
  r.PRs = in.PRs;
  for (scratchPR& p : r.PRs) {
    if (!scratchPRReadsCheckedAt(p, in.Headings)) p.CheckedAt = Time{};
  }
  std::stable_sort(r.PRs.begin(), r.PRs.end(), [](const scratchPR& a, const scratchPR& b) { return a.URL < b.URL; });
  r.ReleaseErr = textOf(in.ReleaseErr);
  // After a good read this stays zero, so reading again does not move the key.
  if (in.ReleaseErr) r.ReleaseCheckedAt = in.ReleaseCheckedAt;
  r.WorktreesErr = textOf(in.WorktreesErr);
  if (in.WorktreesErr) r.WorktreesCheckedAt = in.WorktreesCheckedAt;
  r.RegistryErr = textOf(in.RegistryErr);
  r.MemoryErr = textOf(in.MemoryErr);
  r.JudgeToday = in.JudgeIndex ? in.JudgeIndex->today : FormatDate(in.Now, in.Loc.OffsetAt(in.Now));
  if (in.Allowance) {
    const scratchAllowance& a = *in.Allowance;
    r.Allowance = keyrecord::allowance{
        .Granted = a.Granted, .Closed = a.Closed, .Late = a.Late, .Open = a.open(in.Now), .Used = a.Used};
  }
  r.Instructions = relatedwork::scratchpadInstructionsVersion();
  return r;
}

scratchKey scratchpadInputsKey(const scratchpadInputs& in) {
  return keyOf(scratchpadInputsKeyRecord(in), "inputs");
}

keyrecord::scratchJudgementsKey scratchJudgementsKeyRecord(const scratchpadInputs& in, const scratchJudgeReads& reads) {
  keyrecord::scratchJudgementsKey r;
  r.Reads = reads;
  const std::string repo = kesh::work::RepositoryKey(in.RepoID);
  for (const ScratchpadJudgement& j : in.Judgements) {
    // Binary search needs reads.SHAs in ascending order. A row is kept when the build read it or
    // when it belongs to this repository.
    const bool read = std::binary_search(reads.SHAs.begin(), reads.SHAs.end(), j.InputSHA);
    if (!read && kesh::work::RepositoryKey(j.RepoKey) != repo) continue;
    r.Rows.push_back(j);
    // Strictly greater, so a row exactly at the bound is not stale.
    if (j.Reason == "pending" && in.Now - j.At > scratchJudgeInFlight) r.Stale.push_back(j.InputSHA);
  }
  if (reads.Noted) {
    std::shared_ptr<const scratchJudgeIndex> idx = in.JudgeIndex;
    if (!idx) idx = std::make_shared<const scratchJudgeIndex>(newScratchJudgeIndex(in.Judgements, in.Now, in.Loc));
    r.AtCap = idx->used >= scratchJudgeCap;
    // The last entry is read only after scratchLastFailed has said yes.
    if (scratchLastFailed(*idx, in.Now)) r.LastFailed = "failed " + scratchClock(in.Loc, idx->last->At);
  }
  return r;
}

scratchKey scratchJudgementsKey(const scratchpadInputs& in, const scratchJudgeReads& reads) {
  return keyOf(scratchJudgementsKeyRecord(in, reads), "judgements");
}

void SetKeySeamsForTesting(std::function<bool(std::string_view which)> fail) {
  seam().store(fail ? std::make_shared<const keySeam>(std::move(fail)) : nullptr);
}

}  // namespace kesh::topics::scratchpad
