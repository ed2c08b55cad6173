// The scopes topic and the workspaces view's needs-you record through the
// daemon as shipped: a real engine on a temp state folder with its own
// work.db, a question asked and answered through the store's verbs, and a
// real socket client subscribed to both topics.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "daemon/testing/daemon_harness.h"
#include "daemon/testing/topic_lines.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "testing/temp_dir.h"
#include "work/store.h"
#include "workbridge/store_bridge.h"

namespace kesh::daemon {
namespace {

using Json = nlohmann::json;
using testing::DaemonHarness;

constexpr std::string_view kScopesShop = "remote:github.com/acme/shop";

// Runs the engine with a work store the test can also reach directly: verbs go in through store_,
// results come back over the socket. c_ is declared after d_, so the client is destroyed before
// the daemon it talks to.
class ScopesDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::DaemonHarnessOptions o;
    o.engine_options = [this](engine::EngineOptions& eo) {
      eo.open_work = [this](const config::Config& cfg, const engine::WorkHooks& hooks) {
        engine::WorkHooks h = hooks;
        // Any session id starting with "ses_" counts as live, so ses_filer and ses_1 work without
        // a real session behind them.
        h.SessionLive = [](std::string_view s) { return s.starts_with("ses_"); };
        h.Declared = [] { return std::vector<std::string>{"alpha"}; };
        Result<std::unique_ptr<work::SQLite>> s = workbridge::OpenWorkStore(cfg, h);
        if (!s) return engine::WorkOpened{nullptr, std::move(s).error()};
        if (!*s) return engine::WorkOpened{nullptr, std::nullopt};
        // Taken before the move below. Moving the unique_ptr hands over ownership but leaves the
        // store at the same address, so this borrowed pointer holds for as long as the engine
        // keeps the store.
        store_ = s->get();
        auto w = std::make_unique<engine::WorkStore>(std::move(*s));
        return engine::WorkOpened{std::move(w), std::nullopt};
      };
    };
    auto d = DaemonHarness::StartEngine(o);
    ASSERT_TRUE(d) << d.error().text();
    d_ = std::move(*d);
    auto c = d_->Connect();
    ASSERT_TRUE(c) << c.error().text();
    c_.emplace(std::move(*c));
    // Both topics are subscribed before a test changes anything, so the zero counts are seen ahead
    // of the question.
    ASSERT_TRUE(c_->Send(R"({"type":"subscribe","topics":["scopes","workspaces"]})"));
  }

  // A task of alpha's in the shop, claimed by its session, and its question.
  std::string Ask() {
    // Create, claim and ask run in that order, each needing the task id from the first. Only a
    // failed create returns an empty id; a failed claim or ask is recorded as a test failure and
    // the id still comes back.
    work::Draft d;
    d.Title = "Ship the shop";
    d.Summary = "The shop goes out.";
    d.Assignment = "alpha";
    d.Repository = std::string(kScopesShop);
    d.BySession = "ses_filer";
    d.Instruction = "file it";
    d.IdempotencyKey = "key-1";
    auto t = store_->Create(Context::Background(), d);
    EXPECT_TRUE(t) << t.error().text();
    // ASSERT_TRUE returns without a value and so cannot be used in a function returning a string;
    // this stops before t is dereferenced.
    if (!t) return "";
    work::ClaimReq c;
    c.Task = t->ID;
    c.Repository = std::string(kScopesShop);
    c.Session = "ses_1";
    c.Agent = "alpha";
    c.Capacity = "available";
    auto claimed = store_->Claim(Context::Background(), c);
    EXPECT_TRUE(claimed) << claimed.error().text();
    work::AskReq r;
    r.Task = t->ID;
    r.Session = "ses_1";
    r.Question = "Which region should it ship to?";
    auto q = store_->AskHuman(Context::Background(), std::move(r));
    EXPECT_TRUE(q) << q.error().text();
    return t->ID;
  }

