#include <algorithm>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "sqldb/db.h"
#include "teamsvc/access.h"
#include "teamsvc/refusal.h"
#include "teamsvc/service.h"
#include "teamsvc/stamp.h"
#include "teamsvc/words.h"

namespace kesh::teamsvc {
namespace {

constexpr size_t kMaxPlanCopy = 266240;

struct PlanCopyShape {
  std::string id, repo, hash;
};
KESH_JSON_RECORD(PlanCopyShape, KESH_F(id, "id"), KESH_F(repo, "repo"), KESH_F(hash, "hash"));

struct ListedPlan {
  std::string id;
};
KESH_JSON_RECORD(ListedPlan, KESH_F(id, "id"));
struct ListedPlans {
  std::vector<ListedPlan> plans;
};
KESH_JSON_RECORD(ListedPlans, KESH_F(plans, "plans"));

// "P-" and 1 to 18 decimal digits.
bool planCopyID(std::string_view id) {
  if (!id.starts_with("P-")) return false;
  id.remove_prefix(2);
  return !id.empty() && id.size() <= 18 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<TeamRow> Service::PlanMember(const Context& ctx, const std::string& team_id, std::string_view not_on,
                                    const Caller& c) {
  KESH_ASSIGN_OR_RETURN(TeamRow team, ReadTeam(ctx, db(), team_id));
  Result<Membership> m = ReadMembership(ctx, db(), team.id, c.person_id);
  if (!m) {
    if (Is(m.error(), sqldb::kErrNoRows)) return Fail(Forbid(fmt::format(fmt::runtime(not_on), team.name)));
    return Fail(m.error());
  }
  if (m->IsSuspended()) return Fail(NotFlowingRefusal(team.name, m->note));
  return team;
}

Status Service::PutPlanCopy(const Context& ctx, const std::string& team_id, const std::string& plan_id,
                            std::string_view body, const Caller& c) {
  if (!planCopyID(plan_id)) return Fail(NotFound(fmt::format("{} is not a plan id.", Quote(plan_id))));
  KESH_ASSIGN_OR_RETURN(TeamRow team,
                        PlanMember(ctx, team_id, "you are not on {}, so this machine's plans are not kept for it.", c));
  if (body.size() > kMaxPlanCopy)
    return Fail(TooLarge(fmt::format(
        "that plan copy is {} bytes and the service keeps at most {} — a copy is a plan's steps and their words, "
        "capped at 120 steps.",
        body.size(), kMaxPlanCopy)));
  Result<PlanCopyShape> copy = json::Decode<PlanCopyShape>(body);
  if (!copy) return Fail(Unprocessable("that plan copy did not parse as JSON: " + copy.error().text()));
  if (copy->id != plan_id)
    return Fail(Unprocessable(fmt::format(
        "that copy is of {} and was sent as {} — a copy is put under its own plan's id.", copy->id, plan_id)));
  if (TrimSpace(copy->hash).empty() || copy->hash.size() > 64)
    return Fail(Unprocessable("that copy carries no fingerprint (hash), which is what a teammate fetches it by."));
  KESH_ASSIGN_OR_RETURN(std::vector<Repo> repos, TeamRepos(ctx, db(), team.id));
  const std::string normal = NormalizeRemote(copy->repo);
  if (std::none_of(repos.begin(), repos.end(),
                   [&](const Repo& r) { return EqualFold(NormalizeRemote(r.remote), normal); }))
    return Fail(ForeignRowRefusal(normal, plan_id, team.name));
  Result<sqldb::Row> summary = db().QueryRow(
      ctx, "SELECT body_json FROM summaries WHERE machine_id = ? AND team_id = ?", {c.machine_id, team.id});
  bool listed = false;
  if (summary) {
    Result<ListedPlans> plans = json::Decode<ListedPlans>(summary->Text(0));
    if (plans)
      for (const ListedPlan& p : plans->plans) listed = listed || p.id == plan_id;
  } else if (!Is(summary.error(), sqldb::kErrNoRows)) {
    return Fail(Wrap(summary.error(), "teamsvc: reading this machine's summary"));
  }
  if (!listed)
    return Fail(Refuse(fmt::format(
        "{} is not in this machine's last summary for {} — a copy is kept only beside its row. Check in first.",
        plan_id, team.name)));
  return Tx(ctx, [&](sqldb::Tx& tx) -> Status {
    Result<int64_t> put = tx.Exec(ctx,
                                  "INSERT INTO plan_copies (team_id, machine_id, plan_id, hash, body_json, "
                                  "received_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (team_id, machine_id, plan_id) "
                                  "DO UPDATE SET hash = excluded.hash, body_json = excluded.body_json, "
                                  "received_at = excluded.received_at",
                                  {team.id, c.machine_id, plan_id, copy->hash, body, Stamp(Now())});
    if (!put) return Fail(Wrap(put.error(), "teamsvc: keeping a plan copy"));
    return Ok();
  });
}

Result<Service::StoredCopy> Service::PlanCopy(const Context& ctx, const std::string& team_id,
                                              const std::string& machine_id, const std::string& plan_id,
                                              const Caller& c) {
  KESH_ASSIGN_OR_RETURN(TeamRow team, PlanMember(ctx, team_id, "you are not on {}, so its plans are not yours to read.", c));
  Result<sqldb::Row> row = db().QueryRow(
      ctx, "SELECT hash, body_json FROM plan_copies WHERE team_id = ? AND machine_id = ? AND plan_id = ?",
      {team.id, machine_id, plan_id});
  if (!row) {
    if (Is(row.error(), sqldb::kErrNoRows))
      return Fail(NotFound(fmt::format("there is no copy of {} from that machine on {}.", plan_id, team.name)));
    return Fail(Wrap(row.error(), "teamsvc: reading a plan copy"));
  }
  return StoredCopy{row->Text(0), row->Text(1)};
}

sqldb::Sql UnlistedCopiesDelete(std::string_view team_id, std::string_view machine_id,
                                const std::vector<std::string>& listed, std::vector<sqldb::Arg>& args) {
  args.emplace_back(team_id);
  args.emplace_back(machine_id);
  for (const std::string& id : listed) args.emplace_back(id);
  const sqldb::Sql all("DELETE FROM plan_copies WHERE team_id = ? AND machine_id = ?");
  if (listed.empty()) return all;
  return all + sqldb::Sql(" AND plan_id NOT IN (") + sqldb::Sql::InList(static_cast<int>(listed.size())) +
         sqldb::Sql(")");
}

}  // namespace kesh::teamsvc
