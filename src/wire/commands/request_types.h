#pragma once
// The request types of the socket contract that the daemon answers when no
// family brings its own answer, named once for the server, the daemon, the
// engine and the families that declare the answers.
//
// Constants only; safe for concurrent use.

#include <string_view>

namespace kesh::wire {

inline constexpr std::string_view kReviewOutputType = "review_output";

}  // namespace kesh::wire
