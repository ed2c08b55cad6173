#pragma once
// Idempotent writes: a write sent with an `Idempotency-Key` runs once per
// machine and key; its reply is kept and a resent request gets that reply
// again, marked `Idempotent-Replay: true`. A reply of 500–599 forgets the
// key so a retry runs anew, unless the write had already committed. The
// write's own transaction marks the key done (teamsvc/keyed_write.h), so
// a resend that finds the write committed and its reply not yet kept is
// answered from the one write, never by running it again. Requests with
// one key are ordered by the table's primary key alone; nothing is locked
// in the process.

#include <functional>
#include <string>
#include <type_traits>

#include "http/server.h"
#include "teamsvc/keyed_write.h"
#include "teamsvc/replies.h"
#include "teamsvc/routes.h"

namespace kesh::teamsvc {

// body replies into the response it is given (reading the request's body
// itself); when the reply is a value that must not be repeated as it was,
// it fills replay with the body a replay repeats to anyone but the machine
// that asked (which gets the whole reply, sealed for it).
using WriteBody = std::function<void(http::Response& res, std::string* replay)>;
// The answer to a resend that finds its write committed and no reply kept:
// done says what was written.
using CommittedBody = std::function<void(http::Response& res, const CommittedWrite& done)>;
void WriteOnce(Call& call, const WriteBody& body, const CommittedBody& committed);

// The team's view now, for a committed write about one team.
void ReplyCommittedTeam(Call& call, http::Response& res, const CommittedWrite& done);
// A sentence saying the request was carried out once already.
void ReplyCommittedSentence(Call& call, http::Response& res);

// The kept form of a value shown once (an invitation's code).
template <class T>
concept OncePerRequest = requires(const T& v) { v.ForReplay(); };

// run: the operation, reading the body inside it, so a body that does not
// parse is kept and replayed like any refusal.
template <class T>
void Write(Call& call, const std::function<Result<T>()>& run) {
  WriteOnce(
      call,
      [&](http::Response& res, std::string* replay) {
        Result<T> r = run();
        Reply(res, r);
        if constexpr (OncePerRequest<T>) {
          if (r && replay) {
            http::Response scratch;
            ReplyJSON(scratch, r->ForReplay());
            *replay = scratch.body();
          }
        }
      },
      [&call](http::Response& res, const CommittedWrite& done) {
        if constexpr (std::is_same_v<T, TeamView>) {
          ReplyCommittedTeam(call, res, done);
        } else {
          ReplyCommittedSentence(call, res);
        }
      });
}


}  // namespace kesh::teamsvc
