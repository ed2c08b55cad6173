/*
 * Takes one due target through its gate and a single page of issues, writing the issues to the
 * copy before the poll row that says how far the reading got. That row is built up in one
 * MirrorPoll, where a field left unset keeps its stored value, so each exit records just what it
 * learnt. Writes use a context that is not cancelled with the pass.
 */
#include "issuesync/target_read.h"

#include <fmt/format.h>

#include "forge/gh_run.h"
#include "forge/issue_calls.h"
#include "forge/pr_address.h"
#include "issuesync/host.h"
#include "issuesync/pickup.h"
#include "mirror/sentence.h"

namespace kesh::issuesync {

namespace {

// Whole seconds, UTC, with the zone letter Z.
std::string SinceText(Time t) { return FormatRFC3339(t); }

// Being signed out is an answer about the gate and is stored as its reason; another error stays an
// error and takes the failure path.
Result<std::string> GateReasonOf(const Error& err) {
  if (outputs::GHNotSignedIn(err)) return std::string("not-signed-in");
  return Fail(err);
}

}  // namespace

std::string logIssueAnswer(const std::string& repo, const std::string& code, const std::string& remaining,
                           int64_t changed) {
  return fmt::format("issues: {} {} remaining={} changed={}", repo, code, remaining.empty() ? "?" : remaining,
                     changed);
}

// The login is asked first, so a signed-out gh ends the check before the repository is looked up.
Result<std::string> issueGate(const Context& ctx, const std::string& key) {
  auto login = outputs::ViewerLogin()(ctx);
  if (!login) return GateReasonOf(login.error());
  auto priv = outputs::RepoIsPrivate()(ctx, key);
  if (!priv) return GateReasonOf(priv.error());
  return std::string(*priv ? "" : "public");
}

// Receives p with whatever the gate has already learnt, so an open gate is still recorded when the
// page read after it fails. A failed write is only logged, and the answer depends on err alone.
bool issuePollFailed(Host& host, const Context& ctx, work::IssueMirror& store, const std::string& key,
                     const std::string& repo, work::MirrorPoll p, const Error& err, Time now, Duration interval) {
  const std::string why = outputs::SafeForgeError(err);
  Time at = now;
  const Time retry = outputs::ForgeRetryAt(err, now);
  // A target rests for one interval after ErrorAt, so a later retry time is reached by dating the
  // error ahead. With a 5 minute interval and a retry 40 minutes away, ErrorAt becomes now + 35
  // minutes. A retry within the interval needs no shift.
  if (!IsZero(retry) && retry > now + interval) at = retry - interval;
  p.Error = why;
  p.ErrorAt = at;
  if (Status s = store.RecordMirrorPoll(WithoutCancel(ctx), key, p); !s) {
    host.Log("issues: " + repo + ": recording the poll error: " + s.error().text());
  }
  host.Log("issues: " + repo + " failed: " + why);
  return outputs::GlobalForgeFailure(err);
}

PollAnswer pollIssueRepo(Host& host, const Context& ctx, work::IssueMirror& store, Time now, const dueRepo& due,
                         Duration interval) {
  const std::string& key = due.Key;
  const outputs::GitHubRepo gh = outputs::GitHubRepository(key);
  if (!gh.ok) return {};
  const std::string repo = gh.owner + "/" + gh.repo;
  // What GitHub showed is recorded even when the pass runs out of time.
  const Context record = WithoutCancel(ctx);
  work::MirrorPoll p;

  if (due.gate) {
    auto reason = issueGate(ctx, key);
    // GatedAt stays unset here, so a check that failed does not count as made.
    if (!reason) return {false, issuePollFailed(host, ctx, store, key, repo, p, reason.error(), now, interval), true};
    p.GateReason = *reason;
    p.GatedAt = now;
    if (reason->empty()) recordIdentity(host, ctx, store, now);
    // An open gate with issues due falls through unrecorded: its reason and time go out with the
    // poll row below, in one write.
    if (!reason->empty() || !due.poll) {
      if (Status s = store.RecordMirrorPoll(record, key, p); !s) {
        host.Log("issues: " + repo + ": recording the gate: " + s.error().text());
      }
      if (!reason->empty()) host.Log("issues: " + repo + " off: " + mirror::Sentence(*reason));
      return {false, false, true};
    }
  }

  // A read under way goes on page by page whatever its age; otherwise a full read starts when none
  // was ever finished or the last is 24 hours old.
  const bool full = due.FullCursor >= 1 || IsZero(due.FullReadAt) || now - due.FullReadAt >= kFullReadEvery;
  outputs::IssueQuery q;
  if (full) {
    q.Page = host.Mem().issuePoll.fullPage(key, due.FullCursor);
    q.OpenOnly = true;
  } else {
    q.Page = 1;
    // Closed issues are wanted too, since closing is a change the copy must learn of. Oldest first
    // lets Since move forward without jumping over unread changes.
    q.OpenOnly = false;
    q.NewestFirst = false;
    q.Since = due.Since;
    q.ETag = due.ETag;
  }
  auto page = outputs::AskIssuePage()(ctx, key, q);
  if (!page) return {false, issuePollFailed(host, ctx, store, key, repo, p, page.error(), now, interval), true};

  p.PolledAt = now;
  p.Error = "";
  p.ErrorAt = Time{};
  // ETag and Since stay unset and so keep their stored values. The empty answer leaves asked
  // false, so a 304 costs no budget.
  if (page->Unchanged) {
    if (Status s = store.RecordMirrorPoll(record, key, p); !s) {
      host.Log("issues: " + repo + ": recording the poll: " + s.error().text());
    }
    host.Log(logIssueAnswer(repo, "304", page->Remaining, 0));
    return {};
  }

  auto changed = store.ApplyIssuePage(record, key, page->Issues, now);
  if (!changed) {
    host.Log("issues: " + repo + ": writing the copy: " + changed.error().text());
    // Returns before the poll row is written: the cursor and Since must not move past issues the
    // copy did not take.
    return {false, false, true};
  }
  // Holds the last page read, so 2 means page 3 is next, and 0 that no full read is under way.
  const int64_t cursor = page->HasNext ? q.Page : 0;
  if (full) {
    p.FullCursor = cursor;
    // Taken from the start of the first full read, so changes made while later pages are read fall
    // to the incremental poll. An existing Since stays, as it may reach further back.
    if (q.Page == 1 && due.Since.empty()) p.Since = SinceText(now);
    std::vector<int64_t> numbers;
    numbers.reserve(page->Issues.size());
    for (const outputs::CachedIssue& i : page->Issues) numbers.push_back(i.Number);
    host.Mem().issuePoll.sawFull(key, q.Page, numbers);
    if (!page->HasNext) {
      p.FullReadAt = now;
      auto [seen, complete] = host.Mem().issuePoll.finishFull(key);
      // Without every page's numbers, issues on a page not seen would look missing.
      if (complete) {
        if (auto missing = store.MarkMissing(record, key, seen, now); !missing) {
          host.Log("issues: " + repo + ": marking missing issues: " + missing.error().text());
        }
      }
    }
  } else {
    p.ETag = page->ETag;
    p.SinceCursor = 0;
    Time newest = page->NewestUpdated;
    for (const outputs::CachedIssue& i : page->Issues) {
      if (i.UpdatedAt > newest) newest = i.UpdatedAt;
    }
    // An empty page has no newest time, and Since then stays where it is.
    if (!IsZero(newest)) {
      std::string since = SinceText(newest);
      // More than a page changed within the second Since names, so asking from it again would
      // bring the same page for ever. Stepping from 12:00:00 to 12:00:01 gets past it.
      if (since == due.Since && page->HasNext) {
        since = SinceText(newest + kSecond);
        host.Log("issues: " + repo + ": a full page changed at " + due.Since + "; the poll steps past that second");
      }
      p.Since = since;
    }
  }
  if (Status s = store.RecordMirrorPoll(record, key, p); !s) {
    host.Log("issues: " + repo + ": recording the poll: " + s.error().text());
  }
  host.Log(logIssueAnswer(repo, "200", page->Remaining, *changed));
  return {*changed > 0, false, true};
}

}  // namespace kesh::issuesync
