#pragma once
// The work tool's worker-slot actions: `reserve` guards this machine's load
// (and the repository's own settings) before a new slot, `release` gives
// one back, and `slots` shows who holds what. Runs on the tool server's
// thread; holds no state besides the load reader seam tests set.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/time.h"
#include "procs/load.h"
#include "work/tasks/slots.h"
#include "worktool/caller.h"

namespace kesh::work {
class Store;
}  // namespace kesh::work

namespace kesh::worktool {

// The two busy lines a machine or repository may choose, by name.
inline constexpr procs::BusyLine kResponsiveBusyLine{1.5, 10};
inline constexpr procs::BusyLine kSoonerBusyLine{3.0, 5};

// The arguments the slot actions read.
struct workSlotArgs {
  std::string Slot;
  std::string Helper;
  std::string Task;
};

struct workSlotReply {
  std::string text;
  bool failed = false;
};

// action: "reserve", "release" or "slots". Store refusals come back as
// their sentence; an unreadable load or workers.toml never refuses.
workSlotReply workSlotCall(const Context& ctx, work::Store& store, const WorkCaller& caller, std::string_view action,
                           const workSlotArgs& args, const std::string& state_dir);

// "Worker slots on this machine: 2 of 4 slots held." and one line per held slot.
std::string slotsReadText(const work::SlotsView& view, int repo_limit, Time now);

// Whether helper names an agent type of one of the session's threads while
// no thread has it as its id.
bool helperIsAnAgentName(const std::string& state_dir, std::string_view session, std::string_view helper);

// The load reader a new slot is checked with; procs::ReadMacLoad by default.
procs::MacLoadReader& workSlotLoadReader();

}  // namespace kesh::worktool
