#pragma once
// What `kesh work` shows beside the board that the work topic does not
// carry: the items waiting for mirel to sort, the held worker slots with
// their helpers' sub-agent types, and the plan steps waiting on the owner.
// Read from an open work store by the verb itself, or by the daemon from
// its own store for the verb (one record, so both ways print alike).
//
// Plain data and one read; the read is as safe for concurrent use as the
// store's interfaces it is given.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json_record.h"
#include "base/time.h"
#include "work/core/records.h"

namespace kesh::work {
class PlanStore;
class SlotStore;
class Store;
}  // namespace kesh::work

namespace kesh::workbridge {

// One held slot as the board lists it; type is the helper's sub-agent type
// name ("" when unknown).
struct BoardSlot {
  std::string id;
  std::string session;
  std::string agent;
  std::string repository;
  std::string helper;
  std::string type;
  Time reserved_at;
};
KESH_JSON_RECORD(BoardSlot, KESH_F(id, "id"), KESH_F(session, "session"), KESH_F(agent, "agent"),
                 KESH_F(repository, "repository", json::kOmitEmpty), KESH_F(helper, "helper", json::kOmitEmpty),
                 KESH_F(type, "type", json::kOmitEmpty), KESH_F(reserved_at, "reserved_at", json::kTimeNano));

// A plan step waiting on the owner: a gate to answer or a handoff to supply.
struct BoardPlanWait {
  std::string id;     // P-n/key
  std::string kind;   // "gate" or "handoff"
  std::string words;  // the gate's question, else the step's title
  std::string plan;   // the plan's title
  std::optional<Time> since;
};
KESH_JSON_RECORD(BoardPlanWait, KESH_F(id, "id"), KESH_F(kind, "kind"), KESH_F(words, "words"),
                 KESH_F(plan, "plan"), KESH_F(since, "since", json::kTimeNano, json::kOmitEmpty));

// Each part with the reason it could not be read ("" when it was). A slot
// read that fails shows as no held slot, as the board has always shown it.
struct BoardExtras {
  std::vector<work::MirelItem> mirel;
  std::string mirel_why;
  std::vector<BoardSlot> slots;
  int slot_limit = 0;
  std::vector<BoardPlanWait> waits;
  std::string waits_why;
};
KESH_JSON_RECORD(BoardExtras, KESH_F(mirel, "mirel", json::kOmitEmpty),
                 KESH_F(mirel_why, "mirel_why", json::kOmitEmpty), KESH_F(slots, "slots", json::kOmitEmpty),
                 KESH_F(slot_limit, "slot_limit", json::kOmitEmpty), KESH_F(waits, "waits", json::kOmitEmpty),
                 KESH_F(waits_why, "waits_why", json::kOmitEmpty));

// What the read reaches: the store's interfaces (a null one reads as its
// part's failure, the slots' as none), the state folder whose registry
// names the helpers' types, and the agent scope of a working folder.
struct BoardExtrasReads {
  work::Store* queue = nullptr;
  work::SlotStore* slots = nullptr;
  work::PlanStore* plans = nullptr;
  std::string state_dir;
  std::function<std::string(const std::string& folder)> scope_of;
};

// The three parts, read in turn under ctx; writes nothing.
BoardExtras ReadBoardExtras(const Context& ctx, const BoardExtrasReads& r);

}  // namespace kesh::workbridge
