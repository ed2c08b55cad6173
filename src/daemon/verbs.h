#pragma once
// The socket verbs wiring: each request the server hands over through a
// callback runs one engine operation, then marks the topics it touched
// interactive so the maintainer republishes them first. Also the review
// handler with its click clock, and the silent re-adding of clicks a
// publication could not answer.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "daemon/click_clock.h"
#include "daemon/progress.h"
#include "daemon/publishing.h"
#include "verbs/verb.h"

namespace kesh::server {
class Server;
}

namespace kesh::daemon {

class EnginePort;

// The topics a review of outputs moves, as the features declare them.
const std::vector<std::string>& ReviewTopics();

// Sets the server's verb callbacks the daemon answers itself: ask (when the
// engine can carry one), refresh_limits, draw_assets, the onboarding
// grouping and the lost causes (the features bring their own verbs). The
// engine, server and paths must outlive the server's use of them.
void WireVerbs(const Context& run, EnginePort& engine, server::Server& srv,
               std::shared_ptr<PokePaths> paths, LineSink logf, const Clock& clock = SystemClock());

// A feature's once-only action for verb, wrapped as the daemon answers it:
// when the verb takes effect the topics the features say it moves are
// marked interactive, and a clicked verb (engine::VerbMarks::clicked) runs
// inside a click clock on the request's id when clicks is set. A verb that
// moves no declared topic keeps action as it is.
verbs::OnceAction MarkedOnce(std::string_view verb, verbs::OnceAction action, EnginePort& engine,
                             std::shared_ptr<ClickWaiters> clicks, LineSink logf,
                             const Clock& clock);

// Before serving: hands the server the engine's journalled asks as its
// operation rows and settles those the last daemon left unfinished, saying
// how many on logf ("operations: ...") or why not on errf. Nothing is
// resent.
void SettleOperations(EnginePort& engine, server::Server& srv, Time now, const LineSink& logf,
                      const LineSink& errf);

// The review of outputs around its operation: a click clock on id logs
// "received", op runs, "stored" is logged; when ok(result) the click waits
// for the publication that carries outputs and on_ok runs. The result is
// returned unchanged.
template <class R>
R ReviewWithClick(std::string_view id, ClickWaiters& clicks, const LineSink& logf,
                  const Clock& clock, const std::function<R()>& op,
                  const std::function<bool(const R&)>& ok, const std::function<void()>& on_ok) {
  ClickClock cc = ClickClock::Start(id, logf, clock);
  R result = op();
  cc.Mark("stored");
  if (ok(result)) {
    clicks.Add(clock.Now(), std::string(id), cc);
    if (on_ok) on_ok();
  }
  return result;
}

}  // namespace kesh::daemon
