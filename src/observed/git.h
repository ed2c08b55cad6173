#pragma once
// The git reading of one run's folder: its checkout's top level, branch,
// the commits ahead of main with their Kesh-Part trailers, and its changed
// tracked files. Nothing here writes into a repository. Every call is a
// plain local child (git reads involve no model and no network): its own
// process group killed at the deadline, at most 1 MiB of standard output
// kept, the cleaned git environment, and core.fsmonitor switched off since
// the folders are named by transcript text. A Git holds no state and is safe
// for concurrent use.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "wire/run_records.h"

namespace kesh {
class Context;
}

namespace kesh::observed {

inline constexpr Sentinel ErrNoMain{"no origin/main or main to count commits from",
                                    Code::kFailedPrecondition};
inline constexpr Sentinel errTimedOut{"timed out", Code::kDeadlineExceeded};
inline constexpr Sentinel errNoRepository{"not in a git repository", Code::kNotFound};

inline constexpr std::chrono::milliseconds CallTimeout{2000};
inline constexpr size_t outputBudget = 1 << 20;
inline constexpr int PartsCap = 200;
inline constexpr size_t kAheadShown = 20;
inline constexpr size_t trackedCap = 20000;

// The bases commits are counted from, in order of preference.
inline constexpr std::string_view baseNames[] = {"origin/main", "main"};

// One commit ahead of the base.
struct CommitParts {
  std::string SHA;      // abbreviated
  std::string Subject;  // the message's first line
  Time At{};            // committer date; zero when it does not parse
  std::vector<std::string> Values;  // Kesh-Part trailer values, in message order
  friend bool operator==(const CommitParts&, const CommitParts&) = default;
};

struct GitReading {
  std::string Top;
  std::string Branch;
  std::vector<wire::ObservedCommit> Ahead;  // the first 20 of Parts
  int64_t AheadCount = 0;
  int64_t DirtyFiles = 0;
  std::vector<CommitParts> Parts;  // newest first, at most PartsCap
};

struct Git {
  // "NAME=value" entries; empty: the process environment, cleaned.
  std::vector<std::string> Env;
  // Handed the argument list before every call (tests count calls with it).
  std::function<void(const std::vector<std::string>&)> Before;
  // The program and deadline; tests shorten the deadline or point at a fake.
  std::string Program = "git";
  std::chrono::milliseconds Timeout = CallTimeout;

  // The plain reading, refs then changed files, with no memo. On failure the
  // reading holds what was read.
  struct ReadResult {
    GitReading reading;
    Status status;
  };
  ReadResult Read(const Context& ctx, const std::string& folder) const;

  // The steps Read and the memo are made of.
  struct RunResult {
    std::string out;
    bool capped = false;  // standard output reached outputBudget
  };
  // Standard output, untrimmed. Errors: "git <arg1>: timed out after 2s"
  // (errTimedOut) when the deadline passed or ctx ended; "git <arg1>: <exit>:
  // <stderr>" for any other failure; start failures as they are.
  [[nodiscard]] Result<RunResult> run(const Context& ctx, const std::string& folder,
                                      const std::vector<std::string>& args) const;
  // Fills reading as far as it gets; gives the base used. Errors as listed
  // beside the calls, ErrNoMain with Top and Branch set.
  [[nodiscard]] Result<std::string> readRefs(const Context& ctx, const std::string& folder,
                                             GitReading& reading) const;
  [[nodiscard]] Result<int64_t> readStatus(const Context& ctx, const std::string& top) const;
  struct Tracked {
    std::vector<std::string> paths;
    bool complete = false;  // false: the call failed, overflowed or listed too many
  };
  Tracked lsFiles(const Context& ctx, const std::string& top) const;
};

// The log records of "%x1e%h%x00%s%x00%cI%x00%B"; a truncated output loses
// its last record.
std::vector<CommitParts> parseLog(std::string_view out, bool truncated);
// The value of a "Kesh-Part: <value>" trailer line (name in any case), or "".
std::string partLineValue(std::string_view line);
// The first 20 commits as contract records.
std::vector<wire::ObservedCommit> AheadOf(const std::vector<CommitParts>& parts);

}  // namespace kesh::observed
