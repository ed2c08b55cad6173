#pragma once
// The request types of the socket contract that the daemon answers when no
// family brings its own answer, named once for the server, the daemon, the
// engine and the families that declare the answers.
//
// Constants only; safe for concurrent use.

#include <array>
#include <string_view>

namespace kesh::wire {

inline constexpr std::string_view kReviewOutputType = "review_output";

// The workspace requests (wire::WorkspaceRequest's types), in the order the
// socket's verb table lists them.
inline constexpr std::array<std::string_view, 8> kWorkspaceRequestTypes = {
    "folder_check",     "workspace_keep",   "workspace_save",   "workspace_apply",
    "workspace_delete", "workspace_mirror", "workspace_unkeep", "suggestion_dismiss"};

}  // namespace kesh::wire
