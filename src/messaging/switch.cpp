/*
 * Asks the given lookup for KESH_MESSAGING at each call; an empty lookup function counts like an
 * unset variable.
 */
#include "messaging/switch.h"

#include "base/strings.h"

namespace kesh::messaging {

bool Off(const platform::EnvLookup& env) {
  std::optional<std::string> v = env ? env("KESH_MESSAGING") : std::nullopt;
  if (!v) return false;
  const std::string word = ToLower(TrimSpace(*v));
  return word == "0" || word == "no" || word == "off" || word == "false";
}

}  // namespace kesh::messaging
