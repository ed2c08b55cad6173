/*
 * Runs one thread for each awaited receipt and keeps its reply socket, done flag and thread handle
 * in waits_. A thread sets its flag when it has finished, and later calls of Await and Pending
 * take such waits out under mu_ and join them after unlocking.
 */
#include "messaging/late_receipts.h"

#include <exception>
#include <utility>

#include "base/log.h"
#include "base/thread.h"

namespace kesh::messaging {

LateReceipts::~LateReceipts() {
  // All sockets are closed before the first join, so the waits end together and not one after
  // another. With closed_ set, Await starts no further thread.
  std::vector<Waiting> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    all.swap(waits_);
  }
  for (Waiting& w : all) w.replies->Close();
  for (Waiting& w : all) w.thread.join();
}

// The caller must join what it gets: destroying a joinable std::thread ends the program.
std::vector<LateReceipts::Waiting> LateReceipts::TakeFinished() {
  std::vector<Waiting> finished;
  for (auto it = waits_.begin(); it != waits_.end();) {
    if (it->done->load()) {
      finished.push_back(std::move(*it));
      it = waits_.erase(it);
    } else {
      ++it;
    }
  }
  return finished;
}

void LateReceipts::Await(std::unique_ptr<Replies> replies, std::string message_id,
                         Duration budget, std::function<void(const Receipt&)> record) {
  std::shared_ptr<Replies> shared(std::move(replies));
  std::vector<Waiting> finished;
  {
    std::lock_guard lock(mu_);
    finished = TakeFinished();
    if (!closed_) {
      auto done = std::make_shared<std::atomic<bool>>(false);
      Result<std::thread> t = StartThread("a late receipt", [shared, id = std::move(message_id), budget,
                                                             record = std::move(record), done] {
        try {
          auto [receipt, ok] = shared->Wait(id, budget);
          if (ok && record) record(receipt);
        } catch (const std::exception& e) {
          Log(std::string("messaging: a late receipt: ") + e.what());
        } catch (...) {
          Log("messaging: a late receipt: unknown failure");
        }
        shared->Close();
        // Set last, so joining a wait marked done is brief.
        done->store(true);
      });
      if (t) {
        waits_.push_back(Waiting{shared, std::move(done), std::move(*t)});
        // An empty pointer means waits_ has taken over; otherwise the socket is closed below.
        shared.reset();
      } else {
        // Not waited for: the reply socket closes below, the send stands.
        Log("messaging: a late receipt is not awaited: " + t.error().text());
      }
    }
  }
  if (shared) shared->Close();
  for (Waiting& w : finished) w.thread.join();
}

size_t LateReceipts::Pending() {
  std::vector<Waiting> finished;
  size_t n = 0;
  {
    std::lock_guard lock(mu_);
    finished = TakeFinished();
    n = waits_.size();
  }
  for (Waiting& w : finished) w.thread.join();
  return n;
}

}  // namespace kesh::messaging
