#include "team/page/topic_inputs.h"

#include "base/strings.h"
#include "team/internal/words_internal.h"

namespace kesh::team {

int64_t ageSeconds(Time now, Time at) {
  if (IsZero(at) || !(at < now)) return 0;
  // Saturated, so the far ends of Time cannot overflow.
  return internal::Elapsed(at, now).count() / kSecond.count();
}

bool seenIn(const HereRemotes* here, std::string_view remote) {
  if (here == nullptr) return false;
  const auto it = here->find(ToLower(TrimSpace(remote)));
  return it != here->end() && it->second;
}

}  // namespace kesh::team
