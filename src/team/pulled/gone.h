#pragma once
// Teammates' plans that stopped being sent: a plan on the previous board
// that the new board lacks, with nothing on the new board to explain it (its
// machine offline, or its sender saying plans were left out), stays listed
// for a day, or until the day after it ended.
//
// Pure functions; the gone list lives only in memory beside the cached
// board and is replaced at every arrival. Safe for concurrent use.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"
#include "team/board.h"
#include "team/summary.h"

namespace kesh::team {

// One plan as drawn from one machine, still sent or gone.
struct gonePlan {
  SummaryPlan row;
  std::string login;
  std::string name;     // the teammate's name, else the login
  std::string machine;  // the machine id on the board
  std::string mac;      // the machine's label, else its name
  Time at;              // when the board received that machine's summary
  std::vector<SummaryQuestion> questions;
  Time gone_at;  // when the plan stopped being sent; zero while it is sent
  friend bool operator==(const gonePlan&, const gonePlan&) = default;
};
// Its JSON form, which the team page's inputs key is written from.
KESH_JSON_RECORD(gonePlan,
    KESH_F(row, "row"),
    KESH_F(login, "login"),
    KESH_F(name, "name"),
    KESH_F(machine, "machine"),
    KESH_F(mac, "mac"),
    KESH_F(at, "at", json::kTimeNano),
    KESH_F(questions, "questions"),
    KESH_F(gone_at, "gone_at", json::kTimeNano));

// How long a plan is remembered after it went, or after it ended.
inline constexpr Duration kGoneWindow = std::chrono::hours(24);
// A plan that ended this long before it went is not remembered at all.
inline constexpr Duration kGoneEndedWindow = std::chrono::seconds(86340);

// Every plan of the board's online machines by row id (login/machine/plan);
// empty for no board (null).
std::map<std::string, gonePlan> planSources(const Board* b);
// login/machine of every machine whose missing plans are explained.
std::set<std::string> accountedMacs(const Board* b);
// The new gone list, by row id.
std::vector<gonePlan> goneSince(const Board* prev, const std::vector<gonePlan>& remembered,
                                const Board& next, Time arrived);

}  // namespace kesh::team
