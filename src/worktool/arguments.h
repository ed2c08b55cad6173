#pragma once
// What the `work` tool says of arguments it will not act on, before any
// action runs: a member of the wrong kind, and a value longer than any of
// its form can be. Each answer is one sentence naming the argument; a value
// it quotes is cut to its form's length, so a reply never carries back the
// bulk a caller sent. Pure functions; safe for concurrent use.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "worktool/actions.h"

namespace kesh::worktool {

// The longest each form of value can be. Every id the system gives (T-n,
// P-n/<step key of at most 24 bytes>, E-n, R-n, S-n) fits the first; an
// agent's name or a word of the tool's vocabulary the second; a path the
// third.
inline constexpr size_t kMaxIDBytes = 64;
inline constexpr size_t kMaxWordBytes = 256;
inline constexpr size_t kMaxPathBytes = 4096;

// The sentence for arguments (the call's JSON) that did not decode into
// workArgs: the member and the kind it must be, or, for text that is not
// JSON at all, the parser's words.
std::string workArgsDecodeRefusal(std::string_view arguments, const Error& err);

// The sentence for the first argument longer than its form allows; none
// when every one fits.
std::optional<std::string> workArgsBoundRefusal(const workArgs& a);

}  // namespace kesh::worktool
