#pragma once
// The sent panel of a team page: exactly what this machine sent to the team
// in its last check-in and what its own guard held back, block by block,
// with the rows, their repositories, the cadence and what never leaves.
// Built once per send from the summary as sent (with its local part).
//
// Pure functions; safe for concurrent use.

#include <string>
#include <vector>

#include "base/time.h"
#include "team/summary.h"
#include "wire/team_sections.h"

namespace kesh::team {

// The panel of the summary sent at now (the zero time: nothing sent yet).
wire::TeamSent sentPanel(const Summary& s, Time now);
// The nine blocks, in their order.
std::vector<wire::TeamSentBlock> sentBlocks(const Summary& s, Time now);
// The rows of the agents, root tasks, questions, completed rows and
// deliverables, each block in the summary's order.
std::vector<wire::TeamSentRow> sentRows(const Summary& s);
// The distinct repositories of the rows (plan rows aside), as first spelled.
std::vector<std::string> summaryRepositories(const Summary& s);
// A block's rows counted per repository, first appearance first; empty for
// a block without repositories or rows.
std::vector<wire::TeamSentRepoCount> sentByRepository(const Summary& s,
                                                      const std::vector<std::string>& known,
                                                      std::string_view block);

}  // namespace kesh::team
