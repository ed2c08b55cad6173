/*
 * Ends and changes team memberships for the Service: leaving, removing, promoting, demoting and
 * lifting a suspension. A call on another person first goes through OwnerActingOn, which loads the
 * team, checks the caller's right and finds the target; the write then happens in EndMembership or
 * SetRole. These two run the last-owner check, the UPDATE and the event in one transaction,
 * because what was read before it may have changed by then. Lifting a suspension is different: it
 * writes nothing here and rests on a new answer from GitHub.
 */
#include <fmt/format.h>

#include "base/strings.h"
#include "sqldb/db.h"
#include "teamsvc/access.h"
#include "teamsvc/refusal.h"
#include "teamsvc/service.h"
#include "teamsvc/stamp.h"
#include "teamsvc/words.h"

namespace kesh::teamsvc {
namespace {

constexpr std::string_view kNotOnThisTeam = "that person is not on this team.";

// Refuses only when the team's single owner is the person being changed; with two owners, or when
// the one owner is someone else, it passes. It must run inside the transaction of the change: two
// owners demoting each other could otherwise each count two owners and leave none. An empty action
// skips the check, and a filled one also ends the refusal, as in "promote someone first, and then
// leave".
Status lastOwnerCheck(Service& svc, const Context& ctx, sqldb::Tx& tx, const TeamRow& team,
                      const std::string& person_id, std::string_view action) {
  if (action.empty()) return Ok();
  KESH_ASSIGN_OR_RETURN(std::vector<std::string> owners, svc.Owners(ctx, tx, team.id));
  if (owners.size() == 1 && owners[0] == person_id) return Fail(LastOwnerRefusal(team.name, action));
  return Ok();
}

}  // namespace

// Tries the text as a person id and, only when that is refused with 404, as a login. Any other
// failure, such as a database error, is returned as it is, so it is not mistaken for an unknown
// person.
Result<Person> Service::ResolvePerson(const Context& ctx, std::string_view id) {
  Result<Person> byID = ReadPerson(ctx, db(), id);
  if (byID) return byID;
  const kesh::Refusal* r = AsRefusal(byID.error());
  if (r == nullptr || HTTPStatus(*r) != 404) return Fail(byID.error());
  KESH_ASSIGN_OR_RETURN(std::optional<Person> byLogin, PersonByLogin(ctx, db(), id));
  if (!byLogin)
    return Fail(NotFound(fmt::format(
        "there is nobody here called {} — a person is their GitHub login, and only somebody who has signed in has a "
        "row at all.",
        id)));
  return *byLogin;
}

Result<Service::Acting> Service::OwnerActingOn(const Context& ctx, const std::string& team_id,
                                               const std::string& person, const Caller& c) {
  KESH_ASSIGN_OR_RETURN(TeamRow team, ReadTeam(ctx, db(), team_id));
  // The right is checked before the person is looked up, so a caller who is not an owner gets the
  // same refusal whether or not that person exists.
  KESH_TRY(RequireOwner(ctx, db(), team, c));
  KESH_ASSIGN_OR_RETURN(Person target, ResolvePerson(ctx, person));
  Result<Membership> m = ReadMembership(ctx, db(), team.id, target.id);
  if (!m) {
    if (Is(m.error(), sqldb::kErrNoRows))
      return Fail(Refuse(fmt::format("{} is not on {}.", target.login, team.name)));
    return Fail(m.error());
  }
  return Acting{std::move(team), std::move(target), std::move(*m)};
}

Status Service::EndMembership(const Context& ctx, const TeamRow& team, const std::string& person_id,
                              std::string_view kind, const Caller& c, std::string_view last_owner_action) {
  const std::string at = Stamp(Now());
  return Tx(ctx, [&](sqldb::Tx& tx) -> Status {
    KESH_TRY(lastOwnerCheck(*this, ctx, tx, team, person_id, last_owner_action));
    // The row is kept and marked with left_at rather than deleted. The IS NULL condition lets one
    // ending succeed: if another call ended the membership first, the count is 0 and the person is
    // refused as not on the team.
    Result<int64_t> ended = tx.Exec(
        ctx, "UPDATE memberships SET left_at = ? WHERE team_id = ? AND person_id = ? AND left_at IS NULL",
        {at, team.id, person_id});
    if (!ended) return Fail(Wrap(ended.error(), "teamsvc: ending a membership"));
    if (*ended == 0) return Fail(Refuse(std::string(kNotOnThisTeam)));
    KESH_TRY(DropMemberRows(ctx, tx, team.id, person_id, "clearing a departing member's"));
    return Event(ctx, tx, kind, team.id, person_id, c.login);
  });
}

Status Service::SetRole(const Context& ctx, const TeamRow& team, const std::string& person_id, std::string_view role,
                        const Caller& c, std::string_view last_owner_action) {
  return Tx(ctx, [&](sqldb::Tx& tx) -> Status {
    KESH_TRY(lastOwnerCheck(*this, ctx, tx, team, person_id, last_owner_action));
    Result<int64_t> done = tx.Exec(
        ctx, "UPDATE memberships SET role = ? WHERE team_id = ? AND person_id = ? AND left_at IS NULL",
        {role, team.id, person_id});
    if (!done) return Fail(Wrap(done.error(), "teamsvc: changing a role"));
    if (*done == 0) return Fail(Refuse(std::string(kNotOnThisTeam)));
    // The kind is built from the role, so "owner" is recorded as "role_owner".
    return Event(ctx, tx, fmt::format("role_{}", role), team.id, person_id, c.login);
  });
}

Result<std::string> Service::Leave(const Context& ctx, const std::string& team_id, const Caller& c) {
  KESH_ASSIGN_OR_RETURN(TeamRow team, ReadTeam(ctx, db(), team_id));
  Result<Membership> m = ReadMembership(ctx, db(), team.id, c.person_id);
  if (!m) {
    if (Is(m.error(), sqldb::kErrNoRows)) return Fail(Refuse(fmt::format("you are not on {}.", team.name)));
    return Fail(m.error());
  }
  // A plain member passes an empty action, which skips the owner count.
  KESH_TRY(EndMembership(ctx, team, c.person_id, "left", c, m->IsOwner() ? "leave" : ""));
  return fmt::format("you have left {}. This machine stops checking in for it; an owner can invite you back.",
                     team.name);
}

Result<std::string> Service::RemovePerson(const Context& ctx, const std::string& team_id, const std::string& person,
                                          const Caller& c) {
  KESH_ASSIGN_OR_RETURN(Acting a, OwnerActingOn(ctx, team_id, person, c));
  // The action is passed for plain members too; the check lets them through because they are not
  // the single owner.
  KESH_TRY(EndMembership(ctx, a.team, a.person.id, "removed", c, "remove " + a.person.login));
  return fmt::format("{} is no longer on {}. Their rows are gone from the board; nothing on their machine changed.",
                     a.person.login, a.team.name);
}

Result<std::string> Service::Promote(const Context& ctx, const std::string& team_id, const std::string& person,
                                     const Caller& c) {
  KESH_ASSIGN_OR_RETURN(Acting a, OwnerActingOn(ctx, team_id, person, c));
  // Nothing is written, so repeating a promotion adds no second event.
  if (a.membership.IsOwner()) return fmt::format("{} is already an owner of {}.", a.person.login, a.team.name);
  KESH_TRY(SetRole(ctx, a.team, a.person.id, "owner", c, ""));
  return fmt::format(
      "{} is an owner of {}. Owners add repositories, invite, remove, unsuspend, promote, rename and delete — and "
      "see exactly what every member sees.",
      a.person.login, a.team.name);
}

Result<std::string> Service::Demote(const Context& ctx, const std::string& team_id, const std::string& person,
                                    const Caller& c) {
  KESH_ASSIGN_OR_RETURN(Acting a, OwnerActingOn(ctx, team_id, person, c));
  if (!a.membership.IsOwner())
    return fmt::format("{} is already a member of {} rather than an owner.", a.person.login, a.team.name);
  KESH_TRY(SetRole(ctx, a.team, a.person.id, "member", c, "demote " + a.person.login));
  return fmt::format("{} is a member of {}. They see exactly what they saw before — a role never changes what anybody "
                     "sees.",
                     a.person.login, a.team.name);
}

Result<std::string> Service::Unsuspend(const Context& ctx, const std::string& team_id, const std::string& person,
                                       const Caller& c) {
  KESH_ASSIGN_OR_RETURN(Acting a, OwnerActingOn(ctx, team_id, person, c));
  KESH_ASSIGN_OR_RETURN(std::vector<Repo> repos, TeamRepos(ctx, db(), a.team.id));
  AccessCheck check = RefreshAccess(ctx, RemotesOf(repos), true, RosterRow{a.person, a.membership});
  if (check.error) return Fail(*check.error);
  // Freshness has to be tested before the suspension: without a fresh answer the membership tells
  // nothing about access now, so neither outcome can be stated.
  if (!check.fresh) return Fail(UncheckedAccessRefusal(a.person.login, a.team.name));
  if (check.membership.IsSuspended())
    return Fail(Refuse(fmt::format(
        "GitHub still says {} cannot write to {}'s repositories, so the suspension stands: {} An owner cannot "
        "override the write-access rule.",
        a.person.login, a.team.name, check.membership.note)));
  return fmt::format(
      "{} is a member of {} again — GitHub says they can write to its repositories. Their rows start flowing at their "
      "next check-in.",
      a.person.login, a.team.name);
}

}  // namespace kesh::teamsvc
