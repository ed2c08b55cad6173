#pragma once
// `kesh plan`: the owner's terminal verb over the machine's project plans.
// Plans are drafted, routed and started by the project-manager agent through
// its `plan` tool; from here the owner lists and reads them, answers a
// gate, supplies a handoff, stops a plan and checks its branch
// (plan_check.h). One thread; keeps nothing between runs.

#include <cstdio>
#include <string>
#include <vector>

namespace kesh::cli {

// The dispatcher's entry: runPlanTo on the process's standard streams.
int RunPlan(const std::vector<std::string>& args);
// The verb over the words after `plan`: 0 on success, 1 on a failure, 2 on
// a usage error.
int runPlanTo(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);
// The usage text (fifteen lines).
void planUsage(std::FILE* w);
std::string planUsageText();

}  // namespace kesh::cli
