#pragma once
// The install's icons-and-charts step: per ticked repository, the declared
// agents, their icons and how their charts stand; one yes/no for both halves
// (flags may answer either); the drawing now, or handed to the background
// run. The owner's answers are remembered per repository in repos.json, so a
// declined half is asked again only when something new is missing.
//
// Runs on the install command's thread. Nothing here fails the install.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "cli/install/asset_work.h"
#include "cli/common/install_opts.h"
#include "onboard/selection.h"

namespace kesh::cli {

// The set-up-first hook: given whether icons and whether charts would be
// asked, the note to print instead, and whether it is only a hedge.
using setupFirstNote = std::function<std::pair<std::string, bool>(bool icons, bool charts)>;

struct assetsResult {
  bool recorded = false;  // sel changed and must be saved
  int rc = 0;             // always 0
};

// The step. sel is changed in place; writable are the ticked repositories.
assetsResult installAssets(const InstallOpts& opts, onboard::Selection& sel, const std::vector<std::string>& writable,
                           const setupFirstNote& first);

struct assetNote {
  std::string kind;  // "icons", "charts", or "" for the repository's own
  std::string text;
};
struct assetsMemory {
  int icons = 0;
  int charts = 0;
  std::vector<assetNote> notes;
};

// Fills the work list's pending lists from the remembered answers; the
// pending totals and the notes saying why something is asked again.
assetsMemory rememberAssets(const onboard::Selection& sel, std::vector<assetWork>& work);
// "a (why), b (why)".
std::string chartReasons(const std::vector<assets::ChartNeed>& needs);

// The question's wording.
std::string assetsAsk(int icons, int charts);
std::string assetsQuestion(int icons, int charts, const runtimes::Choice& choice);

}  // namespace kesh::cli
