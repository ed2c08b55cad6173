#include "teamsvc/teams.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/text/outside_text.h"
#include "base/text/team_name.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "sqldb/db.h"
#include "teamsvc/access.h"
#include "teamsvc/forge.h"
#include "teamsvc/keys.h"
#include "teamsvc/refusal.h"
#include "teamsvc/service.h"
#include "teamsvc/stamp.h"
#include "teamsvc/words.h"

namespace kesh::teamsvc {
namespace {

constexpr std::string_view kNeedsName = "a team needs a name — it is what everybody on it will call it.";
constexpr std::string_view kPlainName =
    "a team's name cannot hold a control character, a line break or a format character (such as a right-to-left "
    "override or a zero-width space) — every member's screen shows it.";
constexpr std::string_view kLongName =
    "a team's name is at most 300 characters — every member's screen shows it and every summary carries it.";
constexpr std::string_view kSecretName =
    "a team's name cannot hold a word shaped like a token or a credential — every member's machine sends it in "
    "its summaries.";

// The refusal of a name, or none: every member's machine prints it and puts
// it in the summaries it sends, and keeps only a name that passes the same
// rule (base/text/team_name.h), so a name this service keeps is one no
// member's machine refuses.
std::optional<Error> NameRefusal(std::string_view name) {
  // A NUL is refused where every text is, with its own sentence.
  if (!name.empty() && name.find('\0') != std::string_view::npos) return std::nullopt;
  switch (TeamNameFaultOf(name)) {
    case TeamNameFault::kNone:
      return std::nullopt;
    case TeamNameFault::kEmpty:
      return Unprocessable(std::string(kNeedsName));
    case TeamNameFault::kControl:
      return Unprocessable(std::string(kPlainName));
    case TeamNameFault::kTooLong:
      return Unprocessable(std::string(kLongName));
    case TeamNameFault::kSecret:
      return Unprocessable(std::string(kSecretName));
  }
  return std::nullopt;
}

}  // namespace

std::string PresenceAt(Time last_seen, Time now) {
  if (IsZero(last_seen)) return "offline";
  const Duration age = now - last_seen;
  if (age < 120 * kSecond) return "online";
  if (age < 24 * kHour) return "away";
  return "offline";
}

Result<std::vector<std::string>> NormalizeRemotes(const std::vector<std::string>& remotes) {
  std::vector<std::string> out;
  for (const std::string& r : remotes) {
    std::string n = NormalizeRemote(r);
    if (n.empty()) continue;
    if (n.find('/') == std::string::npos)
      return Fail(Unprocessable(fmt::format("{} is not an origin remote — a team's repositories are named like {}.",
                                            Quote(r), kExampleRemote)));
    out.push_back(std::move(n));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Error GithubDown(const Error& err) {
  if (ForgeUnreachable(err))
    return Refuse(
        "GitHub could not be reached, so Kesh cannot say which repositories you may write to. Nothing has changed; "
        "try again in a moment.");
  return err;
}

Result<std::pair<std::vector<WritableRepo>, Time>> Service::WritableRepos(const Context& ctx,
                                                                          const std::string& login) {
  {
    kesh::MutexLock lock(cand_mu_);
    if (auto it = cand_.find(login); it != cand_.end() && Now() - it->second.at < kForgeCacheFor)
      return std::make_pair(it->second.repos, it->second.at);
  }
  Result<std::vector<Installation>> insts = forge().Installations(ctx);
  if (!insts) return Fail(GithubDown(insts.error()));
  const Time at = Now();
  KESH_TRY(Tx(ctx, [&](sqldb::Tx& tx) -> Status {
    for (const Installation& i : *insts) {
      Result<int64_t> done = tx.Exec(ctx,
                                     "INSERT INTO installations (github_account, installation_id, seen_at) "
                                     "VALUES (?, ?, ?) ON CONFLICT (github_account) DO UPDATE SET "
                                     "installation_id = excluded.installation_id, seen_at = excluded.seen_at",
                                     {i.account, i.id, Stamp(at)});
      if (!done) return Fail(Wrap(done.error(), "teamsvc: recording a GitHub App installation"));
    }
    return Ok();
  }));
  std::vector<WritableRepo> kept;
  for (const Installation& i : *insts) {
    Result<std::vector<ForgeRepo>> repos = forge().Repositories(ctx, i);
    if (!repos) return Fail(GithubDown(repos.error()));
    for (const ForgeRepo& r : *repos) {
      std::string remote = NormalizeRemote(r.remote);
      Result<std::string> word = forge().Permission(ctx, remote, login);
      if (!word) return Fail(GithubDown(word.error()));
      if (CanWrite(*word)) kept.push_back(WritableRepo{std::move(remote), r.visibility, *word});
    }
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const WritableRepo& a, const WritableRepo& b) { return a.remote < b.remote; });
  kesh::MutexLock lock(cand_mu_);
  cand_[login] = CachedCandidates{at, kept};
  return std::make_pair(std::move(kept), at);
}

Result<std::vector<std::optional<std::string>>> Service::ReposOnForge(const Context& ctx,
                                                                       const std::vector<std::string>& remotes) {
  std::vector<std::optional<std::string>> out(remotes.size());
  size_t left = remotes.size();
  if (left == 0) return out;
  KESH_ASSIGN_OR_RETURN(std::vector<Installation> insts, forge().Installations(ctx));
  // Installations are listed in order only until every remote is found.
  for (size_t n = 0; n < insts.size() && left > 0; ++n) {
    KESH_ASSIGN_OR_RETURN(std::vector<ForgeRepo> repos, forge().Repositories(ctx, insts[n]));
    for (const ForgeRepo& r : repos) {
      const std::string normal = NormalizeRemote(r.remote);
      for (size_t k = 0; k < remotes.size(); ++k)
        if (!out[k] && EqualFold(normal, remotes[k])) {
          out[k] = r.visibility;
          --left;
        }
    }
  }
  return out;
}

Result<CandidatesReply> Service::Candidates(const Context& ctx, const Caller& c) {
  SeenQuietly(ctx, c);
  KESH_ASSIGN_OR_RETURN(auto found, WritableRepos(ctx, c.login));
  CandidatesReply out;
  for (const WritableRepo& r : found.first)
    out.repos.push_back(Candidate{r.remote, r.visibility, false, true, r.access, ""});
  out.sentence = fmt::format(
      "{} you can write to. A repository you can only read is not listed — you could not be a member of your own "
      "team.",
      Plural(static_cast<int64_t>(out.repos.size()), "repository", "repositories"));
  out.checked_at = found.second;
  return out;
}

Result<std::vector<RosterRow>> Service::Roster(const Context& ctx, sqldb::Querier& q, std::string_view team_id) {
  Result<sqldb::Rows> rows =
      q.Query(ctx,
              "SELECT p.id, p.github_login, p.name, p.email, m.role, m.access, m.access_checked_at, m.access_note, "
              "m.joined_at, m.suspended_since FROM memberships m JOIN people p ON p.id = m.person_id "
              "WHERE m.team_id = ? AND m.left_at IS NULL "
              "ORDER BY m.joined_at COLLATE \"C\", p.github_login COLLATE \"C\"",
              {team_id});
  if (!rows) return Fail(Wrap(rows.error(), "teamsvc: reading a team's roster"));
  std::vector<RosterRow> out;
  out.reserve(rows->rows.size());
  for (const sqldb::Row& r : rows->rows) {
    RosterRow row;
    row.person = Person{r.Text(0), r.Text(1), r.Text(2), r.Text(3)};
    row.membership = MembershipFromRow(r, 4, team_id, r.Text(0));
    out.push_back(std::move(row));
  }
  return out;
}

Result<std::map<std::string, Time>> Service::LastSeenOnTeam(const Context& ctx, std::string_view team_id) {
  Result<sqldb::Rows> rows = db().Query(ctx,
                                        "SELECT m.person_id, MAX(ma.last_seen_at COLLATE \"C\") FROM memberships m "
                                        "JOIN machines ma ON ma.person_id = m.person_id AND ma.left_at IS NULL "
                                        "WHERE m.team_id = ? AND m.left_at IS NULL GROUP BY m.person_id",
                                        {team_id});
  if (!rows) return Fail(Wrap(rows.error(), "teamsvc: reading when a team was last seen"));
  std::map<std::string, Time> out;
  for (const sqldb::Row& r : rows->rows) out[r.Text(0)] = NullStamp(r.Nullable(1));
  return out;
}

std::string Service::StatusSentence(const std::vector<Repo>& repos, const std::vector<RosterRow>& roster,
                                    const std::map<std::string, Time>& last_seen, const TeamRow& team) const {
  const Time now = Now();
  int64_t suspended = 0, online = 0;
  for (const RosterRow& r : roster) {
    if (r.membership.IsSuspended()) {
      ++suspended;
      continue;
    }
    auto it = last_seen.find(r.person.id);
    if (it != last_seen.end() && !IsZero(it->second) && PresenceAt(it->second, now) == "online") ++online;
  }
  std::string out = fmt::format("{} has {}", team.name,
                                Plural(static_cast<int64_t>(roster.size()), "person", "people"));
  if (repos.empty()) return out + " and no repositories yet — an owner adds one before anything is shared.";
  out += fmt::format(" on {}; {} online", EnglishList(RemotesOf(repos)), online);
  if (suspended > 0) out += suspended == 1 ? ", 1 is suspended" : fmt::format(", {} are suspended", suspended);
  return out + ".";
}

Result<TeamView> Service::ViewTeam(const Context& ctx, std::string_view team_id, const Caller& c) {
  KESH_ASSIGN_OR_RETURN(TeamRow team, ReadTeam(ctx, db(), team_id));
  KESH_ASSIGN_OR_RETURN(std::vector<Repo> repos, TeamRepos(ctx, db(), team_id));
  KESH_ASSIGN_OR_RETURN(std::vector<RosterRow> roster, Roster(ctx, db(), team_id));
  TeamView v;
  v.id = team.id;
  v.name = team.name;
  if (!repos.empty()) v.repos = repos;
  v.member_count = static_cast<int64_t>(roster.size());
  v.created_at = team.created_at;
  const RosterRow* mine = nullptr;
  for (const RosterRow& r : roster)
    if (r.person.id == c.person_id) mine = &r;
  if (mine == nullptr) return Fail(Forbid(fmt::format("you are not on {}.", team.name)));
  v.role = mine->membership.role;
  v.access = mine->membership.access;
  v.access_note = mine->membership.note;
  KESH_ASSIGN_OR_RETURN(auto seen, LastSeenOnTeam(ctx, team_id));
  v.status = StatusSentence(repos, roster, seen, team);
  return v;
}

Result<std::vector<TeamView>> Service::Teams(const Context& ctx, const Caller& c) {
  SeenQuietly(ctx, c);
  Result<sqldb::Rows> rows = db().Query(ctx,
                                        "SELECT m.team_id FROM memberships m JOIN teams t ON t.id = m.team_id "
                                        "WHERE m.person_id = ? AND m.left_at IS NULL "
                                        "ORDER BY m.joined_at COLLATE \"C\", t.name COLLATE \"C\"",
                                        {c.person_id});
  if (!rows) return Fail(Wrap(rows.error(), "teamsvc: reading your teams"));
  std::vector<TeamView> out;
  for (const sqldb::Row& r : rows->rows) {
    KESH_ASSIGN_OR_RETURN(TeamView v, ViewTeam(ctx, r.Text(0), c));
    out.push_back(std::move(v));
  }
  return out;
}

Result<TeamView> Service::CreateTeam(const Context& ctx, const CreateTeamReq& req, const Caller& c) {
  const std::string name(TrimSpace(req.name));
  if (std::optional<Error> refused = NameRefusal(name)) return Fail(std::move(*refused));
  KESH_ASSIGN_OR_RETURN(std::vector<std::string> remotes, NormalizeRemotes(req.repos));
  Result<std::vector<std::optional<std::string>>> on = ReposOnForge(ctx, remotes);
  if (!on) {
    if (ForgeUnreachable(on.error()))
      return Fail(Refuse(fmt::format(
          "GitHub could not be reached, so Kesh cannot check {}. No team was made; try again in a moment.",
          remotes.front())));
    return Fail(on.error());
  }
  std::vector<std::string> visibility;
  for (size_t k = 0; k < remotes.size(); ++k) {
    const std::string& remote = remotes[k];
    if (!(*on)[k]) {
      const std::string account = AccountOf(remote);
      return Fail(Refuse(fmt::format(
          "the Skeld App is not installed on {0}, so Kesh cannot see who may write to {1}. Install it on {0} and "
          "pick the repository again.",
          account, remote)));
    }
    Result<std::string> word = forge().Permission(ctx, remote, c.login);
    if (!word) {
      if (ForgeUnreachable(word.error()))
        return Fail(Refuse(fmt::format(
            "GitHub could not be reached, so your write access on {} could not be checked. No team was made; try "
            "again in a moment.",
            remote)));
      return Fail(word.error());
    }
    if (!CanWrite(*word)) return Fail(NoWriteRefusal(c.login, {remote}));
    visibility.push_back(*(*on)[k]);
  }
  KESH_ASSIGN_OR_RETURN(std::string id, MintID("t_", Random()));
  const std::string at = Stamp(Now());
  KESH_TRY(Tx(ctx, [&](sqldb::Tx& tx) -> Status {
    Result<int64_t> made = tx.Exec(ctx, "INSERT INTO teams (id, name, created_by, created_at) VALUES (?, ?, ?, ?)",
                                   {id, name, c.person_id, at});
    if (!made) return Fail(Wrap(made.error(), "teamsvc: making a team"));
    for (size_t i = 0; i < remotes.size(); ++i) {
      Result<int64_t> put = tx.Exec(ctx,
                                    "INSERT INTO team_repos (team_id, remote, visibility, added_by, added_at) "
                                    "VALUES (?, ?, ?, ?, ?)",
                                    {id, remotes[i], visibility[i], c.person_id, at});
      if (!put) return Fail(Wrap(put.error(), fmt::format("teamsvc: adding {} to a team", remotes[i])));
    }
    Result<int64_t> owner = tx.Exec(ctx,
                                    "INSERT INTO memberships (person_id, team_id, role, access, access_checked_at, "
                                    "access_note, joined_at) VALUES (?, ?, 'owner', 'write', ?, '', ?)",
                                    {c.person_id, id, at, at});
    if (!owner) return Fail(Wrap(owner.error(), "teamsvc: making you the owner of a team"));
    return Event(ctx, tx, "team_created", id, c.person_id, c.login,
                 EventData().Set("name", name).Set("repos", remotes));
  }));
  return ViewTeam(ctx, id, c);
}

Result<TeamView> Service::AddRepo(const Context& ctx, const std::string& team_id, const std::string& remote_sent,
                                  const Caller& c) {
  KESH_ASSIGN_OR_RETURN(TeamRow team, ReadTeam(ctx, db(), team_id));
  KESH_TRY(RequireOwner(ctx, db(), team, c));
  const std::string remote = NormalizeRemote(remote_sent);
  if (remote.empty() || remote.find('/') == std::string::npos)
    return Fail(Unprocessable(fmt::format("{} is not an origin remote — a team's repositories are named like {}.",
                                          Quote(remote_sent), kExampleRemote)));
  KESH_ASSIGN_OR_RETURN(std::vector<Repo> repos, TeamRepos(ctx, db(), team_id));
  for (const Repo& r : repos)
    if (r.remote == remote) return ViewTeam(ctx, team_id, c);
  Result<std::vector<std::optional<std::string>>> on = ReposOnForge(ctx, {remote});
  if (!on) {
    if (ForgeUnreachable(on.error()))
      return Fail(Refuse(fmt::format("GitHub could not be reached, so {} was not added to {}. Try again in a moment.",
                                     remote, team.name)));
    return Fail(on.error());
  }
  const std::optional<std::string>& visibility = on->front();
  if (!visibility) {
    const std::string account = AccountOf(remote);
    return Fail(Refuse(fmt::format(
        "the Skeld App is not installed on {0}, so Kesh cannot see who may write to {1}. Install it on {0} and add "
        "the repository again.",
        account, remote)));
  }
  KESH_ASSIGN_OR_RETURN(std::vector<RosterRow> roster, Roster(ctx, db(), team_id));
  std::vector<std::string> without;
  for (const RosterRow& r : roster) {
    Result<std::string> word = forge().Permission(ctx, remote, r.person.login);
    if (!word) {
      if (ForgeUnreachable(word.error()))
        return Fail(Refuse(fmt::format(
            "GitHub could not be reached, so Kesh could not check whether everyone on {} can write to {}. Nothing was "
            "added; try again in a moment.",
            team.name, remote)));
      return Fail(word.error());
    }
    if (!CanWrite(*word)) without.push_back(r.person.login);
  }
  if (!without.empty()) {
    const std::vector<std::string> sorted = SortedCopy(without);
    return Fail(Refuse(fmt::format(
        "{} {} no write access to {} — every member of {} must have it before the repository can be added.",
        EnglishList(sorted), sorted.size() == 1 ? "has" : "have", remote, team.name)));
  }
  KESH_TRY(Tx(ctx, [&](sqldb::Tx& tx) -> Status {
    Result<int64_t> put = tx.Exec(ctx,
                                  "INSERT INTO team_repos (team_id, remote, visibility, added_by, added_at) "
                                  "VALUES (?, ?, ?, ?, ?)",
                                  {team_id, remote, *visibility, c.person_id, Stamp(Now())});
    if (!put) return Fail(Wrap(put.error(), fmt::format("teamsvc: adding {} to {}", remote, team.name)));
    return Event(ctx, tx, "repo_added", team_id, c.person_id, c.login, EventData().Set("remote", remote));
  }));
  return ViewTeam(ctx, team_id, c);
}

Result<TeamView> Service::RemoveRepo(const Context& ctx, const std::string& team_id, const std::string& remote_sent,
                                     const Caller& c) {
  KESH_ASSIGN_OR_RETURN(TeamRow team, ReadTeam(ctx, db(), team_id));
  KESH_TRY(RequireOwner(ctx, db(), team, c));
  const std::string remote = NormalizeRemote(remote_sent);
  KESH_TRY(Tx(ctx, [&](sqldb::Tx& tx) -> Status {
    Result<int64_t> gone = tx.Exec(ctx, "DELETE FROM team_repos WHERE team_id = ? AND remote = ?", {team_id, remote});
    if (!gone) return Fail(Wrap(gone.error(), fmt::format("teamsvc: removing {} from {}", remote, team.name)));
    if (*gone == 0) return Fail(NotFound(fmt::format("{} is not one of {}'s repositories.", remote, team.name)));
    Result<int64_t> rows = tx.Exec(ctx, "DELETE FROM summaries WHERE team_id = ?", {team_id});
    if (!rows) return Fail(Wrap(rows.error(), fmt::format("teamsvc: clearing {}'s rows", team.name)));
    Result<int64_t> plans = tx.Exec(ctx, "DELETE FROM plan_copies WHERE team_id = ?", {team_id});
    if (!plans) return Fail(Wrap(plans.error(), fmt::format("teamsvc: clearing {}'s plans", team.name)));
    return Event(ctx, tx, "repo_removed", team_id, c.person_id, c.login, EventData().Set("remote", remote));
  }));
  return ViewTeam(ctx, team_id, c);
}

Result<TeamView> Service::RenameTeam(const Context& ctx, const std::string& team_id, const std::string& name_sent,
                                     const Caller& c) {
  KESH_ASSIGN_OR_RETURN(TeamRow team, ReadTeam(ctx, db(), team_id));
  KESH_TRY(RequireOwner(ctx, db(), team, c));
  const std::string name(TrimSpace(name_sent));
  if (std::optional<Error> refused = NameRefusal(name)) return Fail(std::move(*refused));
  KESH_TRY(Tx(ctx, [&](sqldb::Tx& tx) -> Status {
    Result<int64_t> done = tx.Exec(ctx, "UPDATE teams SET name = ? WHERE id = ?", {name, team_id});
    if (!done) return Fail(Wrap(done.error(), fmt::format("teamsvc: renaming {}", team.name)));
    return Event(ctx, tx, "team_renamed", team_id, c.person_id, c.login,
                 EventData().Set("from", team.name).Set("to", name));
  }));
  return ViewTeam(ctx, team_id, c);
}

Result<std::string> Service::DeleteTeam(const Context& ctx, const std::string& team_id, const Caller& c) {
  KESH_ASSIGN_OR_RETURN(TeamRow team, ReadTeam(ctx, db(), team_id));
  KESH_TRY(RequireOwner(ctx, db(), team, c));
  KESH_TRY(Tx(ctx, [&](sqldb::Tx& tx) -> Status {
    static const sqldb::Sql kDeletes[] = {
        "DELETE FROM summaries WHERE team_id = ?", "DELETE FROM plan_copies WHERE team_id = ?",
        "DELETE FROM memberships WHERE team_id = ?", "DELETE FROM team_repos WHERE team_id = ?",
        "DELETE FROM invites WHERE team_id = ?",     "DELETE FROM teams WHERE id = ?"};
    for (const sqldb::Sql& stmt : kDeletes) {
      Result<int64_t> done = tx.Exec(ctx, stmt, {team_id});
      if (!done) return Fail(Wrap(done.error(), fmt::format("teamsvc: deleting {}", team.name)));
    }
    return Event(ctx, tx, "team_deleted", team_id, c.person_id, c.login, EventData().Set("name", team.name));
  }));
  return fmt::format(
      "{} is deleted. Its memberships and every summary the service held for it are gone; nothing on anybody's "
      "machine changed.",
      team.name);
}

}  // namespace kesh::teamsvc
