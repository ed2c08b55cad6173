#pragma once
// The team verbs' request and their refusal and invite replies. Plain data.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/time.h"
#include "wire/records.h"
#include "wire/scalars.h"

namespace kesh::wire {

// Every team verb; each reads the members it needs.
struct TeamRequest {
  std::string type;
  std::string mode;
  std::string team;
  std::string name;
  std::vector<std::string> repos;
  std::string remote;
  std::string login;
  std::string email;
  std::string code;
  std::string action;
  std::string row;
  std::optional<bool> hide;
  std::optional<bool> on;
  Correlated correlated;
};
KESH_JSON_RECORD(TeamRequest,
    KESH_F(type, "type"),
    KESH_F(mode, "mode", json::kOmitEmpty),
    KESH_F(team, "team", json::kOmitEmpty),
    KESH_F(name, "name", json::kOmitEmpty),
    KESH_F(repos, "repos", json::kOmitEmpty),
    KESH_F(remote, "remote", json::kOmitEmpty),
    KESH_F(login, "login", json::kOmitEmpty),
    KESH_F(email, "email", json::kOmitEmpty),
    KESH_F(code, "code", json::kOmitEmpty),
    KESH_F(action, "action", json::kOmitEmpty),
    KESH_F(row, "row", json::kOmitEmpty),
    KESH_F(hide, "hide", json::kOmitEmpty),
    KESH_F(on, "on", json::kOmitEmpty),
    KESH_INLINE(correlated));

// The refusals of a plan hide and a plans filter that lack their switch;
// the team handler gives them.
inline constexpr std::string_view kTeamPlanHideNeedsHide = "team_plan_hide needs hide: true or false";
inline constexpr std::string_view kTeamPlansFilterNeedsOn =
    "team_plans_filter needs on: true or false";

struct TeamRefused {
  std::string type = "team_refused";
  std::string request;  // the refused request's type
  std::string sentence;
  Correlated correlated;
  friend bool operator==(const TeamRefused&, const TeamRefused&) = default;
};
KESH_JSON_RECORD(TeamRefused,
    KESH_F(type, "type"),
    KESH_F(request, "request"),
    KESH_F(sentence, "sentence"),
    KESH_INLINE(correlated));

struct TeamInviteResult {
  std::string type = "invite_result";
  bool ok = false;
  std::string login;
  std::string sentence;
  Correlated correlated;
  friend bool operator==(const TeamInviteResult&, const TeamInviteResult&) = default;
};
KESH_JSON_RECORD(TeamInviteResult,
    KESH_F(type, "type"),
    KESH_F(ok, "ok"),
    KESH_F(login, "login"),
    KESH_F(sentence, "sentence"),
    KESH_INLINE(correlated));

}  // namespace kesh::wire
