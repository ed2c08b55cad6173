#pragma once
// Under which name the built-in project manager runs in a repository: the
// repositories that declare an agent of its own name (and not the prefixed
// one) see it as "kesh-mirel", every other repository as "mirel".
//
// Pure functions of their arguments, except that the declaring folders are
// resolved to repositories through workbridge::repositoryRefOf; safe from
// any thread.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kesh::registry {
struct State;
}

namespace kesh::engine {

// The repositories (ids, sorted by repository key) whose own declaration of
// an agent named like the built-in makes it run under its prefixed name
// there. st may be null: none.
std::vector<std::string> mirelDeclaringFor(const registry::State* st);

// Repository id to the name mirel runs under there.
std::function<std::string(std::string_view repository)> mirelRunsAs(std::vector<std::string> declaring);

}  // namespace kesh::engine
