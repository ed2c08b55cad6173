#pragma once
// The writes on a task's existing GitHub issue that the outbox sender hands
// over: a comment, closing it, its labels, rewriting its words after the
// task's were amended, and releasing a claim. Every call addresses the
// repository the linked issue is in. A retry after a partial failure does no
// harm: comments are written once, closing and labelling repeat safely, and
// a rewrite compares words first and takes edits made on GitHub into the
// task before it writes.
//
// Used by one thread with the send context it is given.

#include "base/context.h"
#include "base/error.h"
#include "issuesync/send_context.h"
#include "work/mirror/issue_mirror.h"

namespace kesh::issuesync {

// How one write on an issue ended: its outcome, whether it reached GitHub,
// and the error (when status fails, result is not read).
struct onIssueAnswer {
  sendResult result = sendDone;
  bool reached = false;
  Status status;
};

// "close", "labels", "reword", "comment" and "unassign"; any other
// operation, or a task with no issue yet, waits.
onIssueAnswer onIssue(outboxSend& s, const Context& ctx, const work::OutboxRow& row, const outboxPayload& p);
// Makes the issue's title and body match the task's amended words.
onIssueAnswer reword(outboxSend& s, const Context& ctx, const work::OutboxRow& row, const work::IssueLink& link);

}  // namespace kesh::issuesync