  // The next value of the topic that pred takes, snapshot or update, each
  // topic reading on from its own last match: one line may carry both.
  Json Await(const std::string& topic, const std::function<bool(const Json&)>& pred, const std::string& what) {
    // Starts at 0 for a topic not yet awaited. The reference stays good because map entries do not
    // move.
    size_t& at = next_[topic];
    auto takes = [&](std::string_view l) {
      auto v = testing::TopicOfLine(l, topic);
      return v && pred(*v);
    };
    // Lines already read while waiting on another topic come first. If scopes matched at index 2,
    // a first wait on workspaces still looks at 0, 1 and 2 before touching the socket.
    for (; at < lines_.size(); ++at) {
      if (takes(lines_[at])) return testing::TopicOfLine(lines_[at++], topic).value_or(Json::object());
    }
    auto line = testing::ReadUntil(
        *c_,
        [&](std::string_view l) {
          // Kept whether or not it matches, since the other topic may need it later.
          lines_.emplace_back(l);
          return takes(l);
        },
        60 * kSecond);
    EXPECT_TRUE(line) << "never came: " << what;
    // The match was the last line stored, so the next wait on this topic begins after it.
    at = lines_.size();
    return line ? testing::TopicOfLine(*line, topic).value_or(Json::object()) : Json::object();
  }

  static Json Machine(const Json& scopes) {
    for (const Json& s : scopes.value("scopes", Json::array())) {
      if (s.value("kind", "") == "machine") return s;
    }
    return Json::object();
  }
  static int64_t MachineWaiting(const Json& scopes) {
    // A missing machine scope or count gives -1, which matches neither the 0 nor the 1 the tests
    // wait for.
    return Machine(scopes).value("counts", Json::object()).value("waiting", int64_t(-1));
  }
  static int64_t NeedsYouCount(const Json& ws) {
    return ws.value("needs_you", Json::object()).value("count", int64_t(-1));
  }

  std::unique_ptr<DaemonHarness> d_;
  std::optional<kesh::testing::SocketClient> c_;
  work::SQLite* store_ = nullptr;
  std::vector<std::string> lines_;         // every line read
  std::map<std::string, size_t> next_;     // per topic, the next line to look at
};

TEST_F(ScopesDaemon, AQuestionOnTheBoardWaitsOnTheOwnerUntilAnswered) {
  // Consuming the zero state of both topics first makes the later waits follow the sequence 0, 1,
  // 0; the closing zero cannot be met by this early one, because each topic's position has moved
  // past it.
  Json first = Await("scopes", [](const Json& s) { return MachineWaiting(s) == 0; }, "zero counts");
  const Json machine = Machine(first);
  EXPECT_EQ(machine.value("lead", ""), "Nothing is running · nothing needs your review.");
  EXPECT_EQ(machine["counts"]["needs_you"]["teammates"], Json::array());
  bool loose = false;
  for (const Json& s : first["scopes"]) loose = loose || s.value("kind", "") == "loose";
  EXPECT_TRUE(loose);
  Await("workspaces", [](const Json& w) { return NeedsYouCount(w) == 0; }, "nothing needs you");

  const std::string task = Ask();
  ASSERT_FALSE(task.empty());
  Json asked = Await("scopes", [](const Json& s) { return MachineWaiting(s) == 1; }, "the question counted");
  EXPECT_EQ(Machine(asked)["counts"]["needs_you"]["yours"]["questions"], 1);
  EXPECT_EQ(Machine(asked)["counts"]["tier"], "waiting");
  Json ws = Await("workspaces", [](const Json& w) { return NeedsYouCount(w) == 1; }, "the needs-you count");
  EXPECT_EQ(ws["needs_you"]["lead"], "1 thing waits on you.");
  EXPECT_EQ(ws["needs_you"]["tier"], "waiting");

  work::AnswerReq a;
  // The answer names the task, not the question.
  a.Task = task;
  a.Via = "app";
  a.Answer = "eu-west";
  auto done = store_->Answer(Context::Background(), a);
  ASSERT_TRUE(done) << done.error().text();
  Await("scopes", [](const Json& s) { return MachineWaiting(s) == 0; }, "the answer uncounted");
  ws = Await("workspaces", [](const Json& w) { return NeedsYouCount(w) == 0; }, "nothing needs you again");
  EXPECT_EQ(ws["needs_you"]["lead"], "Nothing needs you.");
}

}  // namespace
}  // namespace kesh::daemon
