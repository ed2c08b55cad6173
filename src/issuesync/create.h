#pragma once
// A mirrored task's one GitHub issue: the body and labels it is opened
// with, the label looks, and the label creation the other writes reuse.
// The create handler itself is outboxSend::create (send_context.h): it finds
// the issue that already carries the task's marker or opens one, links the
// task, and publishes the claim of an agent already working on it. Pure
// functions here, safe for concurrent use.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "work/core/records.h"

namespace kesh::issuesync {

struct labelLook {
  std::string_view name;
  std::string_view color;
  std::string_view description;
};

// The fixed labels, ensured in every repository the mirror writes to.
inline constexpr std::array<labelLook, 3> mirrorLabelLooks{{
    {"kesh", "5319e7", "Work tracked by Kesh"},
    {"kesh:waiting", "fbca04", "Waiting on a person's answer"},
    {"kesh:in-progress", "0e8a16", "An agent is working on this"},
}};
inline constexpr std::string_view kAgentLabelPrefix = "agent:";
inline constexpr std::string_view kRepoLabelPrefix = "repo:";
inline constexpr std::string_view kNamedLabelColor = "1d76db";

// The look of label: the fixed table's, or the common one of an "agent:"
// or "repo:" label; false for any other label.
bool labelLookOf(std::string_view label, std::string& color, std::string& description);

// The task's words, the "Filed by … · via Kesh" footer and the marker last,
// within GitHub's bound.
std::string issueBody(const work::TaskDetail& td, std::string_view marker);

// "kesh", "agent:<agent>" with an agent, "repo:<short name among keys>",
// and "kesh:in-progress" when held.
std::vector<std::string> issueLabels(std::string_view agent, std::string_view repositoryKey, bool held,
                                     const std::vector<std::string>& keys);

}  // namespace kesh::issuesync
