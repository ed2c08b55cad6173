/*
 * Checks a plan id's form with one regular expression, compiled on first use.
 */
#include "work/ids.h"

#include <re2/re2.h>

#include "base/strings.h"

namespace kesh::work {

bool IsPlanID(std::string_view id) {
  static const re2::RE2 kPlanID("^P-[1-9][0-9]*$");
  return re2::RE2::FullMatch(TrimSpace(id), kPlanID);
}

}  // namespace kesh::work
