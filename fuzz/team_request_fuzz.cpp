// One connection's bytes to the team service: the request line and the
// header lines as the HTTP layer bounds them, the body as a handler reads
// it, and the route the handler finds, over a service on SQLite holding one
// team and one machine key (ksh_ and 63 zeros and a 1), served on loopback
// as `kesh team serve` serves it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "http/server.h"
#include "teamsvc/fake_forge.h"
#include "teamsvc/handler.h"
#include "teamsvc/keys.h"
#include "teamsvc/mailers.h"
#include "teamsvc/service.h"
#include "teamsvc/stamp.h"

namespace {

using namespace kesh;

struct World {
  std::unique_ptr<teamsvc::Service> svc;
  std::unique_ptr<teamsvc::Handler> handler;
  std::unique_ptr<http::Server> server;
  std::thread serving;
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "team_request fuzz: %s\n", why.c_str());
  std::abort();
}

World* makeWorld() {
  // /dev/shm keeps SQLite's syncs cheap.
  char tmpl[] = "/dev/shm/kesh-fuzz-XXXXXX";
  char* dir = ::mkdtemp(tmpl);
  if (!dir) die("no temp folder");
  auto* w = new World;
  teamsvc::Options o;
  o.forge = std::make_shared<teamsvc::FakeForge>();
  auto mailer = teamsvc::DirMailer::New(std::string(dir) + "/mail");
  if (!mailer) die(mailer.error().text());
  o.mailer = std::shared_ptr<teamsvc::Mailer>(mailer->release());
  auto svc = teamsvc::Service::Open(std::string(dir) + "/team.db", std::move(o));
  if (!svc) die(svc.error().text());
  w->svc = std::move(*svc);
  const Context ctx;
  const std::string at = teamsvc::Stamp(Now());
  const std::string key = "ksh_" + std::string(63, '0') + "1";
  Status planted = w->svc->Tx(ctx, [&](sqldb::Tx& tx) -> Status {
    KESH_TRY(tx.Exec(ctx, "INSERT INTO teams (id, name, created_by, created_at) VALUES ('t_1', 'Fuzz', 'p_0', ?)",
                     {at}));
    KESH_TRY(tx.Exec(ctx, "INSERT INTO team_repos (team_id, remote, added_at) VALUES ('t_1', 'github.com/o/r', ?)",
                     {at}));
    KESH_TRY(tx.Exec(ctx, "INSERT INTO people (id, github_login, signed_in_at) VALUES ('p_0', 'octo', ?)", {at}));
    KESH_TRY(tx.Exec(ctx,
                     "INSERT INTO memberships (person_id, team_id, role, access, access_checked_at, joined_at) "
                     "VALUES ('p_0', 't_1', 'owner', 'write', ?, ?)",
                     {at, at}));
    KESH_TRY(tx.Exec(ctx,
                     "INSERT INTO machines (id, person_id, name, joined_at, last_seen_at) "
                     "VALUES ('m_0', 'p_0', 'fuzz', ?, ?)",
                     {at, at}));
    KESH_TRY(tx.Exec(ctx, "INSERT INTO keys (hash, machine_id, created_at) VALUES (?, 'm_0', ?)",
                     {teamsvc::HashOf(key), at}));
    return Ok();
  });
  if (!planted) die(planted.error().text());
  w->handler = std::make_unique<teamsvc::Handler>(*w->svc);
  // The service's own options (its pool, lanes, deadlines and shedding),
  // with the reads' bounds shortened so a stalled input ends soon.
  http::ServerOptions so = teamsvc::ServerOptionsFor(*w->svc);
  so.read_header_timeout = 2 * kSecond;
  so.read_timeout = 2 * kSecond;
  teamsvc::Handler* h = w->handler.get();
  auto server = http::Server::Listen(
      "127.0.0.1:0", [h](http::Request& req, http::Response& res) { h->ServeHTTP(req, res); }, so);
  if (!server) die(server.error().text());
  w->server = std::move(*server);
  w->serving = std::thread([w] { (void)w->server->Serve(); });
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = makeWorld();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(w->server->port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("cannot connect");
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  size_t off = 0;
  while (off < size) {
    const ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[16384];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
  return 0;
}
