/*
 * Queues map generations and keeps each repository's progress on disk. Enqueue adds or replaces an
 * order under mu_, writes "queued" and wakes the worker, which takes the front order, writes
 * "generating", runs generate_, and then clears the record or stores the failure. The queue's
 * record edits pass through writeJob, which serialises them and remembers write errors, to
 * editJob; the install edits call editJob directly. RecoverInterrupted works on the files alone
 * and needs no queue.
 */
#include "agentmap/jobs.h"

#include <unistd.h>

#include <utility>

#include "agentmap/folder.h"
#include "agentmap/plural.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/thread.h"
#include "hooks/liveness.h"

namespace kesh::agentmap {

Generated GenerateUnavailable(const Context&, const Request&) {
  Generated g;
  g.status = Fail(Code::kUnavailable, "map generation is not available in this build");
  return g;
}

// ---- The record ------------------------------------------------------------

const Writer& ThisWriter() {
  static const Writer w = [] {
    Writer me;
    me.pid = static_cast<int64_t>(::getpid());
    if (std::optional<Time> at = hooks::ProcStartedAt(me.pid)) me.started_at = *at;
    return me;
  }();
  return w;
}

bool Alive(const std::optional<Writer>& writer) {
  if (!writer || writer->pid <= 0) return false;
  // Returns before any start-time comparison, so this process counts as alive even when its own
  // start time could not be found.
  if (writer->pid == ThisWriter().pid) return true;
  if (!hooks::Alive(writer->pid)) return false;
  if (IsZero(writer->started_at)) return true;
  std::optional<Time> started = hooks::ProcStartedAt(writer->pid);
  // A live id whose start time cannot be read gets the benefit of the doubt, as does a record
  // without one.
  if (!started) return true;
  // Fractions are dropped on both sides: starts at 10.2 s and 10.9 s match, 10.9 s and 11.0 s do
  // not.
  return UnixSeconds(*started) == UnixSeconds(writer->started_at);
}

bool Running(const Job& job) { return job.state == kJobQueued || job.state == kJobGenerating; }

// The absent writer is tested here because Alive answers false for it, which would make such a
// record look abandoned.
bool InFlight(const Job& job) { return Running(job) && (!job.writer || Alive(job.writer)); }

void stopRunning(Job& job) {
  job.state.clear();
  job.fingerprint.clear();
  job.started_at = Time{};
  job.sources = 0;
  job.writer.reset();
}

void markFailed(Job& job, std::string_view fingerprint, std::string_view reason, Time at) {
  stopRunning(job);
  job.failed_fingerprint = std::string(fingerprint);
  job.reason = std::string(reason);
  job.failed_at = at;  // Time is UTC throughout
}

Status editJob(std::string_view state_dir, std::string_view id, const JobEdit& edit) {
  Job job;
  if (Result<Stored> stored = Load(state_dir, id); stored && stored->job) job = *stored->job;
  job.schema = kJobSchema;
  job.repository_id = std::string(id);
  if (!edit(job)) return Ok();
  // Stamped after the edit, when the final state is known; an edit that sets "queued" or
  // "generating" therefore need not set the writer itself.
  if (Running(job)) job.writer = ThisWriter();
  return SaveJob(state_dir, job);
}

Status BeginGeneration(std::string_view state_dir, std::string_view id, Time at) {
  // The failure fields are left alone, so the last failure stays readable until EndGeneration
  // clears it or a new failure replaces it.
  return editJob(state_dir, id, [at](Job& job) {
    job.state = std::string(kJobGenerating);
    job.started_at = at;
    job.fingerprint.clear();
    job.sources = 0;
    return true;
  });
}

Status EndGeneration(std::string_view state_dir, std::string_view id) {
  return editJob(state_dir, id, [](Job& job) {
    stopRunning(job);
    job.failed_fingerprint.clear();
    job.reason.clear();
    job.failed_at = Time{};
    return true;
  });
}

Status RecordFailure(std::string_view state_dir, std::string_view id, std::string_view fingerprint,
                     std::string_view reason, Time at) {
  return editJob(state_dir, id, [&](Job& job) {
    markFailed(job, fingerprint, reason, at);
    return true;
  });
}

int RecoverInterrupted(std::string_view state_dir, Time now) {
  fs::FileSystem& fsys = fs::Real();
  const std::string maps = path::Join({state_dir, kAgentMapsDir});
  Result<std::vector<fs::DirEntry>> entries = fsys.List(maps);
  if (!entries) return 0;
  int settled = 0;
  for (const fs::DirEntry& e : *entries) {
    if (!e.dir) continue;
    const std::string dir = path::Join({maps, e.name});
    Result<std::optional<Job>> read = readJSON<Job>(fsys, path::Join({dir, kJobFile}));
    if (!read || !*read) continue;
    Job job = std::move(**read);
    // A record left "queued" is skipped even when its writer is dead; this settles generations
    // that had begun.
    if (job.state != kJobGenerating || Alive(job.writer)) continue;
    // Copied first because markFailed clears job.fingerprint before it reads its string_view
    // argument; a view of the field itself would lose the text.
    const std::string fingerprint = job.fingerprint;
    markFailed(job, fingerprint, kInterruptedByRestart, now);
    if (saveIn(dir, kJobFile, job)) ++settled;
  }
  return settled;
}

// ---- The queue ---------------------------------------------------------------

std::unique_ptr<Jobs> NewJobs(std::string state_dir, agentmap::Runner runner, ResolveFunc resolve,
                              const Clock& clock, GenerateFunc generate) {
  return std::make_unique<Jobs>(std::move(state_dir), std::move(runner), std::move(resolve), clock,
                                std::move(generate));
}

Jobs::Jobs(std::string state_dir, agentmap::Runner runner, ResolveFunc resolve, const Clock& clock,
           GenerateFunc generate)
    : stateDir_(std::move(state_dir)),
      runner_(std::move(runner)),
      resolve_(std::move(resolve)),
      now_(clock),
      generate_(generate ? std::move(generate) : GenerateFunc(GenerateUnavailable)),
      guard_(std::make_shared<timerGuard>()) {
  guard_->jobs = this;
}

Jobs::~Jobs() { Close(); }

void Jobs::Close() {
  {
    // Emptying the guard first waits for a timer callback in progress and turns later ones into
    // no-ops. It is released before mu_ is taken, and the debounce timers are stopped after that.
    std::lock_guard<std::mutex> g(guard_->mu);
    guard_->jobs = nullptr;
  }
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    for (auto& [id, d] : debounce_) d.timer.Stop();
    debounce_.clear();
    // Moved out so that the join happens without mu_, which the worker needs to finish its order.
    // A second Close, such as the destructor's, then finds nothing to join. Close must not run on
    // the worker itself, for instance from the change callback.
    worker = std::move(worker_);
  }
  {
    // Set under wakeMu_ so the change cannot fall between the worker's predicate check and its
    // sleep, where the notification would be lost.
    std::lock_guard<std::mutex> lock(wakeMu_);
    stopping_ = true;
  }
  wakeCv_.notify_all();
  if (worker.joinable()) worker.join();
}

