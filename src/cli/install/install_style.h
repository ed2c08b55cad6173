#pragma once
// The install's design guidance and icon style: which committed guidance
// each repository with icons to draw follows (its own when strong, else the
// strongest among the repositories looked at, else the owner's choice), and
// the style that guidance gives, read out by the runtime once per guidance
// source and written into each repository's .kesh/style.toml. Without
// guidance the stated defaults are used. Nothing here fails the install.
//
// Runs on the install's thread; prints its notes to the install's output.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/agentparts/agent_icon.h"
#include "runtimechoice/runtime_choice.h"
#include "styleguide/styleguide.h"

namespace kesh::cli {

struct InstallOpts;
struct assetWork;
class LineReader;

// The defaults as the notes state them.
inline constexpr std::string_view kStatedDefaults = "geometric · calm · one color";

// Repository → the guidance source it follows (one not Found means none).
using guidanceGuide = std::map<std::string, styleguide::Source>;

// Palette "one color", feel "geometric", tone "calm", source "defaults".
iconStyle defaultStyle();

// The guide for the work list's repositories with pending icons (and, unless
// --style-from names the source, every folder looked at: ticked first). May
// ask the owner, on a terminal, which of equally strong sources to follow.
guidanceGuide settleGuidance(const InstallOpts& opts, const std::vector<assetWork>& work,
                             const std::vector<std::string>& ticked, LineReader& in);
// The candidate the owner picks; the first without a terminal, in a dry run
// or for any answer that is not one of the numbers; none without candidates.
styleguide::Source askWhichGuidance(const InstallOpts& opts, const std::vector<styleguide::Source>& candidates,
                                    LineReader& in);
// "<name> (<path>, <path>)".
std::string guidanceSentence(const styleguide::Source& s);

// The style of each repository with pending icons: its committed file,
// else the style derived from the guidance it follows (one run per source
// folder) or the defaults, written into its .kesh/style.toml.
std::map<std::string, iconStyle> settleStyles(const InstallOpts& opts, const std::vector<assetWork>& work,
                                              const guidanceGuide& guide, const runtimechoice::Runner& run);
// The style one source gives: the runtime's three answers with the source's
// record and name; the defaults (with the record) when the run fails or an
// answer is missing; the defaults alone without guidance or a runner.
iconStyle deriveStyle(const styleguide::Source& source, const runtimechoice::Runner& run);
// Palette, feel and tone from "key: value" lines, markdown decoration
// dropped; the first line of each key wins.
iconStyle parseStyleAnswer(std::string_view answer);

}  // namespace kesh::cli
