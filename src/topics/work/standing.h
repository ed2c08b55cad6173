#pragma once
// The facts of a task's standing line gathered on the engine's side: the
// open question or last answer, who took the task elsewhere, the working
// run, what its session last said, and the task's pull requests as GitHub
// last answered for them. The words and lines are the work store's
// (work/standing.h).
//
// Pure over their inputs except rowStanding, which records the working run
// in the index it is given; the caller holds the engine's main lock then.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "work/board/board_lines.h"
#include "work/core/detail.h"
#include "work/core/questionfacts.h"
#include "work/core/standing.h"

namespace kesh::outputs {
struct State;
}

namespace kesh::topics::work {

struct leaseRuns;

// The question a task's standing reads: the one asked last.
struct taskQuestions {
  std::optional<kesh::work::StandingQuestion> open;  // absent once answered
  std::string answer;
  Time at{};
};
// Task id to its question; a later question replaces the kept one only
// when asked strictly later.
std::map<std::string, taskQuestions> openQuestionsByTask(const std::vector<kesh::work::OpenQuestion>& qs);

// The task row's standing; records its working run in lr's byTask and
// helperHeld when those exist. forge may be null (no answers).
wire::Standing rowStanding(const kesh::work::TaskRow& row, std::string_view agent, const taskQuestions* q,
                           const ::kesh::outputs::State* forge, const leaseRuns& lr);

// Sets the detail's Standing, Working and PRs; nothing for a null detail.
// Only reads lr.
void attachDetailStanding(kesh::work::Detail* d, const ::kesh::outputs::State* forge, const leaseRuns& lr);

// The task's pull requests, newest ref first, one per pull request.
std::vector<kesh::work::DetailPR> taskPRs(const std::vector<kesh::work::Ref>& refs, std::string_view repository,
                                    const ::kesh::outputs::State* forge);
// The open ones of taskPRs.
std::vector<kesh::work::StandingPR> openPRNumbers(const std::vector<kesh::work::Ref>& refs,
                                            std::string_view repository,
                                            const ::kesh::outputs::State* forge);

// "PR #7" in the task's own repository (or without one), else "owner/name#7".
std::string prName(const kesh::work::Ref& ref, std::string_view repository);
// The pull request's address on GitHub; empty without an owner and name.
std::string pullRequestURL(const kesh::work::Ref& ref, std::string_view repository);

}  // namespace kesh::topics::work
