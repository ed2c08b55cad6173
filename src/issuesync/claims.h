#pragma once
// The texts of a claim on a mirrored issue: the claim comment this machine
// posts when one of its agents holds the task, the comment a release
// rewrites it to, and what a session that lost a claim race hears. The
// handlers that publish, settle and release claims are outboxSend's
// publishClaim, publishLost and release (send_context.h). Pure functions,
// safe for concurrent use.

#include <string>
#include <string_view>

#include "base/duration.h"
#include "work/mirror/issue_body.h"

namespace kesh::issuesync {

// Claims racing within this window of each other are settled by comment
// order.
inline constexpr Duration kClaimWindow = 60 * kSecond;

// The claim line, "\n", then "Taken by <holder> on <machine name>.".
std::string claimComment(const work::IssueClaim& c, std::string_view holder);
// The claim line marked released, "\n", then the released sentence.
std::string releasedComment(const work::IssueClaim& c);
// The sentence naming who holds task, then why the session's claim ended.
std::string lostClaimWords(std::string_view task, const work::IssueClaim& winner, std::string_view ourLogin,
                           std::string_view ourMachine);

}  // namespace kesh::issuesync
