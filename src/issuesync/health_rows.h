#pragma once
// The health card's mirror rows, rebuilt only when the work journal moves:
// notices for an unreadable workspaces file and for leftover
// .kesh/forge.toml files, one status row per mirrored or refused
// repository, the parked writes and the tasks offered to nobody. The cache
// also keeps the two facts each repositories scan learns.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "health/inputs.h"

namespace kesh::work {
class IssueMirror;
}

namespace kesh::issuesync {

class Host;

struct mirrorInputs {
  std::vector<health::MirrorStatus> Statuses;
  std::vector<health::ParkedRow> Parked;
  std::vector<health::ParkedLabel> ParkedLabels;
  std::vector<std::string> PickupLines;
  // The target keys whose mirror is on; only for the pickup lines.
  std::set<std::string> pickupTargets;
  friend bool operator==(const mirrorInputs&, const mirrorInputs&) = default;
};

// Lock order: the engine's main lock, then mu; never the other way.
struct mirrorStatusCache {
  std::mutex mu;
  int64_t seq = 0;    // the work journal sequence in was built for
  bool read = false;  // in is valid for seq
  // Shared with every gathering that answered it, never changed.
  std::shared_ptr<const mirrorInputs> in;
  bool workspacesUnreadable = false;
  std::set<std::string> ignored;  // repository keys whose main checkout holds .kesh/forge.toml
};

// The one empty record, shared.
std::shared_ptr<const mirrorInputs> NoMirrorInputs();

// The cached rows with fresh pickup lines. seq is the work store's last
// journal sequence, -1 when it gave none (then the rows are read anew).
// Never null; the cached record itself while its pickup lines stand.
std::shared_ptr<const mirrorInputs> mirrorStatuses(Host& host, work::IssueMirror* store, int64_t seq);
// The same without the pickup lines. Empty without a store.
std::shared_ptr<const mirrorInputs> mirrorStatusesCached(Host& host, work::IssueMirror* store, int64_t seq);

}  // namespace kesh::issuesync
