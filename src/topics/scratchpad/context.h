#pragma once
// The facts a model check is shown about one Scratchpad line, in the
// related-work judges' candidate record: what was said and to whom, what it
// was said on, the tasks it names, what the same conversation did next and
// what the owner said later in the same session. The builder's parts of it
// (candidate, saidOnFor, namedFor, openedNext, nextFor, laterFor) are
// defined in context.cpp with these helpers.
//
// Pure functions, safe for concurrent use.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "registry/model.h"
#include "topics/scratchpad/tables/records.h"
#include "relatedwork/scratchpad_input.h"
#include "topics/scratchpad/page.h"
#include "work/board/recent.h"

namespace kesh::topics::scratchpad {

// What words were said on: the task, and whether it was found by the
// session's claim rather than a running attempt.
struct scratchSaidOnFound {
  const kesh::work::ScratchpadTask* task = nullptr;
  bool last = false;
};

// The said-on record of the task; every field empty without one.
relatedwork::ScratchpadSaidOn saidOnTask(const kesh::work::ScratchpadTask* task, bool last);

// "typed" for a statement's line, "pr_item" for a pull-request section's,
// else "answer".
std::string scratchFrom(std::string_view source_kind);
// The state of a pull request as the check is shown it: "open", "closed",
// "merged", else "unknown".
std::string scratchPRState(std::string_view state);

// Every task id ("T-" and digits, standing as a word) in the text, in
// order, repeats kept.
std::vector<std::string> scratchTaskIDsIn(std::string_view text);
// The task ids the line mentions, each once, in order of first appearance
// over its question, typed words, words and each pick's label and text.
std::vector<std::string> scratchRefsOf(const scratchpadEntry& e);

// An answer's header, or else its question's first sentence cut to 120
// characters; and its picked labels, trimmed, empty ones dropped.
std::string scratchLaterHeader(const registry::OwnerAnswerRow& a);
std::vector<std::string> scratchLaterPicks(const registry::OwnerAnswerRow& a);

// Lower-cased trimmed agent name → the first sentence of its purpose. A
// name spelt with two different purposes has none.
std::map<std::string, std::string> scratchAgentPurposes(
    const registry::AgentTable& agents);

// The options the question offered, in order, their labels trimmed.
std::vector<relatedwork::ScratchpadOffered> scratchOffered(const registry::OwnerAnswerRow& a);

}  // namespace kesh::topics::scratchpad