std::pair<std::string, std::string> Jobs::Enqueue(const RepoInput& repo,
                                                  const std::string& fingerprint) {
  std::unique_lock<std::mutex> lock(mu_);
  if (running_ && running_->Repo.ID == repo.ID && running_->Fingerprint == fingerprint) {
    return {std::string(kJobGenerating), ""};
  }
  for (queuedJob& q : pending_) {
    if (q.Repo.ID != repo.ID) continue;
    if (q.Fingerprint == fingerprint) return {std::string(kJobQueued), ""};
    // Replacing in place keeps the repository's turn and leaves the queue's length unchanged, so
    // this succeeds even when eight orders are waiting.
    q = queuedJob{repo, fingerprint};
    markLocked(repo.ID, kJobQueued, fingerprint);
    lock.unlock();
    notify();
    return {std::string(kJobQueued), ""};
  }
  if (pending_.size() >= kMaxWaiting) {
    return {"busy",
            "the daemon already has " + Plural(kMaxWaiting, "map") + " waiting to be written"};
  }
  pending_.push_back(queuedJob{repo, fingerprint});
  // Written while mu_ is still held, so the worker cannot take the order and write "generating"
  // before "queued" is on disk.
  markLocked(repo.ID, kJobQueued, fingerprint);
  start();
  lock.unlock();
  notify();
  signal();
  return {std::string(kJobQueued), ""};
}

void Jobs::Debounce(const RepoInput& repo, const std::string& fingerprint, Duration window) {
  if (window <= Duration(0)) {
    // A due timer would run at once on this thread, under mu_.
    (void)Enqueue(repo, fingerprint);
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  auto it = debounce_.find(repo.ID);
  if (it != debounce_.end()) {
    if (it->second.fingerprint == fingerprint) return;
    it->second.timer.Stop();
  }
  // The callback shares ownership of the guard rather than relying on the queue's lifetime; a late
  // firing finds jobs null and does nothing.
  std::shared_ptr<timerGuard> guard = guard_;
  Timer timer = now_.AfterFunc(now_.Now() + window, [guard, repo, fingerprint] {
    // Held through the Enqueue, so Close waits for a timer already firing.
    std::lock_guard<std::mutex> g(guard->mu);
    if (guard->jobs != nullptr) guard->jobs->fire(repo, fingerprint);
  });
  debounce_[repo.ID] = debounced{std::move(timer), fingerprint};
}

void Jobs::fire(const RepoInput& repo, const std::string& fingerprint) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto found = debounce_.find(repo.ID);
    // A different fingerprint means that a newer timer has taken this entry, which must then stay.
    if (found != debounce_.end() && found->second.fingerprint == fingerprint) {
      found->second.timer.Release();  // this very timer is firing
      debounce_.erase(found);
    }
  }
  (void)Enqueue(repo, fingerprint);
}

bool Jobs::Busy() {
  std::lock_guard<std::mutex> lock(mu_);
  return running_.has_value() || !pending_.empty();
}

