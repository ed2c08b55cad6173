#pragma once
// The one form every repository path of the write-consent selection is
// stored and compared in: absolute, links resolved, and a folder inside a
// checkout or a linked worktree folded to its main checkout. Safe for
// concurrent use.

#include <string>
#include <string_view>

namespace kesh::onboard {

// The path cleaned with its links resolved; an element that does not exist
// yet is kept as given after the deepest part that does, at most 64 of
// them. The cleaned path when nothing resolves.
std::string ResolveSymlinks(std::string_view path);

// Empty for an empty path. Otherwise the absolute path (as given when it
// cannot be made absolute); as it is when the stay-out guard keeps it out;
// else resolved, and, when that is an existing folder, folded to its main
// checkout and resolved again. Never fails: a path that cannot be resolved
// or looked up in git keeps the best form reached.
std::string Canonical(std::string_view path);

}  // namespace kesh::onboard
