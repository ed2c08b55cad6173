// A feature this program does not have, declared here only: its own small
// topic with a builder, a journal mark, a timed pass and a socket verb.
// Added to the daemon's feature list, its topic reaches a real socket
// subscriber after a registry write, and again after its pass ran, and its
// verb is answered, through the engine, the maintainer and the server as
// they are.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>

#include "base/clock.h"
#include "base/context.h"
#include "base/json_record.h"
#include "daemon/engine_adapter.h"
#include "daemon/features.h"
#include "engine/catalog.h"
#include "engine/engine.h"
#include "engine/assembly/unit_run.h"
#include "registry/testing/book_fixture.h"
#include "registry/store.h"
#include "daemon/testing/daemon_harness.h"
#include "config/testing/state_config.h"
#include "testing/temp_dir.h"

namespace kesh::daemon {
namespace {

using testing::DaemonHarness;
using testing::IsUpdate;
using testing::ReadUntil;

// The registry's sessions, counted, and how often the recount pass ran.
struct Tally {
  static constexpr std::string_view kTopic = "tally";
  int64_t sessions = 0;
  int64_t recounts = 0;
};
KESH_JSON_RECORD(Tally, KESH_F(sessions, "sessions"), KESH_F(recounts, "recounts"));

// The feature's verb: the tally as last counted, or the error it names.
struct TallyAsk {
  std::string type;
  std::string fail;
};
KESH_JSON_RECORD(TallyAsk, KESH_F(type, "type"), KESH_F(fail, "fail"));

struct TallyState {
  std::atomic<int> builds{0};
  std::atomic<int64_t> recounts{0};
};

engine::Feature TallyFeature(TallyState* st) {
  engine::Feature f;
  f.name = "tally";
  f.units = {{.topics = {"tally"}, .build = [st](engine::UnitRun& run) {
                st->builds.fetch_add(1);
                registry::Registry* reg = run.engine().Reg();
                Tally t;
                if (reg)
                  t.sessions = static_cast<int64_t>(reg->Model().Snapshot()->Sessions.size());
                t.recounts = st->recounts.load();
                run.Compare("tally", wire::TopicValue::Of(t));
              }}};
  f.marks = {{{"reg.session"}, {{"tally", ""}}}};
  f.passes = [st](engine::Engine& e) {
    passes::Pass p;
    p.name = "tally recount";
    // Its period from the configuration, else its own default.
    Duration gap = e.Config().WorkingGap;
    p.period = gap > Duration::zero() ? gap : 30 * kSecond;
    p.flight = passes::Flight::kInLoop;
    p.body = [st, &e](const passes::Run&) {
      st->recounts.fetch_add(1);
      e.Marks().MarkTopics({"tally"});
      return passes::Outcome{.changed = true};
    };
    return passes::PassList{std::move(p)};
  };
  f.verbs = [st](engine::Engine&) {
    std::vector<verbs::Entry> out;
    out.push_back(verbs::Typed<TallyAsk, Tally>(
        "tally_count", verbs::Kind::kRead, [st](const TallyAsk& req) -> Result<Tally> {
          if (!req.fail.empty()) return Fail(verbs::LineError("tally_count", req.fail));
          Tally t;
          t.recounts = st->recounts.load();
          return t;
        }));
    return out;
  };
  return f;
}

TEST(AddedFeature, ItsTopicReachesASubscriberAfterAJournalWrite) {
  TallyState st;
  std::vector<engine::Feature> features = Features();
  features.push_back(TallyFeature(&st));
  auto catalog = engine::Catalog::Make(std::move(features));
  ASSERT_TRUE(catalog) << catalog.error().text();

  kesh::testing::TempDir dir;
  engine::EngineOptions o;
  o.catalog = *catalog;
  auto e = engine::Engine::New(kesh::testing::StateConfig(dir.path()), std::move(o));
  {
    EngineAdapter port(*e);
    auto d = DaemonHarness::Start(port, {.verbs = e->Features().VerbsOf(*e)});
    ASSERT_TRUE(d) << d.error().text();
    ASSERT_TRUE((*d)->server().FullPublished()->WaitFor(10 * kSecond));
    auto c = (*d)->Subscribe({"tally"}, 5 * kSecond);
    ASSERT_TRUE(c) << c.error().text();

    auto writer = registry::Registry::New(dir.path());
    registry::Session s = registry::bookfix::Live("native-tally-1", 5 * kSecond);
    s.LastEventAt = Now();
    ASSERT_TRUE(registry::bookfix::PutThrough(*writer, s));
    auto line = ReadUntil(
        *c,
        [](std::string_view l) {
          return IsUpdate(l, "tally") && l.find(R"("sessions":1)") != l.npos;
        },
        10 * kSecond);
    EXPECT_TRUE(line) << "no tally update counting the written session";
    EXPECT_GT(st.builds.load(), 0);

    // The feature's pass, as the main loop runs it, moves the topic again.
    // Beside the program's own (the repositories pass).
    passes::PassList ps = e->Features().PassesOf(*e);
    ASSERT_TRUE(passes::Validate(ps));
    auto tally = std::find_if(ps.begin(), ps.end(),
                              [](const passes::Pass& p) { return p.name == "tally recount"; });
    ASSERT_NE(tally, ps.end());
    passes::Outcome out = tally->body(passes::Run{Context::Background(), SystemClock(), Now()});
    EXPECT_TRUE(out.changed);
    line = ReadUntil(
        *c,
        [](std::string_view l) {
          return IsUpdate(l, "tally") && l.find(R"("recounts":1)") != l.npos;
        },
        10 * kSecond);
    EXPECT_TRUE(line) << "no tally update after the pass ran";

    // The feature's verb, on a connection of its own: answered, and its
    // returned error made the error line by the dispatcher.
    auto v = (*d)->Connect();
    ASSERT_TRUE(v) << v.error().text();
    ASSERT_TRUE(v->Send(R"({"type":"tally_count"})"));
    std::optional<std::string> reply = v->ReadLine(5 * kSecond);
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find(R"("recounts":1)"), std::string::npos) << *reply;
    ASSERT_TRUE(v->Send(R"({"type":"tally_count","fail":"not counted yet"})"));
    reply = v->ReadLine(5 * kSecond);
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find(R"("type":"error")"), std::string::npos) << *reply;
    EXPECT_NE(reply->find("not counted yet"), std::string::npos) << *reply;
    (*d)->Stop();
  }
  ASSERT_TRUE(e->Close());
}

