#pragma once
// Who serves each plan, for the plan command: the coordinator that runs it
// and in which state, the sessions live on it, and the project manager's
// sessions and helper runs that serve it.
//
// Pure functions of borrowed inputs; safe from any thread.

#include <map>
#include <string>
#include <vector>

#include "planview/coordinator.h"

namespace kesh::planview {

struct PlanServer {
  std::string Coordinator;       // empty when none
  std::string CoordinatorState;  // "running", "done", "stopped"
  std::vector<std::string> Live;
  std::vector<std::string> Mirel;  // sorted, no repeats
  bool Running() const { return CoordinatorState == "running"; }
};

// Plans with neither a coordinator line nor a project-manager session have
// no entry. Null lists count as empty.
std::map<std::string, PlanServer, std::less<>> PlanServers(
    const std::vector<work::PlanView>& views, const std::map<std::string, std::vector<std::string>>& claims,
    const std::vector<wire::Session>& sessions, const std::vector<wire::Run>& runs, const StepRecords* steps,
    const registry::State* reg);

}  // namespace kesh::planview