std::string Jobs::WriteError(const std::string& id) {
  std::lock_guard<std::mutex> lock(writeMu_);
  auto it = storeErr_.find(id);
  return it == storeErr_.end() ? "" : it->second;
}

void Jobs::SetOnChange(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(cbMu_);
  onChange_ = std::move(fn);
}

void Jobs::SetContext(Context ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  runCtx_ = std::move(ctx);
}

void Jobs::Changed() { notify(); }

void Jobs::start() {
  if (started_ || closed_) return;
  Result<std::thread> t = StartThread("the map queue", [this] { work(); });
  // Without a thread the orders wait; the next Enqueue that appends tries
  // again.
  if (!t) return;
  worker_ = std::move(*t);
  started_ = true;
}

void Jobs::work() {
  for (;;) {
    std::unique_lock<std::mutex> lock(mu_);
    if (pending_.empty()) {
      // mu_ is given up before sleeping so that Enqueue can get in. A signal sent in between
      // leaves wake_ set, and the wait returns at once.
      lock.unlock();
      std::unique_lock<std::mutex> w(wakeMu_);
      wakeCv_.wait(w, [this] { return wake_ || stopping_; });
      if (stopping_) return;
      // One flag may stand for several orders, so the loop returns to pending_ and drains it
      // before sleeping again.
      wake_ = false;
      continue;
    }
    {
      std::lock_guard<std::mutex> w(wakeMu_);
      if (stopping_) return;
    }
    queuedJob order = std::move(pending_.front());
    pending_.pop_front();
    // Set under the same lock as the pop, so Busy and Enqueue cannot see the order as neither
    // waiting nor running.
    running_ = order;
    Context ctx = runCtx_;
    // resolve_ runs with mu_ held, so it must not call Enqueue, Busy or anything else that takes
    // mu_.
    runtimes::Choice choice = resolve_ ? resolve_() : runtimes::Choice{};
    lock.unlock();

    {
      std::lock_guard<std::mutex> l(mu_);
      markLocked(order.Repo.ID, kJobGenerating, order.Fingerprint);
    }
    notify();
    run(order, choice, ctx);

    lock.lock();
    running_.reset();
    lock.unlock();
    signal();
  }
}

void Jobs::run(const queuedJob& order, const runtimes::Choice& choice, const Context& ctx) {
  Request req;
  req.StateDir = stateDir_;
  req.Repo = order.Repo;
  req.Choice = choice;
  req.Runner = runner_;
  req.Now = now_.Now();
  const std::string id = order.Repo.ID;
  req.OnCollected = [this, id](int64_t n) { sources(id, n); };
  Generated g = generate_(ctx, req);
  // A superseded generation is treated like a success: the record is emptied and no failure is
  // kept.
  if (g.status || Is(g.status.error(), ErrSuperseded)) {
    clear(id);
    return;
  }
  // The generation's own fingerprint is preferred, since the inputs may have changed after the
  // order was placed; the order's stands in when none was computed.
  fail(id, g.fingerprint.empty() ? order.Fingerprint : g.fingerprint, g.status.error().text());
}

void Jobs::markLocked(const std::string& id, std::string_view state,
                      const std::string& fingerprint) {
  writeJob(id, [&](Job& job) {
    // A record already generating the same fingerprint is not set back to "queued".
    if (state == kJobQueued && job.state == kJobGenerating && job.fingerprint == fingerprint) {
      return false;
    }
    job.state = std::string(state);
    job.fingerprint = fingerprint;
    if (state == kJobGenerating) job.started_at = now_.Now();
    return true;
  });
}

void Jobs::sources(const std::string& id, int64_t n) {
  writeJob(id, [n](Job& job) {
    job.sources = n;
    return true;
  });
  notify();
}

void Jobs::clear(const std::string& id) {
  writeJob(id, [&](Job& job) {
    job = Job{};
    job.schema = kJobSchema;
    job.repository_id = id;
    return true;
  });
  notify();
}

void Jobs::fail(const std::string& id, const std::string& fingerprint, const std::string& reason) {
  const Time at = now_.Now();
  writeJob(id, [&](Job& job) {
    markFailed(job, fingerprint, reason, at);
    return true;
  });
  notify();
}

void Jobs::writeJob(const std::string& id, const JobEdit& edit) {
  // Held across the load, edit and save, so two threads of this process cannot overwrite each
  // other's changes to a record.
  std::lock_guard<std::mutex> lock(writeMu_);
  Status st = editJob(stateDir_, id, edit);
  if (!st) {
    storeErr_[id] = std::string(kWriteErrorPrefix) + st.error().text();
  } else {
    storeErr_.erase(id);
  }
}

void Jobs::notify() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lock(cbMu_);
    // The callback is copied and called after cbMu_ is released, so it may itself call
    // SetOnChange.
    fn = onChange_;
  }
  if (fn) fn();
}

void Jobs::signal() {
  {
    std::lock_guard<std::mutex> lock(wakeMu_);
    wake_ = true;
  }
  wakeCv_.notify_one();
}

}  // namespace kesh::agentmap
