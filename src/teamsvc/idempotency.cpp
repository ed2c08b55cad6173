#include "teamsvc/idempotency.h"

#include <fmt/format.h>

#include "base/strconv.h"
#include "base/strings.h"
#include "sqldb/db.h"
#include "teamsvc/refusal.h"
#include "teamsvc/service.h"
#include "teamsvc/stamp.h"

namespace kesh::teamsvc {
namespace {

void inFlight(http::Response& res, std::string_view key) {
  ReplyError(res, Refuse(fmt::format(
                      "the idempotency key {} names a request that is still in flight, so this one was not run "
                      "again. Retry with the same key in a moment and the first request's reply is what you will "
                      "get.",
                      Quote(key))));
}

void replayed(Call& call, std::string_view key, std::string_view route) {
  Result<std::optional<Service::KeptReply>> kept = call.svc.Replay(call.ctx, call.caller.machine_id, key);
  if (!kept) return ReplyError(call.res, kept.error());
  if (!*kept) return inFlight(call.res, key);
  const Service::KeptReply& k = **kept;
  if (k.route != route)
    return ReplyError(call.res,
                      Refuse(fmt::format("the idempotency key {} was already used for `{}`, and this is `{}`. One key "
                                         "names one request; use a fresh one.",
                                         Quote(key), k.route, route)));
  if (k.status == 0) return inFlight(call.res, key);
  call.res.SetHeader("Content-Type", "application/json");
  call.res.SetHeader("Idempotent-Replay", "true");
  call.res.SetStatus(k.status);
  call.res.Write(k.body);
}

}  // namespace

void WriteOnce(Call& call, const WriteBody& body) {
  const std::string key(TrimSpace(call.req.Header("Idempotency-Key")));
  if (key.empty()) return body(call.res, nullptr);
  const std::string route = call.req.method() + " " + call.req.path();
  Result<bool> claimed = call.svc.Claim(call.ctx, call.caller.machine_id, key, route);
  if (!claimed) return ReplyError(call.res, claimed.error());
  if (!*claimed) return replayed(call, key, route);

  http::Response recorded;
  std::string replay;
  body(recorded, &replay);
  const int status = recorded.status();
  if (status >= 500 && status <= 599) {
    if (Status st = call.svc.Forget(call.ctx, call.caller.machine_id, key); !st) return ReplyError(call.res, st.error());
  } else {
    const std::string& kept = replay.empty() ? recorded.body() : replay;
    if (Status st = call.svc.Remember(call.ctx, call.caller.machine_id, key, status, kept); !st)
      return ReplyError(call.res, st.error());
  }
  for (const http::Header& h : recorded.headers()) call.res.SetHeader(h.name, h.value);
  call.res.SetStatus(status);
  call.res.Write(recorded.body());
}

Result<bool> Service::Claim(const Context& ctx, std::string_view machine_id, std::string_view key,
                            std::string_view route) {
  Result<int64_t> put = db().Exec(ctx,
                                  "INSERT INTO idempotency (machine_id, key, route, status, body, created_at) "
                                  "VALUES (?, ?, ?, 0, '', ?) ON CONFLICT (machine_id, key) DO NOTHING",
                                  {machine_id, key, route, Stamp(Now())});
  if (!put) return Fail(Wrap(put.error(), "teamsvc: claiming an idempotency key"));
  return *put == 1;
}

Result<std::optional<Service::KeptReply>> Service::Replay(const Context& ctx, std::string_view machine_id,
                                                          std::string_view key) {
  Result<sqldb::Row> row = db().QueryRow(
      ctx, "SELECT status, body, route FROM idempotency WHERE machine_id = ? AND key = ?", {machine_id, key});
  if (!row) {
    if (Is(row.error(), sqldb::kErrNoRows)) return std::optional<KeptReply>();
    return Fail(Wrap(row.error(), "teamsvc: reading an idempotency key"));
  }
  return std::optional<KeptReply>(KeptReply{static_cast<int>(row->Int64(0)), row->Text(1), row->Text(2)});
}

Status Service::Remember(const Context& ctx, std::string_view machine_id, std::string_view key, int status,
                         std::string_view body) {
  Result<int64_t> done = db().Exec(ctx, "UPDATE idempotency SET status = ?, body = ? WHERE machine_id = ? AND key = ?",
                                   {status, body, machine_id, key});
  if (!done) return Fail(Wrap(done.error(), "teamsvc: recording an idempotency key"));
  return Ok();
}

Status Service::Forget(const Context& ctx, std::string_view machine_id, std::string_view key) {
  Result<int64_t> done = db().Exec(ctx, "DELETE FROM idempotency WHERE machine_id = ? AND key = ? AND status = 0",
                                   {machine_id, key});
  if (!done) return Fail(Wrap(done.error(), "teamsvc: releasing an idempotency key"));
  return Ok();
}

}  // namespace kesh::teamsvc
