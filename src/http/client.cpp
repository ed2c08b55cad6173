#include "http/client.h"

#include "http/httplib_streams.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>

#include <fmt/format.h>

namespace kesh::http {
namespace {

struct Target {
  std::string origin;  // scheme://host[:port]
  std::string host;
  std::string path;    // "/..." with the query, as written
};

std::optional<Target> splitURL(std::string_view url) {
  Target t;
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return std::nullopt;
  }
  const size_t end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  for (char c : url)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;
  t.origin = std::string(url.substr(0, url.size() - rest.size())) + std::string(authority);
  t.host = std::string(authority);
  t.path = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (t.path.starts_with('?')) t.path.insert(0, "/");
  return t;
}

}  // namespace

Result<ClientReply> Exchange(const Context& parent, const ClientRequest& request) {
  const std::optional<Target> target = splitURL(request.url);
  if (!target)
    return Fail(Code::kInvalidArgument, fmt::format("http: {:?} is not an http or https URL", request.url));
  KESH_TRY(parent.Err());
  const auto until = std::chrono::steady_clock::now() + request.timeout;
  auto [ctx, cancel] = WithTimeout(parent, request.timeout);
  struct CancelOnExit {
    CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  try {
    httplib::Client cli(target->origin);
    if (!cli.is_valid()) return Fail(Code::kInvalidArgument, fmt::format("http: cannot reach {}", target->host));
    const auto budget = std::chrono::duration_cast<std::chrono::microseconds>(request.timeout);
    cli.set_connection_timeout(budget);
    cli.set_read_timeout(budget);
    cli.set_write_timeout(budget);
    cli.set_follow_location(false);
    cli.set_keep_alive(false);
    cli.enable_server_certificate_verification(true);

    httplib::Request req;
    req.method = request.method;
    req.path = target->path;
    for (const Header& h : request.headers) req.headers.emplace(h.name, h.value);
    req.body = request.body;
    if (!req.body.empty() && !req.has_header("Content-Type"))
      req.headers.emplace("Content-Type", "application/octet-stream");
    ClientReply reply;
    bool too_large = false;
    req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
      if (reply.body.size() + n > request.max_reply) {
        too_large = true;
        return false;
      }
      reply.body.append(data, n);
      return true;
    };
    // A cancelled context or a passed deadline shuts the socket, which ends
    // a read or write in progress at once.
    Signal::Subscription stop = ctx.Done().OnClose([&cli] { cli.stop(); });
    httplib::Response res;
    httplib::Error err = httplib::Error::Success;
    const bool ok = cli.send(req, res, err);
    stop.Cancel();
    if (too_large)
      return Fail(Error(kErrReplyTooLarge)
                      .WithCause(Error(fmt::format("more than {} bytes", request.max_reply))));
    if (!ok) {
      if (Status done = ctx.Err(); !done) {
        return Fail(Wrap(done.error(), fmt::format("http: {} {}", request.method, target->host)));
      }
      // The library's own timeouts can end the exchange a moment before the
      // context's timer does.
      if (std::chrono::steady_clock::now() >= until)
        return Fail(Wrap(Error(kErrDeadlineExceeded), fmt::format("http: {} {}", request.method, target->host)));
      std::string what = httplib::to_string(err);
      if (err == httplib::Error::SSLServerVerification) what += " (the certificate is not trusted here)";
      return Fail(Code::kUnavailable, fmt::format("http: {} {}: {}", request.method, target->host, what));
    }
    reply.status = res.status;
    for (const auto& [name, value] : res.headers) reply.headers.push_back({name, value});
    return reply;
  } catch (const std::exception& e) {
    return Fail(Code::kInternal, fmt::format("http: {} {}: {}", request.method, target->host, e.what()));
  }
}

}  // namespace kesh::http
