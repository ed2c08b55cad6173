#pragma once
// The one rule for a team's name. The team service applies it when a team
// is made or renamed; a machine applies it before it keeps a name a
// service gives it (a board, a team list, a reply to create or join) and
// in the gate its summaries pass. Every member's screen shows the name and
// every summary carries it, so a name one side keeps the other must never
// refuse: a machine whose gate refused its own team's name would send
// nothing again. Pure functions; safe for concurrent use.

#include <cstddef>
#include <string_view>

namespace kesh {

// The most characters (code points) a team's name may hold.
inline constexpr size_t kTeamNameMaxChars = 300;

enum class TeamNameFault {
  kNone = 0,
  kEmpty,    // nothing but white space
  kControl,  // a control, line or format character, or bytes that are not UTF-8
  kTooLong,  // over kTeamNameMaxChars
  kSecret,   // a word shaped like a token or a credential (WithoutSecrets)
};

// The first fault of the name, as given (the service trims a name first).
TeamNameFault TeamNameFaultOf(std::string_view name);
// What is wrong, to follow "the team's name" or a quoted name in a
// sentence: "holds a control character, a line break or a format character
// (such as a right-to-left override or a zero-width space)"; empty for none.
std::string_view TeamNameWhy(TeamNameFault fault);

}  // namespace kesh
