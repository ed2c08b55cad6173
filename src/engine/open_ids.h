#pragma once
// The ids of a sessions topic's open sessions (no end, a non-blank id), in
// topic order, made again only when they moved: most builds ask the work
// store about the same ones.
//
// Not safe for concurrent use: the owner guards it (the engine's main lock).

#include <string>
#include <vector>

#include "base/time.h"
#include "wire/topics_sessions.h"

namespace kesh::engine {

class OpenSessionIds {
 public:
  // The ids of sessions; the reference stays good until the next call.
  const std::vector<std::string>& Of(const wire::Sessions& sessions) {
    size_t n = 0;
    bool same = true;
    for (const wire::Session& s : sessions.sessions) {
      if (!IsZero(s.ended_at) || s.id.empty()) continue;
      if (n >= ids_.size() || ids_[n] != s.id) {
        same = false;
        break;
      }
      ++n;
    }
    if (same && n == ids_.size()) return ids_;
    // Sized to the ids: held between builds, a doubled vector's spare half
    // cost twenty bytes a session.
    size_t open = 0;
    for (const wire::Session& s : sessions.sessions) open += IsZero(s.ended_at) && !s.id.empty();
    ids_ = std::vector<std::string>();
    ids_.reserve(open);
    for (const wire::Session& s : sessions.sessions) {
      if (IsZero(s.ended_at) && !s.id.empty()) ids_.push_back(s.id);
    }
    return ids_;
  }

 private:
  std::vector<std::string> ids_;
};

}  // namespace kesh::engine
