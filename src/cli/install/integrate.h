#pragma once
// `kesh integrate`: the owner's command for setting up a machine. The
// first argument picks the subcommand; install's flags are parsed here
// (install_opts.h).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesh::cli {

int RunIntegrate(const std::vector<std::string>& args);

// The usage text, printed whole on standard error.
const std::string& IntegrateUsage();

// The repository of `uninstall --repo <path>` (none: the whole uninstall),
// or the usage error's exit code after printing it. sub is the word the
// verb was called by ("uninstall" or "remove"), as a refused flag names it.
struct UninstallArgs {
  std::optional<std::string> repo;
  int code = -1;  // -1: go on
};
UninstallArgs ParseUninstallArgs(const std::vector<std::string>& args, std::string_view sub = "uninstall");

}  // namespace kesh::cli
