#pragma once
// The `explore` tool: how an agent session (in practice the explorer,
// wrenfold) works explorations in rounds through its tool server. The call
// runs the shared preamble, makes exactly one store call for its action and
// turns the result into one reply for the agent; the rules of explorations
// (states, rounds, who may do what) are the store's. Holds no state; one
// call on the tool server's thread.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json_record.h"
#include "config/config.h"
#include "work/verbs.h"
#include "worktool/caller.h"

namespace kesh::work {
class ExploreStore;
}

namespace kesh::plantool {

// The call's arguments, each optional here: the store says which it needs.
struct exploreToolArgs {
  std::string Action, Exploration, Title, Question, Repository, Ref, Version, Stated, PRURL, Poster, Topic,
      HelperRun, Option, Words;

  std::string action() const { return Action; }
};
KESH_JSON_RECORD(exploreToolArgs, KESH_F(Action, "action"), KESH_F(Exploration, "exploration"),
                 KESH_F(Title, "title"), KESH_F(Question, "question"), KESH_F(Repository, "repository"),
                 KESH_F(Ref, "ref"), KESH_F(Version, "version"), KESH_F(Stated, "stated"), KESH_F(PRURL, "pr_url"),
                 KESH_F(Poster, "poster"), KESH_F(Topic, "topic"), KESH_F(HelperRun, "helper_run"),
                 KESH_F(Option, "option"), KESH_F(Words, "words"));

// open, round, refresh, research, ask, answer, shelve, reopen, hand, show,
// list.
const std::vector<std::string>& exploreToolActions();

struct exploreToolReply {
  std::string text;
  bool isError = false;
  bool wrote = false;
};

// The tool's entry: the preamble, then the action. wrote is true exactly
// when the reply is no error and the action is neither show nor list.
exploreToolReply exploreToolCall(const Context& ctx, const config::Config& cfg, work::Store& store,
                                 const worktool::WorkCaller& caller, std::string_view arguments);
// One action against the store's exploration view; (reply, isError).
exploreToolReply exploreToolDispatch(const Context& ctx, const config::Config& cfg, work::Store& store,
                                     work::ExploreStore& view, const worktool::WorkCaller& caller,
                                     std::string_view action, const exploreToolArgs& args);

// The tool record as JSON text: name "explore", description, inputSchema.
std::string exploreToolSchema();

}  // namespace kesh::plantool
