#include "topics/messages/messages.h"

#include "engine/engine.h"
#include "engine/assembly/full_run.h"
#include "engine/memo.h"
#include "engine/assembly/unit_run.h"
#include "engine/family_needs.h"
#include "messaging/threads_stamp.h"
#include "topics/messages/build.h"
#include "server/socket_verbs.h"
#include "topics/messages/mark_read.h"
#include "topics/messages/upkeep.h"

namespace kesh::topics::messages {
namespace {

// The parsed thread files and the unread counts of the last build. Touched
// only under the engine's main lock.
struct MessagesState {
  ThreadCache cache;
  UnreadCounts unread;
};

// The topic, with its unread counts handed to the fast inputs for the
// session rows, instances and agent pages built after it.
std::shared_ptr<const wire::Messages> Build(engine::Engine& e, Time now, engine::FastInputs& f) {
  MessagesState& s = e.Needs().StateOf<MessagesState>();
  MessagesBuilt built = MessagesLocked(s.cache, e.ConfigLocked().StateDir, now);
  s.unread = std::move(built.unread);
  if (!f.unread || *f.unread != s.unread) f.unread = std::make_shared<const UnreadCounts>(s.unread);
  return std::make_shared<const wire::Messages>(std::move(built.topic));
}

void BuildMessages(engine::UnitRun& run) {
  if (run.StandIn()) return;
  std::shared_ptr<const wire::Messages> m = Build(run.engine(), run.Now(), run.Fast());
  // Compared before it is held: with no key kept from the full build, the
  // old key is made from the held value.
  run.Compare("messages", wire::TopicValue::Of(m));
  run.Fast().Hold(m);
}

void BuildMessagesFull(engine::FullRun& run) {
  std::shared_ptr<const wire::Messages> m = Build(run.engine(), run.Now(), run.Fast());
  run.Fast().Hold(m);
  run.Out().Set(std::move(m));
}

}  // namespace

wire::MarkReadResult MarkRead(engine::Engine& e, const wire::MarkRead& req) {
  const Time now = e.clock().Now();
  return e.WithLock([&] {
    MessagesState& s = e.Needs().StateOf<MessagesState>();
    return MarkReadLocked(s.cache, s.unread, e.ConfigLocked().StateDir, req, now);
  });
}

namespace {

// The owner's read marks, which move the threads shown.
std::vector<verbs::Entry> Verbs(engine::Engine& e) {
  engine::Engine* eng = &e;
  std::function<wire::MarkReadResult(const wire::MarkRead&)> fn = [eng](const wire::MarkRead& req) {
    wire::MarkReadResult r = MarkRead(*eng, req);
    if (r.ok) eng->Needs().MarkInteractive({"messages"});
    return r;
  };
  verbs::Entry entry;
  entry.name = "mark_read";
  entry.kind = verbs::Kind::kCommand;
  entry.run = verbs::Run::kOnce;
  entry.once = server::RecordAction<wire::MarkRead, wire::MarkReadResult>(std::move(fn));
  std::vector<verbs::Entry> out;
  out.push_back(std::move(entry));
  return out;
}

}  // namespace

engine::Feature Declare() {
  engine::Feature f;
  f.name = "messages";
  f.units = {{.topics = {"messages"},
              .build = BuildMessages,
              .stage = wire::BuildStage::kMessages,
              .full = BuildMessagesFull,
              .interactive = true}};
  f.edges = {
      {{"messages"}, {"sessions", "agents", "flowcharts"}, {"*"}},
      {{"messages"}, {"onboard"}, {"*"}},
  };
  f.memo = {
      {"file:messages", {"messages"}, engine::MemoKind::kFile,
       [](engine::Engine&, const std::string& dir) { return messaging::ThreadsStamp(dir); }},
  };
  f.verbs = Verbs;
  // A delivered ask shows on the messages.
  f.verb_marks = {{"ask", {"messages"}}};
  // Thread upkeep: one correlation at a time beside the scans, the
  // credentials sweep when due, and the one move of the mission threads.
  f.scan_tick = [](engine::Engine& e, Time now) {
    (void)CorrelateMessagesAside(e, now);
    (void)SweepMessagingTokensDue(e, now);
  };
  f.before_pass = [](engine::Engine& e, Time) { MigrateThreadsOnce(e); };
  f.stop = StopCorrelations;
  return f;
}

}  // namespace kesh::topics::messages
