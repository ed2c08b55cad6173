#include <fmt/format.h>

#include <string>
#include <thread>

#include "base/json_record.h"
#include "base/log.h"
#include "server/client.h"
#include "server/requests.h"
#include "server/server.h"
#include "server/workers.h"
#include "wire/envelope.h"
#include "wire/lines.h"

namespace kesh::server {

namespace {

struct TranscriptRequest {
  std::string type;
  std::string session;
  std::optional<int64_t> from_seq;
  int64_t limit = 0;
  std::string ref;
  int64_t offset = 0;
};
KESH_JSON_RECORD(TranscriptRequest,
    KESH_F(type, "type"),
    KESH_F(session, "session"),
    KESH_F(from_seq, "from_seq"),
    KESH_F(limit, "limit"),
    KESH_F(ref, "ref"),
    KESH_F(offset, "offset"));

bool IsTranscriptType(std::string_view t) {
  return t == "transcript" || t == "fetch" || t == "transcript_follow" ||
         t == "transcript_unfollow";
}

}  // namespace

void Server::Coalesce(Coalesced& kind, const std::function<void()>& fn) {
  kind.Put([this](const std::function<void()>& job) { Tracked(job); }, fn);
}

void Server::AskLatest(LatestWins& q, std::vector<std::string> repos,
                       const std::function<void(const std::vector<std::string>&)>& fn) {
  q.Ask(std::move(repos), [this](const std::function<void()>& job) { Tracked(job); }, fn);
}

void Server::HandleLine(Client& c, std::string_view line) {
  Result<Subscribe> head = wire::DecodeLine<Subscribe>(line);
  if (!head) {
    SendErr(c, "", "bad request: " + head.error().text());
    return;
  }
  const std::string& type = head->type;
  if (Stopping() && !AdmitWhileStopping(c, type, line)) return;

  if (type == "subscribe") {
    if (!head->client.empty()) {
      std::lock_guard lock(c.mu);
      c.name = head->client.substr(0, kMaxClientName);
    }
    SetProtocol(c, head->protocol.level);
    AskSnapshot(c, head->topics.empty() ? DefaultTopics() : head->topics);
    return;
  }
  if (type == "ping") {
    SendLine(c, wire::PongLine(Now()));
    return;
  }
  if (type == "resync") {
    Result<ResyncRequest> req = wire::DecodeLine<ResyncRequest>(line);
    if (!req) {
      SendErr(c, "", "bad request: " + req.error().text());
      return;
    }
    Resync(c, req->topics);
    return;
  }
  if (type == "poke") {
    if (OnHook) Coalesce(*hooks_, OnHook);
    if (OnPoke) Coalesce(*pokes_, OnPoke);
    return;
  }
  if (type == "refresh_limits") {
    if (OnRefreshLimits) Coalesce(*refreshes_, OnRefreshLimits);
    return;
  }
  if (type == "draw_assets") {
    if (!OnDrawAssets) return;
    jobs_.Add();
    std::thread([this] {
      Tracked(OnDrawAssets);
      jobs_.Done();
    }).detach();
    return;
  }
  if (type == "onboard_assets" || type == "onboard_grouping") {
    Result<OnboardRequest> req = wire::DecodeLine<OnboardRequest>(line);
    if (!req) {
      SendErr(c, "", "bad request: " + req.error().text());
      return;
    }
    bool assets = type == "onboard_assets";
    const auto& fn = assets ? OnOnboardAssets : OnOnboardGrouping;
    if (fn) AskLatest(assets ? *assets_ : *grouping_, std::move(req->repos), fn);
    return;
  }
  if (type == "accept_loss") {
    int64_t forgot = OnAcceptLoss ? OnAcceptLoss() : 0;
    SendLine(c, fmt::format("{{\"forgot\":{},\"type\":\"accept_loss_result\"}}\n", forgot));
    return;
  }
  if (type == "upkeep_spent") {
    Result<UpkeepSpent> req = wire::DecodeLine<UpkeepSpent>(line);
    if (req && !req->spent.empty() && OnUpkeepSpent) OnUpkeepSpent(*req);
    return;
  }
  if (IsTranscriptType(type)) {
    HandleTranscript(c, type, line);
    return;
  }
  if (HandleCommand(c, type, line)) return;
  if (HandleFallback(c, type, line)) return;
  SendErr(c, "", "unknown type " + type);
}

void Server::HandleTranscript(Client& c, std::string_view type, std::string_view line) {
  Result<TranscriptRequest> req = wire::DecodeLine<TranscriptRequest>(line);
  if (!req) {
    SendErr(c, "", "bad request: " + req.error().text());
    return;
  }
  // Before any transcript request no follow can exist to stop.
  if (type == "transcript_unfollow" && !c.queues.transcripts.Running()) return;
  std::string t(type);
  bool pushed = c.queues.transcripts.Push([this, &c, t] {
    {
      std::lock_guard lock(c.mu);
      if (c.gone) return;
    }
    // This daemon serves no transcripts yet: every request gets its
    // sentence, and an unfollow has no follow to stop.
    if (t == "transcript") {
      SendErr(c, t, "this daemon does not serve transcripts");
    } else if (t == "fetch") {
      SendErr(c, t, "this daemon does not serve fetch");
    } else if (t == "transcript_follow") {
      SendErr(c, t, "this daemon does not serve a live tail");
    }
  });
  if (!pushed) {
    SendErr(c, t,
            "this connection has more transcript requests queued than this daemon will hold "
            "for it, so " +
                t + " was not taken; the ones already queued are still coming — ask again");
  }
}

}  // namespace kesh::server
