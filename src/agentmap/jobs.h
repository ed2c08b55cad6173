#pragma once
// The daemon's queue of map regenerations: at most eight orders waiting,
// run one at a time on a single worker, each repository's progress and last
// failure kept in its job.json so other processes (and the next start) can
// see them; and the record edits the install command makes around its own
// generations.
//
// Jobs is safe for concurrent use. Lock order: a timer's guard, then mu_,
// then writeMu_; cbMu_
// is never held with another lock, and the change callback runs with no
// lock of the queue held, so it may call back into the queue.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agentmap/records.h"
#include "agentmap/roster.h"
#include "agentmap/runner.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "runtimes/choice.h"

namespace kesh::agentmap {

// ---- The generation the worker runs ---------------------------------------

// The text callers match a superseded generation by (through Is).
inline constexpr Sentinel ErrSuperseded{
    "the repository's instructions changed while the map was being written",
    Code::kFailedPrecondition};

// One order to generate a repository's map.
struct Request {
  std::string StateDir;
  RepoInput Repo;
  runtimes::Choice Choice;
  agentmap::Runner Runner;
  std::string Model;  // the model Runner was built with, for the reading's stamp
  Time Now{};
  std::function<void(int64_t)> OnCollected;  // may be empty
};

// What a generation gives back: the fingerprint is set beside an error too
// whenever it was computed.
struct Generated {
  Map map;
  std::string fingerprint;
  Status status;
};

using GenerateFunc = std::function<Generated(const Context& ctx, const Request& req)>;

// The stand-in until the generation is built in: fails every order with
// "map generation is not available in this build".
Generated GenerateUnavailable(const Context& ctx, const Request& req);

// ---- The record ------------------------------------------------------------

inline constexpr std::string_view kJobQueued = "queued";
inline constexpr std::string_view kJobGenerating = "generating";
inline constexpr std::string_view kInterruptedByRestart = "interrupted by restart";
inline constexpr std::string_view kWriteErrorPrefix = "the map state could not be written: ";
inline constexpr size_t kMaxWaiting = 8;

// This process: its id and start time (zero when unknown), found once.
const Writer& ThisWriter();

// False for no writer or an id of zero or less; true for this process;
// false when no process has the id; when both start times are known, true
// only when they match to the second (otherwise the id was reused).
bool Alive(const std::optional<Writer>& writer);

// "queued" or "generating", whoever wrote it.
bool Running(const Job& job);
// Running, and the writer absent or alive.
bool InFlight(const Job& job);
// Clears state, fingerprint, started_at, sources and writer.
void stopRunning(Job& job);
// stopRunning, and records the failure (at in UTC).
void markFailed(Job& job, std::string_view fingerprint, std::string_view reason, Time at);

// Edits the repository's job.json: starts from the stored record (an
// unreadable folder gives an empty one) with schema 2 and the id; edit
// answers whether to write; a record left queued or generating is stamped
// with ThisWriter. The write's error.
using JobEdit = std::function<bool(Job&)>;
[[nodiscard]] Status editJob(std::string_view state_dir, std::string_view id, const JobEdit& edit);

// The install command's edits around its own generations.
[[nodiscard]] Status BeginGeneration(std::string_view state_dir, std::string_view id, Time at);
[[nodiscard]] Status EndGeneration(std::string_view state_dir, std::string_view id);
[[nodiscard]] Status RecordFailure(std::string_view state_dir, std::string_view id,
                                   std::string_view fingerprint, std::string_view reason, Time at);

// Settles every record left "generating" by a process that no longer runs
// as failed with "interrupted by restart"; the number settled (0 when the
// maps folder cannot be listed; unreadable records are skipped).
int RecoverInterrupted(std::string_view state_dir, Time now);

// ---- The queue ---------------------------------------------------------------

struct queuedJob {
  RepoInput Repo;
  std::string Fingerprint;
};

// The runtime choice for an order; empty means an empty choice.
using ResolveFunc = std::function<runtimes::Choice()>;

class Jobs {
 public:
  // clock is borrowed (it also makes the debounce timers) and must outlive
  // the queue.
  Jobs(std::string state_dir, agentmap::Runner runner, ResolveFunc resolve, const Clock& clock,
       GenerateFunc generate);
  // Close.
  ~Jobs();
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // "generating", "busy" with its reason, or "queued" (the reason empty).
  std::pair<std::string, std::string> Enqueue(const RepoInput& repo,
                                              const std::string& fingerprint);
  // One Enqueue of the repository after window; the same fingerprint keeps
  // the timer already running, another restarts it.
  void Debounce(const RepoInput& repo, const std::string& fingerprint, Duration window);
  // An order running or waiting.
  bool Busy();
  // "the map state could not be written: …" for the last failed write of
  // the repository's record; empty once a write succeeded.
  std::string WriteError(const std::string& id);
  void SetOnChange(std::function<void()> fn);
  // The context of the generations that start after this call.
  void SetContext(Context ctx);
  // Calls the change callback.
  void Changed();

  // Stops the debounce timers and the worker (after the generation it is
  // running); later orders wait unrun. For the owner's close and for tests.
  void Close();

 private:
  struct debounced {
    Timer timer;
    std::string fingerprint;
  };

  // What a debounce timer reaches the queue through; Close empties it.
  struct timerGuard {
    std::mutex mu;  // taken before mu_
    Jobs* jobs = nullptr;
  };

  void fire(const RepoInput& repo, const std::string& fingerprint);
  void start();  // caller holds mu_
  void work();
  void run(const queuedJob& order, const runtimes::Choice& choice, const Context& ctx);
  void markLocked(const std::string& id, std::string_view state, const std::string& fingerprint);
  void sources(const std::string& id, int64_t n);
  void clear(const std::string& id);
  void fail(const std::string& id, const std::string& fingerprint, const std::string& reason);
  void writeJob(const std::string& id, const JobEdit& edit);
  void notify();
  void signal();

  const std::string stateDir_;
  const agentmap::Runner runner_;
  const ResolveFunc resolve_;
  const Clock& now_;
  const GenerateFunc generate_;

  std::mutex mu_;
  // Guarded by mu_.
  std::deque<queuedJob> pending_;
  std::optional<queuedJob> running_;
  std::map<std::string, debounced> debounce_;
  bool started_ = false;
  bool closed_ = false;
  Context runCtx_;
  std::thread worker_;

  // The wake-up queue of capacity one.
  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool wake_ = false;      // guarded by wakeMu_
  bool stopping_ = false;  // guarded by wakeMu_

  std::mutex writeMu_;
  std::map<std::string, std::string> storeErr_;  // guarded by writeMu_

  std::mutex cbMu_;
  std::function<void()> onChange_;  // guarded by cbMu_

  const std::shared_ptr<timerGuard> guard_;
};

// A queue with an empty pending list and no worker started yet.
std::unique_ptr<Jobs> NewJobs(std::string state_dir, agentmap::Runner runner, ResolveFunc resolve,
                              const Clock& clock = SystemClock(),
                              GenerateFunc generate = GenerateUnavailable);

}  // namespace kesh::agentmap
