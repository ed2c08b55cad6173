// The arrival topic and the looked verb over a real socket, on a daemon with
// a temp state folder: the owner's mark in lastlook.json, the plans topic's
// look window, and what another writer of the daemon's work.db ended and
// answered since the mark.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/path.h"
#include "config/config.h"
#include "daemon/testing/daemon_harness.h"
#include "daemon/testing/topic_lines.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "identity/identity.h"
#include "testing/temp_dir.h"
#include "work/store.h"
#include "workbridge/store_bridge.h"

namespace kesh::daemon {
namespace {

using testing::DaemonHarness;
using Json = nlohmann::json;

constexpr char kShop[] = "remote:github.com/acme/shop";

// The owner as the git settings name them: no login, so the display name
// keys the mark.
identity::Identity GitOwner() {
  return identity::Identity{"Ana Lima", "", "ana@example.com", std::string(identity::kAssertedGitConfig)};
}

// Now, cut to the whole second. Marks are compared as text that carries no fraction, so a time
// ending in 07.9 has to start out as 07 or the strings would differ.
Time WholeNow() { return FromUnix(UnixSeconds(SystemClock().Now())); }

// The id and the stamp go into the JSON unescaped, so neither may hold a quote or a backslash. The
// stamp need not be a valid time; one look below sends a word on purpose.
std::string LookLine(const std::string& id, const std::string& at) {
  return R"({"type":"looked","id":")" + id + R"(","at":")" + at + R"("})";
}

// The value at a JSON pointer of a topic value; null when it has none.
Json At(const Json& a, const std::string& pointer) {
  // Asking first matters, since at() throws on a missing path. With null instead, a predicate such
  // as "/finished/tasks/count" == 1 is simply false while that part is absent.
  const Json::json_pointer p(pointer);
  return a.contains(p) ? a.at(p) : Json();
}
std::string MarkOf(const Json& a) {
  const Json m = At(a, "/mark");
  return m.is_string() ? m.get<std::string>() : "";
}
// A missing mark and the year-one zero time both count as no mark.
bool NoMark(const Json& a) { return MarkOf(a).empty() || MarkOf(a) == "0001-01-01T00:00:00Z"; }

// The daemon's own work store with its recent reads withheld, as a store
// that cannot list what ended.
class WithoutRecent : public engine::WorkHandle {
 public:
  // Takes ownership of the store, so it lives as long as the capabilities handed out through this
  // wrapper are in use.
  explicit WithoutRecent(std::unique_ptr<engine::WorkStore> inner) : inner_(std::move(inner)) {}
  engine::WorkCapabilities Capabilities() override {
    engine::WorkCapabilities c = inner_->Capabilities();
    // Changes the returned copy only; the other capabilities stay as the inner store gave them.
    c.recent = nullptr;
    return c;
  }

 private:
  std::unique_ptr<engine::WorkStore> inner_;
};

// One daemon and one socket for a test. Start brings both up and subscribes, and looks are sent on
// that same socket, so their replies arrive mixed with topic updates. Every read therefore goes
// through Await, which keeps what it passes over.
class ArrivalDaemon : public ::testing::Test {
 protected:
  void Start(const std::function<void(testing::DaemonHarnessOptions&)>& more = {}) {
    testing::DaemonHarnessOptions o;
    o.engine_options = [](engine::EngineOptions& eo) { eo.identity = GitOwner; };
    // Runs after the owner's identity is set, so a test that assigns engine_options replaces that
    // setting and must name the identity again.
    if (more) more(o);
    auto d = DaemonHarness::StartEngine(std::move(o));
    ASSERT_TRUE(d) << d.error().text();
    d_ = std::move(*d);
    auto c = d_->Connect();
    ASSERT_TRUE(c) << c.error().text();
    c_.emplace(std::move(*c));
    ASSERT_TRUE(c_->Send(R"({"type":"subscribe","topics":["arrival","plans"]})"));
  }

