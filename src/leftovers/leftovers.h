#pragma once
// Removal of retired state files: the registry and the outputs store once
// kept their state in JSON files; once the database exists and the old file
// has been left alone for a week, nothing reads it and it is removed. Never
// fails: what cannot be removed stays, is logged, and is tried again at the
// next open. Safe for concurrent use.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/line_sink.h"
#include "base/time.h"

namespace kesh::leftovers {

// How long a retired file is kept after its database appeared.
inline constexpr Duration kKeep = 7 * 24 * kHour;

// Removes one file; returns 0 or an errno value. The seam tests replace.
using Remover = std::function<int(const std::string& path)>;

// When <folder>/<name>.db is a regular file, removes <name>.json.premigration
// and then <name>.json when each is a regular file (links are not followed)
// last modified more than kKeep before now. Returns the removed paths in that
// order. log (each line ending in "\n") defaults to standard error, remove
// to unlink(2).
std::vector<std::string> Sweep(const std::string& folder, std::string_view name, Time now,
                               const LineSink& log = nullptr,
                               const Remover& remove = nullptr);

}  // namespace kesh::leftovers
