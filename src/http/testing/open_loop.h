#pragma once
// An open-loop load for benchmarks and tests of a server: requests sent on
// a schedule, each on a connection of its own, whatever became of the ones
// before. A few event-loop threads send them all, so the sender keeps its
// schedule at tens of thousands of requests a second: a thread started per
// request falls behind its own schedule once thousands are in flight, and
// that lateness, counted from the schedule, would pass for the server's.
// Each outcome says how late the sender itself was, so a figure can show
// that it was not.
//
// Threads: RunOpenLoop may be called from any thread; it returns once every
// request has ended.

#include <cstdint>
#include <functional>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "http/client.h"

namespace kesh::http::testing {

struct OpenLoopPlan {
  double rate = 100;          // requests a second
  int64_t total = 0;          // requests in all
  int threads = 3;            // event loops sending them
  int64_t max_open = 16384;   // in flight at once at most; past it a request is not sent
  Duration start_in = 50 * kMillisecond;  // the first request's time, from the call
};

// One request's fate.
struct OpenLoopOutcome {
  bool sent = false;    // false: max_open were in flight at its time
  int status = 0;       // the reply's; 0 when none came (refused, reset, timed out, too large)
  Duration late{};      // from its scheduled time to the start of its connect: the sender's own lateness
  Duration latency{};   // from its scheduled time to the end of its reply (or its failure)
};

// Sends plan.total requests, the i-th at the first one's time plus i /
// plan.rate, and returns their outcomes by index. request(i) gives the i-th
// (an http:// URL whose host is an IP address; its timeout and max_reply
// apply); it is called on a sending thread when the request is due, must be
// safe for concurrent use, and what it returns must live until the call
// returns. Fails with kInvalidArgument, sending nothing, when the first
// request's URL is not http://<IP>:<port>/...; a later one that is not
// counts as not answered.
[[nodiscard]] Result<std::vector<OpenLoopOutcome>> RunOpenLoop(
    const OpenLoopPlan& plan, const std::function<const ClientRequest&(int64_t i)>& request);

}  // namespace kesh::http::testing
