#pragma once
// A mirrored task's agent labels: how the "agent:" labels are read
// and kept on its link, which tasks are parked (their labels name no single
// agent, so nobody is offered them), and the sentences an agent gets when a
// label change took its task away. The store operations that change them
// are IssueMirror's (issue_mirror.h); these are the pieces the work verbs
// use inside their own transactions. Pure functions, or reads on the
// caller's transaction.

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "work/core/records.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

// The notes of an attempt a label change ended ("handed_off").
inline constexpr std::string_view kLabelChangedNote = "the agent label was changed on GitHub to ";
inline constexpr std::string_view kNoSingleAgentNote = "the agent label on GitHub no longer names one agent";
// The note of an attempt ended because its issue was assigned to someone else.
std::string assignedAwayNote();

// Whether the trimmed, lower-cased label begins with "agent:".
bool IsAgentLabel(std::string_view label);
// The agent labels among labels: trimmed, lower-cased, distinct, sorted by
// bytes.
std::vector<std::string> AgentLabelsOf(const std::vector<std::string>& labels);
// The agent_labels column: empty text when never seen, else the JSON list
// ("[]" for none).
std::string agentLabelsColumn(const std::vector<std::string>& labels, bool seen);
// The column read back: blank or not a JSON list of texts is (none, false).
std::pair<std::vector<std::string>, bool> readAgentLabels(std::string_view column);

// Whether the task's link is parked, with its agent_labels column; not
// parked for no link or no table. Error: "work: reading %s's issue label: %w".
struct parkedLabel {
  bool Parked = false;
  std::string Labels;
};
[[nodiscard]] Result<parkedLabel> parkedLabelTx(const Context& ctx, store::Db& tx, std::string_view task);
// Every task whose link is parked; none without the table. Error: "work:
// reading the parked tasks: %w".
[[nodiscard]] Result<std::set<std::string>> parkedTasksTx(const Context& ctx, store::Db& tx);

// The refusal to claim a parked task, naming its agent labels.
Error parkedClaimRefusal(std::string_view task, std::string_view labels_column);
// The refusal for a session whose last attempt a label change ended, by the
// attempt's note; Ok for any other note.
[[nodiscard]] Status labelRefusal(std::string_view task, const Task& t, const Attempt& last);

}  // namespace kesh::work
