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

#include "base/context_value.h"
#include "base/json.h"
#include "base/time.h"

namespace kesh::work {

// "issue|<repository key>|<number>|<stamp of at>": the task filed for a
// reopened issue, once per reopen when at is the last update before
// it was reopened.
std::string ReopenKey(std::string_view repository, int64_t number, Time at);

// What a filing's context may carry about where it came from. A task filed
// from an issue takes its sponsor from here when one is set; nothing sets
// it yet.
struct Stamp {
  std::map<std::string, json::Raw> Origin;  // facts for a filing's events; not read here
  std::string Sponsor;
  std::string SponsorProvenance;  // how the sponsor was found
};
inline constexpr ContextKey<Stamp> kStampKey{"work.filing_stamp"};

}  // namespace kesh::work
