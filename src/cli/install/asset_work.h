#pragma once
// The icons-and-charts work list: one record per repository with what it
// lacks, and the pending lists the remembered answers fill and the drawing
// loops work through. Plain values; planAssets only reads files.

#include <span>
#include <string>
#include <vector>

#include "assets/assets.h"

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

}  // namespace kesh::cli
