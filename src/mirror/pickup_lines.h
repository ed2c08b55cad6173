#pragma once
// The health card's lines about the issues pickup passed over, by reason,
// and the line for a GitHub login that is not the owner's Kesh sign-in.
// Pure functions, safe for concurrent use.

#include <cstdint>
#include <string>
#include <string_view>

namespace kesh::mirror {

// The count's line; meant for counts above 0.
std::string PickupOlderLine(int64_t n);
std::string PickupUnmirroredLine(int64_t n);
std::string PickupUndeclaredLine(int64_t n);

std::string LoginLine(std::string_view githubLogin, std::string_view signInLogin);

}  // namespace kesh::mirror
