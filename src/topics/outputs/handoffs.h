#pragma once
// One read of the work store's handed-off branches within an outputs tick:
// the poll makes it, the pass keeps the latest one for the merge completion.
// A plain value; the pass's thread fills it and hands it over whole.

#include <optional>
#include <vector>

#include "base/error.h"
#include "work/verbs.h"

namespace kesh::topics::outputs {

struct HandoffRead {
  std::vector<kesh::work::HandedOffBranch> list;
  std::optional<Error> err;
  bool done = false;  // whether the read was made
};

}  // namespace kesh::topics::outputs
