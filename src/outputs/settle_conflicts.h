#pragma once

// Held merge-conflict notices whose conflict has gone (a new head commit, a
// merge, a close or a mergeable verdict) are dropped before anyone is told
// of them, and their records settled "superseded".

#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "forge/notices.h"
#include "outputs/store.h"

namespace kesh::outputs {

struct SettledConflicts {
  bool dropped = false;  // held notices were removed, even when status failed after
  Status status;
};

// Takes the notices file's lock, then one outputs update; never both at once.
SettledConflicts SettleGoneMergeConflicts(Store& out, const NoticeStore& notices,
                                          const std::vector<HeldNotice>& held, Time now);

}  // namespace kesh::outputs
