#pragma once
// Check-in and board: a member's machine sends its one summary for a team
// (kept as the exact text received) and gets the team's board back, every
// current member with their machines, latest summaries and presence.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"
#include "teamsvc/views.h"

namespace kesh::teamsvc {

// The most bytes of one summary.
inline constexpr size_t kMaxSummary = 65536;

struct CheckInReq {
  json::Raw summary;
  std::string cursor;
};
KESH_JSON_RECORD(CheckInReq, KESH_F(summary, "summary"), KESH_F(cursor, "cursor", json::kOmitEmpty));

struct BoardMachine {
  std::string id, name, build, presence;
  int64_t age_s = 0;
  Time received_at;
  json::Raw summary;
};
KESH_JSON_RECORD(BoardMachine, KESH_F(id, "id"), KESH_F(name, "name"), KESH_F(build, "build", json::kOmitEmpty),
                 KESH_F(presence, "presence"), KESH_F(age_s, "age_s"),
                 KESH_F(received_at, "received_at", json::kTimeNano), KESH_F(summary, "summary", json::kOmitEmpty));

struct BoardPerson {
  std::string person_id, login, name, role, access, access_note, presence;
  int64_t age_s = 0;
  Time received_at, joined_at;
  json::Raw summary;
  std::vector<BoardMachine> machines;
};
KESH_JSON_RECORD(BoardPerson, KESH_F(person_id, "person_id"), KESH_F(login, "login"),
                 KESH_F(name, "name", json::kOmitEmpty), KESH_F(role, "role"), KESH_F(access, "access"),
                 KESH_F(access_note, "access_note", json::kOmitEmpty), KESH_F(presence, "presence"),
                 KESH_F(age_s, "age_s"), KESH_F(received_at, "received_at", json::kTimeNano),
                 KESH_F(joined_at, "joined_at", json::kTimeNano), KESH_F(summary, "summary", json::kOmitEmpty),
                 KESH_F(machines, "machines", json::kAlwaysArray));

struct Board {
  std::string team_id, team;
  std::optional<std::vector<Repo>> repos;
  std::vector<BoardPerson> people;
  Time at;
  std::string status, cursor;
};
KESH_JSON_RECORD(Board, KESH_F(team_id, "team_id"), KESH_F(team, "team"), KESH_F(repos, "repos"),
                 KESH_F(people, "people", json::kAlwaysArray), KESH_F(at, "at", json::kTimeNano),
                 KESH_F(status, "status"), KESH_F(cursor, "cursor", json::kOmitEmpty));

}  // namespace kesh::teamsvc
