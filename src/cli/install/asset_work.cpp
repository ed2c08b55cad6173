/*
 * Turns the asset planner's per-repository needs into work records and, once an answer is given,
 * writes it to the selection for each repository that still has something pending. Planning leaves
 * the pending lists empty, so noteAssetAnswer records nothing until a caller has filled them.
 */
#include "cli/install/asset_work.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace kesh::cli {

namespace {

bool listHas(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

std::vector<assetWork> planAssets(std::span<const std::string> repos) {
  std::vector<assetWork> out;
  for (assets::Repo& r : assets::Plan(repos)) {
    out.push_back(assetWork{std::move(r.Path), std::move(r.Declared), std::move(r.MissingIcons),
                            std::move(r.Charts), {}, {}});
  }
  return out;
}

std::string chartKey(const assets::ChartNeed& need) { return need.Agent + "@" + need.Key; }

void noteAssetAnswer(onboard::Selection& sel, const std::vector<assetWork>& work, std::string_view kind,
                     std::string_view answer, std::string_view failure, Time now) {
  const bool icons = kind == "icons";
  for (const assetWork& w : work) {
    std::vector<std::string> covered;
    if (icons) covered = w.pendingIcons;
    else
      for (const assets::ChartNeed& n : w.pendingCharts) covered.push_back(chartKey(n));
    if (covered.empty()) continue;
    // The new record replaces the old coverage with a union: the pending names first, then earlier
    // ones not already listed. With b, c pending and a, b covered before, covered becomes b, c, a.
    if (const std::optional<onboard::IconsAnswer> old = icons ? sel.IconsFor(w.repo) : sel.ChartsFor(w.repo))
      for (const std::string& c : old->covered)
        if (!listHas(covered, c)) covered.push_back(c);
    onboard::IconsAnswer a;
    a.answer = std::string(answer);
    a.at = now;
    a.covered = std::move(covered);
    a.failure = std::string(failure);
    if (icons) sel.NoteIcons(w.repo, std::move(a));
    else sel.NoteCharts(w.repo, std::move(a));
  }
}

}  // namespace kesh::cli
