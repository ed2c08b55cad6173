#pragma once
// The two loops that do the install's drawing once the owner said yes:
// drawIcons has the runtime draw every pending agent's glyph, authorCharts
// has it re-author every pending flow chart. Each item is one run, shown by
// a label with a heartbeat; a failed item is printed and the loop goes on;
// every file written is recorded in the write-consent selection so that
// uninstall can name it. The background drawing runs the same loops with a
// hook that keeps its progress current.
//
// Items run one after another on the caller's thread; an item's heartbeat
// runs on a thread of its own, stopped before the item's line is printed.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "cli/agentparts/agent_icon.h"
#include "cli/install/install_style.h"
#include "runtimechoice/runtime_choice.h"

namespace kesh::onboard {
struct Selection;
}

namespace kesh::cli {

struct InstallOpts;
struct assetWork;

// An item's heartbeat label shows after this and is refreshed this often.
inline constexpr Duration kDrawBeatAfter = 3 * kSecond;
inline constexpr Duration kDrawBeatEvery = kSecond;

// Called before each item's run (starting, failure empty) and after it (not
// starting; the failure text, empty on success). kind is "icon" or "chart".
using drawHook = std::function<void(const std::string& repo, const std::string& agent, std::string_view kind,
                                    bool starting, const std::string& failure)>;

struct drawResult {
  bool done = false;     // at least one file was written
  std::string failure;   // the first failure, agent + ": " + reason; "" when none
};

// Draws every pending icon of the work list, in order, with each
// repository's style and its guidance's excerpts; files written are noted
// in sel by "install-icons" at opts.now (the current time when zero).
drawResult drawIcons(const InstallOpts& opts, onboard::Selection& sel, const std::vector<assetWork>& work,
                     const guidanceGuide& guide, const std::map<std::string, iconStyle>& styles,
                     const std::string& runtimeName, const runtimechoice::Runner& run, const drawHook& hook);
// Re-authors every pending chart of the work list, in order; files written
// are noted by "install-charts".
drawResult authorCharts(const InstallOpts& opts, onboard::Selection& sel, const std::vector<assetWork>& work,
                        const std::string& runtimeName, const runtimechoice::Runner& run, const drawHook& hook);

}  // namespace kesh::cli
