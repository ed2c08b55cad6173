#include "cli/install/asset_work.h"

namespace kesh::cli {

std::vector<assetWork> planAssets(std::span<const std::string> repos) {
  std::vector<assetWork> out;
  for (assets::Repo& r : assets::Plan(repos)) {
    out.push_back(assetWork{std::move(r.Path), std::move(r.Declared), std::move(r.MissingIcons),
                            std::move(r.Charts), {}, {}});
  }
  return out;
}

}  // namespace kesh::cli
