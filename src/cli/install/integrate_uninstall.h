#pragma once
// The charter half of `kesh integrate uninstall`: the contract blocks the
// install recorded as written are taken out of the charters again, edited
// ones only with the owner's yes, and the receipt keeps what was left.
// Files the install drew are named and never deleted.
//
// Runs on the command's thread; the receipt is saved under the write-consent
// lock.

#include <cstdio>
#include <string>
#include <string_view>

#include "integrate/charters.h"
#include "cli/install/install_finish.h"
#include "cli/common/install_opts.h"
#include "onboard/selection.h"

namespace kesh::cli {

// "2 agent icons and 1 flow chart", or "<total> files" when the counted
// kinds do not cover them all.
std::string KeptPhrase(int icons, int charts, int restamped, int total);

// The install's question on a terminal with the verb "Remove"; empty when
// standard input is no terminal.
CharterAsker TerminalCharterAsk();

// Takes the blocks out of the receipt's charters (only under `only`, a
// canonical repository path, when not empty), printing each on out, and
// reduces sel's receipt to the charters that stay. Gives the number
// removed; *failed is set when a charter could not be changed.
int RemoveCharterBlocks(onboard::Selection& sel, std::string_view only,
                        const CharterAsker& ask, std::FILE* out,
                        bool* failed = nullptr);

// `kesh integrate uninstall --repo <repo>`: 0, or 1 when the receipt could
// not be read or saved or a charter could not be changed.
int UninstallOneRepo(const std::string& state_dir, const std::string& repo,
                     const CharterAsker& ask, std::FILE* out = nullptr);

// The whole `kesh integrate uninstall`: hook entries, tool servers, the
// rulebook, the Codex roles, the retired command, the start at login, the
// charters, the guidance blocks, then the write consent. Every section
// runs; 1 when any FAILED line was printed.
int IntegrateUninstallWith(const InstallOpts& opts, const CharterAsker& ask);

}  // namespace kesh::cli