// Each feature's install hook runs once a call, in feature order, told
// whether the engine is the daemon's or a one-shot verb's; a feature without
// one is passed over.
TEST(AddedFeature, ItsInstallRunsInFeatureOrderToldWhoseEngineItIs) {
  std::vector<std::pair<std::string, bool>> calls;
  auto feature = [&calls](std::string name, bool hooked) {
    engine::Feature f;
    f.name = name;
    f.units = {{.topics = {name + "_topic"}, .build = [](engine::UnitRun&) {}}};
    if (hooked) {
      f.install = [&calls, name](engine::Engine&, bool daemon) { calls.emplace_back(name, daemon); };
      f.serve = [&calls, name](engine::Engine&) { calls.emplace_back(name + " served", true); };
    }
    return f;
  };
  auto catalog = engine::Catalog::Make({feature("first", true), feature("quiet", false), feature("second", true)});
  ASSERT_TRUE(catalog) << catalog.error().text();
  kesh::testing::TempDir dir;
  engine::EngineOptions o;
  o.catalog = *catalog;
  auto e = engine::Engine::New(kesh::testing::StateConfig(dir.path()), std::move(o));
  EXPECT_TRUE(calls.empty()) << "an engine's making installs nothing";
  e->Features().InstallFeatures(*e, true);
  using Calls = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(calls, (Calls{{"first", true}, {"second", true}}));
  // The engine port's making serves each feature once, in feature order.
  calls.clear();
  {
    EngineAdapter port(*e);
    EXPECT_EQ(calls, (Calls{{"first served", true}, {"second served", true}}));
  }
  calls.clear();
  e->Features().InstallFeatures(*e, false);
  EXPECT_EQ(calls, (Calls{{"first", false}, {"second", false}}));
  ASSERT_TRUE(e->Close());
}

}  // namespace
}  // namespace kesh::daemon
