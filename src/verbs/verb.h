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
// reply is dropped and its error logged.
enum class Run { kInline, kCoalesced, kLatest, kThread };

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
