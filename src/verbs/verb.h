#pragma once
// One table of the verbs a request line can name. Each entry holds the
// verb's name, its kind (which decides what happens to it while the service
// stops), the handler that answers it and, for a command, its refusal while
// stopping. Entries know nothing of sockets: a request arrives as one JSON
// line and a reply leaves as one, so the socket server, the MCP server and
// the team service can each dispatch over a table of their own.
//
// Handlers return Result: an error is turned into an error line by the
// dispatcher alone (ErrorLineOf), never by the handler.
//
// Ownership: a Table owns its entries. Thread safety: fill a table (Add,
// SetHandler, Observe) before serving from it; once serving, Find and Notify
// are safe for concurrent use and nothing may change it.

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "wire/lines.h"
#include "wire/scalars.h"

namespace kesh::journal {
struct Pending;  // journal/receipts.h: a receipt that travels with a store write
}

namespace kesh::verbs {

// What happens to a verb while the service stops: a read is answered as
// usual, a nudge is dropped without a word, a command is refused.
enum class Kind { kRead, kNudge, kCommand };

// A whole reply line with its line feed, or nothing to send.
using Reply = std::optional<std::string>;
// Answers one request line.
using Handler = std::function<Result<Reply>(std::string_view line)>;
// A command's reply while the service stops; sentence says why nothing was
// done.
using Refusal = std::function<Result<Reply>(std::string_view line, std::string_view sentence)>;

// How the dispatcher runs a handler: on the request's reader, its reply
// sent (inline); for a nudge, later on a worker of the verb's own, where a
// request arriving while one waits adds nothing (coalesced; the handler
// sees only the verb's type) or replaces the one waiting (latest wins), or
// on a thread of its own. A handler run later has nobody to reply to: its
// reply is dropped and its error logged. A command may instead run once per
// request id (once): the dispatcher admits it (refused while stopping), runs
// the requests of one id one after another, answers a repeat of an id from
// its kept receipt and keeps the receipt of one that took effect.
enum class Run { kInline, kCoalesced, kLatest, kThread, kOnce };

// What a once-only command's action gives.
struct Outcome {
  // Its own reply record's line for the request's id; null: the dispatcher
  // answers with a command result carrying keys.
  std::function<Result<std::string>(const wire::RequestID&)> line;
  // Whether the command took effect: only then is its receipt kept.
  bool applied = false;
  std::vector<std::string> keys;
};

// A once-only command's request as far as the dispatcher needs it: the id
// it runs under (empty: no once-only path) and the hash a resend of that id
// must match.
struct OnceRequest {
  wire::RequestID id;
  std::string hash;
};

// A once-only command's action, given the request line and the receipt
// pending for it (null without a receipt keeper or a request id), which it
// may hand to the store write that makes the change.
using OnceAction = std::function<Outcome(std::string_view line, journal::Pending* pending)>;

// A job a coalesced nudge starts: its handler and the workers sharing its
// one slot.
struct Job {
  Handler handler;
  int workers = 1;
};

struct Entry {
  std::string name;
  Kind kind = Kind::kRead;
  Run run = Run::kInline;
  // The answer until a subsystem swaps in its own (SetHandler). Null for the
  // verbs the dispatcher serves itself (a subscription, a ping).
  Handler handler;
  // Commands only. Null: the refusal is the error line with the verb as its
  // topic and the request's id.
  Refusal refusal;
  // Run before a handler that runs later: an error is answered at once.
  std::function<Status(std::string_view line)> check;

  // Run::kCoalesced: the jobs one request starts, each coalesced on its own
  // slot. Empty: the handler, on one worker.
  std::vector<Job> jobs;

