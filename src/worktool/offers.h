#pragma once
// The texts an agent reads back when it looks for work (`work available`:
// what it may claim, in the store's order, with everything it must read
// before starting, or why nothing is offered) and when it asks its owner
// (the options as the owner sees them, mirel's prepared reading, what
// became of the rule key), and the check of a prepared reading's argument.
// Pure text building.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "work/core/records.h"
#include "work/verbs.h"

namespace kesh::worktool {

// standing: the caller's repository; short_name may be empty (ids are then
// shown as they are).
std::string offersText(std::string_view standing,
                       const std::function<std::string(std::string_view)>& short_name,
                       const work::Offers& offers);

// The `prepared` argument of prepare (JSON text): none for blank or null;
// else an object whose keys are exactly some of decision, context, reason
// and suggested, each text. Errors: a Refusal with the sentence naming
// what is wrong, ending "Nothing was stored.".
[[nodiscard]] Result<std::optional<work::QuestionPrepared>> preparedOf(std::string_view raw);
// Each non-empty part as lead, its label, ": " and the words.
std::string preparedLines(const work::QuestionPrepared& p, std::string_view lead);
// "Mirel's reading R-7, stored by mirel, as filed".
std::string readingHeading(const work::HumanRequest& q);
// The reading copied onto the question, or empty without one.
std::string askedPreparedText(const work::HumanRequest& q);
// One line per option, in the asker's order, marking the recommended.
std::string optionLines(const work::HumanRequest& q);
// What became of the question's rule key; empty without one.
std::string ruleKeyText(const work::HumanRequest& q);
// The ask-human reply for a question filed on a draft.
std::string draftAskedText(const work::HumanRequest& q);

}  // namespace kesh::worktool
