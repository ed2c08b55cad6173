/*
 * Sends plan copies to the team service, reads them back over HTTP, and decides which copies are
 * due. Both client calls make their local refusals first, then go through planCall, which turns
 * the HTTP status into a reply or one of a few kinds of error. The upload pass goes by those kinds
 * to choose between recording, skipping and backing off for the team. Its maps are keyed by team
 * id, and the per-plan records hold a hash and a time, so a changed copy no longer counts as
 * fresh.
 */
#include "team/plan_copies.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strconv.h"
#include "base/strings.h"
#include "base/url.h"
#include "http/client.h"
#include "team/gate.h"
#include "team/plans.h"
#include "team/words.h"

namespace kesh::team {
namespace {

struct errorReply {
  std::string error;
};
KESH_JSON_RECORD(errorReply, KESH_F(error, "error"));

Error unreachableCopy(const std::string& op, const Error& cause) {
  return WrapAll(kErrUnreachable.code, op + ": " + cause.text(), {Error(kErrUnreachable), cause});
}

}  // namespace

// With team "t/1" and parts m_1 and P-1 this gives /v1/teams/t%2F1/plans/m_1/P-1; escaping keeps a
// slash inside an id from adding a segment.
std::string planCopyPath(std::string_view team, std::initializer_list<std::string_view> parts) {
  std::string p = "/v1/teams/" + PathEscape(team) + "/plans";
  for (std::string_view part : parts) p += "/" + PathEscape(part);
  return p;
}

Result<Client::planReply> Client::planCall(const Context& ctx, std::string_view method,
                                           const std::string& path, std::string_view etag,
                                           const PlanCopy* body) const {
  const std::string op = std::string(method) + " " + base_ + path;
  http::ClientRequest req;
  if (body != nullptr) {
    Result<std::string> text = json::Encode(*body);
    if (!text) return Fail(Wrap(text.error(), "team: encoding a plan copy"));
    req.body = std::move(*text);
    http::SetHeader(req.headers, "Content-Type", "application/json");
  }
  req.method = std::string(method);
  req.url = base_ + path;
  req.timeout = timeout_;
  req.max_reply = kMaxCopyReplyBytes;
  if (!key_.empty()) http::SetHeader(req.headers, "Authorization", "Bearer " + key_);
  if (!etag.empty()) http::SetHeader(req.headers, "If-None-Match", "\"" + std::string(etag) + "\"");
  Result<http::ClientReply> reply = http::Exchange(ctx, req);
  if (!reply) {
    if (Is(reply.error(), http::kErrReplyTooLarge)) {
      return Fail(unreachableCopy(op, Error(fmt::format("the copy is over {} bytes", kMaxCopyReplyBytes))));
    }
    return Fail(unreachableCopy(op, reply.error()));
  }
  const int status = reply->status;
  if (status == 404) {
    // The header on a 404 tells a service that has these routes but lacks this copy from one
    // without the routes at all; upload and the plan page react differently to the two.
    if (http::HeaderValue(reply->headers, "Kesh-Plan-Copies").empty()) {
      return Fail(Error(kErrServiceKeepsNoCopies));
    }
    return Fail(Error(kErrNoCopy));
  }
  if (status == 304) return planReply{status, ""};
  if (status >= 500) return Fail(unreachableCopy(op, Error(readSentence(status, reply->body))));
  if (status < 400) return planReply{status, std::move(reply->body)};
  // Only 4xx is left here. JSON that runs on past the limit is cut and no longer decodes, and then
  // falls through to the unreachable error below.
  std::string_view head(reply->body);
  head = head.substr(0, std::min(head.size(), kMaxCopyErrorBytes));
  if (Result<errorReply> e = json::Decode<errorReply>(head); e && !TrimSpace(e->error).empty()) {
    return Fail(MakeRefusal(e->error));
  }
  return Fail(unreachableCopy(
      op, Error(fmt::format("the service answered {} with no sentence in it", statusLine(status)))));
}

Status Client::PutPlanCopy(const Context& ctx, const Membership& m, const PlanCopy& copy) const {
  if (TrimSpace(key_).empty()) return Fail(NoKey(kNoKeySendPlan));
  if (!m.Has(copy.repo)) {
    return Fail(shapeFault(fmt::format("plan {} is in {}, which is not a repository of team {}",
                                       copy.id, copy.repo, Quote(m.name))));
  }
  KESH_TRY(GuardCopy(copy));
  KESH_TRY(planCall(ctx, "PUT", planCopyPath(m.id, {copy.id}), "", &copy));
  return Ok();
}

Result<Client::fetchedCopy> Client::GetPlanCopy(const Context& ctx, std::string_view team,
                                                std::string_view machine, std::string_view plan,
                                                std::string_view etag) const {
  if (TrimSpace(key_).empty()) return Fail(NoKey(kNoKeyReadPlan));
  KESH_ASSIGN_OR_RETURN(planReply r,
                        planCall(ctx, "GET", planCopyPath(team, {machine, plan}), etag, nullptr));
  if (r.status == 304) return fetchedCopy{PlanCopy{}, true};
  Result<PlanCopy> copy = json::Decode<PlanCopy>(r.body);
  if (!copy) {
    return Fail(unreachableCopy("GET plan copy", Wrap(copy.error(), "the copy did not decode")));
  }
  return fetchedCopy{std::move(*copy), false};
}

std::vector<std::string> planCopies::upload(const Context& ctx, const Client& client, Time now,
                                            const Membership& m, const Summary& s) {
  const std::map<std::string, PlanCopy>& copies = s.PlanCopies();
  bool waits = false;
  {
    kesh::MutexLock lock(mu_);
    byPlan& sent = sent_[m.id];
    byPlan& refused = refused_by_[m.id];
    // Both clean-ups run even when the pass will wait, since refused() counts from these records:
    // a plan gone from the summary, or refused under an older hash, must stop counting. An old
    // hash in `sent` can stay, because `fresh` compares hashes.
    std::erase_if(sent, [&](const auto& kv) { return !copies.contains(kv.first); });
    std::erase_if(refused, [&](const auto& kv) {
      auto it = copies.find(kv.first);
      return it == copies.end() || it->second.hash != kv.second.hash;
    });
    if (auto it = old_until_.find(m.id); it != old_until_.end() && now < it->second) waits = true;
    if (auto it = down_until_.find(m.id); it != down_until_.end() && now < it->second) waits = true;
  }
  std::vector<std::string> lines;
  if (copies.empty() || waits) return lines;
  auto [pass, cancel] = WithTimeout(ctx, planCopiesPassBudget);
  // std::map keeps the plan ids in byte order already.
  for (const auto& [id, copy] : copies) {
    {
      kesh::MutexLock lock(mu_);
      const byPlan& sent = sent_[m.id];
      const byPlan& refused = refused_by_[m.id];
      auto fresh = [&](const byPlan& records) {
        auto it = records.find(id);
        return it != records.end() && it->second.hash == copy.hash && now - it->second.at < kCopyResend;
      };
      // A copy accepted or refused at 10:00 is skipped at 10:59 and due again at 11:00, as the
      // comparison is strict.
      if (fresh(sent) || fresh(refused)) continue;
    }
    // Plans not reached within the budget get no record, so they are still due on the next pass.
    if (pass.IsDone()) break;
    Status put = client.PutPlanCopy(pass, m, copy);
    kesh::MutexLock lock(mu_);
    if (put) {
      sent_[m.id][id] = acceptedCopy{copy.hash, now};
      // One success ends the doubling, so the next outage starts again from kCopyDownFirst.
      down_for_.erase(m.id);
      continue;
    }
    const Error& err = put.error();
    if (Is(err, kErrServiceKeepsNoCopies)) {
      old_until_[m.id] = now + kCopyResend;
      break;
    }
    if (AsRefusal(err) != nullptr || Is(err, kErrShape)) {
      byPlan& refused = refused_by_[m.id];
      auto before = refused.find(id);
      // Read before the assignment below overwrites the record `before` points at. The same hash
      // refused again after an hour renews the time without a second log line.
      const bool known = before != refused.end() && before->second.hash == copy.hash;
      refused[id] = acceptedCopy{copy.hash, now};
      if (!known) lines.push_back(PlanCopyRefusedLog(m.name, id, err));
      continue;
    }
    if (Is(err, kErrUnreachable) || pass.IsDone()) {
      // A missing entry starts at zero, which the clamp lifts to 1 minute; later failures give 2,
      // 4, 8, 16, 32, then 64 cut to 60. A request that failed as the pass ran out of budget
      // counts as an outage too.
      Duration wait = 2 * down_for_[m.id];
      wait = std::clamp<Duration>(wait, kCopyDownFirst, kCopyDownLongest);
      down_for_[m.id] = wait;
      down_until_[m.id] = now + wait;
      break;
    }
    // Any other error: nothing recorded; the next plan is tried.
  }
  cancel();
  return lines;
}

bool planCopies::serviceOld(std::string_view team, Time now) const {
  kesh::MutexLock lock(mu_);
  auto it = old_until_.find(team);
  return it != old_until_.end() && now < it->second;
}

int64_t planCopies::refused(std::string_view team, Time now) const {
  kesh::MutexLock lock(mu_);
  auto it = refused_by_.find(team);
  if (it == refused_by_.end()) return 0;
  // Expired records stay in the map until upload replaces or drops them, so the age is tested
  // here.
  return std::count_if(it->second.begin(), it->second.end(),
                       [&](const auto& kv) { return now - kv.second.at < kCopyResend; });
}

}  // namespace kesh::team