  // The first line read (kept ones first) that pred takes; lines it does not
  // take are kept for later waits.
  std::string Await(const std::function<bool(std::string_view)>& pred, const std::string& what) {
    // Kept lines are tried oldest first, so a value from before the latest step can satisfy a
    // wait. A predicate has to ask for something only the awaited state shows.
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (pred(*it)) {
        // Copied before the erase, which destroys the kept string.
        std::string l = *it;
        kept_.erase(it);
        return l;
      }
    }
    auto line = testing::ReadUntil(
        *c_,
        [&](std::string_view l) {
          if (pred(l)) return true;
          kept_.emplace_back(l);
          return false;
        },
        60 * kSecond);
    // A timeout is recorded without stopping the test, and the caller gets an empty string.
    EXPECT_TRUE(line) << "never came: " << what;
    return line.value_or("");
  }
  // The next arrival value that pred takes.
  Json Arrival(const std::function<bool(const Json&)>& pred, const std::string& what) {
    std::string l = Await(
        [&](std::string_view l) {
          auto a = testing::TopicOfLine(l, "arrival");
          return a && pred(*a);
        },
        "arrival " + what);
    // The predicate only answers yes or no, so the chosen line is parsed a second time to return
    // its value.
    return testing::TopicOfLine(l, "arrival").value_or(Json::object());
  }
  Json Look(const std::string& id, const std::string& at) {
    EXPECT_TRUE(c_->Send(LookLine(id, at)));
    std::string l = Await(
        [&](std::string_view l) {
          // Both the type and the id must match, and the closing quote is part of the match, so
          // "l1" does not take a reply to "l10". Replies may sit among the kept lines, so an id is
          // used once in a test.
          return l.starts_with(R"({"type":"looked_result")") && l.find(R"("id":")" + id + "\"") != l.npos;
        },
        "the reply to " + id);
    return Json::parse(l, nullptr, false);
  }
  std::string MarksFile() { return d_->state() + "/lastlook.json"; }

  // Declared before the client, so it is destroyed after it: the socket closes first, then the
  // daemon goes.
  std::unique_ptr<DaemonHarness> d_;
  std::optional<testing::SocketClient> c_;
  std::vector<std::string> kept_;
};

TEST_F(ArrivalDaemon, LooksMoveTheMarkAndALongOneOpensThePlansWindow) {
  std::string plan;
  Start([&plan](testing::DaemonHarnessOptions& o) {
    o.configure = [&plan](config::Config& c) {
      // The database is opened inside this folder, so the folder has to exist first; if it is
      // already there, the call changes nothing.
      std::filesystem::create_directories(c.StateDir);
      auto writer = work::SQLite::Open(path::Join({c.StateDir, "work.db"}), work::Options{});
      ASSERT_TRUE(writer) << writer.error().text();
      auto p = (*writer)->Capabilities().plans->CreatePlan(Context::Background(), {.Title = "Ship the cache", .Repository = kShop});
      ASSERT_TRUE(p) << p.error().text();
      // The id leaves the callback through the captured reference, for the stop further down.
      plan = p->ID;
    };
  });
  // Any value will do: this is the state before a look, and reading the topic alone must not write
  // a marks file.
  Json first = Arrival([](const Json&) { return true; }, "at all");
  EXPECT_TRUE(NoMark(first)) << first.dump();
  EXPECT_EQ(first["show"], false);
  EXPECT_EQ(first["lead"], "");
  EXPECT_FALSE(std::filesystem::exists(MarksFile()));

  // Three hours back leaves room for the later looks. The mark moves on by 10 and then by 45
  // minutes, ending two hours and five minutes before now, so no look lies in the future.
  const Time t0 = WholeNow() - 3 * kHour;
  Json r = Look("l1", FormatRFC3339(t0));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["mark"], FormatRFC3339(t0));
  EXPECT_FALSE(r.contains("detail")) << r.dump();
  // The whole file is compared, so the indent, the key order and the final newline are all fixed
  // by this check.
  EXPECT_EQ(testing::ReadFile(MarksFile()),
            "[\n  {\n    \"key\": \"Ana Lima\",\n    \"looked_at\": \"" + FormatRFC3339(t0) + "\"\n  }\n]\n");
  struct stat st{};
  ASSERT_EQ(stat(MarksFile().c_str(), &st), 0);
  // The mask leaves the permission bits alone; 0600 lets only the file's owner read and write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Ten minutes on: the mark moves and no window opens.
  const Time t1 = t0 + 10 * kMinute;
  r = Look("l2", FormatRFC3339(t1));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["mark"], FormatRFC3339(t1));

  // Less than a second after the mark truncates to it.
  std::string later = FormatRFC3339(t1);
  // Goes in before the final Z, so a stamp ending in 05Z becomes 05.400Z. This relies on the
  // formatter ending its text with that one letter.
  later.insert(later.size() - 1, ".400");
  r = Look("l3", later);
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["mark"], FormatRFC3339(t1));
  // The look still counts as ok; the detail alone tells that the mark stayed where it was.
  EXPECT_EQ(r["detail"], "the mark is already later");

  // A stamp that does not parse is the socket's refusal and moves nothing.
  ASSERT_TRUE(c_->Send(LookLine("l4", "yesterday")));
  // Look() cannot be used here, because it waits for a looked_result line and this refusal is not
  // one.
  std::string bad = Await([](std::string_view l) { return l.find("bad request: ") != l.npos; }, "the refusal of l4");
  EXPECT_FALSE(bad.starts_with(R"({"type":"looked_result")")) << bad;
  // Still the time of l2: neither the look within the same second nor the refused one changed the
  // file.
  EXPECT_EQ(testing::ReadFile(MarksFile()),
            "[\n  {\n    \"key\": \"Ana Lima\",\n    \"looked_at\": \"" + FormatRFC3339(t1) + "\"\n  }\n]\n");

  // The plan stops after the mark; the plans row says so only once a
  // window opens.
  auto writer = work::SQLite::Open(d_->state() + "/work.db", work::Options{});
  ASSERT_TRUE(writer) << writer.error().text();
  auto stopped =
      (*writer)->Capabilities().plans->StopPlan(Context::Background(), {.Plan = plan, .Words = "Not needed now.", .Via = "app"});
  ASSERT_TRUE(stopped) << stopped.error().text();
  std::string row = Await(
      [](std::string_view l) { return testing::IsUpdate(l, "plans") && l.find(R"("state":"stopped")") != l.npos; },
      "the stopped plan");
  // The stop is already later than the mark t1, yet the row stays silent, because the step from t0
  // to t1 was only ten minutes.
  EXPECT_EQ(row.find("since_looked"), std::string::npos) << row;

  const Time t2 = t1 + 45 * kMinute;
  r = Look("l5", FormatRFC3339(t2));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["mark"], FormatRFC3339(t2));
  row = Await([](std::string_view l) { return testing::IsUpdate(l, "plans") && l.find("since_looked") != l.npos; },
              "a plans row with since_looked");
  // The window starts at the mark the look replaced, not at the new one. The mark is now t2, but
  // since says t1, and the plan, stopped just now, falls after it.
  EXPECT_NE(row.find(R"("since":")" + FormatRFC3339(t1) + "\""), std::string::npos) << row;
  EXPECT_NE(row.find("Since you looked: stopped"), std::string::npos) << row;
}

