#pragma once
// Reading one due target of the issue pass: its gate when due (gh signed in
// and the repository private), then one page of its issues into the work
// store's copy, full or incremental, and what was learnt on its poll row.
// A failure is stored as a safe sentence and rests the target until
// GitHub's retry time.

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "work/mirror/issue_mirror.h"

namespace kesh::issuesync {

class Host;

// A target chosen for a pass: gate, its gate is to be checked; poll, its
// issues are due to be read.
struct dueRepo : work::MirrorRepo {
  bool gate = false;
  bool poll = false;
};

struct PollAnswer {
  bool changed = false;  // the copy changed
  bool stop = false;     // the failure concerns every repository
  bool asked = false;    // the read counts against the pass's budget
  friend bool operator==(const PollAnswer&, const PollAnswer&) = default;
};

inline constexpr Duration kGateEvery = kHour;
inline constexpr Duration kFullReadEvery = 24 * kHour;

PollAnswer pollIssueRepo(Host& host, const Context& ctx, work::IssueMirror& store, Time now, const dueRepo& due,
                         Duration interval);

// The gate's reason: empty when open, "public" or "not-signed-in"; any
// other failure as an error.
Result<std::string> issueGate(const Context& ctx, const std::string& key);

// Records the failure on the target and logs it; whether it stops every
// forge call of the pass.
bool issuePollFailed(Host& host, const Context& ctx, work::IssueMirror& store, const std::string& key,
                     const std::string& repo, work::MirrorPoll p, const Error& err, Time now, Duration interval);

// "issues: <repo> <code> remaining=<n> changed=<n>", "?" for no remaining count.
std::string logIssueAnswer(const std::string& repo, const std::string& code, const std::string& remaining,
                           int64_t changed);

}  // namespace kesh::issuesync
