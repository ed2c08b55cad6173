#pragma once
// The rules a declared plan must keep, as the step tool's schema and the
// step verb's usage quote them.

#include <string>

namespace kesh::selfreport {

inline constexpr int kPlanKeyMax = 24;
inline constexpr int kPlanPartsMax = 40;

// The rules text, formatted once.
const std::string& PlanRules();

}  // namespace kesh::selfreport
