/*
 * Builds the `work` tool's handler around one mcp::WorkDoor, a bundle of callables that open the
 * store, resolve the caller, run the action, word an error and poke the configured socket.
 * StoreToolDoor fills in everything but the action, which its caller passes in; MakeWorkToolDoor
 * supplies the work action, and WorkToolHandler gives the finished door to mcp::RecordToolBlock on
 * each call.
 */
#include "kesh/mcp_work.h"

#include <optional>
#include <string>

#include "mcp/descriptors.h"
#include "mcp/work_frame.h"
#include "poke/poke.h"
#include "work/core/questions.h"
#include "work/asks/rules.h"
#include "work/store.h"
#include "workbridge/door.h"
#include "worktool/actions.h"
#include "worktool/caller.h"
#include "worktool/texts.h"

namespace kesh::cli {

namespace {

using WorkToolDoor = mcp::WorkDoor<work::SQLite, worktool::WorkCaller>;

WorkToolDoor MakeWorkToolDoor(const config::Config& cfg) {
  return StoreToolDoor(cfg, "work",
                       [cfg](const Context& ctx, work::SQLite& store, const worktool::WorkCaller& caller,
                             std::string_view arguments) {
                         worktool::workBlockReply r = worktool::workToolBlockCall(ctx, cfg, store, caller, arguments);
                         return mcp::ActionOutcome{std::move(r.text), r.failed, r.wrote};
                       });
}

}  // namespace

mcp::WorkDoor<work::SQLite, worktool::WorkCaller> StoreToolDoor(const config::Config& cfg, std::string door,
                                                                StoreToolAction action) {
  mcp::WorkDoor<work::SQLite, worktool::WorkCaller> d;
  d.door = std::move(door);
  // The lambdas hold their own copy of cfg because the door outlives this call, and a captured
  // reference could dangle.
  d.open = [cfg]() { return workbridge::OpenWorkStore(cfg); };
  d.resolve = [cfg](std::string_view name, const selfreport::RuntimeCaller& caller) {
    return worktool::resolveWorkCallerAt(cfg, name, {caller});
  };
  d.action = std::move(action);
  d.error_text = worktool::workErrorText;
  d.poke = [socket = cfg.Socket] { poke::Poke(socket); };
  return d;
}

mcp::ToolHandler WorkToolHandler(const config::Config& cfg) {
  // The door is built once and kept in the handler; building it opens no store.
  return [door = MakeWorkToolDoor(cfg)](const mcp::ToolCall& c) {
    return mcp::RecordToolBlock(c.params, c.caller, door);
  };
}

void UseToolServerRules() {
  // ToolRules() is looked up at each rule query, not when the rules are set.
  workbridge::SetWorkStoreRules(
      [](const work::RuleFacts& facts, work::Rule* rule) { return workbridge::ToolRules().For(facts, rule); });
}

}  // namespace kesh::cli
