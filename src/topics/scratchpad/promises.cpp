/*
 * Settles whether later work kept a promise by weighing its words against the tasks and merged
 * pull requests that the build's index offers as candidates. A first pass looks for an early task
 * by the same filer, a second for the best later match, and the score decides the outcome. A kept
 * promise is recorded as a copy and counted, while one that may be kept has its own entry
 * rewritten. The task lookup for a text uses the same index and scoring, and both scans give their
 * borrowed line back on every way out.
 */
#include "topics/scratchpad/promises.h"

#include <algorithm>

#include "base/scope_exit.h"
#include "base/strings.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/entry.h"
#include "topics/scratchpad/tokens.h"

namespace kesh::topics::scratchpad {
namespace {

// ref is "#" and id, without making the text.
bool hashRef(std::string_view ref, std::string_view id) {
  // The size test comes first, so front() is not reached on an empty ref: "#12" against "12"
  // passes it as 3 == 2 + 1.
  return ref.size() == id.size() + 1 && ref.front() == '#' && ref.substr(1) == id;
}

}  // namespace

bool scratchBuild::keepPromise(scratchpadEntry& e, std::string_view text, std::string_view native,
                               std::string_view agent, Time at) {
  // Nothing leaves the board on the strength of a board that did not read.
  if (in.BoardErr) return false;
  const scratchKeepOutcome out = keepScan(e, text, native, agent, at);
  switch (out.kind) {
    case scratchKeepOutcome::Kind::kept:
      keep(e, out.by, out.at, at);
      return true;
    case scratchKeepOutcome::Kind::mayBeKept:
      e.MayBeKeptBy = out.by;
      e.Check = {.Text = "May be kept by " + out.by + ".", .At = {}, .Failed = false};
      // The keeper is hashed in, so the version changes when another task or pull request becomes
      // the best match.
      e.CheckVersion = scratchHash({"promise", out.by});
      return false;
    case scratchKeepOutcome::Kind::notKept:
      break;
  }
  return false;
}

scratchKeepOutcome scratchBuild::keepPromiseScan(const scratchpadEntry& e, std::string_view text,
                                                 std::string_view native, std::string_view agent, Time at) {
  scratchIndex& idx = candidates();
  scratchLine line = idx.line(overlapTokens(text), false);
  // Runs on the early return in the first loop too, so this promise's scores do not carry into the
  // next scan.
  ScopeExit give_back([&line] { line.release(); });
  const std::vector<uint32_t> taskCand = idx.unionOf({&line.taskHit()});
  const std::vector<uint32_t> prCand = idx.unionOf({&line.prHit()});
  const std::vector<std::string_view>* own = nullptr;
  if (!native.empty()) {
    if (auto it = sesOfNative.find(native); it != sesOfNative.end()) own = &it->second;
  }
  const auto ownSession = [own](std::string_view s) {
    return own && !s.empty() && std::find(own->begin(), own->end(), s) != own->end();
  };

  // The same filer, soon after: a weaker overlap suffices.
  for (uint32_t p : taskCand) {
    const kesh::work::ScratchpadTask& t = in.Tasks[p];
    if (t.CreatedAt < at || t.CreatedAt - at > kScratchSameFilerWithin) continue;
    if (!ownSession(t.CreatedBySession) && (agent.empty() || !EqualFold(t.CreatedByAgent, agent))) continue;
    if (line.overlap(line.task(p), taskToks(p)) >= kScratchMayBeKeptOverlap) {
      return {.kind = scratchKeepOutcome::Kind::kept, .by = t.ID, .at = t.CreatedAt};
    }
  }

  // The best later match; a pull request must beat the best task.
  double best = 0;
  scratchKeepOutcome found;
  for (uint32_t p : taskCand) {
    const kesh::work::ScratchpadTask& t = in.Tasks[p];
    // An item drawn from a task would match its own source best, so that task is passed over,
    // written with or without the "#".
    if (t.CreatedAt < at || e.Source.Task == t.ID || hashRef(e.Source.Task, t.ID)) continue;
    const double s = line.overlap(line.task(p), taskToks(p));
    // Strictly greater, so the first of equal scores stands; as tasks are scored first, a tie at
    // 0.55 goes to the task.
    if (s > best) {
      best = s;
      found.by = t.ID;
      found.at = t.CreatedAt;
    }
  }
  for (uint32_t p : prCand) {
    const scratchPR& pr = in.PRs[p];
    if (pr.State != "merged" || pr.ChangedAt < at) continue;
    // Two absent URLs would compare equal, hence the test for an empty one.
    if (hashRef(e.Source.PR, pr.Number) || (!e.Source.URL.empty() && e.Source.URL == pr.URL)) continue;
    const double s = line.overlap(line.pr(p), prToks(p));
    if (s > best) {
      best = s;
      found.by = "#" + pr.Number;
      found.at = pr.ChangedAt;
    }
  }
  if (best >= kScratchKeptOverlap) {
    found.kind = scratchKeepOutcome::Kind::kept;
    return found;
  }
  if (best >= kScratchMayBeKeptOverlap) return {.kind = scratchKeepOutcome::Kind::mayBeKept, .by = found.by, .at = {}};
  // A best below 0.2 is dropped whole, so no weak match's name or time reaches the caller.
  return {};
}

void scratchBuild::keep(const scratchpadEntry& e, std::string_view by, Time keptAt, Time madeAt) {
  scratchpadEntry copy = e;
  copy.CheckVersion = scratchHash({"kept", std::string(by)});
  keptByRecords.push_back({.entry = std::move(copy), .by = std::string(by), .at = keptAt, .ownFiling = false});
  // A promise made exactly at since counts; an older one is recorded above but not counted.
  if (!(madeAt < since)) promisesKept++;
}

const kesh::work::ScratchpadTask* scratchBuild::bestTask(std::string_view text, Time after) {
  scratchIndex& idx = candidates();
  scratchLine line = idx.line(overlapTokens(text), false);
  ScopeExit give_back([&line] { line.release(); });
  // Points into in.Tasks, so it holds only while that vector stays unaltered; null when no task
  // reaches 0.2.
  const kesh::work::ScratchpadTask* best = nullptr;
  double bestScore = 0;
  for (uint32_t p : idx.unionOf({&line.taskHit()})) {
    const kesh::work::ScratchpadTask& t = in.Tasks[p];
    if (t.Closed() && t.UpdatedAt < after) continue;
    const double s = line.overlap(line.task(p), taskToks(p));
    if (s >= kScratchMayBeKeptOverlap && s > bestScore) {
      bestScore = s;
      best = &t;
    }
  }
  return best;
}

}  // namespace kesh::topics::scratchpad
