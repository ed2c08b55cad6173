#pragma once
// Idempotent writes: a write sent with an `Idempotency-Key` runs once per
// machine and key; its reply is kept and a resent request gets that reply
// again, marked `Idempotent-Replay: true`. A reply of 500–599 forgets the
// key so a retry runs anew. Requests with one key are ordered by the
// table's primary key alone; nothing is locked in the process.

#include <functional>
#include <string>
#include <type_traits>

#include "http/server.h"
#include "teamsvc/replies.h"
#include "teamsvc/routes.h"

namespace kesh::teamsvc {

// body replies into the response it is given (reading the request's body
// itself); when the reply is a value that must not be repeated as it was,
// it fills replay with the body a replay repeats.
using WriteBody = std::function<void(http::Response& res, std::string* replay)>;
void WriteOnce(Call& call, const WriteBody& body);

// The kept form of a value shown once (an invitation's code).
template <class T>
concept OncePerRequest = requires(const T& v) { v.ForReplay(); };

// run: the operation, reading the body inside it, so a body that does not
// parse is kept and replayed like any refusal.
template <class T>
void Write(Call& call, const std::function<Result<T>()>& run) {
  WriteOnce(call, [&](http::Response& res, std::string* replay) {
    Result<T> r = run();
    Reply(res, r);
    if constexpr (OncePerRequest<T>) {
      if (r && replay) {
        http::Response scratch;
        ReplyJSON(scratch, r->ForReplay());
        *replay = scratch.body();
      }
    }
  });
}

}  // namespace kesh::teamsvc
