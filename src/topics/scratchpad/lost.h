#pragma once
// Questions an assistant asked the owner before its session ended: each
// stands on the repository's board, under "Paused", for three days after
// the session ended, and says why once it left. The page build's finders
// (scratchBuild::lostQuestions, scratchBuild::lostLeftWhy) are defined in
// lost.cpp; this is their pure helper.

#include <string>
#include <string_view>

namespace kesh::topics::scratchpad {

// The first trimmed line ending in "?", else the first non-empty one.
std::string scratchAskingLine(std::string_view question);

}  // namespace kesh::topics::scratchpad
