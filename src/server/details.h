#pragma once
// The checks, failure replies and bounds of the server's own detail requests
// (detail_records.h). Internal to the server; pure functions, safe for
// concurrent use.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/detail_records.h"

namespace kesh::server {

// The most encoded bytes a detail reply may take (exactly this many pass),
// and the longest failure message kept.
inline constexpr size_t kMaxDetailReply = 1048576;
inline constexpr size_t kMaxDetailMessage = 4096;

// The types of the detail reads the server itself bounds and queues on the
// task detail lane (the map request aside): its verb table's reads
// and the lines its dispatcher hands to the detail handler.
std::span<const std::string_view> ServedDetailTypes();

// Whether the request has its type, a request id of 1 to 128 bytes of valid
// UTF-8 and a task id of 1 to 64 bytes of valid UTF-8 without '/', '\',
// NUL, CR or LF.
bool Valid(const WorkDetailRequest& r);
// The first thing wrong with a map request, as the sentence the reply
// carries (kInvalidArgument).
[[nodiscard]] Status Valid(const RepositoryMapRequest& r);

// "action must be generate, retry, set_auto, set_template, clear_template,
// set_alias or clear_alias", made once from the table of actions.
const std::string& RepositoryMapActions();

// A reply of the kind with this status and message, echoing the request id
// and subject only within their limits; a message over 4096 bytes becomes
// the kind's "too_large" reply (not for the map).
WorkDetailResult WorkDetailFailure(const WorkDetailRequest& r, std::string_view status,
                                   std::string message);
RepositoryMapResult RepositoryMapFailure(const RepositoryMapRequest& r, std::string_view status,
                                         std::string reason);

// The reply as it may be sent: over 1,048,576 encoded bytes (or not
// encodable) it becomes the kind's "too_large" failure. A task detail reply
// of status "ok" has its detail checked first; a failing check becomes the
// failure of the status the check's error maps to, with the error's text.
WorkDetailResult BoundedWorkDetailResult(WorkDetailResult r);

}  // namespace kesh::server
