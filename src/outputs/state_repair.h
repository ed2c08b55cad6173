#pragma once
// The whole-State operations that reach the pull-request records: forgetting
// old and orphaned records, bringing a loaded state to the current version,
// and the legacy outputs.json file with its repair.
//
// The changing operations run on a working state under the store's update
// and mark their own removals where they say so. Nothing here locks.

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "outputs/state/shelves.h"

namespace kesh::outputs {

// Forgets records older than `before` and of sessions not in `sessions`
// (an empty set knows every session), review marks with them, pending
// creates and receipts, "prs" entries nothing refers to unless keep_pr
// accepts them, and merge-conflict notices without a pull request. Marks
// every removal.
void Forget(State& s, Time before, const std::set<std::string, std::less<>>& sessions,
            const std::function<bool(const std::string&)>& keep_pr = nullptr);

// Brings a loaded state to the current version: relocation, the bare-number
// repair once, dropping cursors of an older version (with a line on
// standard error), version 4. Answers whether it changed anything.
bool RepairLoaded(State& s);

struct LegacyLoad {
  std::optional<State> state;  // none when the file is missing or unreadable
  std::string note;            // for the person; empty when nothing to say
  std::optional<Error> error;  // a read failure other than a missing file
};
// Reads the legacy whole-state file. A file that does not decode is kept
// aside (path + ".corrupt") and an empty state answers, with the note
// "outputs.json could not be parsed and was rebuilt".
LegacyLoad LoadJSON(const std::string& path);

}  // namespace kesh::outputs
