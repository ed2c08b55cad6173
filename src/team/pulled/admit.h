#pragma once
// Board admission: every row of a pulled board goes through this machine's
// own guard again, whatever the sender or the service checked. Failing rows
// are dropped and failing fields blanked, each counted once into the
// person's not-shown counter; admission also finds which machine supplied
// the person's summary, re-admits every other machine's own report, and
// reduces machines silent for over a day to their plan rows.
//
// Pure over copies (the board given is never changed); safe for concurrent
// use (the guard's memo has its own lock). Nothing here fails or throws.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_read.h"
#include "base/time.h"
#include "team/board.h"
#include "team/summary.h"

namespace kesh::team {

class priorBoard;

// The admitted board, made in place of the board given. A person whose
// summary the decode took from the previous pull (personSummary::taken)
// is counted as then; a machine holding the very text of prior's machine
// of its id takes what admission made of that text.
// The machines' reports it decodes charge budget (when given): once it is
// spent admission stops where it is, and the caller refuses the board.
Board admitBoard(Board b, const priorBoard* prior = nullptr, json::DecodeBudget* budget = nullptr);
// Sets freshest, admitted and off_plans on each of the person's machines,
// ref being the board's instant; prior and budget as for admitBoard.
void admitMachines(BoardPerson& p, Time ref, const priorBoard* prior = nullptr,
                   json::DecodeBudget* budget = nullptr);
// The index of the machine that supplied the person's summary, or -1.
int64_t suppliedSummary(const BoardPerson& p);
// Fills out's capacity, counts and row lists from in, counting into
// p.not_shown.
void admitSummary(Summary& out, const Summary& in, BoardPerson& p);
// Whether the task stays, and the task so trimmed.
std::pair<bool, SummaryTask> admitTask(int64_t& not_shown, const SummaryTask& t);
// One of available, exhausted, draining, offline.
bool isCapacityWord(std::string_view w);

// Rows kept, in order; one added to not_shown per row or wait held back.
std::vector<SummaryPlan> admitPlans(const std::vector<SummaryPlan>& rows, int64_t& not_shown);
// admitPlans in place: the kept rows stay, in order, trimmed.
void keepAdmittedPlans(std::vector<SummaryPlan>& rows, int64_t& not_shown);
// A summary holding only the admitted plans of the raw report; none when it
// does not read as a summary (or its decode spent budget).
std::optional<Summary> offlinePlans(std::string_view raw, json::DecodeBudget* budget = nullptr);

}  // namespace kesh::team
