#pragma once
// `kesh migrate3`: the one-time conversion of the retired mission records
// of every repository this machine has worked in. A mission that states an
// outcome becomes a goal, filed under the live standing remit of the one
// agent that claimed it; its source is then closed with a line naming the
// goal. Remits stay missions and missions without an outcome are left. Dry
// unless --apply; it never deletes a record, converts nothing twice, and
// sends nothing to the daemon.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "missions/store.h"

namespace kesh::cli {

int RunMigrate3(const std::vector<std::string>& args);

struct migrationRow {
  missions::Mission Mission;
  std::string Action;  // "goal", "retire", "mission" or "left"
  std::string Parent;  // the remit for a goal; the goal it became otherwise
  std::string Why;
};

// agent name -> mission id
using Remits = std::map<std::string, std::string>;
// mission id -> the agents that claimed it, in byte order
using Claimants = std::map<std::string, std::set<std::string>>;

migrationRow classify(const Remits& live, const Remits& retired, const Claimants& claimants,
                      const missions::Mission& m);
// The rest of the first description line that starts "done when:" in any
// case, trimmed; "" when there is none.
std::string outcomeOf(const missions::Mission& m);
// The standing remit of each agent among one repository's missions (in
// list order): a live one beats a retired one, the oldest live one wins.
void chooseRemits(const std::vector<missions::Mission>& list, Remits& live, Remits& retired);
// The header and one line per row, each ended.
std::string migrationText(const std::vector<migrationRow>& rows);

}  // namespace kesh::cli
