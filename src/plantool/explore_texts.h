#pragma once
// The texts explorations are read in, on the owner's terminal and by the
// explorer agent (the aligned list, one exploration in full, its pointer
// lines), the owner's `kesh explore` argument forms and help, and the two
// tables the explore tool and verb share: the owner's moves as store
// operations and the keys of a round question's options.
//
// Pure functions of what they are given; the tables are built once on first
// use and never change. Safe for concurrent use.

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "plantool/args.h"
#include "work/core/explore_model.h"
#include "work/explorations/explore.h"

namespace kesh::plantool {

// One of the owner's moves on an exploration, as an operation of the store.
using exploreMove = Result<work::ExplorationView> (work::ExploreStore::*)(const Context&, work::MoveExplorationReq);
// shelve, reopen and hand.
const std::map<std::string, exploreMove, std::less<>>& exploreMoves();
// go_on, shelve, hand: the round options' keys, in the store's order.
const std::vector<std::string>& roundOptions();

// The aligned table, one row per view: id, title cut to 48 characters,
// state sentence, rounds, and how long ago the last sitting was.
std::string exploreListText(const std::vector<work::ExplorationView>& views, Time now);
// The list verb's text: the every-repository line when scope names no
// repository, then the table or the no-explorations sentence.
std::string exploreListAnswer(std::string_view scope, const std::vector<work::ExplorationView>& views, Time now);
// "<label>: <path> at <commit> (round <n>, merged|its pull request not merged yet)\n".
std::string pointerShowLine(std::string_view label, std::string_view path, std::string_view commit, int64_t round,
                            bool merged);
// One exploration in full: head, question, document, poster, hand-off, the
// waiting question's command, then ROUNDS, RESEARCH and HISTORY.
std::string exploreShowText(const work::ExplorationView& view);
// "5 Mar 14:07": day of the month, month, 24-hour clock, in local time.
std::string exploreClock(Time t);

struct exploreAnswerArgs {
  std::string subject;  // E-n or E-n/round-k, trimmed
  std::string option;   // a round option's key
  std::string words;
  std::string door;
  std::string refusal;      // empty: read
  std::string unknownFlag;  // set with refusal when a flag was not one of the verb's
};
// `kesh explore answer <E-n> <go_on|shelve|hand> ["words"] [--via door]`.
exploreAnswerArgs parseExploreAnswerArgs(const std::vector<std::string>& args);
// The id-and-words form of `kesh explore <verb>` (shelve, reopen).
idWordsForm exploreMoveForm(std::string_view verb);

// The ten lines of `kesh explore` help.
std::string exploreUsageText();
void exploreUsage(std::FILE* w);

}  // namespace kesh::plantool
