#include "teamsvc/idempotency.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "base/strconv.h"
#include "base/strings.h"
#include "platform/procfs.h"
#include "sqldb/db.h"
#include "teamsvc/refusal.h"
#include "teamsvc/service.h"
#include "teamsvc/keys.h"
#include "teamsvc/stamp.h"
#include "teamsvc/sweep.h"
#include "teamsvc/views.h"

namespace kesh::teamsvc {
namespace {

// The boot and pid namespace this process runs in: a claimer of another
// (another host, this one before a restart, another container sharing the
// kernel) is judged by its claim's end alone, since its pid means nothing
// here.
const std::string& processScope() {
  static const std::string scope = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string boot;
    std::getline(in, boot);
    std::error_code ec;
    std::string ns = std::filesystem::read_symlink("/proc/self/ns/pid", ec).string();
    // "pid:[4026531836]" to its number.
    ns.erase(std::remove_if(ns.begin(), ns.end(), [](char ch) { return ch < '0' || ch > '9'; }), ns.end());
    boot = std::string(TrimSpace(boot));
    return boot.empty() || ns.empty() ? std::string() : boot + "." + ns;
  }();
  return scope;
}

// "scope/pid/start ticks/nonce": the process that claims and which of its
// calls, so a call only records or releases its own claim.
std::string claimerToken() {
  static const std::string process = [] {
    const pid_t pid = getpid();
    std::optional<platform::ProcStat> st = platform::ReadProcStat(pid);
    return fmt::format("{}/{}/{}", processScope(), pid, st ? st->start_ticks : 0);
  }();
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}/{:016x}", process, rng());
}

// Whether the process that made a claim is known to have ended: it ran in
// this boot and pid namespace, and its pid is gone or now names a process
// started later.
bool claimerGone(std::string_view token) {
  const std::vector<std::string> parts = Split(token, "/");
  if (parts.size() != 4 || parts[0].empty() || parts[0] != processScope()) return false;
  Result<int64_t> pid = ParseInt(parts[1]);
  Result<int64_t> ticks = ParseInt(parts[2]);
  if (!pid || !ticks || *pid <= 0 || *ticks <= 0) return false;
  std::optional<platform::ProcStat> st = platform::ReadProcStat(*pid);
  return !st || st->start_ticks != static_cast<uint64_t>(*ticks);
}

void inFlight(http::Response& res, std::string_view key) {
  // Retry-After tells a client this is "not yet", not a refusal of the call.
  res.SetHeader("Retry-After", "1");
  ReplyError(res, Refuse(fmt::format(
                      "the idempotency key {} names a request that is still in flight, so this one was not run "
                      "again. Retry with the same key in a moment and the first request's reply is what you will "
                      "get.",
                      Quote(key))));
}

thread_local KeyedWrite* current = nullptr;

// The caller's own key, what a kept value is sealed for.
std::string machineKeyOf(const Call& call) { return BearerOf(call.req.Header("Authorization")); }

// A kept seal is opened only within the key's retention: past it the sweep
// deletes the row, and a service whose sweep has not run keeps no code
// longer for it.
std::string opened(const Call& call, const Service::KeptReply& k) {
  if (k.sealed.empty()) return "";
  if (call.svc.Now() - UnstampOrZero(k.created_at) > kIdempotencyRetention) return "";
  Result<std::string> plain = OpenFor(machineKeyOf(call), k.sealed);
  return plain ? *plain : "";
}

void replayed(Call& call, std::string_view key, std::string_view route, const CommittedBody& committed) {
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
  const std::string whole = opened(call, k);
  if (k.status == kWriteCommitted && whole.empty()) {
    // The write committed and its call never kept the reply (it died or
    // stalled): answered from what was written, never by running it again.
    Result<CommittedWrite> done = json::Decode<CommittedWrite>(k.body);
    http::Response scratch;
    committed(scratch, done ? *done : CommittedWrite{});
    for (const http::Header& h : scratch.headers()) call.res.SetHeader(h.name, h.value);
    if (scratch.status() < 500) call.res.SetHeader("Idempotent-Replay", "true");
    call.res.SetStatus(scratch.status());
    return call.res.Write(scratch.body());
  }
  call.res.SetHeader("Content-Type", "application/json");
  call.res.SetHeader("Idempotent-Replay", "true");
  call.res.SetStatus(k.status == kWriteCommitted ? 200 : k.status);
  call.res.Write(whole.empty() ? k.body : whole);
}

}  // namespace