TEST_F(ArrivalDaemon, WhatEndedAndWasAnsweredByARuleSinceTheMarkIsListed) {
  Start();
  const Time mark = WholeNow() - 2 * kHour;
  // The mark goes in before the work is done. Everything written below happens now, two hours
  // after it, and so belongs to what changed since.
  ASSERT_EQ(Look("l1", FormatRFC3339(mark))["ok"], true);

  // Another writer of work.db, whose standing rule answers keyed questions.
  work::Options wo;
  // Hands back rule R1 whatever the facts are. Its answer, staging, is one of the two options the
  // question below offers. The rule belongs to this writer's options, so the question is answered
  // in the store call itself and not by the daemon.
  wo.RuleFor = [](const work::RuleFacts& f, work::Rule* r) {
    *r = work::Rule{"R1", "Ana Lima", f, kShop, {"staging"}, {{"prod", "production"}, {"staging", "staging"}},
                    WholeNow() - 24 * kHour, std::nullopt, std::nullopt};
    return true;
  };
  auto writer = work::SQLite::Open(d_->state() + "/work.db", wo);
  ASSERT_TRUE(writer) << writer.error().text();
  // Creates a task and claims it, and returns its id. The title doubles as the idempotency key, so
  // two titles give two tasks. The checks are EXPECTs, because ASSERT returns no value and cannot
  // stand in a lambda that returns one.
  auto held = [&](const std::string& title) {
    work::Draft d;
    d.Title = title;
    d.Summary = "It reads better.";
    d.Assignment = "builder";
    d.Repository = kShop;
    d.BySession = "ses_filer";
    d.Instruction = "file it";
    d.IdempotencyKey = title;
    auto t = (*writer)->Create(Context::Background(), d);
    EXPECT_TRUE(t) << t.error().text();
    work::ClaimReq c;
    // A failed create has no id to read, so the empty string stands in for it.
    c.Task = t ? t->ID : "";
    c.Repository = kShop;
    // The session is named after the task, which lets the complete and the ask below rebuild the
    // same name from the id alone.
    c.Session = "ses_" + c.Task;
    c.Agent = "builder";
    c.Capacity = "available";
    auto claimed = (*writer)->Claim(Context::Background(), c);
    EXPECT_TRUE(claimed) << claimed.error().text();
    return c.Task;
  };
  const std::string done = held("Cache the prices");
  work::CompleteReq cr;
  cr.Task = done;
  cr.Session = "ses_" + done;
  auto completed = (*writer)->Complete(Context::Background(), cr);
  ASSERT_TRUE(completed) << completed.error().text();
  const std::string asked = held("Deploy the shop");
  work::AskReq ar;
  ar.Task = asked;
  ar.Session = "ses_" + asked;
  ar.Question = "Where should this deploy go?";
  ar.Kind = "one_of";
  ar.Options = {{"prod", "production", "", ""}, {"staging", "staging", "", ""}};
  ar.RuleKey = "deploy-target";
  auto q = (*writer)->AskHuman(Context::Background(), std::move(ar));
  ASSERT_TRUE(q) << q.error().text();
  // The ask comes back already answered. This check is fatal, since without the rule's answer the
  // wait below would run its full minute for nothing.
  ASSERT_EQ(q->AnsweredVia, "rule");

  Json a = Arrival(
      [](const Json& a) {
        // The two writes may show up in separate updates. A value with only the ended task is
        // passed over until one holds both counts.
        return At(a, "/finished/tasks/count") == 1 && At(a, "/handled_without_you/count") == 1;
      },
      "with the ended task and the rule's answer");
  EXPECT_EQ(a["show"], true) << a.dump();
  EXPECT_EQ(a["mark"], FormatRFC3339(mark));
  ASSERT_EQ(a["finished"]["tasks"]["items"].size(), 1u) << a.dump();
  EXPECT_EQ(a["finished"]["tasks"]["items"][0]["id"], done);
  EXPECT_EQ(a["finished"]["tasks"]["items"][0]["how"], "completed");
  EXPECT_EQ(a["finished"]["tasks"]["items"][0]["agent"], "builder");
  const Json& h = a["handled_without_you"]["items"][0];
  EXPECT_EQ(h["via"], "rule") << a.dump();
  EXPECT_EQ(h["task"], asked);
  EXPECT_EQ(h["sentence"], "Your standing rule R1 answered Builder's question on " + asked + ".");
  const std::string lead = At(a, "/lead").get<std::string>();
  EXPECT_NE(lead.find("finished 1 task"), std::string::npos) << lead;
  EXPECT_NE(lead.find("answered by your standing rules"), std::string::npos) << lead;

  // With the view showing, a look at the mark itself is a dismissal.
  Json r = Look("l2", FormatRFC3339(mark));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["mark"], FormatRFC3339(mark));
  // In the first test a look that fell on the mark came back with a detail. Here the view is
  // showing, so the same kind of look is taken without one.
  EXPECT_FALSE(r.contains("detail")) << r.dump();
}

