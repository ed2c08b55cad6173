// Stopping the server: while the daemon drains, reads are still answered,
// nudges are dropped and every command gets its refusal from the verb table
// (a reply of its own kind saying nothing was done, or the error line); the
// drain then waits for the admitted work and for every queued line to be
// written.

#include <string>
#include <string_view>

#include "server/client.h"
#include "server/server.h"
#include "verbs/verb.h"
#include "wire/commands/result.h"

namespace kesh::server {

void Server::BeginShutdown() { stopping_.store(true, std::memory_order_release); }

int64_t Server::DrainWork(const Context& ctx) { return work_.Drain(ctx); }

int64_t Server::Flush(const Context& ctx) {
  for (;;) {
    int64_t n = 0;
    {
      kesh::MutexLock lock(mu_);
      for (const auto& c : clients_) {
        if (c->out.Unwritten()) ++n;
      }
    }
    if (n == 0 || ctx.IsDone()) return n;
    ctx.Done().WaitFor(10 * kMillisecond);
  }
}

void Server::Refuse(Client& c, const verbs::Entry& e, std::string_view line) {
  if (!e.refusal) {
    Answer(c, e.name, line,
           Fail(verbs::LineError(e.name, std::string(wire::kShuttingDown), verbs::LineID(line))));
    return;
  }
  Answer(c, e.name, line, e.refusal(line, wire::kShuttingDown));
}

}  // namespace kesh::server
