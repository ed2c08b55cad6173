#pragma once
// Receipts collected after the ask was answered. The app's ask answers as
// soon as the frame is written to the session's socket; a runtime that does
// write a receipt writes it later, so Await keeps the reply socket open for
// the rest of the wait and hands the receipt, if one comes, to `record`.
//
// Each wait runs on a thread of its own, which shares its reply socket with
// this object. Destruction closes every reply socket still open (ending its
// wait at once) and joins every thread. Safe for concurrent use.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "messaging/receipts.h"

namespace kesh::messaging {

class LateReceipts {
 public:
  LateReceipts() = default;
  ~LateReceipts();
  LateReceipts(const LateReceipts&) = delete;
  LateReceipts& operator=(const LateReceipts&) = delete;

  // Waits up to budget for the message's receipt on replies, calls record
  // with it when one comes (on the waiting thread), then closes replies.
  void Await(std::unique_ptr<Replies> replies, std::string message_id, Duration budget,
             std::function<void(const Receipt&)> record);

  // Waits still running or not yet joined.
  size_t Pending();

 private:
  struct Waiting {
    std::shared_ptr<Replies> replies;
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  // Takes the finished waits out of waits_; caller must hold mu_.
  std::vector<Waiting> TakeFinished();

  std::mutex mu_;  // guards the fields below
  bool closed_ = false;
  std::vector<Waiting> waits_;
};

}  // namespace kesh::messaging