  // Run::kOnce: the request's id and hash (an error is answered at once),
  // and the action.
  std::function<Result<OnceRequest>(std::string_view line)> request;
  OnceAction once;
  // Run::kOnce: answers the requests it takes inside the work counter but
  // outside the once-only path (nothing is written); a request it gives
  // no line for goes the once-only way.
  std::function<std::optional<Result<std::string>>(std::string_view line)> unclaimed;
  // The connection's lane the entry runs on, in arrival order, off the
  // request's reader; empty: on the reader.
  std::string lane;
  // For a read the service runs itself on queues and bounds of its own (the
  // socket's detail reads): the callback it takes for the verb, of the type
  // the service declares for it. Empty: none.
  std::any read;
};

// The error line an error becomes: its topic and the request id it echoes.
// Errors without one name the verb they came from and the request's id.
struct ErrorLineTo : ErrorDetail {
  std::string topic;
  wire::RequestID id;
};
// An error whose line has this topic and id.
Error LineError(std::string topic, std::string sentence, wire::RequestID id = {});
// "bad request: <why>", on the line without a topic or id.
Error BadRequest(const Error& why);

// The request id a line carries in "id" (empty when it has none or does not
// decode).
wire::RequestID LineID(std::string_view line);
// The error line (with its line feed) that err, returned for the verb's
// request line, becomes.
std::string ErrorLineOf(const Error& err, std::string_view verb, std::string_view line, Time now);

// A reply record as its line. Errors (on the verb's topic): "could not
// encode the reply: <why>".
template <class Rep>
Result<Reply> ReplyOf(std::string_view verb, const Rep& rep) {
  Result<std::string> line = wire::MarshalLine(rep);
  if (!line) {
    return Fail(LineError(std::string(verb), "could not encode the reply: " + line.error().text()));
  }
  return Reply(std::move(*line));
}

// An entry over typed records: the request decoded into Req with its field
// table (a line that does not fit is a bad request), the handler's Rep
// encoded with its own. A handler giving std::optional<Rep> may give no
// reply. refuse, for a command, makes the reply while stopping from the
// request as far as it decoded (members of a line that does not fit stay
// empty, but for its "id").
template <class Req, class Rep>
Entry Typed(std::string name, Kind kind, std::function<Result<Rep>(const Req&)> handle,
            std::function<Rep(const Req&, std::string_view sentence)> refuse = nullptr) {
  Entry e;
  e.name = name;
  e.kind = kind;
  e.check = [](std::string_view line) -> Status {
    Result<Req> req = wire::DecodeLine<Req>(line);
    if (!req) return Fail(BadRequest(req.error()));
    return Ok();
  };
  e.handler = [name, handle = std::move(handle)](std::string_view line) -> Result<Reply> {
    Result<Req> req = wire::DecodeLine<Req>(line);
    if (!req) return Fail(BadRequest(req.error()));
    KESH_ASSIGN_OR_RETURN(Rep rep, handle(*req));
    if constexpr (requires { rep.has_value(); *rep; }) {
      if (!rep) return Reply();
      return ReplyOf(name, *rep);
    } else {
      return ReplyOf(name, rep);
    }
  };
  if (refuse) {
    e.refusal = [name, refuse = std::move(refuse)](std::string_view line,
                                                   std::string_view sentence) -> Result<Reply> {
      Result<Req> req = wire::DecodeLine<Req>(line);
      Req r = req ? std::move(*req) : Req{};
      // The id is echoed even when the rest of the line does not fit.
      if constexpr (requires { r.id = wire::RequestID(); }) {
        if (!req) r.id = LineID(line);
      }
      Rep rep = refuse(r, sentence);
      if constexpr (requires { rep.has_value(); *rep; }) {
        if (!rep) return Reply();
        return ReplyOf(name, *rep);
      } else {
        return ReplyOf(name, rep);
      }
    };
  }
  return e;
}

class Table {
 public:
  // Errors: AlreadyExists when an entry of that name is in the table.
  [[nodiscard]] Status Add(Entry e);
  // Replaces the handler of an entry. Errors: NotFound.
  [[nodiscard]] Status SetHandler(std::string_view name, Handler h);
  // Replaces a once-only command's action and the lane it runs on. Errors:
  // NotFound; FailedPrecondition when the entry does not run once.
  [[nodiscard]] Status SetOnce(std::string_view name, OnceAction action, std::string lane = "");
  // Replaces a once-only command's unclaimed answer (see Entry). Errors as
  // SetOnce's.
  [[nodiscard]] Status SetUnclaimed(
      std::string_view name,
      std::function<std::optional<Result<std::string>>(std::string_view line)> fn);
  // Replaces a coalesced nudge's jobs. Errors: NotFound; FailedPrecondition
  // when the entry is not coalesced.
  [[nodiscard]] Status SetJobs(std::string_view name, std::vector<Job> jobs);
  // The entry of that name; nullptr when none.
  const Entry* Find(std::string_view name) const;
  // Every verb's name, in byte order.
  std::vector<std::string> Names() const;

  // Observers are told of every request the dispatcher admits, before it
  // runs; they must return promptly.
  void Observe(std::function<void(const Entry&)> fn) { observers_.push_back(std::move(fn)); }
  void Notify(const Entry& e) const {
    for (const auto& fn : observers_) fn(e);
  }

 private:
  std::map<std::string, Entry, std::less<>> entries_;
  std::vector<std::function<void(const Entry&)>> observers_;
};

}  // namespace kesh::verbs
