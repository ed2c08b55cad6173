#pragma once
// Pieces the agent roster and the sessions list share: the one-line
// evidence behind a state, the hint printed while the runtimes' hooks are
// missing, and a folder written with the home folder as "~". Plain functions.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "integrate/hook_entries.h"
#include "wire/records.h"

namespace kesh::cli {

// The evidence parts that are present, joined by " · "; "(none — that is a
// bug)" when none is.
std::string EvidenceLine(const wire::Evidence& e);

// "hooks are not installed for …" and what that costs, naming each runtime
// whose folder exists and whose hooks are missing; nothing when there is
// none.
std::string HookHint(const std::vector<integrate::HookStatus>& statuses);

// The folder with the home folder written "~": only the home itself or a
// path below it (home + "/"), so a sibling such as /home/al2 stays whole.
// "—" for an empty path; unchanged when home is empty.
std::string ShortPath(std::string_view path, std::string_view home);
// The same with the owner's home folder.
std::string ShortPath(std::string_view path);

}  // namespace kesh::cli
