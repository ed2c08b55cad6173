#pragma once
// The plan rows of a teammate's summary as this machine admits them: at
// most eight well-formed rows, each wait checked, and a stale machine's last
// report read as its plans alone; and the record of one plan drawn from one
// machine, with the two tests every plan reader shares.
//
// Pure; safe for concurrent use (the guard's memo has its own lock).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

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

// The person's summary for the freshest machine, else the machine's own
// admitted report; null for none. Borrowed from p.
const Summary* machineSummary(const BoardPerson& p, const BoardMachine& m);
// The machine's presence is "offline", or it is not the freshest and ref
// lies more than a day after its last report.
bool macOffline(const BoardMachine& m, Time ref);

// Rows kept, in order; one added to not_shown per row or wait held back.
std::vector<SummaryPlan> admitPlans(const std::vector<SummaryPlan>& rows, int64_t& not_shown);
// A summary holding only the admitted plans of the raw report; none when it
// does not read as a summary.
std::optional<Summary> offlinePlans(std::string_view raw);

}  // namespace kesh::team
