#pragma once
// The text an agent reads back from `work available`: what it may claim, in
// the store's order, with everything it must read before starting, or why
// nothing is offered. Pure text building.

#include <functional>
#include <string>
#include <string_view>

#include "work/verbs.h"

namespace kesh::worktool {

// standing: the caller's repository; short_name may be empty (ids are then
// shown as they are).
std::string offersText(std::string_view standing,
                       const std::function<std::string(std::string_view)>& short_name,
                       const work::Offers& offers);

}  // namespace kesh::worktool
