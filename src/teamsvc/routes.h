#pragma once
// The team service's route table: each call it answers is one row, found by
// method and path as the handler splits them. Rows are added where their
// operations are built; a path with no row is "not a team-service call".
//
// Rows are plain functions over a Call; the table is made once and read
// from every thread.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"
#include "teamsvc/service.h"

namespace kesh::teamsvc {

// One call as a route sees it. The caller is empty for the open rows.
struct Call {
  Service& svc;
  http::Request& req;
  http::Response& res;
  const Context& ctx;
  Caller caller;
  // The pieces of the path the handler cut: a team id, a person (id or
  // login), an action or verb word, a remote, the pieces after "plans".
  std::string team, person, word, remote;
  std::vector<std::string> pieces;
};
using RouteFn = std::function<void(Call&)>;

struct PathRoute {
  std::string_view method;
  std::string_view path;  // exact, percent-decoded
  RouteFn run;
};

struct WordRoute {
  std::string_view word;
  RouteFn run;
};

struct RouteTable {
  // Answered before any key is looked at (the sign-in calls).
  std::vector<PathRoute> open;
  // Exact paths under a key: /v1/repos:candidates, /v1/teams, /v1/invites,
  // /v1/join, /v1/leave.
  std::vector<PathRoute> keyed;
  // POST /v1/teams/<team>:<word> (team set).
  std::vector<WordRoute> team_actions;
  // POST /v1/teams/<team>:checkin, run before any key is looked at (team
  // set, caller empty): the check-in checks the key in its own first
  // statement. Unset: the team_actions row runs, after the key check.
  RouteFn checkin;
  // POST /v1/people/<person>:<word> (team, person set; the body's `team`
  // is read by the row).
  std::vector<WordRoute> person_verbs;
  // /v1/teams/<team>/repos: POST (remote empty) and DELETE (remote set).
  RouteFn add_repo, remove_repo;
  // /v1/teams/<team>/plans/...: PUT with one piece, GET with two.
  RouteFn put_plan, get_plan;
};

// The rows of this build.
const RouteTable& BuiltRoutes();

// The words the sentences of unknown actions and verbs list.
inline constexpr std::string_view kTeamActionWords[] = {"checkin", "rename", "delete"};
inline constexpr std::string_view kPersonVerbWords[] = {"remove", "promote", "demote", "unsuspend"};

}  // namespace kesh::teamsvc
