#pragma once
// The issue mirror's writes that filing intake asks for. The outbox that
// would carry them to GitHub is not part of this build: each call here
// queues nothing and returns no error until the mirror's outbox lands.

#include <string_view>

#include "base/error.h"
#include "work/records.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

// The comment on the target's GitHub issue carrying an addendum's words,
// keyed "comment|<target>|a<id>", when the target has an issue target.
[[nodiscard]] inline Status queueAddendumComment(store::Db&, std::string_view /*target*/, const Addendum&) {
  return Ok();
}

}  // namespace kesh::work
