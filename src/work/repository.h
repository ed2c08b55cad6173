#pragma once
// Repository identity as the stores compare it: a repository id's key, and
// whether two ids name the same repository. Pure functions on text, safe for
// concurrent use.

#include <string>
#include <string_view>

namespace kesh::work {

// The id with surrounding white space removed and every letter lower-cased.
std::string RepositoryKey(std::string_view id);
// True when both keys are equal and not empty: a blank id never matches.
bool SameRepository(std::string_view a, std::string_view b);

}  // namespace kesh::work
