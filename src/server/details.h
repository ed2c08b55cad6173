#pragma once
// The check and failure replies of the server's own detail request, the
// map (detail_records.h), and the detail replies' bound. Internal to the
// server; pure functions, safe for concurrent use.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/detail_records.h"

namespace kesh::server {

// The most encoded bytes a detail reply may take (exactly this many pass).
inline constexpr size_t kMaxDetailReply = 1048576;

// The first thing wrong with a map request, as the sentence the reply
// carries (kInvalidArgument).
[[nodiscard]] Status Valid(const RepositoryMapRequest& r);

// "action must be generate, retry, set_auto, set_template, clear_template,
// set_alias or clear_alias", made once from the table of actions.
const std::string& RepositoryMapActions();

// A map reply with this status and reason, echoing the request id and the
// repository id only within their limits (128 and 4096 bytes).
RepositoryMapResult RepositoryMapFailure(const RepositoryMapRequest& r, std::string_view status,
                                         std::string reason);

}  // namespace kesh::server
