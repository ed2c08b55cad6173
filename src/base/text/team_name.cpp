#include "base/text/team_name.h"

#include "base/strings.h"
#include "base/text/outside_text.h"
#include "base/utf8.h"

namespace kesh {

TeamNameFault TeamNameFaultOf(std::string_view name) {
  if (TrimSpace(name).empty()) return TeamNameFault::kEmpty;
  // The one sanitiser decides: what it would write otherwise than as it
  // came (controls, line and paragraph separators, direction overrides,
  // zero-width characters, invalid bytes) has no place in a name shown on
  // every member's screen.
  if (VisibleControls(name) != name) return TeamNameFault::kControl;
  if (name.size() > kTeamNameMaxChars && RuneCount(name) > kTeamNameMaxChars) return TeamNameFault::kTooLong;
  if (WithoutSecrets(name) != name) return TeamNameFault::kSecret;
  return TeamNameFault::kNone;
}

std::string_view TeamNameWhy(TeamNameFault fault) {
  switch (fault) {
    case TeamNameFault::kNone:
      return "";
    case TeamNameFault::kEmpty:
      return "is empty";
    case TeamNameFault::kControl:
      return "holds a control character, a line break or a format character (such as a right-to-left override "
             "or a zero-width space)";
    case TeamNameFault::kTooLong:
      return "is longer than 300 characters";
    case TeamNameFault::kSecret:
      return "holds a word shaped like a token or a credential";
  }
  return "";
}

}  // namespace kesh
