#pragma once
// The install's Codex roles: every agent known here gets a role in Codex's
// settings, so a Codex session can start a helper as a declared agent. The
// writing is the installer's; these print what it did, for the install
// (and its dry run), the uninstall and the list.
//
// Runs on the command's thread.

#include <string>
#include <vector>

#include "integrate/roles.h"
#include "cli/common/install_opts.h"
#include "onboard/selection.h"

namespace kesh::cli {

// The role names wanted for the writable repositories: the built-ins, then
// each declaring folder's names, each followed by the renamed built-ins
// there. Duplicates stay.
std::vector<std::string> RoleNamesFor(const std::vector<std::string>& repos);

struct DeclaredNamesHere {
  std::vector<std::string> names;
  bool readable = true;  // false when a governing file could not be read
};
DeclaredNamesHere DeclaredHere(const std::string& folder);

// The report lines of an install's result.
std::vector<std::string> RolesLines(const integrate::RolesResult& r, bool dry);
// Gives 0, or 1 after a failed step.
int InstallRolesStep(const InstallOpts& opts, const onboard::Selection& sel);

std::string UninstallRolesLine(const integrate::RolesResult& r);
// *changed (when given) says whether the configuration's text changed.
int UninstallRolesStep(const InstallOpts& opts, bool* changed = nullptr);

// The roles paragraph of the list.
void ListRoles(const InstallOpts& opts);

}  // namespace kesh::cli
