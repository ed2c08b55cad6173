#pragma once
// What flows back from GitHub into the work store beside closes and labels:
// the key of a task filed for a reopened issue, and the stamp a filing's
// context may carry (its origin and its sponsor). The operations that file,
// re-point and reword are IssueMirror's (issue_mirror.h). Pure functions
// and plain records.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/sync/context_value.h"
#include "base/json.h"
#include "base/time.h"

namespace kesh::work {

// "issue|<repository key>|<number>|<stamp of at>": the task filed for a
// reopened issue, once per reopen when at is the last update before
// it was reopened.
std::string ReopenKey(std::string_view repository, int64_t number, Time at);

}  // namespace kesh::work
