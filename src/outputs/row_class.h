#pragma once
// The class of an output row (review, working or routine) with the words
// that say why, whether it still counts toward the owner's review, whether
// it is fresh, and when the rows would next read differently by time alone.
// Also: whether an id names a row of the store at all, and whether a row can
// be opened somewhere. Pure functions over rows and published states, safe
// from any thread; the local zone is read through RowsZone().

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/time.h"
#include "base/zone.h"
#include "outputs/state/shelves.h"
#include "wire/topics_outputs.h"

namespace kesh::outputs {

struct RowClass {
  std::string cls;
  std::string because;
};
RowClass Classify(const wire::Output& row);
// The class of a file row by its path alone ("document" for files under a
// documents folder).
RowClass ClassifyPath(std::string_view ref);

// Whether the owner could open the row: an http(s) address for a pull
// request, an address or an absolute path for anything else.
bool OpensSomewhere(const wire::Output& row);

// Whether id names a row of the store: a discovery's, an announced or
// detected key, or the id of a stored reference. Never for the empty id.
bool RowID(const State& s, std::string_view id);

// The zone freshness reads hours in: the process's local zone; tests set it.
using ZoneFn = std::function<TimeZone()>;
ZoneFn& RowsZone();

// 12 hours from 04:00 to 11:59 in the local zone, else 4 hours.
Duration FreshWindowAt(Time t);
void DecideFresh(std::vector<wire::Output>& rows, Time now);
// One row's freshness, window being FreshWindowAt(now).
void DecideFreshOf(wire::Output& row, Time now, Duration window);

using AgentNameFn = std::function<std::string(const std::string& agent)>;
using SessionAgents = std::map<std::string, std::string, std::less<>>;
void DecideReview(std::vector<wire::Output>& rows, Time now, const AgentNameFn& agent_name,
                  const SessionAgents& agents);
// One row's review decision; its family must be attached already.
void DecideReviewOf(wire::Output& row, Time now, const AgentNameFn& agent_name,
                    const SessionAgents& agents);

// The next moment after now at which the rows would read differently; the
// zero time for none. shown: the ids the topic shows (null: all).
Time TopicNextFlip(const std::vector<wire::Output>& rows,
                   const std::set<std::string, std::less<>>* shown, Time now);

}  // namespace kesh::outputs
