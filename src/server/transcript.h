#pragma once
// The socket server's transcript requests: pages and fetches answered
// through the server's callbacks on the connection's transcript queue, and
// live follows, each polling its session on a thread of its own and pushing
// what is new. A part of the server, handed what it needs of it.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/duration.h"
#include "base/error.h"
#include "base/context.h"
#include "verbs/verb.h"
#include "wire/transcript.h"

namespace kesh::server {

class Client;

class TranscriptServing {
 public:
  struct Needs {
    // The server's callbacks, read when a request runs (they are filled
    // after the server is made); each may be unset.
    const std::function<Result<wire::TranscriptPage>(const wire::TranscriptRequest&)>* page = nullptr;
    const std::function<Result<wire::FetchResult>(const wire::TranscriptRequest&)>* fetch = nullptr;
    const std::function<Result<wire::Tail>(const std::string& session, int64_t from)>* tail = nullptr;
    // The server's answer (an error line of the request's type), its line
    // queue and its thread start.
    std::function<void(Client& c, std::string_view verb, std::string_view line,
                       const Result<verbs::Reply>& reply)>
        answer;
    std::function<void(Client& c, std::string line)> send_line;
    std::function<Result<std::thread>(std::function<void()> fn)> start_thread;
    // Between a follow's looks; zero: 500 ms.
    Duration tail_interval{};
    // The connection's output bound, in lines.
    size_t max_queued = 0;
  };

  explicit TranscriptServing(Needs needs) : needs_(std::move(needs)) {}

  // Queues the request of the given type on the connection's transcript
  // queue; a full queue is answered at once.
  void Handle(Client& c, std::string_view type, std::string_view line);
  // Ends every follow of the connection and waits for their threads.
  void StopAll(Client& c);

 private:
  void Step(Client& c, const wire::TranscriptRequest& req);
  void StartFollow(Client& c, const wire::TranscriptRequest& req);
  void FollowLoop(Client& c, const std::string& session, const std::shared_ptr<Signal>& stop,
                  int64_t next, std::string last, int64_t total);
  // Sends the tail's events and, on a change of state, a status line;
  // gives the tail's state. Before each event it waits for room in the
  // output queue, until stop closes or the connection ends.
  std::string PushTail(Client& c, const std::string& session, const std::string& last,
                       const wire::Tail& tail, const Signal& stop);
  void EndFollowDetail(Client& c, const std::string& session, std::string_view reason,
                       std::string detail, int64_t next, int64_t total);
  void StopFollow(Client& c, const std::string& session);
  // Forgets the session's entry while it is still this follow's own.
  void StopFollowSilently(Client& c, const std::string& session, const Signal* own);
  Duration TailInterval() const;

  const Needs needs_;
};

}  // namespace kesh::server
