/*
 * Reads the three caps from their settings and decides whether a new machine, a new member or a
 * new summary still fits. MachineRoom and JoinRoom count rows in the database, after lockTeams has
 * made rival PostgreSQL transactions wait, so the caller must do its insert in the same
 * transaction. BoardRoom asks the database nothing: it adds up an upper bound from a board already
 * read. Each check returns Ok or a refusal written for the person, and writes nothing itself.
 */
#include "teamsvc/limits.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "sqldb/db.h"
#include "teamsvc/refusal.h"
#include "teamsvc/service.h"
#include "teamsvc/words.h"

namespace kesh::teamsvc {
namespace {

// The setting's value into *out, unless its text is empty (the default).
Status parseOne(std::string_view text, std::string_view env, int64_t max, int64_t* out) {
  const std::string_view t = TrimSpace(text);
  // Nothing is written to *out here or on an error, so it keeps the default the caller put there.
  // Text of spaces alone counts as empty.
  if (t.empty()) return Ok();
  // A number too large for int64_t, such as 99999999999999999999, fails in ParseInt and gets the
  // same sentence as "12k" or "0".
  const Result<int64_t> v = ParseInt(t);
  if (!v || *v < 1)
    return Fail(Code::kInvalidArgument,
                fmt::format("{} (or its flag) is \"{}\", and it must be a whole number of at least 1.", env, t));
  // Only the board's size can get here, since the machine caps pass INT64_MAX as max; that is why
  // the sentence speaks of bytes.
  if (*v > max)
    return Fail(Code::kInvalidArgument,
                fmt::format("{} is {}, past the {} bytes a teammate's machine takes in as a board, so every board "
                            "that big would freeze on every machine. Set it to at most {}.",
                            env, *v, max, max));
  *out = *v;
  return Ok();
}

}  // namespace

Result<Limits> ParseLimits(std::string_view per_person, std::string_view per_team, std::string_view board_bytes) {
  constexpr int64_t kAny = INT64_MAX;
  // Starts from the defaults in Limits, so " 4 ", "9" and "" give 4, 9 and 16 MiB. The settings
  // are read in order and the first bad one is the one reported.
  Limits out;
  KESH_TRY(parseOne(per_person, kEnvMachinesPerPerson, kAny, &out.machines_per_person));
  KESH_TRY(parseOne(per_team, kEnvMachinesPerTeam, kAny, &out.machines_per_team));
  KESH_TRY(parseOne(board_bytes, kEnvBoardBytes, kMachineSideBoardBytes, &out.board_bytes));
  return out;
}

// Measures each text by writing it as JSON, because escapes can make it much longer: 120 control
// characters at six bytes each add at least 720 bytes, not 120. The buffer is cleared for each
// text so that none is counted twice.
int64_t EntryBound(int64_t frame, std::initializer_list<std::string_view> texts) {
  std::string written;
  for (std::string_view t : texts) {
    written.clear();
    json::AppendString(written, t);
    frame += static_cast<int64_t>(written.size());
  }
  return frame;
}

namespace {

std::string machinesWord(int64_t n) { return Plural(n, "machine", "machines"); }

}  // namespace

namespace {

// On PostgreSQL, the rows of the teams a cap is counted for stay locked to
// the end of the transaction (in id order, so two callers never wait on
// each other in a circle): two processes counting one team's machines at
// once would each see room for their own and both insert. SQLite's one
// writer already takes them in turn.
Status lockTeams(const Context& ctx, sqldb::Querier& q, const sqldb::Sql& select, std::string_view id) {
  if (q.dialect() != sqldb::Dialect::kPostgres) return Ok();
  // The rows are not used; the query is run for its locks. They last only as long as the
  // transaction behind q, so a q outside one would protect nothing.
  Result<sqldb::Rows> locked = q.Query(ctx, select, {id});
  if (!locked) return Fail(Wrap(locked.error(), "teamsvc: locking the teams a cap is counted for"));
  return Ok();
}

}  // namespace

// For a machine that is not stored yet: the counts leave no machine out, so one already counted
// would be refused at a full cap. Locks come before any count, then the person's own cap, then
// each of their teams. Someone in no team locks nothing and meets only the first cap.
Status Service::MachineRoom(const Context& ctx, sqldb::Querier& q, std::string_view person_id) {
  const Limits& caps = options_.limits;
  // COLLATE "C" gives every caller the same byte order whatever the database's locale. FOR UPDATE
  // OF t locks the team rows alone and leaves the memberships free.
  KESH_TRY(lockTeams(ctx, q,
                     "SELECT t.id FROM teams t JOIN memberships me ON me.team_id = t.id "
                     "WHERE me.person_id = ? AND me.left_at IS NULL ORDER BY t.id COLLATE \"C\" FOR UPDATE OF t",
                     person_id));
  Result<sqldb::Row> own =
      q.QueryRow(ctx, "SELECT COUNT(*) FROM machines WHERE person_id = ? AND left_at IS NULL", {person_id});
  if (!own) return Fail(Wrap(own.error(), "teamsvc: counting a person's machines"));
  // The count is taken before the new machine, so reaching the cap is already too many: with 2 of
  // 2 the third is refused.
  if (own->Int64(0) >= caps.machines_per_person)
    return Fail(Refuse(fmt::format(
        "you already have {} signed in on this service, and it keeps at most {} per person, so this machine was "
        "not signed in. Sign in again on one of those machines (it keeps its place), or ask whoever runs the "
        "service to raise {}.",
        machinesWord(own->Int64(0)), caps.machines_per_person, kEnvMachinesPerPerson)));
  // From the person's current teams (me) to all current members (m) to their active machines (ma).
  // A machine counts in every team its owner belongs to. Grouping by id keeps teams of the same
  // name apart, and a team without machines gives no row, which passes.
  Result<sqldb::Rows> teams = q.Query(
      ctx,
      "SELECT t.name, COUNT(ma.id) FROM memberships me JOIN teams t ON t.id = me.team_id "
      "JOIN memberships m ON m.team_id = me.team_id AND m.left_at IS NULL "
      "JOIN machines ma ON ma.person_id = m.person_id AND ma.left_at IS NULL "
      "WHERE me.person_id = ? AND me.left_at IS NULL GROUP BY t.id, t.name ORDER BY t.name",
      {person_id});
  if (!teams) return Fail(Wrap(teams.error(), "teamsvc: counting the machines of a person's teams"));
  for (const sqldb::Row& r : teams->rows) {
    // One full team is enough to refuse, and the order by name decides which is mentioned.
    if (r.Int64(1) < caps.machines_per_team) continue;
    return Fail(Refuse(fmt::format(
        "{} already has {} on its board, and this service keeps at most {} per team, so this machine was not "
        "signed in. Sign in again on a machine you used before, or ask whoever runs the service to raise {}.",
        r.Text(0), machinesWord(r.Int64(1)), caps.machines_per_team, kEnvMachinesPerTeam)));
  }
  return Ok();
}

// For someone who is not yet a member: a current member's machines would be in both counts. The
// cap per person is not asked, since joining adds no machine to the person.
Status Service::JoinRoom(const Context& ctx, sqldb::Querier& q, const TeamRow& team, std::string_view person_id) {
  const Limits& caps = options_.limits;
  KESH_TRY(lockTeams(ctx, q, "SELECT id FROM teams WHERE id = ? FOR UPDATE", team.id));
  Result<sqldb::Row> counts = q.QueryRow(
      ctx,
      "SELECT (SELECT COUNT(*) FROM machines ma JOIN memberships m ON m.person_id = ma.person_id "
      "AND m.team_id = ? AND m.left_at IS NULL WHERE ma.left_at IS NULL), "
      "(SELECT COUNT(*) FROM machines WHERE person_id = ? AND left_at IS NULL)",
      {team.id, person_id});
  if (!counts) return Fail(Wrap(counts.error(), "teamsvc: counting a team's machines"));
  const int64_t now = counts->Int64(0), yours = counts->Int64(1);
  // Unlike in MachineRoom, the sum already includes what is being added, so equal to the cap still
  // fits: 2 + 1 passes a cap of 3, and 3 + 1 does not.
  if (now + yours <= caps.machines_per_team) return Ok();
  return Fail(Refuse(fmt::format(
      "{} has {} on its board, and your {} would make {}, past the {} this service keeps per team, so you were "
      "not added and the invitation is still yours. Ask whoever runs the service to raise {}.",
      team.name, machinesWord(now), machinesWord(yours), now + yours, caps.machines_per_team, kEnvMachinesPerTeam)));
}

Status Service::BoardRoom(const TeamRow& team, const BoardRead& read, std::string_view machine_id,
                          int64_t summary_bytes) const {
  const int64_t cap = options_.limits.board_bytes;
  // Each machine's entry with its summary, and each person's latest summary
  // again: whichever of their machines that is, it is at most their largest.
  // Each entry by the texts it holds, as written: a fixed 8 KiB a person
  // and 1 KiB a machine refused every check-in of a team past about 1,700
  // people, whatever its board weighed.
  int64_t bound = kBoardFrameBound;
  // Everyone on the roster is counted, with or without a machine.
  for (const RosterRow& r : read.roster) {
    bound += EntryBound(kPersonFrameBound, {r.person.id, r.person.login, r.person.name, r.membership.role,
                                            r.membership.access, r.membership.note});
  }
  std::map<std::string, int64_t, std::less<>> largest;
  for (const BoardRead::Machine& m : read.machines) {
    // The new summary takes the place of the stored one, so sending the same size again does not
    // raise the bound. This match is the only way summary_bytes enters the sum, so read.machines
    // must list machine_id.
    const int64_t summary = m.id == machine_id ? summary_bytes : m.summary_bytes;
    bound += EntryBound(kMachineFrameBound, {m.id, m.name, m.build}) + summary;
    // A person's first machine starts from 0. With summaries of 60,000 and 1,000 bytes, a person
    // adds 61,000 here and 60,000 more in the loop below.
    int64_t& top = largest[m.person_id];
    top = std::max(top, summary);
  }
  for (const auto& [person, top] : largest) bound += top;
  // With a cap of 250,000, one summary of 60,000 bytes gives 65,536 + 120,000 = 185,536 plus the
  // entries and can pass; a second person's would bring 305,536 and is refused.
  if (bound <= cap) return Ok();
  return Fail(TooLarge(fmt::format(
      "that summary would take the board of {} to about {} bytes, past the {} this service lets a board reach so "
      "that every teammate's machine can still take it in; it was not stored, and the board stays as it was. A "
      "summary is counts, never texts: send a smaller one, or ask whoever runs the service to raise {}.",
      team.name, bound, cap, kEnvBoardBytes)));
}

}  // namespace kesh::teamsvc
