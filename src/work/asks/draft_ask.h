#pragma once
// The owner's question on a draft: its three fixed choices, who is named as
// asking, which task may take the draft, and the words of a question asked
// again. The store's methods that ask, answer and settle (asks.h) build on
// these. Pure functions over values, safe for concurrent use.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "work/core/records.h"

namespace kesh::work {

// The asking session of the daemon's own questions on drafts.
inline constexpr std::string_view kDaemonScan = "the daemon's scan";
// What a question handed back says when the asker's rule key was dropped.
inline constexpr std::string_view kDraftRuleKeyDropped =
    "a question on a draft never carries one — your owner decides every draft themselves, and no "
    "standing rule "
    "may answer for them";

// Who a draft's question names as asking: "Kesh" for the daemon's scan,
// else the ask agent, else the draft's filing agent, else "a session with
// no agent (<drafted_by or created_by_session>)".
std::string draftAskerOf(std::string_view session, std::string_view ask_agent, const Task& draft);
// "file", "add-to" (only with a close task) and "dont-file", in that order,
// each consequence ending " Asked by <asker>.".
std::vector<QuestionOption> DraftOptions(std::string_view close, std::string_view asker,
                                         const Task& draft);
// An open task with the draft's address: both repositories blank, or the
// same repository.
bool canTakeDraft(const Task& candidate, const Task& draft);
// Why the chosen task cannot take the draft, as it ends "but T-3 ...":
// "no longer exists", "is <state words> now", or "is in another repository
// now" for an open task whose repository is no longer the draft's.
std::string cannotTakeReason(const std::optional<Task>& target, const Task& draft);
// The question asked again: the earlier preamble stripped, a new one on top.
std::string askAgainText(std::string_view draft, std::string_view target, std::string_view reason,
                         std::string_view old_question);

}  // namespace kesh::work
