#pragma once
// The judge's prompt: its fixed instructions and the quoted task blocks, and
// the text helpers every judge of this component quotes with, so that no
// quoted text can open or close a block. Pure functions.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "relatedwork/judge.h"
#include "work/tasks/related.h"

namespace kesh::relatedwork {

// The fixed instructions at the head of every filing's prompt.
std::string_view JudgeInstructions();

// The instructions, the new task under "NEW", each candidate's block in the
// given order, and the closing request.
std::string JudgeInput(const DraftText& draft, const std::vector<work::Candidate>& candidates);

// White space folded to single blanks and trimmed; past 240 code points cut
// to them and "…" added.
std::string sentence(std::string_view s);
// "<<<" becomes "‹‹‹" and ">>>" becomes "›››".
std::string defuse(std::string_view s);
// White space folded to single blanks and trimmed, then defused.
std::string oneLine(std::string_view s);
// Defused; past limit code points cut to them and " …(cut)" added.
std::string clipTo(std::string_view s, size_t limit);
// Appends one task's quoted block (id, title, then what is not empty).
void writeTask(std::string& out, std::string_view id, std::string_view title,
               std::string_view summary, std::string_view description,
               std::string_view acceptance);

// The first n code points of s (all of it when shorter).
std::string_view firstRunes(std::string_view s, size_t n);

}  // namespace kesh::relatedwork
