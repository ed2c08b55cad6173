/*
 * Signs a person in through the forge's device flow and hands their machine a key. StartLogin gets
 * a code from the forge and stores a pending row in login_flows; FinishLogin is then called with
 * that row's id until it answers something other than pending. The row carries everything between
 * calls: the state, the interval, the expiry and the time of the last poll. A confirmed poll leads
 * to one transaction that closes the flow, records the person and the machine and replaces the
 * machine's key.
 */
#include "teamsvc/login.h"

#include <fmt/format.h>

#include "base/text/outside_text.h"
#include "base/strings.h"
#include "sqldb/db.h"
#include "teamsvc/forge.h"
#include "teamsvc/github.h"
#include "teamsvc/keys.h"
#include "teamsvc/refusal.h"
#include "teamsvc/service.h"
#include "teamsvc/stamp.h"
#include "teamsvc/words.h"

namespace kesh::teamsvc {
namespace {

constexpr std::string_view kUsed =
    "that sign-in already finished, and its key was handed over once. Start another with `kesh login` if this "
    "machine needs a key.";
constexpr std::string_view kExpired =
    "that sign-in expired before it was confirmed. Run `kesh login` again — a new code takes a few seconds.";

std::string refusedSentence() {
  return fmt::format("that sign-in was refused at {}. Run `kesh login` again if it was not you who refused it.",
                     kGitHubHost);
}

// Whole seconds from now until t, rounded down; 0 once t passed.
int64_t secondsLeft(Time t, Time now) {
  if (t <= now) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(t - now).count();
}

// One login_flows row, filled by position, so the field order must match the SELECT in
// FinishLogin. last_poll_at stays empty until a poll has come back pending.
struct Flow {
  std::string device_code, state;
  int64_t interval_s = 0;
  std::string created_at, expires_at;
  std::optional<std::string> last_poll_at;
};

}  // namespace

int64_t PollWait(const std::optional<std::string>& last_poll, int64_t interval_s, Time now) {
  if (!last_poll || last_poll->empty()) return 0;
  Result<Time> last = Unstamp(*last_poll);
  // A stamp that cannot be read counts as no poll at all, so a damaged value lets the next poll
  // through instead of blocking the flow.
  if (!last) return 0;
  if (interval_s <= 0) interval_s = 5;
  const Duration left = *last + interval_s * kSecond - now;
  if (left <= Duration::zero()) return 0;
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  // Rounds up, so that a caller who sleeps for the answer does not come back early: 0.999 s left
  // gives 1, and 2.999 s gives 3.
  return (ns + 999999999) / 1000000000;
}

Result<LoginStart> Service::StartLogin(const Context& ctx) {
  Result<teamsvc::DeviceCode> code = forge().DeviceCode(ctx);
  if (!code) {
    if (ForgeUnreachable(code.error()))
      return Fail(Refuse(
          "GitHub could not be reached, so signing in cannot start. Nothing on this machine has changed; try again in "
          "a moment."));
    return Fail(code.error());
  }
  KESH_ASSIGN_OR_RETURN(std::string id, MintID("lf_", Random()));
  const Time now = Now();
  // A forge that gives no positive lifetime gets 900 s, and below no positive interval gets 5 s,
  // so the stored row holds usable numbers either way.
  const Time expires = now + (code->expires_in > 0 ? code->expires_in : 900) * kSecond;
  const int64_t interval = code->interval > 0 ? code->interval : 5;
  // The row and its event share a transaction, so a flow is not left behind without its event. The
  // forge was asked before it, which keeps the network call out of the transaction.
  KESH_TRY(Tx(ctx, [&](sqldb::Tx& tx) -> Status {
    Result<int64_t> put = tx.Exec(ctx,
                                  "INSERT INTO login_flows (id, device_code, user_code, interval_s, state, "
                                  "created_at, expires_at) VALUES (?, ?, ?, ?, 'pending', ?, ?)",
                                  {id, code->device_code, code->user_code, interval, Stamp(now), Stamp(expires)});
    if (!put) return Fail(Wrap(put.error(), "teamsvc: starting a sign-in"));
    return Event(ctx, tx, "login_started", "", "", "", EventData().Set("login_id", id));
  }));
  LoginStart out;
  // The reply names the flow by its id only; the device code stays in the table, where FinishLogin
  // reads it for the poll.
  out.login_id = id;
  out.user_code = code->user_code;
  out.verification_uri = code->verification_uri;
  // The clock is read again, so time spent storing the flow is taken off: with 900 s granted and a
  // few milliseconds gone, this is 899.
  out.expires_in = secondsLeft(expires, Now());
  out.interval = interval;
  // GitHub's words, shown on the owner's terminal.
  out.sentence = fmt::format("Type {} at {}. Kesh is waiting for {}.", VisibleControls(code->user_code),
                             VisibleControls(code->verification_uri), kGitHubHost);
  return out;
}

// Moves one flow a step further. The checks run from cheap to costly: the stored state, the
// expiry, the wait since the last poll, and only then the forge. A pending flow is a normal reply
// with a sentence and an interval; a flow that is over is a refusal.
Result<FinishLoginReply> Service::FinishLogin(const Context& ctx, const FinishLoginReq& req) {
  const std::string id(TrimSpace(req.login_id));
  if (id.empty()) return Fail(Unprocessable("a sign-in needs the login_id that `POST /v1/login` answered with."));
  Result<sqldb::Row> row = db().QueryRow(
      ctx,
      "SELECT device_code, state, interval_s, created_at, expires_at, last_poll_at FROM login_flows WHERE id = ?",
      {id});
  if (!row) {
    if (Is(row.error(), sqldb::kErrNoRows))
      return Fail(NotFound(fmt::format("there is no sign-in with the id {} — start again with `kesh login`.", id)));
    return Fail(Wrap(row.error(), "teamsvc: reading a sign-in"));
  }
  Flow flow{row->Text(0), row->Text(1), row->Int64(2), row->Text(3), row->Text(4), row->Nullable(5)};
  // The result is dropped because the caller is refused either way; should the update fail, the
  // row keeps its old state and the next call works the outcome out again.
  const auto markFlow = [&](std::string_view state) {
    (void)db().Exec(ctx, "UPDATE login_flows SET state = ? WHERE id = ?", {state, id});
  };
  // A flow that has ended is answered from its row, so repeated calls cost the forge nothing and
  // get the same sentence each time.
  if (flow.state == "used") return Fail(Refuse(std::string(kUsed)));
  if (flow.state == "expired") return Fail(Refuse(std::string(kExpired)));
  if (flow.state == "refused") return Fail(Refuse(refusedSentence()));

  const Time now = Now();
  Result<Time> expires = Unstamp(flow.expires_at);
  // The expiry instant itself still counts as live; only a later time ends the flow. A stamp that
  // cannot be read skips this check, and the forge's own "expired" answer then ends the flow.
  if (expires && now > *expires) {
    markFlow("expired");
    return Fail(Refuse(std::string(kExpired)));
  }
  // Without a readable expiry this is the clock's epoch, which secondsLeft turns into 0.
  const Time expires_at = expires ? *expires : Time{};
  const int64_t wait = PollWait(flow.last_poll_at, flow.interval_s, now);
  if (wait >= 1) {
    FinishLoginReply r;
    r.state = "pending";
    r.sentence = fmt::format("Waiting for {} — Kesh asks again in {} s, which is the interval GitHub asked for.",
                             kGitHubHost, wait);
    // The full interval goes here, while the time still to wait is only in the sentence: 2 s after
    // a poll with an interval of 5, the sentence says 3 s and this field 5.
    r.interval = flow.interval_s;
    r.expires_in = secondsLeft(expires_at, now);
    return r;
  }

  Result<PollResult> poll = forge().Poll(ctx, flow.device_code);
  if (!poll) {
    // Only an unreachable forge is softened to pending. The row is not touched, so last_poll_at
    // stays as it was and this failed attempt does not delay the next one.
    if (!ForgeUnreachable(poll.error())) return Fail(poll.error());
    FinishLoginReply r;
    r.state = "pending";
    r.sentence =
        "GitHub could not be reached just now, so Kesh does not yet know whether you finished. It will ask again.";
    r.interval = flow.interval_s;
    return r;
  }
  if (poll->state == "expired") {
    markFlow("expired");
    return Fail(Refuse(std::string(kExpired)));
  }
  if (poll->state == "pending") {
    int64_t interval = flow.interval_s;
    // Each slow_down adds 5 s for good, 5 to 10 to 15, because the new interval is stored and
    // PollWait reads it on the next call.
    if (poll->slow_down) {
      interval += 5;
      (void)db().Exec(ctx, "UPDATE login_flows SET interval_s = ?, last_poll_at = ? WHERE id = ?",
                      {interval, Stamp(now), id});
    } else {
      (void)db().Exec(ctx, "UPDATE login_flows SET last_poll_at = ? WHERE id = ?", {Stamp(now), id});
    }
    FinishLoginReply r;
    r.state = "pending";
    r.sentence = fmt::format("Waiting for {} — the code has not been entered yet.", kGitHubHost);
    r.interval = interval;
    r.expires_in = secondsLeft(expires_at, Now());
    return r;
  }
  if (poll->state == "refused") {
    markFlow("refused");
    return Fail(Refuse(refusedSentence()));
  }

  // Confirmed: the token answers one question and goes with poll.
  Result<User> user = forge().WhoAmI(ctx, poll->token);
  // Cleared before the result is looked at, so the error returns below drop the token as well.
  poll->token = Secret();
  if (!user) {
    if (ForgeUnreachable(user.error()))
      return Fail(Refuse(
          "GitHub confirmed the code but could not be asked who you are. Run `kesh login` again; nothing was "
          "stored."));
    return Fail(user.error());
  }
  // Checked before the transaction, so a blank login writes nothing and the flow stays pending.
  if (TrimSpace(user->login).empty())
    return Fail(Refuse(
        "GitHub confirmed the code but published no login for the account, and a person on a Kesh team is their "
        "GitHub login."));
  // The plain key lives only in this call and its reply; the table gets its hash.
  KESH_ASSIGN_OR_RETURN(std::string key, MintKey(Random()));

  Person person;
  std::string machine_id;
  // The id asked for, when it was another person's and this sign-in became
  // a machine of its own.
  std::string taken_id;
  KESH_TRY(Tx(ctx, [&](sqldb::Tx& tx) -> Status {
    // This update comes first because it decides who wins. The state read at the top may be old by
    // now: if two calls both got a confirmed poll, the second finds no pending row, changes 0 rows
    // and is refused before it writes a person, a machine or a key.
    Result<int64_t> closed =
        tx.Exec(ctx, "UPDATE login_flows SET state = 'used' WHERE id = ? AND state = 'pending'", {id});
    if (!closed) return Fail(Wrap(closed.error(), "teamsvc: closing a sign-in"));
    if (*closed == 0) return Fail(Refuse("that sign-in already finished, and its key was handed over once."));

    // The person, by login in any letter case.
    const std::string at = Stamp(Now());
    KESH_ASSIGN_OR_RETURN(std::optional<Person> known, PersonByLogin(ctx, tx, user->login));
    if (known) {
      // The person keeps their id while login, email and name follow the forge, so machines tied
      // to that id stay theirs.
      Result<int64_t> done = tx.Exec(ctx,
                                     "UPDATE people SET github_login = ?, github_id = ?, email = ?, name = ?, "
                                     "signed_in_at = ? WHERE id = ?",
                                     {user->login, user->id, user->email, user->name, at, known->id});
      if (!done) return Fail(Wrap(done.error(), "teamsvc: recording a sign-in"));
      person = Person{known->id, user->login, user->name, user->email};
    } else {
      KESH_ASSIGN_OR_RETURN(std::string pid, MintID("p_", Random()));
      Result<int64_t> done = tx.Exec(ctx,
                                     "INSERT INTO people (id, github_login, github_id, email, name, signed_in_at) "
                                     "VALUES (?, ?, ?, ?, ?, ?)",
                                     {pid, user->login, user->id, user->email, user->name, at});
      if (!done) return Fail(Wrap(done.error(), "teamsvc: recording a new person"));
      person = Person{pid, user->login, user->name, user->email};
    }

    // The machine: given and known, given and new, or minted.
    const std::string mnow = Stamp(Now());
    const std::string wanted(TrimSpace(req.machine));
    // Teammates' screens show it: its control characters are kept visible.
    const std::string mname = VisibleControls(TrimSpace(req.machine_name));
    // Stays true for an id minted here and for a wanted id that no row has; only a machine this
    // person already owns turns it off.
    bool insert = true;
    if (!wanted.empty()) {
      machine_id = wanted;
      Result<sqldb::Row> owner = tx.QueryRow(ctx, "SELECT person_id, left_at FROM machines WHERE id = ?", {wanted});
      if (owner && owner->Text(0) != person.id) {
        // Two people signing in on one computer are two machines: the other
        // person's machine, its name and its key stay as they are, and this
        // sign-in gets an id of its own, which the reply names.
        taken_id = wanted;
        KESH_ASSIGN_OR_RETURN(machine_id, MintID("m_", Random()));
      } else if (owner) {
        // A machine that left comes back as a new one would.
        if (!owner->IsNull(1)) KESH_TRY(MachineRoom(ctx, tx, person.id));
        // Setting left_at to NULL brings a departed machine back. One that had not left skips the
        // MachineRoom check above, since it takes no new place.
        Result<int64_t> done = tx.Exec(ctx,
                                       "UPDATE machines SET name = ?, build = ?, last_seen_at = ?, left_at = NULL "
                                       "WHERE id = ?",
                                       {mname, req.build, mnow, wanted});
        if (!done) return Fail(Wrap(done.error(), "teamsvc: recording a machine"));
        insert = false;
      } else if (!Is(owner.error(), sqldb::kErrNoRows)) {
        // Only a missing row may fall through to the insert, which then uses the wanted id; any
        // other read error ends the transaction.
        return Fail(Wrap(owner.error(), "teamsvc: reading a machine"));
      }
    } else {
      KESH_ASSIGN_OR_RETURN(machine_id, MintID("m_", Random()));
    }
    if (insert) {
      KESH_TRY(MachineRoom(ctx, tx, person.id));
      Result<int64_t> done = tx.Exec(ctx,
                                     "INSERT INTO machines (id, person_id, name, build, joined_at, last_seen_at) "
                                     "VALUES (?, ?, ?, ?, ?, ?)",
                                     {machine_id, person.id, mname, req.build, mnow, mnow});
      if (!done) return Fail(Wrap(done.error(), "teamsvc: recording a machine"));
    }

    const std::string know = Stamp(Now());
    // Revoking must come before the insert below: the update hits every unrevoked key of the
    // machine, so in the other order it would revoke the new key too.
    Result<int64_t> revoked = tx.Exec(
        ctx, "UPDATE keys SET revoked_at = ? WHERE machine_id = ? AND revoked_at IS NULL", {know, machine_id});
    if (!revoked) return Fail(Wrap(revoked.error(), "teamsvc: replacing a machine's key"));
    Result<int64_t> stored = tx.Exec(ctx, "INSERT INTO keys (hash, machine_id, created_at) VALUES (?, ?, ?)",
                                     {HashOf(key), machine_id, know});
    if (!stored) return Fail(Wrap(stored.error(), "teamsvc: storing a machine's key"));
    return Event(ctx, tx, "signed_in", "", person.id, user->login,
                 EventData().Set("login_id", id).Set("machine", machine_id));
  }));

  // Reached only when the transaction succeeded; on failure KESH_TRY has returned and the minted
  // key is dropped with it.
  FinishLoginReply r;
  r.state = "confirmed";
  r.sentence = fmt::format("Signed in as {} — verified by {}. This machine now holds a key for you.",
                           VisibleControls(user->login), kGitHubHost);
  if (!taken_id.empty()) {
    // The taken id came from the request, so its control characters are made visible; the new id
    // was minted here and is printed as it is.
    r.sentence += fmt::format(
        " The machine id {} belongs to somebody else on this service, so Kesh gave this sign-in a machine id of its "
        "own, {}.",
        VisibleControls(taken_id), machine_id);
  }
  r.login = user->login;
  r.name = user->name;
  r.email = user->email;
  r.person_id = person.id;
  r.machine_id = machine_id;
  r.key = std::move(key);
  return r;
}

}  // namespace kesh::teamsvc
