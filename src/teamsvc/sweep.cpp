#include "teamsvc/sweep.h"

#include <thread>

#include "teamsvc/stamp.h"
#include "teamsvc/words.h"

namespace kesh::teamsvc {
namespace {

void sweepAndLog(Service& svc, const Logger& log, const Context& parent = Context()) {
  auto [ctx, cancel] = WithTimeout(parent, 60 * kSecond);
  Result<SweepReport> r = Sweep(svc, ctx, kesh::Now());
  cancel();
  if (!r) {
    log.Error("the hourly sweep failed", {{"error", TeamSentence(r.error())}});
    return;
  }
  if (!r->Empty()) log.Info(r->Sentence(), r->LogArgs());
}

}  // namespace

std::string SweepReport::Sentence() const {
  if (skipped) return "the sweep was left to another process of the service, which was sweeping at that moment.";
  if (Empty())
    return "the sweep deleted nothing — every idempotency key, sign-in and invitation is still inside its retention.";
  std::vector<std::string> parts;
  if (idempotency > 0) parts.push_back(Plural(idempotency, "idempotency key", "idempotency keys"));
  if (login_flows > 0) parts.push_back(Plural(login_flows, "finished sign-in", "finished sign-ins"));
  if (invites > 0) parts.push_back(Plural(invites, "spent invitation", "spent invitations"));
  return "the sweep deleted " + EnglishList(parts) + ".";
}

LogAttrs SweepReport::LogArgs() const {
  return {{"idempotency", idempotency}, {"login_flows", login_flows}, {"invites", invites}, {"total", Total()}};
}

Result<SweepReport> Sweep(Service& svc, const Context& ctx, Time now) {
  SweepReport r;
  Status st = svc.Tx(ctx, [&](sqldb::Tx& tx) -> Status {
    if (tx.dialect() == sqldb::Dialect::kPostgres) {
      // Held until this transaction ends; another process's sweep at the
      // same moment finds it taken and leaves the work to this one.
      Result<sqldb::Row> lock = tx.QueryRow(ctx, "SELECT pg_try_advisory_xact_lock(?)", {kSweepLockKey});
      if (!lock) return Fail(Wrap(lock.error(), "teamsvc: taking the sweep's lock"));
      if (lock->Text(0) != "t") {
        r.skipped = true;
        return Ok();
      }
    }
    Result<int64_t> idem =
        tx.Exec(ctx, "DELETE FROM idempotency WHERE created_at < ?", {Stamp(now - kIdempotencyRetention)});
    if (!idem) return Fail(Wrap(idem.error(), "teamsvc: sweeping idempotency keys"));
    Result<int64_t> flows = tx.Exec(ctx, "DELETE FROM login_flows WHERE expires_at < ?", {Stamp(now - kLoginFlowGrace)});
    if (!flows) return Fail(Wrap(flows.error(), "teamsvc: sweeping finished sign-ins"));
    const std::string cut = Stamp(now - kInviteRetention);
    Result<int64_t> invites = tx.Exec(
        ctx, "DELETE FROM invites WHERE (used_at IS NOT NULL AND used_at < ?) OR expires_at < ?", {cut, cut});
    if (!invites) return Fail(Wrap(invites.error(), "teamsvc: sweeping spent invitations"));
    r.idempotency = *idem;
    r.login_flows = *flows;
    r.invites = *invites;
    return Ok();
  });
  if (!st) return Fail(st.error());
  r.at = now;
  return r;
}

Result<SweepReport> SweepOnce(const std::string& address, Time at) {
  KESH_ASSIGN_OR_RETURN(std::unique_ptr<Service> svc, Service::OpenBare(address, [at] { return at; }));
  Result<SweepReport> r = Sweep(*svc, Context(), at);
  Status closed = svc->Close();
  if (!r) return r;
  if (!closed) return Fail(closed.error());
  return r;
}

struct Sweeping::State {
  ContextAndCancel stop = WithCancel(Context());
  std::thread thread;
};

Sweeping::Sweeping(Service& svc, const Logger& log, Duration every) : state_(std::make_shared<State>()) {
  sweepAndLog(svc, log);
  state_->thread = std::thread([state = state_.get(), &svc, &log, every] {
    auto next = std::chrono::steady_clock::now() + every;
    while (!state->stop.ctx.Done().WaitUntil(next)) {
      sweepAndLog(svc, log, state->stop.ctx);
      next += every;
    }
  });
}

// A sweep in progress is cancelled (it rolls back) and waited for, so it
// never outlives the service it uses.
Sweeping::~Sweeping() {
  state_->stop.cancel();
  state_->thread.join();
}

}  // namespace kesh::teamsvc
