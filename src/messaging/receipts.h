#pragma once
// Delivery receipts. Writing a frame to a Claude Code session's socket only
// proves the bytes were taken; what became of the message (delivered to the
// model, held, dropped, refused, expired) the session's runtime reports by
// connecting to the "uds:" address the frame named and writing receipt
// lines. For each ask that waits for one, Listen opens a reply socket next
// to the session's socket, Wait returns the first receipt for the message
// within a budget, and Close removes the socket. A Codex queue has none.
//
// The reply socket is born 0600 (bound under a restrictive umask) and every
// connection's peer must run as this user; any other peer is hung up on
// unread. Each connection is read for at most ReadTimeout.
//
// Threads: one accepting thread and one reading thread per connection, all
// joined by Close (or the destructor). Lock order: mu_, then a subscriber
// queue's own lock; receipts are handed to subscribers after mu_ is let go,
// without blocking, so a slow or departed waiter never stalls a reader.
// Wait and Close are safe to call from any thread.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"
#include "messaging/ownership.h"

namespace kesh::messaging {

// The longest reply socket path (room to spare below sun_path's limit).
inline constexpr size_t kMaxReplyPath = 100;

// What a session's runtime reported about a message.
struct Receipt {
  std::string MessageID;  // empty when the line named none or was not JSON
  std::string State;
  std::string Sentence;
  std::string DropReason;
  Time At;  // when the line was read (UTC)
  std::string Action;
  std::string Raw;  // the line as received, trimmed

  // State is one of delivered, held, denied, dropped, expired, refused.
  bool Understood() const;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};
KESH_JSON_RECORD(Receipt, KESH_F(MessageID, "message_id", json::kOmitEmpty),
                 KESH_F(State, "state"), KESH_F(Sentence, "sentence", json::kOmitEmpty),
                 KESH_F(DropReason, "drop_reason", json::kOmitEmpty),
                 KESH_F(At, "at", json::kTimeNano), KESH_F(Action, "action", json::kOmitEmpty),
                 KESH_F(Raw, "raw", json::kOmitEmpty));

// One receipt line read at now. A line that is not a receipt object still
// gives a receipt, with only Raw and At.
Receipt ParseReceipt(std::string_view line, Time now);

// "<folder of the session socket>/kesh-reply-<pid>-<now's nanoseconds mod
// 1e6>.sock". Errors: a socket in "/" or with no folder; a path over
// kMaxReplyPath bytes.
[[nodiscard]] Result<std::string> ReplyPath(std::string_view session_socket, Time now, int pid);

struct ListenOptions {
  const Clock* clock = nullptr;  // names the socket and stamps receipts; system when absent
  Ownership owners;
  Duration read_timeout = 30 * kSecond;
};

class Replies {
 public:
  // Opens the reply socket beside the session's socket and starts
  // accepting. Errors: ReplyPath's, "could not open a reply socket at
  // <path>: <why>".
  [[nodiscard]] static Result<std::unique_ptr<Replies>> Listen(const std::string& session_socket,
                                                               ListenOptions options = {});
  ~Replies();
  Replies(const Replies&) = delete;
  Replies& operator=(const Replies&) = delete;

  // The listening socket's path (what a frame's reply address names).
  const std::string& Path() const { return path_; }
  // The first receipt for the message, or one naming no message, that
  // arrived before or arrives within the budget; false when none did.
  std::pair<Receipt, bool> Wait(std::string_view message_id, Duration budget);
  // Stops listening, hangs up every connection, removes the socket file,
  // and ends every Wait still running with no receipt. A second call does
  // nothing.
  void Close();

 private:
  struct Queue;
  Replies(std::string path, int fd, ListenOptions options);
  void AcceptLoop();
  void ReadConn(int fd);
  void Deliver(Receipt r);
  Time Now() const;

  const std::string path_;
  const int listen_fd_;
  const ListenOptions options_;
  std::thread acceptor_;

  std::mutex mu_;  // guards the fields below
  bool closing_ = false;
  bool closed_ = false;
  std::vector<Receipt> got_;
  std::vector<std::shared_ptr<Queue>> subs_;
  std::vector<int> conns_;
  std::vector<std::thread> readers_;
};

}  // namespace kesh::messaging