TEST_F(ArrivalDaemon, AStoreThatCannotListEndingsOrNoStoreSaysSo) {
  struct Case {
    std::string name;
    bool store;  // the daemon's store, its recent reads withheld; else none
    std::function<bool(const Json&)> lead;
  };
  const std::vector<Case> cases = {
      {"without the recent reads", true,
       [](const Json& a) {
         const Json lead = At(a, "/lead");
         // Only the end of the sentence is fixed. This partial gap must not set read_failed, which
         // the case without a store does.
         return lead.is_string() && lead.get<std::string>().ends_with("are on the team service and were not read.") &&
                !a.contains("read_failed");
       }},
      {"no work store", false,
       [](const Json& a) {
         return At(a, "/lead") == "Kesh could not read what changed since you last looked." &&
                At(a, "/read_failed") == true && At(a, "/finished/total") == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so lines kept from the previous daemon could otherwise satisfy
    // this one's waits.
    kept_.clear();
    const Time mark = WholeNow() - kHour;
    Start([&c, mark](testing::DaemonHarnessOptions& o) {
      // The mark was kept by an earlier run.
      o.configure = [mark](config::Config& cfg) {
        std::filesystem::create_directories(cfg.StateDir);
        // Written on one line, unlike the indented form the daemon writes, so this layout has to
        // be read as well.
        testing::WriteFile(cfg.StateDir + "/lastlook.json",
                           R"([{"key": "Ana Lima", "looked_at": ")" + FormatRFC3339(mark) + R"("}])");
      };
      o.engine_options = [store = c.store](engine::EngineOptions& eo) {
        // Set again because this assignment replaces the one Start made; the mark above is found
        // under this owner's name.
        eo.identity = GitOwner;
        eo.open_work = [store](const config::Config& cfg, const engine::WorkHooks& hooks) {
          if (!store) return engine::WorkOpened{nullptr, std::nullopt};
          Result<std::unique_ptr<work::SQLite>> s = workbridge::OpenWorkStore(cfg, hooks);
          // A store that fails to open becomes no store, so the first case then fails on its lead
          // and does not use a null pointer.
          if (!s || !*s) return engine::WorkOpened{nullptr, std::nullopt};
          return engine::WorkOpened{
              std::make_unique<WithoutRecent>(std::make_unique<engine::WorkStore>(std::move(*s))), std::nullopt};
        };
      };
    });
    // Waiting for the mark too shows that the earlier run's file was read, even when the changes
    // since could not be.
    Json a = Arrival([&](const Json& a) { return MarkOf(a) == FormatRFC3339(mark) && c.lead(a); },
                     "with the lead of " + c.name);
    // With nothing to list the view stays closed, although a mark and a lead are both present.
    EXPECT_EQ(a["show"], false) << a.dump();
    // Ends this case's daemon before the next one is started.
    d_.reset();
  }
}

TEST_F(ArrivalDaemon, AnUnparsableMarksFileIsLoggedMovedAsideAndReplaced) {
  // Set up before the daemon starts, so that what it logs while reading the marks file is caught.
  LogCapture logs;
  Start([](testing::DaemonHarnessOptions& o) {
    o.configure = [](config::Config& c) {
      std::filesystem::create_directories(c.StateDir);
      testing::WriteFile(c.StateDir + "/lastlook.json", "the owner looked yesterday\n");
    };
  });
  Arrival([](const Json&) { return true; }, "at all");
  EXPECT_TRUE(logs.Contains("arrival: lastlook.json will not parse, so there is no mark: "));

  // A first mark a month back is refused and nothing is written.
  Json r = Look("l1", FormatRFC3339(WholeNow() - 31 * 24 * kHour));
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["detail"], "a first mark more than 30 days before the daemon's clock is refused");
  EXPECT_EQ(testing::ReadFile(MarksFile()), "the owner looked yesterday\n");

  const Time mark = WholeNow() - kHour;
  r = Look("l2", FormatRFC3339(mark));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_FALSE(r.contains("detail")) << r.dump();
  std::vector<std::string> aside;
  for (const auto& f : std::filesystem::directory_iterator(d_->state())) {
    const std::string name = f.path().filename().string();
    if (name.starts_with("lastlook.json.bad-")) aside.push_back(name);
  }
  // Exactly one: the refused look must not have set a copy aside.
  ASSERT_EQ(aside.size(), 1u);
  // The stamp in the name depends on when the test runs, so only the length is compared: the
  // prefix and sixteen characters of date and time.
  EXPECT_EQ(aside[0].size(), std::string("lastlook.json.bad-20261214T233720Z").size()) << aside[0];
  EXPECT_EQ(testing::ReadFile(d_->state() + "/" + aside[0]), "the owner looked yesterday\n");
  EXPECT_EQ(testing::ReadFile(MarksFile()),
            "[\n  {\n    \"key\": \"Ana Lima\",\n    \"looked_at\": \"" + FormatRFC3339(mark) + "\"\n  }\n]\n");
  // The log must give the very name found in the folder, so that the owner can find the old
  // content.
  EXPECT_TRUE(logs.Contains("arrival: lastlook.json could not be read; kept as " + aside[0]));
}

TEST_F(ArrivalDaemon, WithoutAStateFolderLooksStayInMemory) {
  Start([](testing::DaemonHarnessOptions& o) {
    o.configure = [](config::Config& c) { c.StateDir.clear(); };
  });
  const Time mark = WholeNow() - kHour;
  Json r = Look("l1", FormatRFC3339(mark));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_FALSE(r.contains("detail")) << r.dump();
  // Still 55 minutes in the past. The second look moves the mark, so looks go on working with no
  // file behind them.
  r = Look("l2", FormatRFC3339(mark + 5 * kMinute));
  EXPECT_EQ(r["mark"], FormatRFC3339(mark + 5 * kMinute)) << r.dump();
  // Looks in the harness's own folder, which exists even though the daemon was told of none.
  EXPECT_FALSE(std::filesystem::exists(MarksFile()));
}

}  // namespace
}  // namespace kesh::daemon
