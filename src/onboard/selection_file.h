#pragma once
// repos.json in the state folder: loading (fresh, or remembered per process
// until the file changes), saving by atomic replacement, forgetting, and
// UpdateSelection, the one way writers change it. Safe for concurrent use,
// within a process and between processes.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "onboard/selection.h"

namespace kesh::onboard {

inline constexpr std::string_view kSelectionFile = "repos.json";
inline constexpr std::string_view kSelectionLock = "repos.lock";

// The selection in <state_dir>/repos.json; a missing file is an empty,
// unasked selection of version 1. A file without a version reads as version
// 1. Errors: the read's ("onboard: reading selection: open …"), and for a
// file that does not parse "onboard: <path>: <parse error>". A damaged file
// is left where it is.
[[nodiscard]] Result<Selection> LoadSelection(const std::string& state_dir);

// LoadSelection, remembered per process while the file keeps its device,
// inode, size and modification and change times. The answer is shared:
// callers that change and save a selection use UpdateSelection instead. A
// failed load is not remembered.
[[nodiscard]] Result<std::shared_ptr<const Selection>> LoadSelectionCached(
    const std::string& state_dir);

// Replaces <state_dir>/repos.json (mode 0600) with selection, indented by
// two spaces and ending with a line feed; version 0 is written as 1. Makes
// the state folder (0700) when missing. Errors: the encoding's, the
// folder's and the write's, prefixed "onboard: ".
[[nodiscard]] Status SaveSelection(const std::string& state_dir, const Selection& selection);

// Removes repos.json; a missing file is no error.
[[nodiscard]] Status ForgetSelection(const std::string& state_dir);

// The change a writer makes; an error leaves the file as it was.
using SelectionChange = std::function<Status(Selection&)>;

// Loads, changes and saves the selection while holding an exclusive lock on
// <state_dir>/repos.lock, so writers in other processes never erase each
// other's answers. Nothing is written when the change leaves the file's
// bytes as they were. A damaged repos.json is not overwritten: its load
// error is returned. Returns the selection as saved. Errors: the lock's
// ("onboard: locking <path>: …", a lock file that is not a regular file
// included), the load's, the change's and the save's.
[[nodiscard]] Result<Selection> UpdateSelection(const std::string& state_dir,
                                                const SelectionChange& change);

}  // namespace kesh::onboard
