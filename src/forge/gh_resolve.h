#pragma once
// Which `gh` executable the process runs. A machine may hold several copies
// (on PATH, in the usual install folders) and some cannot run here; the
// resolver lists the candidates, asks each for its version, remembers what
// it learnt about each file with a back-off, and hands out one path — or,
// when nothing runs, an error whose text tells the owner in one sentence
// what it found.
//
// One resolver per process, safe for concurrent use. Its tables sit under
// one mutex that is never held while a probe or a file examination runs;
// resolutions are single-flight per PATH value and fallback folders. The
// last report, the tentative pick and the condemned copies are published as
// whole immutable values and read without the lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace kesh::outputs {

// The identity of one file on disk; a copy replaced or upgraded in place gets
// a new key, so nothing learnt about the old file applies to it.
struct GHFileKey {
  std::string real;   // every symbolic link resolved
  int64_t size = 0;
  int64_t mtime = 0;  // nanoseconds since the epoch
  friend auto operator<=>(const GHFileKey&, const GHFileKey&) = default;
};

struct GHCandidate {
  std::string spelled;  // a folder joined with "gh"
  GHFileKey key;
  friend bool operator==(const GHCandidate&, const GHCandidate&) = default;
};

// A copy that was passed over, and why.
struct GHTried {
  std::string spelled;
  std::string reason;
  friend bool operator==(const GHTried&, const GHTried&) = default;
};

// The last resolution that handed out nothing.
struct GHReport {
  std::vector<GHTried> found;
};

// No copy of gh runs: every copy tried and why. Its error unwraps to
// supervise::kErrExecNotFound (not to err), so every test for a missing
// executable treats it as gh being unavailable.
struct GHUnrunnableError : ErrorDetail {
  std::vector<GHTried> tried;
  bool single = false;  // one copy that failed to start on a real call
  std::optional<Error> err;
};
Error MakeGHUnrunnable(std::vector<GHTried> tried, bool single, std::optional<Error> err = std::nullopt);
// The owner-facing sentence, at most 512 bytes unless one entry alone is
// longer.
std::string GHUnrunnableText(const std::vector<GHTried>& tried, bool single);

// The back-off steps shared by verdicts and missed probes: the n-th failure
// in a row waits step min(max(n,1),5).
Duration RetryStep(int64_t failures);

// Replaceable for tests: the clock, the probe, the fallback folders and the
// probe's deadline (5 s).
using GHNowFn = std::function<Time()>;
GHNowFn& GHNow();
using GHProbeFunc = std::function<Status(const std::string& path)>;
GHProbeFunc& GHProbeFn();
using GHFallbackDirsFn = std::function<std::vector<std::string>()>;
GHFallbackDirsFn& GHFallbackDirs();
Duration& GHProbeLimit();

// The install folders searched after PATH, in order.
std::vector<std::string> DefaultGHFallbackDirs();
// The absolute PATH entries, then the fallback folders, each joined with
// "gh": regular files with an execute bit, one per real file (the first
// spelling wins).
std::vector<GHCandidate> GHCandidates(std::string_view path_env, const std::vector<std::string>& fallback);
Result<GHFileKey> GHKeyOf(const std::string& path);

// The path of the gh to run. A context that ends first gives a not-started
// error of kind "gh"; the resolution goes on for the next caller. In a test
// program without KESH_LIVE_GH=1 it refuses at once.
Result<std::string> ResolveGH(const Context& ctx);

// A real call showed that the copy at path cannot run; with a reason it is
// also condemned (when path still names the file that was handed out).
void GHForget(const std::string& path, const std::string& reason);

// Why a copy failed to run: its reason for the owner, whether to condemn it
// and whether to forget it.
struct GHRunVerdict {
  std::string reason;
  bool condemn = false;
  bool forget = false;
};
GHRunVerdict GHCannotRun(const std::string& path, const Status& run);

// Runs path --version with a 5 s bound, on a background context.
Status ProbeGH(const std::string& path);

// Published values, read without the lock.
std::shared_ptr<const GHReport> GHLast();
std::shared_ptr<const std::string> GHTentative();
using GHCondemnedTable = std::map<std::string, std::string, std::less<>>;
std::shared_ptr<const GHCondemnedTable> GHCondemned();

// The environment of a gh child: this process's, with PWD set to dir when
// one is given, followed by the extra entries, which replace inherited ones
// of the same name.
std::vector<std::string> GHChildEnv(const std::vector<std::string>& extra, const std::string& dir = {});

// The words the live-call guard refuses with in a test program.
inline constexpr std::string_view kGHGuardWhy =
    "a test program never runs a real gh; set KESH_LIVE_GH=1 to allow it";

// Forgets everything the resolver learnt, and puts the replaceable functions
// back. Tests only; no resolution may be running.
void ResetGHResolverForTests();

}  // namespace kesh::outputs
