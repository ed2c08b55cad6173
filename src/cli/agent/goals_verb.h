#pragma once
// `kesh goals`: shows whether the one-line goal summaries of sessions are
// on, and switches them for this machine through the goals file in the state
// folder; `kesh goal` and the retired sub-verbs say what replaced the goal
// records. One verb run per process.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace kesh::cli {

// The sub-verbs of the retired goal records.
inline constexpr std::string_view kRetiredGoalVerbs[] = {"create", "start", "reach", "abandon",
                                                         "mission", "done", "drop"};

// The words after "goals": 0, 1 when the switch file cannot be written, 2
// for a word outside the table. Only the first word counts.
int runGoals(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);
int RunGoals(const std::vector<std::string>& args);

// The status lines for cfg, with raw_env the trimmed KESH_GOALS (empty when
// unset or blank).
std::string goalsStatusText(const config::Config& cfg, std::string_view raw_env);

// What replaced the goal records, "kesh goal <sub>: retired." first when a
// sub-verb is given, or the same facts as one JSON document; 0, or 1 when
// the document cannot be written.
int runGoalRetired(std::string_view sub, std::FILE* out, bool json = false);
// The dispatcher's row for "goal": the word after it, or none.
int RunGoalRetired(const std::vector<std::string>& args);

}  // namespace kesh::cli
