#pragma once
// The order of the health topic's fixed cards, which the desktop app and
// every reader of the topic rely on.

#include <array>
#include <string_view>

namespace kesh::wire {

inline constexpr std::array<std::string_view, 6> kCardOrder = {
    "daemon", "claude_code", "codex", "adapters", "transcripts", "certificate"};

}  // namespace kesh::wire
