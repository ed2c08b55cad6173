#pragma once
// The icons-and-charts work list: one record per repository with what it
// lacks, and the pending lists the remembered answers fill and the drawing
// loops work through, and the answers noted against it. Plain values;
// planAssets only reads files.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets/assets.h"
#include "base/time.h"
#include "onboard/selection.h"

namespace kesh::cli {

struct assetWork {
  std::string repo;
  std::vector<std::string> declared;
  std::vector<std::string> missingIcons;
  std::vector<assets::ChartNeed> charts;
  std::vector<std::string> pendingIcons;         // agent names still to draw
  std::vector<assets::ChartNeed> pendingCharts;  // charts still to author
};

// assets::Plan of the repositories, wrapped with empty pending lists, in
// the same order.
std::vector<assetWork> planAssets(std::span<const std::string> repos);

// agent + "@" + key.
std::string chartKey(const assets::ChartNeed& need);
// Records answer (with failure, at now, an empty draw list) for every
// repository whose pending list of kind ("icons" or "charts") is not empty;
// covered keeps what earlier answers covered.
void noteAssetAnswer(onboard::Selection& sel, const std::vector<assetWork>& work, std::string_view kind,
                     std::string_view answer, std::string_view failure, Time now);

}  // namespace kesh::cli
