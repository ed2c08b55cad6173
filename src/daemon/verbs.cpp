/*
 * Connects the socket server's verbs to the engine, and after a change tells the engine which
 * topics to rebuild. Handlers share one shape: run the engine's function, mark the topics if it
 * succeeded, return the result. The topics come from what the features declare and are mostly
 * worked out once while wiring. MarkedOnce gives the same treatment to an action built elsewhere
 * and can also time the click behind it. SettleOperations deals with operations an earlier daemon
 * left unfinished.
 */
#include "daemon/verbs.h"

#include <fmt/format.h>

#include <variant>

#include "daemon/engine_port.h"
#include "daemon/features.h"
#include "server/receipts.h"
#include "server/server.h"
#include "server/socket_verbs.h"
#include "wire/commands/request_types.h"

namespace kesh::daemon {

// Worked out on the first call and kept for the life of the process, so the reference stays valid.
const std::vector<std::string>& ReviewTopics() {
  static const std::vector<std::string> topics = TopicsOfVerb(wire::kReviewOutputType);
  return topics;
}

// Neither outcome stops the caller: a failure goes to errf and a count above zero to logf.
void SettleOperations(EnginePort& engine, server::Server& srv, Time now, const LineSink& logf,
                      const LineSink& errf) {
  // The reader is installed before settling, so the server has it even when settling fails.
  if (std::shared_ptr<server::OperationReader> ops = engine.Operations())
    srv.SetOperationReader(std::move(ops));
  Result<int64_t> settled = engine.ReconcileOperations(now);
  if (!settled) {
    LogTo(errf, fmt::format("kesh: could not settle the operations the last daemon left: {}",
                            settled.error().text()));
    return;
  }
  // Nothing left over is the ordinary case and logs nothing.
  if (*settled > 0)
    LogTo(logf, fmt::format("operations: {} left unfinished by the last daemon, settled (none "
                            "resent)",
                            *settled));
}

// Three results are possible: a verb that moves no topics gets its action back unwrapped, a verb
// that is not a clicked one runs and marks, and a clicked one goes through ReviewWithClick. The
// returned action keeps bare pointers to the engine and the clock, so both must outlive it.
verbs::OnceAction MarkedOnce(std::string_view verb, verbs::OnceAction action, EnginePort& engine,
                             std::shared_ptr<ClickWaiters> clicks, LineSink logf, const Clock& clock) {
  std::vector<std::string> moved = TopicsOfVerb(verb);
  if (moved.empty()) return action;
  // Dropping the waiters here is what selects the plain path inside the wrapper, the same path as
  // when the caller passed none.
  if (!ClickedVerb(verb)) clicks = nullptr;
  EnginePort* e = &engine;
  const Clock* clk = &clock;
  return [e, clk, logf = std::move(logf), clicks = std::move(clicks), moved = std::move(moved),
          action = std::move(action)](std::string_view line, journal::Pending* receipt) {
    const std::function<verbs::Outcome()> op = [&] { return action(line, receipt); };
    const auto ok = [](const verbs::Outcome& o) { return o.applied; };
    // Run only for an applied outcome, so a refused request causes no rebuild.
    const std::function<void()> on_ok = [e, &moved] { e->MarkInteractive(moved); };
    if (!clicks) {
      verbs::Outcome o = op();
      if (o.applied) on_ok();
      return o;
    }
    // The click is known by the id in the request line itself, and the same marking step is handed
    // over so that both paths move the same topics.
    return ReviewWithClick<verbs::Outcome>(verbs::LineID(line).value, *clicks, logf, *clk, op, ok,
                                           on_ok);
  };
}

// Registers a handler for each function the engine offers; an empty one leaves its verb
// unregistered here. The handlers hold the engine and the clock by bare pointer, so both must live
// as long as the server can call them.
void WireVerbs(const Context& run, EnginePort& engine, server::Server& srv,
               std::shared_ptr<PokePaths> paths, LineSink logf, const Clock& clock) {
  EnginePort* e = &engine;
  const Clock* clk = &clock;
  // What each verb changes, as the features declare it.
  const std::vector<std::string> messages = TopicsOfVerb("ask");
  const std::vector<std::string> limits = TopicsOfInput("limits");
  const std::vector<std::string> drawing = TopicsOfInput("file:drawing");
  const std::vector<std::string> onboard = TopicsOfVerb("onboard_grouping");
  // Lost clicks move the topics the clicks wait for.
  const std::vector<std::string> outputs = TopicsOfUnits(&engine::UnitDecl::carries_clicks);
  if (auto ask = engine.Asker()) {
    srv.HandleOnce("ask", server::AskAction([e, ask = std::move(ask), messages](const wire::Ask& req) {
      wire::AskResult r = ask(req);
      // Marked before the result is returned, so the rebuild is already requested when the client
      // gets its answer. A refused ask changed nothing and marks nothing.
      if (r.ok) e->MarkInteractive(messages);
      return r;
    }));
  }
  // A tracked or untracked agent changes what the agent records feed.
  const std::vector<std::string> agents = TopicsOfGroups("reg.agent");
  if (auto track = engine.TrackAgent()) {
    srv.HandleOnce("track_agent", server::RecordAction<wire::TrackAgent, wire::TrackAgentResult>(
                                      [e, track = std::move(track), agents](const wire::TrackAgent& req) {
                                        wire::TrackAgentResult r = track(req);
                                        if (r.ok) e->MarkInteractive(agents);
                                        return r;
                                      }));
  }
  // Answers with the same result type as track_agent and moves the same topics, since both change
  // agent records.
  if (auto untrack = engine.UntrackAgent()) {
    srv.HandleOnce("untrack_agent",
                   server::RecordAction<wire::UntrackAgent, wire::TrackAgentResult>(
                       [e, untrack = std::move(untrack), agents](const wire::UntrackAgent& req) {
                         wire::TrackAgentResult r = untrack(req);
                         if (r.ok) e->MarkInteractive(agents);
                         return r;
                       }));
  }
  // Without poke paths there are no waiters; lost clicks then still mark their topics but are not
  // recorded.
  std::shared_ptr<ClickWaiters> clicks = paths ? paths->clicks() : nullptr;
  // A changed rules.json shows on the topics its file input stands behind.
  if (auto rules = engine.Rules()) {
    srv.HandleOnce("rules", server::RecordAction<wire::RulesRequest, wire::RulesResult>(
                                [e, rules = std::move(rules), moved = TopicsOfInput("file:rules")](
                                    const wire::RulesRequest& req) {
                                  wire::RulesResult r = rules(req);
                                  // The one handler here that uses MarkTopics; the others use
                                  // MarkInteractive.
                                  if (r.ok) e->MarkTopics(moved);
                                  return r;
                                }));
  }
  if (auto fold = engine.WorkFold()) {
    srv.HandleOnce("work_fold", server::RecordAction<wire::WorkFoldRequest, wire::WorkFoldResult>(
                                    [e, fold = std::move(fold), moved = TopicsOfVerb("work_fold")](
                                        const wire::WorkFoldRequest& req) {
                                      wire::WorkFoldResult r = fold(req);
                                      if (r.ok) e->MarkInteractive(moved);
                                      return r;
                                    }));
  }
  if (auto dismiss = engine.WorkFoldDismiss()) {
    srv.HandleOnce("work_fold_dismiss",
                   server::RecordAction<wire::WorkFoldDismissRequest, wire::WorkFoldDismissResult>(
                       [e, dismiss = std::move(dismiss), moved = TopicsOfVerb("work_fold_dismiss")](
                           const wire::WorkFoldDismissRequest& req, journal::Pending* receipt) {
                         // The pending receipt is passed on to the engine's function, which the
                         // fold handler above does not do.
                         wire::WorkFoldDismissResult r = dismiss(req, receipt);
                         if (r.ok) e->MarkInteractive(moved);
                         return r;
                       }));
  }
  // A saved workspace change moves the workspaces memo's topics.
  const std::vector<std::string> workspaces = TopicsOfInput("workspaces");
  if (auto ws = engine.Workspace()) {
    server::HandleWorkspaces(
        srv,
        [e, clk, ws = std::move(ws), workspaces](const wire::WorkspaceRequest& req) {
          wire::VerbReply r = ws(req);
          // A scan run here shows in the rebuild the mark below asks for.
          e->AfterWorkspace(req, r, clk->Now());
          // Only these two kinds of reply ask for a rebuild; any other goes back without a mark.
          // AfterWorkspace has run for every kind by then.
          if (std::holds_alternative<std::monostate>(r) ||
              std::holds_alternative<wire::WorkspaceApplied>(r)) {
            e->MarkInteractive(workspaces);
          }
          return r;
        },
        engine.WorkspaceCheck());
  }
  if (auto maps = engine.RepositoryMap()) {
    srv.OnRepositoryMap = [maps = std::move(maps)](const Context& ctx,
                                                   const server::RepositoryMapRequest& req) {
      // The request is spread into plain arguments, and the status and reason come back unchanged.
      // No topic is marked here.
      auto [status, reason] =
          maps(ctx, req.repo_id, req.action, req.auto_refresh, req.path, req.alias, req.agent);
      return server::RepositoryMapAnswer{std::move(status), std::move(reason)};
    };
  }
  // The three transcript functions are installed as they are, with no wrapper, so these requests
  // mark no topics.
  if (auto page = engine.TranscriptPager()) srv.OnTranscript = std::move(page);
  if (auto fetch = engine.TranscriptFetcher()) srv.OnFetch = std::move(fetch);
  if (auto tail = engine.TranscriptTailer()) srv.OnTail = std::move(tail);
  // Missions are retired: every request is answered, none carried out.
  srv.Handle("assign_mission", server::AssignMissionHandler([clk](const wire::AssignMission& req) {
    // Echoes the session and title so the client can match the reply. Fields not set here keep
    // their defaults.
    wire::AssignMissionResult out;
    out.session = req.session;
    out.title = req.title;
    out.detail =
        "missions are retired in this Kesh — work is attributed by the session's agent bind. "
        "Upgrade the app.";
    out.at = clk->Now();
    return out;
  }));
  // The refresh uses the context given to WireVerbs, not one belonging to the client that asked,
  // so its life is not tied to that connection.
  srv.Handle("refresh_limits", server::NudgeHandler([e, run, limits] {
                e->Refresh(run, true);
                e->MarkInteractive(limits);
              }));
  // A failed draw is only logged, and the drawing topics are marked either way.
  srv.Handle("draw_assets", server::NudgeHandler([e, logf, drawing] {
               if (Status st = e->DrawAssets(); !st)
                 LogTo(logf, fmt::format("draw_assets: {}", st.error().text()));
               e->MarkInteractive(drawing);
             }));
  srv.Handle("onboard_grouping",
             server::OnboardHandler([e, clk, onboard](const std::vector<std::string>& repos) {
               e->OnboardGrouping(repos, clk->Now());
               e->MarkInteractive(onboard);
             }));
  // Takes a batch of ids whose clicks were lost and adds each to the waiters with a silent clock,
  // so the mark below can be matched to them without the usual click timing.
  srv.OnCausesLost = [e, clk, clicks, outputs](const std::vector<std::string>& ids) {
    // Read once, so all ids of the batch carry the same time.
    const Time now = clk->Now();
    if (clicks)
      for (const std::string& id : ids) clicks->Add(now, id, ClickClock::Silent(id, *clk));
    // Comes after the ids are added, so the waiters already know them when the rebuild is asked
    // for.
    e->MarkInteractive(outputs);
  };
}

}  // namespace kesh::daemon
