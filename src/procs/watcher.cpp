/*
 * Keeps an answer of which live process holds which transcript and refreshes it in Poll as cheaply
 * as it can. With watching on, a round drops holders that have died, lists processes once the
 * interval has passed, and probes their open files if something calls for it. The stored answer is
 * returned whichever step ends the round.
 */
#include "procs/watcher.h"

#include <algorithm>

#include "base/strings.h"

namespace kesh::procs {
namespace {

std::vector<std::string> NonBlank(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const std::string& r : roots) {
    if (!TrimSpace(r).empty()) out.push_back(r);
  }
  return out;
}

}  // namespace

Watcher::Watcher(const std::vector<std::string>& roots)
    : List([] { return ListProcs(RuntimeCommand); }),
      Probe([](const std::vector<int64_t>& pids, const std::vector<std::string>& roots) {
        return ProbePIDs(pids, roots);
      }),
      Full([](const std::vector<std::string>& roots) { return OpenTranscripts(roots); }),
      Alive(procs::Alive),
      roots_(NonBlank(roots)) {}

bool Watcher::Watches(const std::vector<std::string>& roots) const {
  return NonBlank(roots) == roots_;
}

Watcher::Answer Watcher::Poll(Time now, Duration interval, bool new_file, bool moved) {
  if (interval <= Duration::zero()) {
    const bool changed = !started_ || !answer_.empty();
    answer_.clear();
    started_ = true;
    return {answer_, changed};
  }
  // The flags stay raised across early returns: with a 30 s interval, one raised 10 s after a
  // listing still forces the probe at the next one.
  new_file_ = new_file_ || new_file;
  moved_ = moved_ || moved;
  bool changed = !started_;

  // A holder that exited leaves at once, even between listings.
  if (std::erase_if(answer_, [&](const auto& kv) { return !Alive(kv.second); }) > 0) {
    changed = true;
  }

  if (started_ && now - listed_at_ < interval) return {answer_, changed};
  listed_at_ = now;
  Result<std::vector<Proc>> listed = List();
  if (!listed) {
    ++Probes;
    PathPids full = Full(roots_);
    if (full != answer_) {
      answer_ = std::move(full);
      changed = true;
    }
    started_ = true;
    new_file_ = moved_ = false;
    return {answer_, changed};
  }

  Candidates cands;
  bool codex = false;
  for (const Proc& p : *listed) {
    if (!RuntimeCommand(p.Comm)) continue;
    cands.emplace(p.PID, p.Start);
    codex = codex || p.Comm.starts_with("codex");
  }
  // A codex process forces a probe at every listing. The start time in each pair makes a reused
  // pid count as a new candidate.
  const bool skip = started_ && !failed_ && !new_file_ && !moved_ && !codex &&
                    now - probed_at_ < 10 * interval && cands == candidates_;
  if (skip) return {answer_, changed};

  PathPids found;
  if (!cands.empty()) {
    std::vector<int64_t> pids;
    for (const auto& [pid, start] : cands) pids.push_back(pid);
    // The set orders by pid first, so equal pids are adjacent.
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    ++Probes;
    Result<PathPids> probed = Probe(pids, roots_);
    if (!probed) {
      ++ProbeErrs;
      // The old candidates, probe time and raised flags stay as they were, and failed_ makes the
      // next listing probe again.
      failed_ = true;
      if (!started_) {
        answer_.clear();
        started_ = true;
      }
      return {answer_, changed};
    }
    found = OneFilePerProcess(*probed);
  }
  candidates_ = std::move(cands);
  new_file_ = moved_ = failed_ = false;
  probed_at_ = now;
  if (found != answer_) {
    answer_ = std::move(found);
    changed = true;
  }
  started_ = true;
  return {answer_, changed};
}

}  // namespace kesh::procs
