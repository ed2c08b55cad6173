#pragma once
// The GitHub writes the work verbs queue for a task of a mirrored
// repository, inside the verb's own transaction: the issue to open for a
// filing, the labels of an existing issue a filing is linked to, the comment
// and close of an ending or a fold, the comment carrying added words; and
// the check of a filing's link_to against the issue copy. None writes a
// journal row; every error fails the calling verb.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "work/mirror/issue_mirror.h"
#include "work/mirror/mirror_reads.h"
#include "work/core/records.h"
#include "work/core/requests.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

// Lower-case hex SHA-256 of the repository key, "|" and the filing key.
std::string MarkerKey(std::string_view repository, std::string_view filing_key);

// The labels of a task filed onto an existing issue: "kesh" and "agent:"
// with its assignment, keyed "labels|<task>|<number>".
[[nodiscard]] Status queueIssueLabels(store::Db& tx, Time now, const Task& t, const IssueLink& link);

// For a linked task its labels; else, when its repository is mirrored, the
// create of its issue keyed "create|<task>|<marker key>"; else nothing.
[[nodiscard]] Status queueIssueCreate(store::Db& tx, Time now, const Task& t, const std::optional<IssueLink>& link,
                                      bool linked, std::string_view filing_key);

// The open issue of the copy that the filing's link_to names, or the
// refusal that stops the filing. Errors: the mirror switch's read; "work:
// reading issue #%d from the copy: %w".
[[nodiscard]] Result<CachedIssue> linkAtFiling(store::Db& tx, const Draft& d);

// The comment and close of a task's end, both keyed with its newest event,
// when its writes have somewhere to go.
[[nodiscard]] Status queueIssueEnding(store::Db& tx, Time now, std::string_view task, std::string_view repository,
                                      std::string_view outcome, std::string_view note,
                                      const std::vector<std::string>& outputs);

// The close (an issue the system opened) or the comment (one it did not)
// of a member folded into survivor; a linked draft loses its link instead.
// member is the task as it was before the fold. Errors: "work: dropping
// %s's issue link: %w"; "work: reading %s's title: %w".
[[nodiscard]] Status queueIssueFold(store::Db& tx, Time now, const Task& member, std::string_view survivor);

// Whether a create was ever queued for the task, in any state. Error:
// "work: reading %s's queued create: %w".
[[nodiscard]] Result<bool> keshOpenedTx(store::Db& tx, std::string_view task);

// The comment on the target's GitHub issue carrying an addendum's words,
// keyed "comment|<target>|a<id>", when the target's writes have somewhere
// to go.
[[nodiscard]] Status queueAddendumComment(store::Db& tx, Time now, std::string_view target, const Addendum& added);

// The release of the task's claim on its GitHub issue, keyed by the task's
// newest event (issue_claims.h).
[[nodiscard]] Status queueReleaseAfterEvent(store::Db& tx, std::string_view task);

// Inside a reroute's transaction: the swap of the task's "agent:" label
// from the old agent to the new one, keyed
// "labels|<task>|<number>|swap|e<newest event>" (number 0 while only its
// create is queued); nothing without an issue target.
[[nodiscard]] Status queueLabelSwap(store::Db& tx, Time now, std::string_view task, std::string_view from,
                                    std::string_view to);

}  // namespace kesh::work
