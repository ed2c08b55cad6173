#pragma once
// The process watcher: which live coding-runtime process holds which
// transcript file open, for the engine's registry scan and transcript
// polling. It reads the process table at most once per interval and reads
// the candidates' open files only when something may have changed (the
// runtime processes, a flag the caller raises, a failed probe, a Codex
// process, or ten intervals without a probe).
//
// Not safe for concurrent use: the engine polls it from its scan only. The
// four operations are replaceable and must be set before the first Poll.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "procs/open_files.h"
#include "procs/table.h"

namespace kesh::procs {

class Watcher {
 public:
  using ListFn = std::function<Result<std::vector<Proc>>()>;
  using ProbeFn = std::function<Result<PathPids>(const std::vector<int64_t>& sorted_pids,
                                                 const std::vector<std::string>& roots)>;
  using FullFn = std::function<PathPids(const std::vector<std::string>& roots)>;
  using AliveFn = std::function<bool(int64_t pid)>;

  // The transcript roots watched, blank ones left out, in the order given;
  // the real operations; nothing started.
  explicit Watcher(const std::vector<std::string>& roots);

  // Whether the roots equal these with blank ones left out, in order.
  bool Watches(const std::vector<std::string>& roots) const;

  struct Answer {
    PathPids paths;
    bool changed = false;
  };
  // One round. An interval of zero or less switches watching off (an empty
  // answer). new_file: the caller saw a new transcript file; moved: files
  // appeared or vanished.
  Answer Poll(Time now, Duration interval, bool new_file, bool moved);

  const std::vector<std::string>& roots() const { return roots_; }

  // The operations; defaults: ListProcs of the runtime processes (Poll
  // looks at no other), ProbePIDs, OpenTranscripts, Alive.
  ListFn List;
  ProbeFn Probe;
  FullFn Full;
  AliveFn Alive;

  // Open-file runs (probe or folder scan), and failed probes.
  int64_t Probes = 0;
  int64_t ProbeErrs = 0;

 private:
  using Candidates = std::set<std::pair<int64_t, int64_t>>;  // (pid, start µs)

  std::vector<std::string> roots_;
  bool started_ = false;
  Time listed_at_{};
  Time probed_at_{};
  Candidates candidates_;
  PathPids answer_;
  bool new_file_ = false;
  bool moved_ = false;
  bool failed_ = false;
};

}  // namespace kesh::procs
