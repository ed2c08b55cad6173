/*
 * Works out where a task's GitHub writes go, reading through the caller's transaction, and turns
 * an addendum into one outbox row. A failed read or encoding ends the call with that error.
 */
#include "work/mirror_writes.h"

#include <fmt/format.h>

#include <map>

#include "base/json_record.h"
#include "work/mirror_reads.h"

namespace kesh::work {

Status queueAddendumComment(store::Db& tx, std::string_view target, const Addendum& added) {
  KESH_ASSIGN_OR_RETURN(IssueTarget to, issueTargetTx(tx, target));
  // No link and no unsettled create means there is no issue to write to, which counts as success.
  if (!to.Somewhere) return Ok();
  const std::map<std::string, std::string> payload{
      {"text", addendumText(added.Title, added.Summary, added.Description, added.Acceptance)}};
  KESH_ASSIGN_OR_RETURN(std::string body, json::Encode(payload));
  // The key depends only on the target and the addendum's id, as in comment|T-1|a3, so a repeated
  // call builds the same key.
  return enqueueOutbox(tx, OutboxRow{std::string(target), to.Link.Key, "comment", std::move(body),
                                     fmt::format("comment|{}|a{}", target, added.ID)});
}

Status queueIssueFold(store::Db& tx, std::string_view /*into*/, const Task& member) {
  KESH_ASSIGN_OR_RETURN(std::optional<IssueLink> link, issueOfTx(tx, member.ID));
  // A linked member's close or comment waits for the outbox.
  (void)link;
  return Ok();
}

}  // namespace kesh::work
