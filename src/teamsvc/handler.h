#pragma once
// The team service's one HTTP handler: the two pages that need no key
// (/healthz and /join/<code>), then the check of the machine key on every
// other call, then the route table. Every failure reaches the caller as
// {"error": "<one sentence>"} with its status; nothing is logged per call.
// Each call runs under a deadline (the service's call deadline, and its
// request's own context); /healthz asks the database within a shorter one.
//
// Routes are rows of the tables in routes.h; the handler holds only the
// Service and is safe for concurrent use.

#include <string_view>

#include "http/server.h"
#include "teamsvc/routes.h"
#include "teamsvc/service.h"

namespace kesh::teamsvc {

class Handler {
 public:
  explicit Handler(Service& svc, const RouteTable& routes = BuiltRoutes()) : svc_(svc), routes_(routes) {}
  void ServeHTTP(http::Request& req, http::Response& res);

 private:
  void Dispatch(http::Request& req, http::Response& res);
  void Routed(Call& call);
  void Teams(Call& call, std::string_view rest);
  void People(Call& call, std::string_view rest);
  void Healthz(http::Request& req, http::Response& res);
  void JoinPage(const Context& ctx, http::Request& req, http::Response& res, std::string_view code);

  Service& svc_;
  const RouteTable& routes_;
};

// The HTTP server's settings the team service runs with. Past capacity a
// call that cannot get a thread within a small part of its deadline (well
// under a client's own timeout) is refused at once with the busy 503 and
// Retry-After, so that the threads serve calls whose clients still wait;
// /healthz runs on a lane of its own and answers behind any queue.
http::ServerOptions ServerOptionsFor(const Service& svc);

// The remote of a repository path as sent: the raw path after the first
// "/v1/teams/" and then the first "/repos/", percent-decoded once; empty
// when either cut fails or the rest does not decode.
std::string RawRemote(const http::Request& req);

}  // namespace kesh::teamsvc
