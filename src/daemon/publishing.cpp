#include "daemon/publishing.h"

#include <algorithm>

#include "base/context.h"
#include "config/config.h"
#include "daemon/features.h"
#include "daemon/pprof_trace.h"
#include "engine/catalog.h"
#include "server/server.h"
#include "server/socket_verbs.h"

namespace kesh::daemon {

MaintainTimings MaintainTimings::From(const config::Config& cfg) {
  MaintainTimings t;
  t.reconcile = cfg.ReconcileInterval;
  t.heartbeat = cfg.HeartbeatInterval;
  t.verbose = cfg.BuildTiming;
  return t;
}

const std::vector<std::string>& QuestionTopics() {
  static const std::vector<std::string> topics = [] {
    const engine::TopicList& q = FeatureCatalog()->QuestionTopics();
    // The live questions are read off the session rows: a new session's
    // first prompt needs its row in the same pass, or the board misses it.
    std::vector<std::string> t = {"sessions"};
    for (const auto& name : q)
      if (name != "sessions") t.emplace_back(name);
    return t;
  }();
  return topics;
}

void ClickWaiters::Add(Time at, std::string id, ClickClock clock) {
  std::lock_guard lock(mu_);
  pending_.push_back(WaitingClick{at, std::move(id), std::move(clock)});
}

std::vector<WaitingClick> ClickWaiters::Take(Time at) {
  std::lock_guard lock(mu_);
  std::vector<WaitingClick> taken, kept;
  for (WaitingClick& w : pending_) (w.at > at ? kept : taken).push_back(std::move(w));
  pending_ = std::move(kept);
  return taken;
}

void ClickWaiters::Restore(std::vector<WaitingClick> carried) {
  std::lock_guard lock(mu_);
  for (WaitingClick& w : pending_) carried.push_back(std::move(w));
  pending_ = std::move(carried);
}

size_t ClickWaiters::Pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

void SendCarried(const std::vector<WaitingClick>& carried, const SendFn& send,
                 wire::Snapshot snap) {
  ScopedStage stage("publication", carried.empty() ? "publication" : "publication with clicks");
  for (const WaitingClick& w : carried) {
    if (!w.id.empty()) snap.causes.push_back(w.id);
    w.clock.Mark("built");
  }
  if (send) send(snap);
  for (const WaitingClick& w : carried) w.clock.Mark("queued");
}

std::function<void(const MaintainPublish&)> ClickPublisher(std::shared_ptr<ClickWaiters> clicks,
                                                           SendFn broadcast, SendFn full) {
  return [clicks = std::move(clicks), broadcast = std::move(broadcast),
          full = std::move(full)](const MaintainPublish& p) {
    std::vector<WaitingClick> carried;
    if (clicks) carried = clicks->Take(p.At);
    wire::Snapshot snap = p.Snap;
    if (!carried.empty() && !p.All.outputs) {
      clicks->Restore(std::move(carried));
      carried.clear();
    }
    if (!carried.empty() && !snap.outputs) snap.outputs = p.All.outputs;
    SendCarried(carried, p.Full ? full : broadcast, std::move(snap));
  };
}

PokePaths::PokePaths(EnginePort& engine, std::shared_ptr<MaintainerPort> m,
                     std::shared_ptr<ClickWaiters> clicks, const Clock& clock)
    : e_(engine), m_(std::move(m)), clicks_(std::move(clicks)), clock_(clock) {}

void PokePaths::Tick() {
  e_.Scan();
  e_.ScanTick(clock_.Now());
  Kick();
}

void PokePaths::Stop() {
  if (m_) m_->Stop();
  e_.StopJournalTail();
  // A verb's follow-up publication ends before the engine it works on.
  e_.StopFeatures();
}

void PokePaths::Kick() {
  if (m_) m_->Kick();
}

void PokePaths::RequestFull() {
  if (m_) m_->RequestFull();
}

std::function<void(const wire::Snapshot&)> PokePaths::Publisher(std::string topic) {
  if (topic.empty()) return [this](const wire::Snapshot&) { Kick(); };
  return [this, topic = std::move(topic)](const wire::Snapshot&) {
    e_.MarkInteractive({topic});
  };
}

std::shared_ptr<PokePaths> WireMaintained(EnginePort& engine, server::Server& srv,
                                          BuildFunc build, LineSink logf, MaintainTimings timings,
                                          const Clock& clock) {
  auto clicks = std::make_shared<ClickWaiters>();
  server::Server* s = &srv;
  EnginePort* e = &engine;

  MaintainSettings ms;
  ms.Publish = ClickPublisher(
      clicks, [s](const wire::Snapshot& snap) { s->Broadcast(snap); },
      [s](const wire::Snapshot& snap) { s->PublishFull(snap); });
  ms.FullBuild = [e, build = std::move(build)](Time at) {
    e->BeforeFullBuild(at);
    return build ? build(at, "") : e->Snapshot(at);
  };
  ms.Before = [e](Time at) {
    e->BeforePass(at);
    e->OfferPass(at);
  };
  ms.Reconcile = timings.reconcile;
  ms.Heartbeat = timings.heartbeat;
  ms.Coalesce = timings.coalesce;
  ms.Verbose = timings.verbose;
  ms.log = std::move(logf);
  // Set before the maintainer starts: its first wake publishes, and so reads
  // them, on its own thread.
  engine.SetOnApplied([e](int, bool questions) {
    if (questions) e->MarkInteractive(QuestionTopics());
  });
  for (const engine::Feature& f : FeatureCatalog()->Features())
    for (const engine::UnitDecl& u : f.units)
      if (u.generation)
        for (const std::string& topic : u.topics) srv.Generations[topic] = u.generation;
  std::shared_ptr<MaintainerPort> m = engine.StartMaintainer(std::move(ms));
  auto paths = std::make_shared<PokePaths>(engine, m, clicks, clock);

  const Clock* clk = &clock;
  srv.DefaultTopics = TopicsOfUnits(&engine::UnitDecl::by_default);
  if (std::vector<std::string> carriers = TopicsOfUnits(&engine::UnitDecl::carries_clicks); !carriers.empty())
    srv.CausesTopic = carriers.front();
  srv.OnSnapshotServed = [e, m, served = TopicsOfUnits(&engine::UnitDecl::fresh_on_serve)](bool cold) {
    if (cold) {
      if (m) m->RequestFull();
    } else {
      e->MarkInteractive(served);
    }
  };
  srv.CatchUp = [m](Duration bound) { return !m || m->CatchUp(bound); };
  const Duration wait = timings.first_build_wait;
  engine.SetAwaitFirstBuild([s, m, wait] {
    std::shared_ptr<const Signal> full = s->FullPublished();
    if (full->IsClosed()) return true;
    if (m) m->RequestFull();
    return full->WaitFor(wait);
  });
  // A poke's two jobs share no step: the hook workers drain the spool, the
  // poke's own job rescans the repositories and kicks the maintainer, so
  // each poke drains once and kicks once. A rescan that starts before the
  // hooks of its poke are applied sees them at the next poke.
  server::HandlePoke(
      srv, [e, clk] { e->ApplyHooks(clk->Now()); },
      [e, m, clk] {
        e->RescanRepos(clk->Now());
        if (m) m->Kick();
      });
  engine.StartJournalTail(timings.journal_tail);
  if (m) m->RequestFull();
  return paths;
}

}  // namespace kesh::daemon
