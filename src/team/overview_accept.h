#pragma once
// The check a board overview's text passes before it is kept: the answer a
// local runtime wrote, and a teammate's overview on a pulled board. One
// paragraph of one to three sentences that the guard lets leave.
//
// Pure; safe for concurrent use (the guard's memo has its own lock).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kesh::team {

inline constexpr int64_t kMaxOverviewBytes = 600;
inline constexpr int64_t kMaxOverviewSentences = 3;

// The trimmed text, or an error whose text is one sentence saying why not.
[[nodiscard]] Result<std::string> AcceptOverview(std::string_view answer);
// Runs of ". ! ?" followed by a space or the end of the text.
int64_t sentenceCount(std::string_view text);

}  // namespace kesh::team
