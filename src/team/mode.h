#pragma once
// The team mode of this machine, one of four words the team state gives and
// the team sentences read: not signed in, signed in on no team, Solo (nothing
// is sent) and on a team. Constant data; safe for concurrent use.

#include <string_view>

namespace kesh::team {

inline constexpr std::string_view kModeSignedOut = "signed_out";  // no login or no machine key
inline constexpr std::string_view kModeNone = "none";             // signed in, on no team
inline constexpr std::string_view kModeSolo = "solo";             // the Solo switch is on
inline constexpr std::string_view kModeTeam = "team";

}  // namespace kesh::team