KeyedWrite* CurrentKeyedWrite() { return current; }

KeyedWriteScope::KeyedWriteScope(KeyedWrite& w) : before_(std::exchange(current, &w)) {}

KeyedWriteScope::~KeyedWriteScope() { current = before_; }

Status MarkCommitted(const Context& ctx, sqldb::Querier& tx, KeyedWrite& w) {
  Result<std::string> done = json::Encode(w.done);
  if (!done) return Fail(Wrap(done.error(), "teamsvc: recording an idempotency key's write"));
  // Only this call's claim, and only while no reply is kept: a key taken
  // over meanwhile belongs to its new call, which may have written already.
  Result<int64_t> marked = tx.Exec(ctx,
                                   "UPDATE idempotency SET status = ?, body = ?, sealed = ? "
                                   "WHERE machine_id = ? AND key = ? AND claimed_by = ? AND status IN (0, ?)",
                                   {kWriteCommitted, *done, w.sealed, w.machine_id, w.key, w.claimer, kWriteCommitted});
  if (!marked) return Fail(Wrap(marked.error(), "teamsvc: recording an idempotency key's write"));
  if (*marked == 1) return Ok();
  w.taken_over = true;
  return Fail(Refuse(fmt::format(
      "the idempotency key {} was taken over by a resend of this request while this call waited, so this call "
      "changed nothing; the resend's reply is the one that counts.",
      Quote(w.key))));
}

Status KeepSealedForResend(std::string_view reply_json, const RandomSource& random) {
  KeyedWrite* w = current;
  if (w == nullptr) return Ok();
  KESH_ASSIGN_OR_RETURN(w->sealed, SealFor(w->machine_key, reply_json, random));
  return Ok();
}

void ReplyCommittedTeam(Call& call, http::Response& res, const CommittedWrite& done) {
  if (done.team_id.empty()) return ReplyCommittedSentence(call, res);
  Reply(res, call.svc.ViewTeam(call.ctx, done.team_id, call.caller));
}

void ReplyCommittedSentence(Call& call, http::Response& res) {
  ReplyJSON(res, SentenceReply{fmt::format(
                     "that request was carried out once already, under the idempotency key {}, and was not run "
                     "again; `kesh team` shows how things stand now.",
                     Quote(TrimSpace(call.req.Header("Idempotency-Key"))))});
}

void WriteOnce(Call& call, const WriteBody& body, const CommittedBody& committed) {
  const std::string key(TrimSpace(call.req.Header("Idempotency-Key")));
  if (key.empty()) return body(call.res, nullptr);
  const std::string route = call.req.method() + " " + call.req.path();
  // The claim holds while this call could still be running: to its deadline
  // (its database work ends there) and a margin for a commit already sent.
  // The context's deadline is on the wall clock; the claim is stored on the
  // service's clock, so what is left of the call is carried across.
  const std::optional<Time> deadline = call.ctx.Deadline();
  const Duration left = deadline ? std::max<Duration>(Duration::zero(), *deadline - kesh::Now()) : call.svc.CallDeadline();
  const std::string claimer = claimerToken();
  Result<bool> claimed = call.svc.Claim(call.ctx, call.caller.machine_id, key, route, claimer,
                                        call.svc.Now() + left + call.svc.ClaimMargin());
  if (!claimed) return ReplyError(call.res, claimed.error());
  if (!*claimed) return replayed(call, key, route, committed);

  KeyedWrite w;
  w.machine_id = call.caller.machine_id;
  w.key = key;
  w.claimer = claimer;
  w.machine_key = machineKeyOf(call);
  http::Response recorded;
  std::string replay;
  {
    KeyedWriteScope scope(w);
    body(recorded, &replay);
  }
  // Another call ran the request after this one's claim lapsed: its reply
  // (or, while it runs, "in flight") is the answer, and this call wrote
  // nothing.
  if (w.taken_over) return replayed(call, key, route, committed);
  const int status = recorded.status();
  if (status >= 500 && status <= 599) {
    // A write that committed keeps its mark, so a retry gets the one write.
    if (Status st = call.svc.Forget(call.ctx, call.caller.machine_id, key, claimer); !st) return ReplyError(call.res, st.error());
  } else {
    const std::string& kept = replay.empty() ? recorded.body() : replay;
    // A value shown once goes back whole only to the machine that asked.
    std::string sealed;
    if (!replay.empty()) {
      Result<std::string> s = SealFor(w.machine_key, recorded.body(), call.svc.Random());
      if (s) sealed = std::move(*s);
    }
    if (Status st = call.svc.Remember(call.ctx, call.caller.machine_id, key, claimer, status, kept, sealed); !st)
      return ReplyError(call.res, st.error());
  }
  for (const http::Header& h : recorded.headers()) call.res.SetHeader(h.name, h.value);
  call.res.SetStatus(status);
  call.res.Write(recorded.body());
}

