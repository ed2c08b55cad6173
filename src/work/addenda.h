#pragma once
// Relations between two board items (related, separate), each recorded
// once with its first reason, source and author. Callers hold the
// transaction they pass.

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

// The pair in stored order: the lower task number first (an id that is not
// "T-" and a number counts as 2147483647), equal numbers by byte order.
std::pair<std::string, std::string> relationPair(std::string_view x, std::string_view y);
// Records the relation unless the pair already has it with that verdict.
// Error: "work: recording that %s and %s are %s: %w".
[[nodiscard]] Status relate(store::Db& tx, std::string_view x, std::string_view y, std::string_view verdict,
                            std::string_view reason, std::string_view source, std::string_view by, Time now);

}  // namespace kesh::work
