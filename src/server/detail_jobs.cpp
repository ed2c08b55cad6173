// The detail requests off the connection's reader: the reader checks
// the request, takes a waiting place of its lane and queues the job on the
// connection's details, plans or maps queue; the job gives the waiting place
// back, takes a running place, asks the family's read (the map: the
// daemon's callback) within the deadline (counted from the queueing) and
// sends exactly one reply of the request's kind, unless the connection has
// gone. Places are taken without
// waiting and given back on every path; the deadline context is cancelled
// on every path.

#include <fmt/format.h>

#include <exception>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "server/client.h"
#include "server/details.h"
#include "server/server.h"
#include "server/workers.h"
#include "wire/lines.h"

namespace kesh::server {

namespace {

constexpr std::string_view kInternal = "internal error";

// How a lane words its refusals: whose readers are busy, and what to do.
struct LaneWords {
  std::string_view readers, again;
};
LaneWords WordsOf(DetailLane lane) {
  return lane == DetailLane::kTaskDetail ? LaneWords{"task detail", "try Refresh"}
                                         : LaneWords{"plan", "try again"};
}

// The job's own deadline passed (the connection's context is checked first,
// so a done context here is the deadline's).
bool Late(const Context& ctx, const Clock& clock) {
  if (ctx.IsDone()) return true;
  std::optional<Time> d = ctx.Deadline();
  return d && clock.Now() >= *d;
}

}  // namespace

Server::Places& Server::PlacesOf(Lane lane) {
  MutexLock lock(places_mu_);
  auto& p = places_[static_cast<int>(lane)];
  if (!p) {
    const Settings::LanePlaces& n = lane == Lane::kTaskDetail ? settings_.task_detail_places
                                    : lane == Lane::kPlan     ? settings_.plan_places
                                                              : settings_.map_places;
    p = std::make_unique<Places>(n.waiting, n.running);
  }
  return *p;
}

int Server::TaskDetailPlacesWaiting() { return PlacesOf(Lane::kTaskDetail).Waiting(); }

Duration Server::DetailDeadline() const {
  return settings_.detail_deadline > Duration{} ? settings_.detail_deadline : 5 * kSecond;
}

const Clock& Server::DeadlineClock() const {
  return settings_.deadline_clock ? *settings_.deadline_clock : SystemClock();
}

template <class Rec>
void Server::SendRecord(Client& c, const Rec& rec) {
  Result<std::string> line = wire::MarshalLine(rec);
  if (!line) {
    // The bounds encode every reply before it gets here; a failure reply
    // always encodes.
    Log(fmt::format("kesh: {} could not be encoded: {}", rec.type, line.error().text()));
    return;
  }
  SendLine(c, std::move(*line));
}

void Server::HandleRepositoryMap(Client& c, std::string_view line) {
  Result<RepositoryMapRequest> req = wire::DecodeLine<RepositoryMapRequest>(line);
  if (!req) {
    SendRecord(c, RepositoryMapFailure({}, "invalid_request", "the map request could not be read"));
    return;
  }
  if (Status st = Valid(*req); !st) {
    SendRecord(c, RepositoryMapFailure(*req, "invalid_request", st.error().text()));
    return;
  }
  QueueRepositoryMap(c, std::move(*req));
}

namespace {

template <class Fn>
bool TakeAs(Fn& slot, const std::any& read) {
  const Fn* fn = std::any_cast<Fn>(&read);
  if (fn == nullptr) return false;
  slot = *fn;
  return true;
}

}  // namespace

void Server::TakeRead(std::string_view verb, const std::any& read) {
  bool took = false;
  if (verb == "repository_map") {
    took = TakeAs(OnRepositoryMap, read);
  } else if (const DetailRead* detail = std::any_cast<DetailRead>(&read)) {
    // A family's read: a verb of the table the dispatcher serves itself.
    if (!verbs_.Find(verb)) {
      verbs::Entry e;
      e.name = std::string(verb);
      e.kind = verbs::Kind::kRead;
      if (Status st = verbs_.Add(std::move(e)); !st) Log("kesh: " + st.error().text());
    }
    detail_reads_.insert_or_assign(std::string(verb), *detail);
    took = true;
  }
  if (!took) Log(fmt::format("kesh: {} takes no detail read of that kind", verb));
}

void Server::HandleDetailRead(Client& c, const DetailRead& read, std::string_view line) {
  auto send = [this, &c](std::string_view verb, Result<std::string> reply) {
    if (!reply) {
      Log(fmt::format("kesh: a {} reply could not be encoded: {}", verb, reply.error().text()));
      return;
    }
    SendLine(c, std::move(*reply));
  };
  std::variant<DetailReadJob, Result<std::string>> taken = read.take(line);
  if (auto* refused = std::get_if<Result<std::string>>(&taken)) {
    send(read.name, std::move(*refused));
    return;
  }
  DetailReadJob job = std::get<DetailReadJob>(std::move(taken));
  std::string name = read.name;
  auto fail = [send, job, name](std::string_view status, std::string message) {
    send(name, job.fail(status, std::move(message)));
  };
  auto run = [this, &c, send, job, name](const Context& ctx) {
    const Clock& clock = DeadlineClock();
    std::optional<Result<std::string>> reply =
        job.answer(ctx, [&c] { return c.detail_ctx.IsDone(); }, [&] { return Late(ctx, clock); });
    if (reply) send(name, std::move(*reply));
  };
  QueueDetailJob(c, read.lane, std::move(fail), read.busy, read.late, read.name, std::move(run));
}

void Server::QueueDetailJob(Client& c, DetailLane which,
                            std::function<void(std::string_view, std::string)> fail,
                            std::string_view busy, std::string_view late, std::string_view name,
                            std::function<void(const Context&)> run) {
  const bool task = which == DetailLane::kTaskDetail;
  const LaneWords words = WordsOf(which);
  Places& lane = PlacesOf(task ? Lane::kTaskDetail : Lane::kPlan);
  if (!lane.TakeWaiting()) {
    fail(busy, fmt::format("{} requests are full; {} shortly", name, words.again));
    return;
  }
  auto [ctx, cancel] = WithTimeout(c.detail_ctx, DetailDeadline(), DeadlineClock());
  const Clock* clock = &DeadlineClock();
  auto job = [&c, &lane, fail, busy, late, words, ctx, cancel, run, clock] {
    lane.GiveWaiting();
    ScopeExit end([&] { cancel(); });
    if (c.detail_ctx.IsDone()) return;
    if (Late(ctx, *clock)) {
      fail(late, fmt::format("the {} read timed out; {}", words.readers, words.again));
      return;
    }
    if (!lane.TakeRunning()) {
      fail(busy, fmt::format("all {} readers are busy; {} shortly", words.readers, words.again));
      return;
    }
    ScopeExit give([&] { lane.GiveRunning(); });
    run(ctx);
  };
  if (!(task ? c.queues.details : c.queues.plans).Push(std::move(job))) {
    cancel();
    lane.GiveWaiting();
    fail(busy,
         fmt::format("this connection has too many {} requests; {} shortly", name, words.again));
  }
}

void Server::QueueRepositoryMap(Client& c, RepositoryMapRequest req) {
  Places& lane = PlacesOf(Lane::kMap);
  if (!lane.TakeWaiting()) {
    SendRecord(c, RepositoryMapFailure(
                      req, "busy", "the daemon has too many map requests in hand; try again shortly"));
    return;
  }
  auto [ctx, cancel] = WithTimeout(c.detail_ctx, DetailDeadline(), DeadlineClock());
  auto job = [this, &c, &lane, req, ctx, cancel] {
    lane.GiveWaiting();
    ScopeExit end([&] { cancel(); });
    if (c.detail_ctx.IsDone()) return;
    if (!lane.TakeRunning()) {
      SendRecord(c, RepositoryMapFailure(
                        req, "busy", "the daemon is answering other map requests; try again shortly"));
      return;
    }
    ScopeExit give([&] { lane.GiveRunning(); });
    // The deadline is not checked before the call, nor after it: an action
    // the callback reports done (set_auto, set_template, set_alias,
    // generate) is reported as done, even late, so the owner is never told
    // to do again what already took effect.
    RepositoryMapAnswer answer;
    if (!OnRepositoryMap) {
      answer = {"unsupported", "this daemon does not generate agent maps"};
    } else {
      try {
        answer = OnRepositoryMap(ctx, req);
      } catch (const std::exception& e) {
        Log(fmt::format("kesh: repository_map: {}", e.what()));
        answer = {"unavailable", std::string(kInternal)};
      }
    }
    if (c.detail_ctx.IsDone()) return;
    SendRecord(c, RepositoryMapFailure(req, answer.status, std::move(answer.reason)));
  };
  if (!c.queues.maps.Push(std::move(job))) {
    cancel();
    lane.GiveWaiting();
    SendRecord(c, RepositoryMapFailure(req, "busy",
                                       "this connection has too many map requests; try again shortly"));
  }
}

}  // namespace kesh::server
