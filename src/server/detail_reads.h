#pragma once
// A detail read that a family declares: the socket verb entry's `read`
// (verbs::Entry::read) holds a DetailRead, and the server runs it on the
// lane it names: the line checked on the reader, the read queued on the
// lane's queue of the connection within the lane's places and the detail
// deadline, and exactly one reply of the read's kind sent. The lanes:
//   kPlan         a plan's reads (the plans queue, Settings::plan_places)
//   kTaskDetail   a task's detail (the details queue,
//                 Settings::task_detail_places)
// Each lane words its refusals and its deadline in its own way ("try
// again", "try Refresh").
//
// DetailReadOf makes one from a kind K the family defines beside its records:
//   using Req, Res;              the request and reply records (JSON records
//                                with request_id and a subject member)
//   kLane                        the lane it runs on
//   kResultType                  the reply's type
//   kUnread, kInvalid            the messages of a line that does not
//                                decode or does not pass Valid
//   kBusy, kLate, kName          the busy and late statuses, the requests'
//                                name in the busy sentences
//   kLateAfter                   the message of a read the deadline passed
//   static bool Valid(const Req&)
//   static std::string& Subject(Req&), Subject(Res&)
//   static Res Failure(const Req&, std::string_view status, std::string message)
//   static Res Bounded(Res)      the reply as it may be sent
//
// A DetailRead is a value; its functions keep no state between calls and may
// run on any thread.

#include <fmt/format.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "wire/lines.h"

namespace kesh::server {

// What a kind's checks and failure replies share with the server's own
// detail reads: a request id is 1 to kMaxRequestIDBytes of valid UTF-8; a
// failure echoes a value only within its limit (EchoWithin: the value, else
// empty); a reply over the detail replies' bound (1,048,576 encoded bytes),
// or not encodable, is too large.
inline constexpr size_t kMaxRequestIDBytes = 128;
bool ValidRequestID(std::string_view id);
std::string EchoWithin(const std::string& s, size_t max);
bool OverDetailReadBound(const Result<std::string>& encoded);

enum class DetailLane { kPlan, kTaskDetail };

// One request of a detail read, decoded and checked.
struct DetailReadJob {
  // The request's reply line with a failure status and message.
  std::function<Result<std::string>(std::string_view status, std::string message)> fail;
  // Reads the answer within ctx and gives its reply line; nothing when gone()
  // says the connection went meanwhile. late() says the deadline passed: the
  // answer is then the read's late failure.
  std::function<std::optional<Result<std::string>>(
      const Context& ctx, const std::function<bool()>& gone, const std::function<bool()>& late)>
      answer;
};

struct DetailRead {
  DetailLane lane = DetailLane::kPlan;
  std::string busy, late, name;
  // The request's job, or the failure reply line to send at once (a line
  // that does not decode or does not pass the kind's check).
  std::function<std::variant<DetailReadJob, Result<std::string>>(std::string_view line)> take;
};

template <class K>
DetailRead DetailReadOf(
    std::function<typename K::Res(const Context&, const typename K::Req&)> callback) {
  using Req = typename K::Req;
  using Res = typename K::Res;
  DetailRead out;
  out.lane = K::kLane;
  out.busy = std::string(K::kBusy);
  out.late = std::string(K::kLate);
  out.name = std::string(K::kName);
  out.take = [callback = std::move(callback)](
                 std::string_view line) -> std::variant<DetailReadJob, Result<std::string>> {
    Result<Req> req = wire::DecodeLine<Req>(line);
    if (!req)
      return wire::MarshalLine(K::Failure(Req{}, "invalid_request", std::string(K::kUnread)));
    if (!K::Valid(*req))
      return wire::MarshalLine(K::Failure(*req, "invalid_request", std::string(K::kInvalid)));
    DetailReadJob job;
    job.fail = [r = *req](std::string_view status, std::string message) {
      return wire::MarshalLine(K::Failure(r, status, std::move(message)));
    };
    job.answer = [r = *req, callback](
                     const Context& ctx, const std::function<bool()>& gone,
                     const std::function<bool()>& late) -> std::optional<Result<std::string>> {
      Res res;
      try {
        res = callback(ctx, r);
      } catch (const std::exception& e) {
        Log(fmt::format("kesh: {}: {}", r.type, e.what()));
        res = K::Failure(r, "unavailable", "internal error");
      }
      if (gone()) return std::nullopt;
      if (late()) res = K::Failure(r, K::kLate, std::string(K::kLateAfter));
      Req own = r;
      res.type = std::string(K::kResultType);
      res.request_id = own.request_id;
      K::Subject(res) = K::Subject(own);
      return wire::MarshalLine(K::Bounded(std::move(res)));
    };
    return job;
  };
  return out;
}

}  // namespace kesh::server
