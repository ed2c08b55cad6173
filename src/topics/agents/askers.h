#pragma once
// Which sessions have a question on the work board that is neither
// answered nor lost. A pure function of the board given; safe from any
// thread.

#include <set>
#include <string>

#include "wire/topics_work.h"

namespace kesh::topics::agents {

// work may be null: none. Questions without a session are left out.
std::set<std::string, std::less<>> questionAskers(const wire::Work* work);

}  // namespace kesh::topics::agents
