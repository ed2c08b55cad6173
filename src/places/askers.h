#pragma once
// Which sessions have a question on the work board that is neither
// answered nor lost: a live prompt or a question of a work agent's queue.
// The attention counts and the project manager's topic read the same set,
// so a session's wait is counted once, through its question. A pure
// function of the board given; safe from any thread.

#include <set>
#include <string>

#include "wire/topics_work.h"

namespace kesh::places {

// work may be null: none. Questions without a session are left out.
std::set<std::string, std::less<>> questionAskers(const wire::Work* work);

}  // namespace kesh::places
