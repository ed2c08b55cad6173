#pragma once
// A serial work queue: jobs of one kind run one at a time, in arrival order,
// on one worker thread started by the first job. A full or closed queue
// refuses the newcomer at once; queued jobs are never merged or replaced.
//
// Safe for concurrent use. A job must not call Stop on its own worker (it
// would wait for itself). The destructor stops without draining.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/thread.h"

namespace kesh::supervise {

namespace internal {
// Logs a job that escaped with an exception (the worker's last resort).
void LogEscapedJob(const char* what);
// Logs a job refused because the worker thread could not start.
void LogUnstarted(const Error& why);
}  // namespace internal

template <class Job>
class SerialWorker {
 public:
  // max: the most jobs the queue may hold; 0 means no limit.
  SerialWorker(size_t max, std::function<void(Job&)> run) : max_(max), run_(std::move(run)) {}
  ~SerialWorker() {
    Stop(false);
    if (thread_.joinable()) thread_.join();
  }
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues the job; false when the queue is closed or full.
  [[nodiscard]] bool Push(Job job) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (max_ > 0 && queue_.size() >= max_) return false;
    if (!started_) {
      Result<std::thread> t = StartThread("a serial queue", [this] { Loop(); });
      if (!t) {
        // Refused like a full queue; the next job tries again.
        internal::LogUnstarted(t.error());
        return false;
      }
      started_ = true;
      thread_ = std::move(*t);
    }
    queue_.push_back(std::move(job));
    wake_.notify_one();
    return true;
  }

  // Takes no new job from now on; with drain, jobs already queued still run.
  void Refuse(bool drain) {
    std::lock_guard lock(mu_);
    closed_ = true;
    drain_ = drain;
    wake_.notify_all();
  }

  // Refuse(drain), then waits for the worker thread (if it ever started) to
  // end. Returns at once for a queue that never got a job.
  void Stop(bool drain) {
    Refuse(drain);
    std::unique_lock lock(mu_);
    if (!started_) return;
    done_cv_.wait(lock, [this] { return done_; });
  }

  // Whether the worker thread was ever started.
  bool Running() const {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  void Loop() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        if (closed_ && (!drain_ || queue_.empty())) break;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        run_(job);
      } catch (const std::exception& e) {
        internal::LogEscapedJob(e.what());
      } catch (...) {
        internal::LogEscapedJob("unknown exception");
      }
    }
    std::lock_guard lock(mu_);
    done_ = true;
    done_cv_.notify_all();
  }

  const size_t max_;
  const std::function<void(Job&)> run_;

  mutable std::mutex mu_;  // guards every field below
  std::condition_variable wake_;
  std::condition_variable done_cv_;
  std::deque<Job> queue_;
  bool closed_ = false;
  bool drain_ = false;
  bool started_ = false;
  bool done_ = false;
  std::thread thread_;
};

// The common case: each job is a closure that does its own work.
class SerialQueue : public SerialWorker<std::function<void()>> {
 public:
  explicit SerialQueue(size_t max)
      : SerialWorker(max, [](std::function<void()>& job) { job(); }) {}
};

// The serial queues one socket connection owns, with their bounds.
struct ConnectionQueues {
  static constexpr size_t kDetailsMax = 8;
  static constexpr size_t kMapsMax = 8;
  static constexpr size_t kPlansMax = 8;
  static constexpr size_t kTranscriptsMax = 16;

  SerialQueue details{kDetailsMax};          // task detail reads
  SerialQueue maps{kMapsMax};                // repository map requests
  SerialQueue plans{kPlansMax};              // plan, exploration and teammate-plan reads
  SerialQueue transcripts{kTranscriptsMax};  // transcript requests
  SerialQueue team{0};                       // team requests: the lane "team"
  SerialQueue workspaces{0};                 // workspace requests: the lane "workspace"

  // The request lane of that name (a verb's entry names it): one of the two
  // above, or one made unbounded on its first use (one made after RefuseAll
  // refuses at once). Never null.
  SerialQueue* Lane(std::string_view name);

  // When the connection ends (after its detail context is cancelled): every
  // queue refuses new jobs; transcripts drop what is queued, the rest drain
  // so each queued job sees the cancelled context and gives back its places.
  void RefuseAll();
  // Then: waits for the details, maps and plans workers to drain.
  void StopReads();
  // Last, once the connection's follows and snapshot builder have ended:
  // waits for the request lanes' and the transcripts workers.
  void StopRequests();

 private:
  std::mutex lanes_mu_;
  // Held by pointer: a lane's address is handed out and must stay put.
  std::map<std::string, std::unique_ptr<SerialQueue>, std::less<>> lanes_;  // guarded by lanes_mu_
  bool refused_ = false;                                                    // guarded by lanes_mu_
};

}  // namespace kesh::supervise
