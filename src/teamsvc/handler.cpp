#include "teamsvc/handler.h"

#include <exception>
#include <optional>

#include <fmt/format.h>

#include "base/log.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "base/url.h"
#include "buildinfo/buildinfo.h"
#include "teamsvc/invites.h"
#include "teamsvc/replies.h"
#include "teamsvc/schema.h"

namespace kesh::teamsvc {
namespace {

struct HealthResponse {
  std::string service;
  bool ok = false;
  std::string env, commit, built_at, platform;
  int64_t schema = 0;
  std::string database;
  // Why the database did not answer; left out when it did.
  std::string error;
};
KESH_JSON_RECORD(HealthResponse, KESH_F(service, "service"), KESH_F(ok, "ok"), KESH_F(env, "env", json::kOmitEmpty),
                 KESH_F(commit, "commit"), KESH_F(built_at, "built_at"), KESH_F(platform, "platform"),
                 KESH_F(schema, "schema"), KESH_F(database, "database"), KESH_F(error, "error", json::kOmitEmpty));

struct PersonActionBody {
  std::string team;
};
KESH_JSON_RECORD(PersonActionBody, KESH_F(team, "team"));

constexpr std::string_view kNoLongerLive = "that code is no longer live — ask for another";

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string joinPageHTML(std::string_view shown) {
  const std::string code = htmlEscape(shown);
  return fmt::format(R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Join a team on Kesh</title>
<style>
body {{ margin: 0; padding: 48px 20px; font: 16px/1.6 system-ui, sans-serif; color: #374958; background: #F6FBFE; }}
main {{ max-width: 34rem; margin: 0 auto; }}
h1 {{ font-size: 21px; }}
.code {{ font-family: ui-monospace, monospace; font-weight: 500; font-size: 24px; letter-spacing: .18em; background: #fff; border: 1px solid #dce6ee; border-radius: 8px; padding: 18px 20px; text-align: center; }}
.muted {{ color: #94A3B8; font-size: 14px; }}
</style>
</head>
<body>
<main>
<h1>You were invited to a team on Kesh</h1>
<div class="code">{0}</div>
<ol>
<li>Install Kesh from <a href="{1}">{1}</a>, then run <code>kesh login</code> and sign in with GitHub.</li>
<li>Run <code>kesh team join {0}</code>, or press Join on the invitation waiting on the Team page.</li>
</ol>
<p class="muted">The code works once and expires seven days after it was made. This page proves nothing; signing in with GitHub is what tells Kesh who you are.</p>
</main>
</body>
</html>
)",
                     code, kWebSite);
}

const PathRoute* findPath(const std::vector<PathRoute>& rows, std::string_view method, std::string_view path,
                          bool* path_known) {
  for (const PathRoute& r : rows) {
    if (r.path != path) continue;
    if (path_known) *path_known = true;
    if (r.method == method) return &r;
  }
  return nullptr;
}

const WordRoute* findWord(const std::vector<WordRoute>& rows, std::string_view word) {
  for (const WordRoute& r : rows)
    if (r.word == word) return &r;
  return nullptr;
}

template <size_t N>
bool listed(const std::string_view (&words)[N], std::string_view w) {
  for (std::string_view x : words)
    if (x == w) return true;
  return false;
}

// A team's check-in: POST /v1/teams/<team>:checkin, the team's id one path
// segment.
bool isCheckIn(std::string_view method, std::string_view path) {
  return method == "POST" && path.starts_with("/v1/teams/") && path.ends_with(":checkin") &&
         path.find('/', 10) == std::string_view::npos;
}

}  // namespace

std::string RawRemote(const http::Request& req) {
  std::string_view raw = req.raw_path();
  const size_t teams = raw.find("/v1/teams/");
  if (teams == std::string_view::npos) return "";
  raw = raw.substr(teams + 10);
  const size_t repos = raw.find("/repos/");
  if (repos == std::string_view::npos) return "";
  std::optional<std::string> decoded = PathUnescape(raw.substr(repos + 7));
  return decoded ? *decoded : "";
}

http::ServerOptions ServerOptionsFor(const Service& svc) {
  // The server's read and write bounds are its defaults.
  http::ServerOptions o;
  // A call's deadline counts from its arrival, so that time spent queued in
  // the server before the handler runs (its header's read included) counts
  // against it too.
  o.request_timeout = svc.CallDeadline();
  o.queue_wait = std::min<Duration>(svc.QueueWait(), svc.CallDeadline() / 4);
  o.shed_reply = [](http::Response& res) { ReplyError(res, Error(sqldb::kErrBusy)); };
  // A check-in that could plainly not get its turn is refused by the
  // connection's I/O thread, before a thread takes it; the handler asks
  // again of those that pass (and of those sent with an encoded target).
  o.refuse_at_once = [&svc](std::string_view method, std::string_view target, Duration waited) {
    if (!isCheckIn(method, target.substr(0, target.find('?')))) return false;
    return !svc.CheckInHopefulAfter(waited);
  };
  o.lane_paths = {"/healthz"};
  // Past capacity the handlers would hold every core and the I/O threads
  // would wait their turn behind them: accepts, headers, refusals and
  // finished replies then waited where no budget counts them.
  o.handler_niceness = 10;
  return o;
}

void Handler::ServeHTTP(http::Request& req, http::Response& res) {
  try {
    Dispatch(req, res);
  } catch (const std::exception& e) {
    Log(fmt::format("teamsvc: {} {}: {}", req.method(), req.path(), e.what()));
    res = http::Response();
    WriteError(res, 500, "the team service failed on this call; nothing of it was kept.");
  }
}

void Handler::Dispatch(http::Request& req, http::Response& res) {
  const std::string& path = req.path();
  if (path == "/healthz") return Healthz(req, res);
  // Every call has a deadline, and ends with its request's context too (the
  // client going away, the server's shutdown). A server made with
  // ServerOptionsFor gives the request that deadline already, counted from
  // its header; only a request without one gets the handler's own.
  std::optional<ContextAndCancel> own;
  if (!req.context().Deadline()) own.emplace(WithTimeout(req.context(), svc_.CallDeadline()));
  ScopeExit done([&own] {
    if (own) own->cancel();
  });
  const Context& ctx = own ? own->ctx : req.context();
  if (path.starts_with("/join/")) return JoinPage(ctx, req, res, std::string_view(path).substr(6));
  if (const PathRoute* r = findPath(routes_.open, req.method(), path, nullptr)) {
    Call call{svc_, req, res, ctx, {}, {}, {}, {}, {}, {}};
    return r->run(call);
  }
  // Past capacity a check-in is refused before its key costs a query.
  if (isCheckIn(req.method(), path)) {
    if (Status st = svc_.CheckInHopeful(ctx); !st) return ReplyError(res, st.error());
    // The team's id is what comes before the first colon, as for any team
    // action; the check-in then checks the key itself, in its first
    // statement, instead of a query of its own.
    const std::string_view rest = std::string_view(path).substr(10);
    const size_t colon = rest.find(':');
    if (routes_.checkin && rest.substr(colon) == ":checkin") {
      Call call{svc_, req, res, ctx, {}, std::string(rest.substr(0, colon)), {}, "checkin", {}, {}};
      return routes_.checkin(call);
    }
  }
  Result<Caller> caller = svc_.Authenticate(ctx, req.Header("Authorization"));
  if (!caller) return ReplyError(res, caller.error());
  Call call{svc_, req, res, ctx, std::move(*caller), {}, {}, {}, {}, {}};
  Routed(call);
}

void Handler::Routed(Call& call) {
  const std::string& path = call.req.path();
  if (const PathRoute* r = findPath(routes_.keyed, call.req.method(), path, nullptr)) return r->run(call);
  if (path.starts_with("/v1/people/")) return People(call, std::string_view(path).substr(11));
  if (path.starts_with("/v1/teams/")) return Teams(call, std::string_view(path).substr(10));
  NotARoute(call.res, call.req, 404);
}

void Handler::Teams(Call& call, std::string_view rest) {
  const size_t slash = rest.find('/');
  const std::string_view head = rest.substr(0, slash);
  const bool has_tail = slash != std::string_view::npos;
  const std::string_view tail = has_tail ? rest.substr(slash + 1) : std::string_view();
  const size_t colon = head.find(':');
  call.team = std::string(head.substr(0, colon));
  const std::string_view method = call.req.method();
  if (colon != std::string_view::npos && method == "POST") {
    const std::string_view action = head.substr(colon + 1);
    call.word = std::string(action);
    if (const WordRoute* r = findWord(routes_.team_actions, action)) return r->run(call);
    if (listed(kTeamActionWords, action)) return NotARoute(call.res, call.req, 404);
    return WriteError(call.res, 404,
                      fmt::format("`{}` is not a team action. The actions are: checkin · rename · delete.", action));
  }
  if (has_tail && (tail == "plans" || tail.starts_with("plans/"))) {
    std::string_view after = tail.substr(5);
    if (after.starts_with('/')) after.remove_prefix(1);
    if (!routes_.put_plan && !routes_.get_plan) return NotARoute(call.res, call.req, 404);
    call.res.SetHeader("Kesh-Plan-Copies", "1");
    for (const std::string& piece : Split(after, "/")) {
      std::optional<std::string> decoded = PathUnescape(piece);
      call.pieces.push_back(decoded ? *decoded : piece);
    }
    std::vector<std::string> filled;
    for (const std::string& p : call.pieces)
      if (!p.empty()) filled.push_back(p);
    const bool all_filled = filled.size() == call.pieces.size();
    if (all_filled && filled.size() == 1 && method == "PUT" && routes_.put_plan) return routes_.put_plan(call);
    if (all_filled && filled.size() == 2 && method == "GET" && routes_.get_plan) return routes_.get_plan(call);
    return NotARoute(call.res, call.req, 404);
  }
  if (has_tail && tail.starts_with("repos")) {
    std::string_view remote = tail.substr(5);
    if (remote.starts_with('/')) remote.remove_prefix(1);
    call.remote = std::string(remote);
    if (std::string raw = RawRemote(call.req); !raw.empty()) call.remote = std::move(raw);
    if (call.remote.empty()) {
      if (method != "POST") return NotARoute(call.res, call.req, 405);
      if (routes_.add_repo) return routes_.add_repo(call);
      return NotARoute(call.res, call.req, 404);
    }
    if (method != "DELETE") return NotARoute(call.res, call.req, 405);
    if (routes_.remove_repo) return routes_.remove_repo(call);
    return NotARoute(call.res, call.req, 404);
  }
  NotARoute(call.res, call.req, 404);
}

void Handler::People(Call& call, std::string_view rest) {
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos || call.req.method() != "POST") return NotARoute(call.res, call.req, 404);
  call.person = std::string(rest.substr(0, colon));
  call.word = std::string(rest.substr(colon + 1));
  if (const WordRoute* r = findWord(routes_.person_verbs, call.word)) return r->run(call);
  // No row: the team is looked at before the verb, as a row would.
  PersonActionBody body;
  if (Status st = ReadJSON(call.req, body); !st) return ReplyError(call.res, st.error());
  if (TrimSpace(body.team).empty())
    return WriteError(call.res, 422, "that call is about one team — send `team` with the team's id.");
  if (listed(kPersonVerbWords, call.word)) return NotARoute(call.res, call.req, 404);
  WriteError(call.res, 404,
             fmt::format("`{}` is not something an owner does to a person. They are: remove · promote · demote · "
                         "unsuspend.",
                         call.word));
}

void Handler::Healthz(http::Request& req, http::Response& res) {
  if (req.method() != "GET" && req.method() != "HEAD") return WriteError(res, 405, "/healthz answers GET.");
  const buildinfo::Stamp stamp = buildinfo::Current();
  const Duration bound = svc_.HealthDeadline();
  auto [ctx, cancel] = WithTimeout(req.context(), bound);
  const Status ping = svc_.Ping(ctx);
  cancel();
  HealthResponse h{"kesh team serve", static_cast<bool>(ping), svc_.Env(), stamp.commit, stamp.date, stamp.platform,
                   kSchemaVersion, std::string(sqldb::DialectWord(svc_.Dialect())), ""};
  if (!ping) {
    // The sentence names no server: the page needs no key.
    if (Is(ping.error(), sqldb::kErrFileChanged)) {
      h.error = "the team database file is no longer the one the service opened (removed, replaced or moved).";
    } else {
      h.error = Is(ping.error(), sqldb::kErrBusy)
                    ? fmt::format("the team database is at capacity: it could not take this check within {}.",
                                  FormatDuration(bound))
                    : fmt::format("the team database did not answer within {}.", FormatDuration(bound));
    }
    res.SetHeader("Retry-After", "5");
  }
  ReplyJSON(res, h);
  res.SetStatus(ping ? 200 : 503);
}

void Handler::JoinPage(const Context& ctx, http::Request& req, http::Response& res, std::string_view code) {
  if (req.method() != "GET" && req.method() != "HEAD") return WriteError(res, 405, "/join/<code> answers GET.");
  if (code.ends_with('/')) code.remove_suffix(1);
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  const bool live = svc_.InviteExists(ctx, code);
  res.SetStatus(live ? 200 : 404);
  res.Write(joinPageHTML(live ? ToUpper(code) : std::string(kNoLongerLive)));
}

}  // namespace kesh::teamsvc
