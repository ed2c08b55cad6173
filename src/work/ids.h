#pragma once
// The forms of work-item ids. Pure functions, safe for concurrent use.

#include <string_view>

namespace kesh::work {

// Whether the id, trimmed of surrounding white space, is a project plan id:
// "P-" followed by a decimal number without leading zeros ("P-7", not "P-07").
bool IsPlanID(std::string_view id);

}  // namespace kesh::work
