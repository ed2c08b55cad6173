#pragma once
// `kesh integrate list` (or `status`): what the system installed into the
// runtimes here — hook entries, the rulebook plugin, the Codex roles — and
// whether a charter still carries an older contract block. Changes
// nothing; every file it cannot read is reported in its own paragraph.
//
// Runs on the command's thread and takes no lock.

#include <string>
#include <vector>

#include "integrate/hook_entries.h"
#include "cli/common/install_opts.h"

namespace kesh::cli {

// The paragraph of one hook target, closing empty line included.
std::string HookTargetParagraph(const integrate::HookStatus& s);
// Gives 0.
int IntegrateList(const InstallOpts& opts);
// The same facts as one JSON document; gives 0 (1 when it cannot encode).
int IntegrateListJSON(const InstallOpts& opts);
// The charters paragraph, only when a charter needs bringing up to date
// or the receipt cannot be read.
void ListCharterNotice(const InstallOpts& opts);

}  // namespace kesh::cli
