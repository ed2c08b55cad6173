#pragma once
// A once-only command that a family declares whole, whose request and reply
// are records of its own, so that the server's table names neither: the
// entry is added to the socket's table as it is (the daemon adds a family's
// verb the table lacks).
//
// RecordCommand<Req, Rep>(answer, fallback, fn): the verb is Req's type; a
// line that does not decode is a bad request; the request runs once per its
// correlated id (its hash is what the daemon understood of it); fn's record
// is the reply, its `ok` saying whether it took effect. While the daemon
// stops, the reply is answer(request, the stop sentence); with a null fn,
// every request is answered answer(request, fallback), not done. A command
// refused by the error line (RecordRefusal::kByError) is answered while the
// daemon stops with the error line of its verb and the stop sentence.
//
// ReplyCommand<Req>(name, lane, refuse, unhandled, fn): the same for a
// family whose handler answers with a wire::VerbReply (VerbReplyOutcome
// reads it: nothing is done, a record is sent), on the family's own lane.
// While the daemon stops, the reply is refuse(request, the stop sentence),
// the request's type set to the verb's name; with a null fn, every request
// is answered unhandled(request), not done.
//
// The entry's functions keep no state between calls and may run on any
// thread, as fn, answer, refuse and unhandled must.

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"
#include "server/receipts.h"
#include "verbs/verb.h"
#include "wire/commands/result.h"
#include "wire/lines.h"

namespace kesh::journal {
struct Pending;
}

namespace kesh::server {

enum class RecordRefusal { kRecord, kByError };

template <class Req, class Rep>
verbs::Entry RecordCommand(std::function<Rep(const Req&, std::string_view why)> answer,
                           std::string fallback,
                           std::function<Rep(const Req&, journal::Pending*)> fn,
                           RecordRefusal refused = RecordRefusal::kRecord) {
  const std::string name = Req{}.type;
  verbs::Entry e;
  e.name = name;
  e.kind = verbs::Kind::kCommand;
  e.run = verbs::Run::kOnce;
  e.request = [](std::string_view line) -> Result<verbs::OnceRequest> {
    Result<Req> req = wire::DecodeLine<Req>(line);
    if (!req) return Fail(verbs::BadRequest(req.error()));
    return verbs::OnceRequest{req->correlated.id, RequestHash(*req)};
  };
  e.refusal = [answer, name, refused](std::string_view line, std::string_view) -> Result<verbs::Reply> {
    Result<Req> req = wire::DecodeLine<Req>(line);
    const wire::RequestID id = req ? req->correlated.id : verbs::LineID(line);
    if (refused == RecordRefusal::kByError)
      return Fail(verbs::LineError(name, std::string(wire::kShuttingDown), id));
    Result<std::string> out = wire::ReplyLine(answer(req.value_or(Req{}), wire::kShuttingDown), id);
    if (!out) return Fail(verbs::LineError(name, "could not encode the reply: " + out.error().text()));
    return verbs::Reply(*out + "\n");
  };
  if (!fn) {
    fn = [answer, fallback = std::move(fallback)](const Req& r, journal::Pending*) {
      Rep out = answer(r, fallback);
      out.ok = false;
      return out;
    };
  }
  e.once = [fn = std::move(fn)](std::string_view line, journal::Pending* p) -> verbs::Outcome {
    Rep rep = fn(wire::DecodeLine<Req>(line).value_or(Req{}), p);
    verbs::Outcome out;
    out.applied = rep.ok;
    out.line = [rep = std::move(rep)](const wire::RequestID& id) { return wire::ReplyLine(rep, id); };
    return out;
  };
  return e;
}

// A family handler's reply as the server answers it: nothing is done; a
// TeamInviteResult is done as its `ok`; a WorkspaceApplied is done and
// answered as a command result with its keys; any other record is sent as
// the reply and counts as not done.
verbs::Outcome VerbReplyOutcome(wire::VerbReply reply);

template <class Req>
verbs::Entry ReplyCommand(std::string name, std::string lane,
                          std::function<wire::VerbReply(const Req&, std::string_view why)> refuse,
                          std::function<wire::VerbReply(const Req&)> unhandled,
                          std::function<wire::VerbReply(const Req&)> fn) {
  verbs::Entry e;
  e.name = name;
  e.kind = verbs::Kind::kCommand;
  e.run = verbs::Run::kOnce;
  e.lane = std::move(lane);
  e.request = [](std::string_view line) -> Result<verbs::OnceRequest> {
    Result<Req> req = wire::DecodeLine<Req>(line);
    if (!req) return Fail(verbs::BadRequest(req.error()));
    return verbs::OnceRequest{req->correlated.id, RequestHash(*req)};
  };
  e.refusal = [refuse, name](std::string_view line, std::string_view why) -> Result<verbs::Reply> {
    Result<Req> req = wire::DecodeLine<Req>(line);
    const wire::RequestID id = req ? req->correlated.id : verbs::LineID(line);
    Req r = req.value_or(Req{});
    r.type = name;
    Result<std::string> out = std::visit(
        [&id](const auto& rec) -> Result<std::string> {
          // Only a record with a line of its own can be a refusal.
          if constexpr (json::internal::IsRecord<std::decay_t<decltype(rec)>>) {
            return wire::ReplyLine(rec, id);
          } else {
            return Fail(Code::kInternal, "a refusal names no record");
          }
        },
        refuse(r, why));
    if (!out) return Fail(verbs::LineError(name, "could not encode the reply: " + out.error().text()));
    return verbs::Reply(*out + "\n");
  };
  if (!fn) fn = std::move(unhandled);
  e.once = [fn = std::move(fn)](std::string_view line, journal::Pending*) -> verbs::Outcome {
    return VerbReplyOutcome(fn(wire::DecodeLine<Req>(line).value_or(Req{})));
  };
  return e;
}

}  // namespace kesh::server
