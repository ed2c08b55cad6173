#pragma once
// Check-in and board: a member's machine sends its one summary for a team
// (kept as the exact text received) and gets the team's board back, every
// current member with their machines, latest summaries and presence.

#include <cstdint>
#include <memory>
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

// A summary's exact text as a board carries it, shared by every reply of
// the board (the process's BoardTexts hold one copy per version).
struct SummaryText {
  std::shared_ptr<const std::string> text;
  std::string_view bytes() const { return text ? std::string_view(*text) : std::string_view(); }
  bool empty() const { return !text || text->empty(); }
};

}  // namespace kesh::teamsvc

namespace kesh::json {
template <>
struct Codec<teamsvc::SummaryText> {
  static constexpr std::string_view kTypeName = "json.RawMessage";
  // The text as it was received (it was read as JSON when it came).
  static void Encode(Writer& w, const teamsvc::SummaryText& s) {
    if (s.empty()) return w.Null();
    w.RawTrusted(*s.text);
  }
  static Status Decode(DecodeState&, const Value& v, teamsvc::SummaryText& out) {
    out = {};
    if (v.valid() && !v.IsNull()) out.text = std::make_shared<const std::string>(v.RawText());
    return Ok();
  }
  static bool IsEmpty(const teamsvc::SummaryText& s) { return s.empty(); }
};
}  // namespace kesh::json

namespace kesh::teamsvc {

struct BoardMachine {
  std::string id, name, build, presence;
  int64_t age_s = 0;
  Time received_at;
  SummaryText summary;
};
KESH_JSON_RECORD(BoardMachine, KESH_F(id, "id"), KESH_F(name, "name"), KESH_F(build, "build", json::kOmitEmpty),
                 KESH_F(presence, "presence"), KESH_F(age_s, "age_s"),
                 KESH_F(received_at, "received_at", json::kTimeNano), KESH_F(summary, "summary", json::kOmitEmpty));

struct BoardPerson {
  std::string person_id, login, name, role, access, access_note, presence;
  int64_t age_s = 0;
  Time received_at, joined_at;
  SummaryText summary;  // the freshest machine's, the same text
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
