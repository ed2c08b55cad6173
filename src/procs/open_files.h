#pragma once
// Which transcript files runtime processes hold open, read from the links
// in /proc/<pid>/fd. A file counts when it is a regular file still linked
// (not " (deleted)"), ends in ".jsonl", and its process's command name is a
// runtime's; the first process (in ascending id) to hold a path keeps it.
// Every run is bounded by a time budget (3 s by default). Stateless; safe
// for concurrent use.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace kesh::procs {

// Transcript path → the process holding it.
using PathPids = std::map<std::string, int64_t>;

inline constexpr Duration kRunBudget = 3 * kSecond;

// The open transcript files of the given processes (ascending ids) that lie
// under a root: below the cleaned root, or below its link-resolved form.
// Processes that are gone or whose folder cannot be read give nothing.
// Errors: "procs: reading open files: took longer than <budget>"
// (kDeadlineExceeded).
[[nodiscard]] Result<PathPids> ProbePIDs(const std::vector<int64_t>& pids,
                                         const std::vector<std::string>& roots,
                                         Duration budget = kRunBudget);

// The folder scan: the open transcript files under each non-blank root of
// every runtime process in the table, one file per process. A root whose
// run fails gives nothing.
PathPids OpenTranscripts(const std::vector<std::string>& roots, Duration budget = kRunBudget);

// Only the paths whose process holds exactly one of them.
PathPids OneFilePerProcess(const PathPids& m);

// Whether path lies below one of the roots (see ProbePIDs); blank roots
// are skipped.
bool UnderRoots(const std::string& path, const std::vector<std::string>& roots);

}  // namespace kesh::procs
