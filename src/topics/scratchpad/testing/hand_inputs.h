#pragma once
// Test support: the repository the Scratchpad tests build pages for, and
// the bare inputs of a build over it that a test then fills by hand.

#include <string>

#include "base/time.h"
#include "base/zone.h"
#include "topics/scratchpad/inputs.h"

namespace kesh::topics::scratchpad::scratchtest {

inline const std::string kRepo = "remote:github.com/acme/kesh";

// The repository "kesh" at now, in UTC, with nothing read yet.
inline scratchpadInputs HandInputs(Time now) {
  scratchpadInputs in;
  in.RepoID = kRepo;
  in.ShortName = "kesh";
  in.Now = now;
  in.Loc = TimeZone::UTC();
  return in;
}

}  // namespace kesh::topics::scratchpad::scratchtest
