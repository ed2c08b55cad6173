#pragma once
// Teams and their repositories: the pure pieces of the team calls (the
// presence words, the normal forms a create stores, the sentence for a
// forge that does not answer). The calls themselves are Service methods
// (service.h). Pure functions.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kesh::teamsvc {

// The remote the "is not an origin remote" sentences end with.
inline constexpr std::string_view kExampleRemote = "github.com/Skeld/kesh";

// "online" under 120 s (a time ahead of now included), "away" under 24 h,
// else "offline"; the zero time is "offline".
std::string PresenceAt(Time last_seen, Time now);
// The normal forms of a create's remotes, blanks skipped, once each,
// sorted; 422 for an entry without "/", quoted as sent.
[[nodiscard]] Result<std::vector<std::string>> NormalizeRemotes(const std::vector<std::string>& remotes);
// An unreachable forge becomes the candidates' 409 sentence; anything else
// passes unchanged.
Error GithubDown(const Error& err);

}  // namespace kesh::teamsvc
