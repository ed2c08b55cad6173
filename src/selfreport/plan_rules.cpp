/*
 * Builds the plan rules text on first use from the limit constants, so the wording follows when a
 * limit changes.
 */
#include "selfreport/plan_rules.h"

#include <fmt/format.h>

namespace kesh::selfreport {

const std::string& PlanRules() {
  static const std::string kRules = fmt::format(
      "one part per line: a short key (letters, digits, . - _; up to {} characters), then the "
      "words of the part. Blank lines and lines starting with # are ignored; at most {} parts",
      kPlanKeyMax, kPlanPartsMax);
  return kRules;
}

}  // namespace kesh::selfreport
