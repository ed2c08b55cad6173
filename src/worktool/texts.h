#pragma once
// The texts every work-store outcome is told in, shared by the work, plan
// and explore tools and the owner's verbs so that an agent and the owner
// read the same words. Pure functions, except that createdText reads the
// owner's identity at the call.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "work/core/records.h"

namespace kesh::worktool {

// A refusal's own sentence (through any wrapping); the no-such-task
// sentence for the store's not-found error; otherwise the unreachable-
// service instruction with the error's message.
std::string workErrorText(const Error& err);
// The sentence confirming a created task: its sponsor, and whether it is
// blocked (naming its open blockers) or ready for its assignment.
std::string createdText(const work::Task& task);
// "1 task", "0 tasks", "2 tasks".
std::string workCount(int64_t n, std::string_view noun);

}  // namespace kesh::worktool
