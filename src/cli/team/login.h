#pragma once
// `kesh login`: signs this machine's owner in to the team service with
// GitHub's device sign-in, printing each step, offering to copy the code
// and open the sign-in page, and keeping the machine key in team.json
// (0600). An interrupt or terminate cancels the sign-in.

#include <string>
#include <vector>

#include "base/error.h"

namespace kesh::cli {

// 0 after the usage text or a confirmed sign-in; 1 on every failure.
int RunLogin(const std::vector<std::string>& args);

// Opens a sign-in address in the browser (xdg-open). Only an https://
// address, or http:// to this machine, is opened; any other is refused
// with a sentence that names it. Errors are sentences for the owner.
Status openInBrowser(const std::string& address);

}  // namespace kesh::cli
