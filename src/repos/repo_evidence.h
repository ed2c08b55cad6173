#pragma once
// Repository evidence the agent-declaration readers need: the notice that
// reading a folder will make the system ask the owner for access, and the
// main checkout of a repository (worktrees.h). Safe for concurrent use.

#include <functional>
#include <string>
#include <string_view>

#include "repos/worktrees.h"

namespace kesh::outputs {

// ---- Privacy-protected folders ----------------------------------------------

// The name of the privacy-protected folder ("Documents", "Desktop",
// "Downloads") an absolute, cleaned path lies in; empty when none. Linux
// protects no folder this way, so the default is no check at all (an empty
// function), and a path is then not even made absolute to be asked about.
using ProtectedFolderFn = std::function<std::string(const std::string& abs_path)>;
// The check NotePrivateAccess uses; tests replace it.
ProtectedFolderFn& ProtectedFolderCheck();

// Tells the owner on standard error, once per process for each pair of path
// and reason, that reading path will make the system ask for access, when
// the path (absolute against the working folder, cleaned) lies in a
// protected folder. Never fails.
void NotePrivateAccess(std::string_view path, std::string_view why);

// The main checkout (PrimaryCheckout, CheckoutResult) lives in worktrees.h.

}  // namespace kesh::outputs