Result<bool> Service::Claim(const Context& ctx, std::string_view machine_id, std::string_view key,
                            std::string_view route, std::string_view claimer, Time until) {
  const std::string now = Stamp(Now());
  Result<int64_t> put = db().Exec(ctx,
                                  "INSERT INTO idempotency (machine_id, key, route, status, body, created_at, "
                                  "claimed_by, claim_until) VALUES (?, ?, ?, 0, '', ?, ?, ?) "
                                  "ON CONFLICT (machine_id, key) DO NOTHING",
                                  {machine_id, key, route, now, claimer, Stamp(until)});
  if (!put) return Fail(Wrap(put.error(), "teamsvc: claiming an idempotency key"));
  if (*put == 1) return true;
  // A claim whose call can no longer be running (past its deadline and
  // margin, or its process gone) is taken over; the compare on the old
  // claimer lets one taker win when several try at once.
  Result<sqldb::Row> row = db().QueryRow(
      ctx, "SELECT status, route, claimed_by, claim_until, created_at FROM idempotency WHERE machine_id = ? AND key = ?",
      {machine_id, key});
  if (!row) {
    if (Is(row.error(), sqldb::kErrNoRows)) return false;
    return Fail(Wrap(row.error(), "teamsvc: reading an idempotency key"));
  }
  if (row->Int64(0) != 0 || row->Text(1) != route) return false;
  const std::string old = row->Text(2);
  // A claim written before claims carried their end (or whose end does not
  // read) holds for a call's deadline and margin from when it was made.
  Result<Time> end = row->Text(3).empty() ? Result<Time>(Fail(Code::kNotFound, "")) : Unstamp(row->Text(3));
  const Time held_until = end ? *end : UnstampOrZero(row->Text(4)) + CallDeadline() + ClaimMargin();
  if (!(Now() > held_until) && !claimerGone(old)) return false;
  Result<int64_t> taken = db().Exec(ctx,
                                    "UPDATE idempotency SET claimed_by = ?, claim_until = ?, created_at = ? "
                                    "WHERE machine_id = ? AND key = ? AND status = 0 AND claimed_by = ?",
                                    {claimer, Stamp(until), now, machine_id, key, old});
  if (!taken) return Fail(Wrap(taken.error(), "teamsvc: taking over an idempotency key"));
  return *taken == 1;
}

Result<std::optional<Service::KeptReply>> Service::Replay(const Context& ctx, std::string_view machine_id,
                                                          std::string_view key) {
  Result<sqldb::Row> row = db().QueryRow(
      ctx, "SELECT status, body, route, sealed, created_at FROM idempotency WHERE machine_id = ? AND key = ?",
      {machine_id, key});
  if (!row) {
    if (Is(row.error(), sqldb::kErrNoRows)) return std::optional<KeptReply>();
    return Fail(Wrap(row.error(), "teamsvc: reading an idempotency key"));
  }
  return std::optional<KeptReply>(
      KeptReply{static_cast<int>(row->Int64(0)), row->Text(1), row->Text(2), row->Text(3), row->Text(4)});
}

Status Service::Remember(const Context& ctx, std::string_view machine_id, std::string_view key,
                         std::string_view claimer, int status, std::string_view body, std::string_view sealed) {
  Result<int64_t> done = db().Exec(
      ctx,
      "UPDATE idempotency SET status = ?, body = ?, sealed = ? WHERE machine_id = ? AND key = ? AND claimed_by = ?",
      {status, body, sealed, machine_id, key, claimer});
  if (!done) return Fail(Wrap(done.error(), "teamsvc: recording an idempotency key"));
  return Ok();
}

Status Service::Forget(const Context& ctx, std::string_view machine_id, std::string_view key,
                       std::string_view claimer) {
  Result<int64_t> done = db().Exec(
      ctx, "DELETE FROM idempotency WHERE machine_id = ? AND key = ? AND status = 0 AND claimed_by = ?",
      {machine_id, key, claimer});
  if (!done) return Fail(Wrap(done.error(), "teamsvc: releasing an idempotency key"));
  return Ok();
}

}  // namespace kesh::teamsvc
