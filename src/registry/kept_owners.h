#pragma once
// The owning session of each process (PIDOwnersOf) of the registry state
// and recovered process ids read last, made again only when either moves.
//
// Not safe for concurrent use: the owner guards it (the engine's main lock).

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "registry/ends.h"
#include "registry/state_memo.h"

namespace kesh::registry {

class KeptOwners {
 public:
  // PIDOwnersOf(st->Sessions, recovered); none for a null state.
  const std::map<PidClaim, std::string>& Of(const std::shared_ptr<const State>& st,
                                            const std::map<std::string, int64_t>& recovered) {
    if (recovered_ != recovered) {
      owners_.Reset();
      recovered_ = recovered;
    }
    return owners_.Of(st, [&recovered](const State* s) {
      return s ? PIDOwnersOf(s->Sessions, recovered) : std::map<PidClaim, std::string>{};
    });
  }

 private:
  std::map<std::string, int64_t> recovered_;
  StateMemo<std::map<PidClaim, std::string>> owners_;
};

}  // namespace kesh::registry
