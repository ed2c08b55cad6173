/*
 * Takes each request through a fixed path: note its route, apply the dark, answer a plan-copy
 * route itself if told to, and otherwise record the request and pass it upstream. Tests change the
 * settings under the same mutex the serving code reads them with, so a change takes effect from
 * the next request that reads them.
 */
#include "teamsvc/testing/proxy.h"

#include <regex>

#include "base/context.h"
#include "http/client.h"

namespace kesh::teamsvc::testing {

Result<std::unique_ptr<Proxy>> Proxy::Start(std::string upstream) {
  std::unique_ptr<Proxy> p(new Proxy());
  p->upstream_ = std::move(upstream);
  // The handler and the thread keep this raw pointer because p is moved out on return; the object
  // itself stays at the same address.
  Proxy* self = p.get();
  KESH_ASSIGN_OR_RETURN(
      p->server_, http::Server::Listen("127.0.0.1:0", [self](http::Request& req, http::Response& res) {
        self->serve(req, res);
      }));
  p->thread_ = std::thread([self] { (void)self->server_->Serve(); });
  return p;
}

// The order matters: Light wakes stalled requests so they can finish, Shutdown stops the server,
// and only then is the thread running Serve joined. When Listen failed there is neither a server
// nor a thread, hence both checks.
Proxy::~Proxy() {
  Light();
  if (server_) (void)server_->Shutdown(5 * kSecond);
  if (thread_.joinable()) thread_.join();
}

std::string Proxy::url() const { return "http://" + server_->addr(); }

void Proxy::SetCopies(Copies c) {
  kesh::MutexLock lock(mu_);
  copies_ = c;
}

void Proxy::RewriteTeamID(std::string id) {
  kesh::MutexLock lock(mu_);
  team_id_ = std::move(id);
}

void Proxy::Dark(bool dark, Duration stall, std::string only) {
  {
    kesh::MutexLock lock(mu_);
    dark_ = dark;
    stall_ = stall;
    only_ = std::move(only);
    // Every call ends the stalls in progress, even one that starts a new dark; the woken requests
    // are still answered 502.
    ++lights_;
  }
  cv_.NotifyAll();
}

int64_t Proxy::Count(std::string_view contains) const {
  kesh::MutexLock lock(mu_);
  int64_t n = 0;
  for (const std::string& s : seen_)
    if (s.find(contains) != std::string::npos) ++n;
  return n;
}

std::vector<Proxy::Recorded> Proxy::Requests() const {
  kesh::MutexLock lock(mu_);
  return requests_;
}

std::vector<std::string> Proxy::Seen() const {
  kesh::MutexLock lock(mu_);
  return seen_;
}

// Clears the routes behind Count and Seen; the list behind Requests stays.
void Proxy::ResetCounts() {
  kesh::MutexLock lock(mu_);
  seen_.clear();
}

void Proxy::serve(http::Request& req, http::Response& res) {
  const std::string route = req.method() + " " + std::string(req.raw_path());
  const bool copy_route = req.raw_path().find("/plans") != std::string_view::npos;
  Copies copies;
  std::string team_id;
  {
    kesh::MutexLock lock(mu_);
    // Noted before the dark is looked at, so refused calls count too.
    seen_.push_back(route);
    if (dark_ && (only_.empty() || route.find(only_) != std::string::npos)) {
      // The stall waits for the counter to move, not for dark_ to clear. If it is 3 on entry, a
      // Light makes it 4 and ends the wait even if another Dark follows at once. A spurious
      // wake-up finds 3 and waits on until the same deadline.
      const uint64_t gen = lights_;
      const auto until = std::chrono::steady_clock::now() + stall_;
      while (lights_ == gen && cv_.WaitUntil(mu_, until)) {
      }
      res.SetStatus(502);
      return;
    }
    // Copied so that the mutex is not held during the upstream call, which may take up to 30
    // seconds.
    copies = copies_;
    team_id = team_id_;
  }
  // A request answered here appears in Seen but not in Requests, since it is never passed on.
  if (copy_route && copies != Copies::kPass) {
    (void)req.ReadBody(1 << 20);
    res.SetStatus(404);
    if (copies == Copies::kNotFoundMarked) res.SetHeader("Kesh-Plan-Copies", "1");
    res.SetHeader("Content-Type", "application/json");
    res.Write("{\"error\":\"not found\"}\n");
    return;
  }
  Result<std::string> body = req.ReadBody(8 << 20);
  {
    Recorded rec{.method = req.method(), .target = std::string(req.target()), .headers = {},
                 .body = body ? *body : ""};
    for (const http::Header& h : req.headers()) rec.headers.emplace_back(h.name, h.value);
    kesh::MutexLock lock(mu_);
    requests_.push_back(std::move(rec));
  }
  http::ClientRequest out;
  out.method = req.method();
  out.url = upstream_ + req.target();
  out.timeout = 30 * kSecond;
  out.max_reply = 64 << 20;
  if (body) out.body = std::move(*body);
  // Only these four headers go upstream, matched without regard to case; the recording above holds
  // all of them.
  for (const http::Header& h : req.headers()) {
    for (std::string_view keep :
         {"Authorization", "Content-Type", "Idempotency-Key", "If-None-Match"}) {
      // The sizes are compared first because std::equal reads as many characters of keep as h.name
      // has.
      if (h.name.size() == keep.size() &&
          std::equal(h.name.begin(), h.name.end(), keep.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        http::SetHeader(out.headers, h.name, h.value);
      }
    }
  }
  Result<http::ClientReply> reply = http::Exchange(Context::Background(), out);
  if (!reply) {
    res.SetStatus(502);
    return;
  }
  res.SetStatus(reply->status);
  // Content-Length is not among the headers carried over, as the rewrite below can change the
  // body's length.
  for (const http::Header& h : reply->headers) {
    for (std::string_view keep :
         {"Content-Type", "Kesh-Plan-Copies", "ETag", "Idempotent-Replay"}) {
      if (h.name.size() == keep.size() &&
          std::equal(h.name.begin(), h.name.end(), keep.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        res.SetHeader(h.name, h.value);
      }
    }
  }
  std::string text = std::move(reply->body);
  // Only the first team_id is replaced, and only in compact JSON: with the id "t_9",
  // "team_id":"t_1" becomes "team_id":"t_9", while a space after the colon would prevent the
  // match.
  if (!team_id.empty() && route.ends_with(":checkin")) {
    static const std::regex kTeamID("\"team_id\":\"[^\"]*\"");
    text = std::regex_replace(text, kTeamID, "\"team_id\":\"" + team_id + "\"",
                              std::regex_constants::format_first_only);
  }
  res.Write(text);
}

}  // namespace kesh::teamsvc::testing
