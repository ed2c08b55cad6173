#pragma once
// The ids of a sessions topic's open sessions (no end, a non-blank id), in
// topic order. Views into the topic's own rows, made for each ask: a copy
// held between builds cost a heap block and a string a session.

#include <string_view>
#include <vector>

#include "base/time.h"
#include "wire/topics_sessions.h"

namespace kesh::engine {

// The views stay good while sessions is neither changed nor freed.
inline std::vector<std::string_view> OpenSessionIdsOf(const wire::Sessions& sessions) {
  size_t open = 0;
  for (const wire::Session& s : sessions.sessions) open += IsZero(s.ended_at) && !s.id.empty();
  std::vector<std::string_view> ids;
  ids.reserve(open);
  for (const wire::Session& s : sessions.sessions) {
    if (IsZero(s.ended_at) && !s.id.empty()) ids.push_back(s.id);
  }
  return ids;
}

}  // namespace kesh::engine
