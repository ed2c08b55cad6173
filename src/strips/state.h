#pragma once
// The comic-strip job's state file, strips/strips.json in the state folder:
// how far the job followed the plan events, the strips kept, the
// milestones missed and why, the attempts of the last day, the run of
// failures and the last draw's line. The job is its only writer
// (writeState); its readers parse it and count the kept pictures and the
// draws left.
//
// Plain values and pure functions of the file system; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"

namespace kesh::strips {

// One kept picture.
struct Row {
  std::string plan;
  std::string step;
  int64_t k = 0;
  std::string file;  // full path of the picture
  int64_t seconds = 0;
  std::string session;
  Time at{};
  std::string account;
  friend bool operator==(const Row&, const Row&) = default;
};
KESH_JSON_RECORD(Row, KESH_F(plan, "plan"), KESH_F(step, "step"), KESH_F(k, "k"), KESH_F(file, "file"),
                 KESH_F(seconds, "seconds"), KESH_F(session, "session"), KESH_F(at, "at", json::kTimeNano),
                 KESH_F(account, "account", json::kOmitEmpty));

// One reached milestone without a picture.
struct Miss {
  std::string plan;
  std::string step;
  std::string kind;
  int64_t n = 0;
  std::string detail;
  Time at{};
  friend bool operator==(const Miss&, const Miss&) = default;
};
KESH_JSON_RECORD(Miss, KESH_F(plan, "plan"), KESH_F(step, "step"), KESH_F(kind, "kind"),
                 KESH_F(n, "n", json::kOmitEmpty), KESH_F(detail, "detail", json::kOmitEmpty),
                 KESH_F(at, "at", json::kTimeNano));

struct State {
  int64_t cursor = 0;
  std::vector<Row> rows;
  std::vector<Miss> missed;
  std::vector<Time> attempts;
  int64_t fails_in_row = 0;
  Time hold_until{};
  std::string last_draw;
  friend bool operator==(const State&, const State&) = default;
};
KESH_JSON_RECORD(State, KESH_F(cursor, "cursor"), KESH_F(rows, "rows"),
                 KESH_F(missed, "missed", json::kOmitEmpty), KESH_F(attempts, "attempts", json::kTimeNano),
                 KESH_F(fails_in_row, "fails_in_row"),
                 KESH_F(hold_until, "hold_until", json::kTimeNano, json::kOmitZero),
                 KESH_F(last_draw, "last_draw", json::kOmitEmpty));

inline constexpr std::string_view kStripsFolder = "strips";
inline constexpr std::string_view kStateFile = "strips.json";
// The file is the job's own and small; anything larger is not its.
inline constexpr size_t kStateMax = 16 << 20;

// <state>/strips/strips.json.
std::string StatePath(std::string_view state_dir);
// <state>/strips/<plan>.
std::string PlanFolder(std::string_view state_dir, std::string_view plan);

struct ReadAnswer {
  State state;
  bool exists = false;
};
// No file: an empty state, exists false. Another read failure: that error.
// A file that does not parse: "strips: <path> does not read: <parse error>"
// wrapping it.
[[nodiscard]] Result<ReadAnswer> ReadState(std::string_view state_dir);

// Whether some row is this plan's and this step's.
bool Drawn(const State& st, std::string_view plan, std::string_view step);
// The miss of this plan and step; none when there is none.
std::optional<Miss> MissOf(const State& st, std::string_view plan, std::string_view step);

// The daily cap minus the attempts not before now − 24 hours, never below 0.
int64_t DrawsLeft(const State& st, Time now);
// DrawsLeft minus what a backfill leaves for new milestones, never below 0.
int64_t BackfillDrawsLeft(const State& st, Time now);

// Makes the strips folder (0700, with its parents) and replaces the file
// whole with st as two-space JSON and a final newline, mode 0600.
[[nodiscard]] Status writeState(std::string_view state_dir, const State& st);

// The larger of the plan's "m*.jpg" files in its folder (none when the
// folder cannot be listed) and its rows in st.
int64_t Kept(std::string_view state_dir, std::string_view plan, const State& st);

}  // namespace kesh::strips
