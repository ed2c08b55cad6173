/*
 * Works through the queued GitHub writes of one repository after another within a shared budget of
 * calls. sendOutbox reads a repository's due rows and hands them one by one to send, which runs
 * the row's handler and sorts its failure. senderRecord then writes that outcome to the store and
 * chooses whether to go on, skip the repository or end the step. The budget lives in s.left while
 * a repository is worked and goes back to left before the next one.
 */
#include "issuesync/sender.h"

#include <fmt/format.h>

#include <map>

#include "base/strings.h"
#include "forge/gh_run.h"
#include "issuesync/host.h"
#include "issuesync/memory.h"
#include "issuesync/on_issue.h"
#include "issuesync/pickup.h"
#include "work/core/repository.h"

namespace kesh::issuesync {

namespace {

constexpr std::string_view kPublicRefusal = "GitHub mirroring refused: public repository";

// The ops that go to onIssue. An op that is neither here nor "create" gets sendWait from send, so
// its row stays due without a log line.
bool senderOnIssueOp(std::string_view op) {
  return op == "close" || op == "labels" || op == "reword" || op == "comment" || op == "unassign";
}

// What the sender does after one row: go on, skip the rest of this
// repository, or end the step.
enum class senderNext { kGoOn, kNextRepository, kEndStep };

senderNext senderRecord(Host& e, const Context& ctx, work::IssueMirror& st, const work::OutboxRow& row,
                        const sendAnswer& a, Time now, bool& sent) {
  // The outcome must be kept even when the pass's deadline has passed.
  const Context keep = WithoutCancel(ctx);
  const std::string& key = row.IdempotencyKey;
  const Error* err = a.status ? nullptr : &a.status.error();
  switch (a.result) {
    case sendDone:
      if (Status s = st.OutboxSent(keep, row.ID, now); !s) {
        e.Log(fmt::format("issues: marking {} sent: {}", key, s.error().text()));
      }
      sent = true;
      return senderNext::kGoOn;
    case sendFailed: {
      const std::string words = sendErrorWords(err);
      // The false leaves parking to the store, which answers true when this failure used up the
      // row's tries.
      auto parked = st.OutboxFailed(keep, row.ID, words, now, false);
      if (!parked) e.Log(fmt::format("issues: counting a failed send of {}: {}", key, parked.error().text()));
      // The row was read before this failure was counted, so the try to report is Tries + 1: a row
      // read with 7 tries logs try 8.
      e.Log(fmt::format("issues: {} failed (try {}): {}", key, row.Tries + 1, words));
      if (parked && *parked) outboxParked(e, row.Task);
      if (err != nullptr && outputs::GlobalForgeFailure(*err)) return senderNext::kEndStep;
      return senderNext::kGoOn;
    }
    // No store write here, so the row keeps its tries and stays due. The repository's remaining
    // rows are skipped, or the whole step ends when the failure would meet every repository alike.
    case sendNotStarted:
      e.Log(fmt::format("issues: {}: not sent, still due: {}", key, sendErrorWords(err)));
      if (err != nullptr && outputs::GlobalForgeFailure(*err)) return senderNext::kEndStep;
      return senderNext::kNextRepository;
    case sendWait:
      return senderNext::kGoOn;
    case sendUnsent:
      e.Log(fmt::format("issues: {}: not sent, still due (nothing reached GitHub): {}", key, sendErrorWords(err)));
      return senderNext::kGoOn;
    case sendPark: {
      const std::string words = sendErrorWords(err);
      // The true parks the row at once, however few tries it has had.
      if (auto parked = st.OutboxFailed(keep, row.ID, words, now, true); !parked) {
        e.Log(fmt::format("issues: parking {}: {}", key, parked.error().text()));
      }
      e.Log(fmt::format("issues: {} parked: {}", key, words));
      outboxParked(e, row.Task);
      return senderNext::kGoOn;
    }
  }
  return senderNext::kGoOn;
}

}  // namespace

sendAnswer send(outboxSend& s, const Context& ctx, const work::OutboxRow& row) {
  s.issueKey = s.repo.TargetKey;
  outboxPayload p;
  // A blank payload is accepted and leaves p at its defaults. Text that fails to decode parks the
  // row before its handler runs.
  if (!TrimSpace(row.Payload).empty()) {
    auto decoded = decodeOutboxPayload(row.Payload);
    if (!decoded) {
      return {sendPark, Fail(makeSendError("the queued payload could not be read: " + decoded.error().text(), true))};
    }
    p = std::move(*decoded);
  }
  sendResult result = sendWait;
  bool reached = false;
  Status status;
  if (row.Op == "create") {
    reachAnswer a = s.create(ctx, row, p);
    result = sendDone;
    reached = a.reached;
    status = std::move(a.status);
  } else if (senderOnIssueOp(row.Op)) {
    onIssueAnswer a = onIssue(s, ctx, row, p);
    result = a.result;
    reached = a.reached;
    status = std::move(a.status);
  } else {
    // "assign" and "edit" are words of the store that nothing queues.
    return {sendWait, {}};
  }
  if (status) return {result, {}};
  const Error& err = status.error();
  // The order of these tests decides the outcome. A final error parks even if the call reached
  // GitHub, and a call that never started is picked out before reached is looked at. For the rest,
  // reached counts a try and not reached leaves the row due, uncounted.
  if (const sendError* se = asSendError(err); se != nullptr && se->final) return {sendPark, std::move(status)};
  if (sendNotStartedErr(ctx, err)) return {sendNotStarted, std::move(status)};
  if (reached) return {sendFailed, std::move(status)};
  return {sendUnsent, std::move(status)};
}

void outboxParked(Host& e, const std::string& task) {
  e.Log(fmt::format("issues: {}: a send is parked; Health shows it", task));
  e.MarkTopics({"work"});
}

void parkRefused(Host& e, const Context& ctx, work::IssueMirror& st, const work::MirrorRepo& r, Time now) {
  auto n = st.ParkRepositoryOutbox(ctx, r.Key, kPublicRefusal, now);
  if (!n) {
    e.Log(fmt::format("issues: parking {}'s sends: {}", r.Key, n.error().text()));
    return;
  }
  if (*n <= 0) return;
  e.Log(fmt::format("issues: {}: {} sends parked; Health shows them", r.Key, *n));
  e.MarkTopics({"work"});
}

std::pair<bool, int64_t> sendOutbox(Host& e, const Context& ctx, work::IssueMirror& st,
                                    const std::vector<work::MirrorRepo>& rows, int64_t budget, Time now) {
  auto switches = st.MirrorRepos(ctx, false);
  if (!switches) {
    e.Log(fmt::format("issues: reading repositories for labels: {}", switches.error().text()));
    return {false, budget};
  }
  std::vector<std::string> keys;
  keys.reserve(switches->size());
  for (const work::MirrorRepo& r : *switches) keys.push_back(work::RepositoryKey(r.Key));
  std::map<std::string, std::string> checkouts;
  for (const work::MirrorRepo& r : rows) checkouts[work::RepositoryKey(r.Key)] = r.MainCheckout;

  work::Store* work = nullptr;
  // The pointer is fetched once under the host's lock and then used for every repository after the
  // lock is released.
  e.Locked([&] { work = e.Work(); });

  bool sent = false;
  int64_t left = budget;
  for (const work::MirrorRepo& r : rows) {
    if (left <= 0 || ctx.IsDone()) break;
    if (sendable(r)) {
      if (!r.On) {
        parkRefused(e, ctx, st, r, now);
        continue;
      }
      // A row may end without using a call, so more rows are read than calls remain: with 3 left,
      // up to 19. The cap keeps the limit within an int.
      auto due = st.DueOutbox(ctx, r.Key, now, static_cast<int>(std::min<int64_t>(left + 16, INT32_MAX)));
      if (!due) {
        e.Log(fmt::format("issues: reading the outbox: {}", due.error().text()));
        continue;
      }
      if (due->empty()) continue;
      outboxSend s = newOutboxSend(e, st, r, now, left, checkouts, keys);
      s.work = work;
      s.tell = [&e](const std::string& task, const std::string& session, const std::string& words, Time at) {
        tellIssueChange(e, task, session, words, at);
      };
      senderNext next = senderNext::kGoOn;
      for (const work::OutboxRow& row : *due) {
        if (s.left <= 0 || ctx.IsDone()) break;
        const sendAnswer a = send(s, ctx, row);
        // One row may need more calls than remained: starting from 1, a row of three calls leaves
        // -2 and the line reports 2. Both loops stop once left is 0 or less, so a step logs this
        // at most once.
        if (s.left < 0) {
          e.Log(fmt::format("issues: {}: ran {} calls past the pass's allowance; the rest of this pass asks GitHub "
                            "nothing",
                            row.IdempotencyKey, -s.left));
        }
        next = senderRecord(e, ctx, st, row, a, now, sent);
        if (next != senderNext::kGoOn) break;
      }
      // Copied before the break below, so the calls already spent are counted even when the step
      // ends early.
      left = s.left;
      if (next == senderNext::kEndStep) break;
    } else if (r.Store == "github" && r.FileReason.empty() && r.TargetKey.empty()) {
      e.Log(fmt::format("issues: {}: not sent, still due: mirror target is empty", r.Key));
    }
  }
  return {sent, left};
}

}  // namespace kesh::issuesync
