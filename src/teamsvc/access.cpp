#include "teamsvc/access.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "sqldb/db.h"
#include "teamsvc/forge.h"
#include "teamsvc/refusal.h"
#include "teamsvc/service.h"
#include "teamsvc/stamp.h"
#include "teamsvc/words.h"

namespace kesh::teamsvc {
namespace {

constexpr std::string_view kUnreachableAt = "GitHub could not be reached at ";
constexpr std::string_view kUninstalledOn = "the Skeld App is no longer installed on ";

std::optional<std::string> nullableStamp(Time t) {
  if (IsZero(t)) return std::nullopt;
  return Stamp(t);
}

}  // namespace

std::string NoteTime(Time t) {
  const Civil c = ToCivil(t);
  return fmt::format("{:02d}:{:02d} on {:04d}-{:02d}-{:02d}", c.hour, c.minute, c.year, c.month, c.day);
}

Error NoWriteRefusal(std::string_view login, const std::vector<std::string>& remotes) {
  return Refuse(fmt::format("{} has no write access to {} — a member of this team must have it.", login,
                            EnglishList(remotes)));
}

Error UncheckedAccessRefusal(std::string_view login, std::string_view team_name) {
  return Refuse(fmt::format(
      "GitHub could not be reached, so {}'s write access could not be checked — and membership of {} is not "
      "granted on an unchecked answer. Try again in a moment.",
      login, team_name));
}

Error NotFlowingRefusal(std::string_view team_name, std::string_view note) {
  return Forbid(fmt::format(
      "your rows are not flowing to {}: {} Nothing you send is stored while that stands, and nothing local changes.",
      team_name, note));
}

std::string SuspensionNote(const std::vector<std::string>& missing, Time since) {
  return fmt::format("write access to {} lost since {} — an owner decides.", EnglishList(missing), NoteTime(since));
}

std::string DatedNote(std::string_view previous, std::string_view remark) {
  std::string_view kept = TrimSpace(previous);
  if (const size_t at = kept.find(kUnreachableAt); at != std::string_view::npos) {
    kept = TrimSpace(kept.substr(0, at));
    if (const size_t on = kept.find(kUninstalledOn); on != std::string_view::npos) kept = TrimSpace(kept.substr(0, on));
  }
  if (kept.empty()) return std::string(remark);
  return fmt::format("{} {}", kept, remark);
}

std::string StaleNote(std::string_view previous, Time last_check, Time now) {
  return DatedNote(previous,
                   fmt::format("{}{}, so this is the answer from {}.", kUnreachableAt, NoteTime(now), NoteTime(last_check)));
}

std::string UninstalledNote(std::string_view previous, std::string_view account, Time last_check) {
  return DatedNote(previous, fmt::format("{}{}, so this is the answer from {} — reinstall it on {}.", kUninstalledOn,
                                         account, NoteTime(last_check), account));
}

Result<std::vector<std::string>> Service::PermissionsFor(const Context& ctx, const std::string& login,
                                                         const std::vector<std::string>& remotes) {
  std::vector<std::string> missing;
  for (const std::string& remote : remotes) {
    KESH_ASSIGN_OR_RETURN(std::string word, forge().Permission(ctx, remote, login));
    if (!CanWrite(word)) missing.push_back(remote);
  }
  return missing;
}

Status Service::RequireWriteEverywhere(const Context& ctx, const std::string& login,
                                       const std::vector<std::string>& remotes, std::string_view team_name) {
  if (remotes.empty()) return Ok();
  Result<std::vector<std::string>> missing = PermissionsFor(ctx, login, remotes);
  if (!missing) {
    if (ForgeUnreachable(missing.error())) return Fail(UncheckedAccessRefusal(login, team_name));
    return Fail(missing.error());
  }
  if (!missing->empty()) return Fail(NoWriteRefusal(login, *missing));
  return Ok();
}

bool Service::AccessDue(const Membership& m, bool force) const {
  const Duration since = Now() - m.checked_at;
  return force || since < Duration::zero() || since >= 60 * kMinute;
}

Service::AccessCheck Service::RefreshAccess(const Context& ctx, const std::vector<std::string>& remotes, bool force,
                                            const RosterRow& row) {
  const Time now = Now();
  Membership m = row.membership;
  if (!AccessDue(m, force)) return AccessCheck{true, m, std::nullopt};
  const auto settle = [&](Membership done) {
    AccessCheck out{true, done, std::nullopt};
    if (Status st = WriteAccess(ctx, done); !st) out.error = st.error();
    return out;
  };
  if (remotes.empty()) {
    m.access = "write";
    m.checked_at = now;
    m.note.clear();
    m.suspended = Time{};
    return settle(m);
  }
  Result<std::vector<std::string>> missing = PermissionsFor(ctx, row.person.login, remotes);
  if (!missing) {
    if (const NotInstalled* ni = As<NotInstalled>(missing.error())) {
      m.note = UninstalledNote(m.note, ni->account, m.checked_at);
    } else if (ForgeUnreachable(missing.error())) {
      m.note = StaleNote(m.note, m.checked_at, now);
    } else {
      return AccessCheck{false, m, missing.error()};
    }
    AccessCheck out{false, m, std::nullopt};
    if (Status st = WriteNote(ctx, m); !st) out.error = st.error();
    return out;
  }
  m.checked_at = now;
  if (!missing->empty()) {
    if (IsZero(m.suspended)) m.suspended = now;
    m.access = "lost";
    m.note = SuspensionNote(*missing, m.suspended);
  } else {
    m.access = "write";
    m.note.clear();
    m.suspended = Time{};
  }
  return settle(m);
}

Status Service::WriteNote(const Context& ctx, const Membership& m) {
  Result<int64_t> done = db().Exec(ctx, "UPDATE memberships SET access_note = ? WHERE team_id = ? AND person_id = ?",
                                   {m.note, m.team_id, m.person_id});
  if (!done) return Fail(Wrap(done.error(), "teamsvc: recording that GitHub could not be reached"));
  return Ok();
}

Status Service::WriteAccess(const Context& ctx, const Membership& m) {
  return Tx(ctx, [&](sqldb::Tx& tx) -> Status {
    Result<int64_t> done =
        tx.Exec(ctx,
                "UPDATE memberships SET access = ?, access_checked_at = ?, access_note = ?, suspended_since = ? "
                "WHERE team_id = ? AND person_id = ?",
                {m.access, Stamp(m.checked_at), m.note, nullableStamp(m.suspended), m.team_id, m.person_id});
    if (!done) return Fail(Wrap(done.error(), "teamsvc: recording a write-access check"));
    if (!m.IsSuspended()) return Ok();
    KESH_TRY(DropMemberRows(ctx, tx, m.team_id, m.person_id, "stopping a suspended member's"));
    return Event(ctx, tx, "suspended", m.team_id, m.person_id, "github", EventData().Set("note", m.note));
  });
}

}  // namespace kesh::teamsvc
