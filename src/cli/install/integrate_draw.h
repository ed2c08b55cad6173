#pragma once
// `kesh integrate draw`: draws, in this process or detached, exactly the
// icons and charts the install was told yes for that are still missing or
// stale, keeping drawing.json current; afterwards the remembered draw lists
// keep only what was not drawn. Also the install's start of the drawing it
// left for later.
//
// Runs on the caller's thread; one drawing per machine (drawing.lock).

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "cli/install/asset_work.h"
#include "cli/common/install_opts.h"
#include "onboard/selection.h"

namespace kesh::cli {

struct drawOpts {
  std::string stateDir;
  std::string runtime;      // "claude", "codex" or "" (whichever is installed)
  std::string runtimePath;  // the exact executable, or ""
  RuntimePicker iconRuntime;  // tests: lifts the guard on skipped runtimes
  std::function<Time()> now;  // tests: the clock
  std::FILE* out = nullptr;   // tests: standard output when null
  std::FILE* err = nullptr;   // tests: standard error when null
  // tests: called between the drawing loops and recording the results.
  std::function<void()> beforeRecord;
};

// The verb, given the words after "draw"; the exit code.
int runIntegrateDraw(const std::vector<std::string>& args, const std::string& stateDir);
// Draws here; the exit code (1 when an item failed or the lock is held).
int integrateDraw(const drawOpts& opts);

// Fills each item's pending lists from the "yes" answers' draw lists; the
// numbers of pending icons and charts.
std::pair<int, int> pendingDraw(const onboard::Selection& sel, std::vector<assetWork>& work);
// Rewrites the draw list of every "yes" answer of kind for the items' repos.
void noteDraw(onboard::Selection& sel, const std::vector<assetWork>& work, std::string_view kind,
              const std::function<std::vector<std::string>(const std::string& repo)>& left);
// Records each item's pending keys of kind as the keys left to draw.
void leaveToDraw(onboard::Selection& sel, const std::vector<assetWork>& work, std::string_view kind);

// Starts the drawing the install handed over (opts.later), unless a dry run;
// 0, or the code of the failed step.
int startLaterDraw(const InstallOpts& opts);
// "1 icon", "2 icons and 1 chart", "3 charts".
std::string laterPhrase(int icons, int charts);

}  // namespace kesh::cli
