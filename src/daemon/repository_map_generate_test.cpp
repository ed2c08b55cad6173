// A "repository_map" generate request over a real socket, against a real
// engine that scanned two real checkouts selected for writing, with a fake
// claude named by KESH_CLAUDE: the map moves through queued and generating
// to ready in the repository_maps topic, with no other request.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agentmap/folder.h"
#include "agentmap/generate.h"
#include "agentmap/jobs.h"
#include "agentmap/observe.h"
#include "base/clock.h"
#include "base/json_read.h"
#include "config/config.h"
#include "daemon/testing/daemon_harness.h"
#include "daemon/testing/topic_lines.h"
#include "engine/engine.h"
#include "onboard/selection.h"
#include "onboard/selection_file.h"
#include "places/repos_scan.h"
#include "places/repository_maps.h"
#include "places/state.h"
#include "runtimes/testing/fake_runtime.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "wire/envelope.h"
#include "wire/lines.h"
#include "wire/snapshot.h"
#include "wire/topics_maps.h"
#include "workbridge/repository_index.h"

namespace kesh::daemon {
namespace {

using kesh::testing::WriteFile;
using runtimes::testing::FakeRuntime;
using testing::DaemonHarness;

// A limit for one wait, not for the whole test: the first publish and each ReadUntil below get
// their own sixty seconds.
constexpr Duration kGenWait = 60 * kSecond;

constexpr std::string_view kGenPlanner =
    "# Planner\nAlso called the Architect.\nPlans the work.\n\nHand every plan to builder.\n";
constexpr std::string_view kGenBuilder = "# Builder\nBuilds what it is handed.\n";
constexpr std::string_view kGenAliases =
    R"({"aliases": [{"alias": "the Architect", "agent": "{P}",
        "sources": [{"path": "agents/planner.md", "line": 2}]}]})";
constexpr std::string_view kGenRelations =
    R"({"relations": [{"from": "{P}", "to": "{B}", "kind": "handoff",
        "label": "plans", "sources": [{"path": "agents/planner.md", "start_line": 5}]}]})";

// An answer with the roster's ids in place of {P} and {B}.
std::string GenAnswer(std::string_view text, const std::string& p, const std::string& b) {
  std::string out(text);
  for (auto [from, to] : {std::pair<std::string, std::string>{"{P}", p}, {"{B}", b}}) {
    // The search goes on behind the inserted id, so an id is never searched for the placeholder it
    // replaced. With "{P}" found at 40 and an id of 12 characters, the next search starts at 52.
    for (size_t at = out.find(from); at != out.npos; at = out.find(from, at + to.size()))
      out.replace(at, from.size(), to);
  }
  return out;
}

// The reading into roles: the two declared agents in roles of their own,
// the built-in ones unclassified.
std::string GenReading(const std::string& p, const std::string& b,
                       const std::vector<std::string>& others) {
  // Written with json::array because nlohmann may read a braced list as an object when its
  // elements are pairs that start with a string.
  nlohmann::json agents = nlohmann::json::array(
      {{{"id", p}, {"role", "plan"}, {"sentence", "Plans the work."}},
       {{"id", b}, {"role", "build"}, {"sentence", "Builds what it is handed."}}});
  // The whole roster is answered for, so the built-in agents get an entry too. Their role
  // "unclassified" is not among the roles declared below.
  for (const std::string& o : others)
    agents.push_back({{"id", o}, {"role", "unclassified"}, {"sentence", "Built in."}});
  nlohmann::json doc = {
      {"roles", nlohmann::json::array(
                    {{{"id", "plan"}, {"name", "plan"}, {"description", "Plans."},
                      {"sources", {{{"path", "agents/planner.md"}, {"line", 1}}}}},
                     {{"id", "build"}, {"name", "build"}, {"description", "Builds."},
                      {"sources", {{{"path", "agents/builder.md"}, {"line", 1}}}}}})},
      {"agents", agents},
      {"spine", {{"order", {"plan", "build"}}}},
      {"flows", nlohmann::json::array({{{"from", p},
                                        {"to", {b}},
                                        {"tier", "primary"},
                                        {"label", "plans"},
                                        {"covers", {"r1"}},
                                        {"sources", {{{"path", "agents/planner.md"}, {"line", 5}}}}}})},
      {"unresolved", nlohmann::json::array()},
      {"contradictions", nlohmann::json::array()}};
  return doc.dump();
}

// The text goes in as a JSON string, so an answer that is itself JSON is escaped and has to be
// parsed a second time by whoever reads "result".
std::string GenClaudeSays(std::string_view text) {
  return nlohmann::json{{"type", "result"},
                        {"result", std::string(text)},
                        {"is_error", false},
                        {"session_id", "ses-1"}}
      .dump();
}

bool GenHasPair(const std::vector<std::string>& argv, std::string_view flag,
                std::string_view value) {
  // Written as i + 1 < size() because size() - 1 would wrap around for an empty argv. The value
  // must be the very next argument; "--model=sonnet" in one piece does not count.
  for (size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == flag && argv[i + 1] == value) return true;
  return false;
}

// Holds the generations of one repository until opened.
struct GenGate {
  // Once opened the gate stays open. The predicate in Wait covers an Open that came first, so a
  // late waiter passes at once instead of missing the notification.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return open; });
  }
};

// Brings the daemon to the point where both repositories are scanned and nothing has been ordered
// yet. Each test then drives it over the socket, with two brakes: gate_ holds the first
// repository's order, and the fake's "hold.1" holds the first claude call made for crew.
class MapGenerate : public ::testing::Test {
 protected:
  MapGenerate() : repos_("/var/tmp"), fake_(bin_.path(), "claude") {}

  void SetUp() override {
    // Both variables are set before the engine starts, so it runs with an empty home folder and
    // the fake claude from the outset.
    env_.Set("HOME", home_dir_.path());
    env_.Set("KESH_CLAUDE", fake_.path());
    first_ = repos_.Sub("first");
    crew_ = repos_.Sub("crew");
    kesh::testing::InitRepo(first_);
    kesh::testing::InitRepo(crew_);
    // Only crew declares agents. The first repository needs none, because its order is there to
    // keep the worker busy and never reaches the real generator.
    WriteFile(crew_ + "/.kesh/agent.toml",
              "[[agent]]\nname = \"planner\"\n[agent.charter]\npath = \"agents/planner.md\"\n"
              "[[agent]]\nname = \"builder\"\n[agent.charter]\npath = \"agents/builder.md\"\n");
    WriteFile(crew_ + "/agents/planner.md", std::string(kGenPlanner));
    WriteFile(crew_ + "/agents/builder.md", std::string(kGenBuilder));
    // A plain reply without JSON in it. The replies numbered 1 to 3 are set at the end of SetUp,
    // when the roster's ids are known.
    fake_.Set("stdout", GenClaudeSays("nothing more"));
    // The first call waits, so the topic can be seen generating.
    fake_.Set("hold.1", "");

    testing::DaemonHarnessOptions o;
    // The test's last check looks for this model in the arguments of the claude calls.
    o.configure = [](config::Config& c) { c.AgentMapModel = "sonnet"; };
    auto d = DaemonHarness::StartEngine(o);
    ASSERT_TRUE(d) << d.error().text();
    d_ = std::move(*d);
    engine::Engine& e = *d_->engine();
    first_id_ = workbridge::RepositoryIDOf(first_);
    crew_id_ = workbridge::RepositoryIDOf(crew_);
    // The generator below tells the repositories apart by id alone; with equal ids crew would wait
    // at the gate as well.
    ASSERT_NE(first_id_, crew_id_);
    // The first repository's order occupies the one worker until opened,
    // so the second's can be seen waiting.
    places::SetMapGenerator(e, [this](const Context& ctx, const agentmap::Request& req) {
      // This runs on the worker, so waiting here blocks the orders queued behind it. The first
      // repository must leave the fake claude alone: the numbered replies and the count of three
      // calls belong to crew.
      if (req.Repo.ID == first_id_) {
        gate_.Wait();
        return agentmap::GenerateUnavailable(ctx, req);
      }
      return agentmap::Generate(ctx, req);
    });
    // Installed ahead of the scan and the requests, so that none of their map changes goes by
    // without a kick. The snapshot passed in is not used.
    places::SetOnMapsChanged(e, [paths = &d_->paths()](const wire::Snapshot&) { paths->Kick(); });
    ASSERT_TRUE(d_->server().FullPublished()->WaitFor(kGenWait));
    onboard::Selection sel;
    // The selection has to be saved in the state folder before ScanRepos runs, as it decides which
    // checkouts are taken up.
    sel.Confirm({first_, crew_}, "test", SystemClock().Now());
    ASSERT_TRUE(onboard::SaveSelection(d_->state(), sel));
    places::ScanRepos(e, SystemClock().Now());
    // The model answers with the roster's ids.
    std::vector<agentmap::RosterEntry> roster;
    // The roster is copied under the engine's lock and used after its release. If crew was not
    // scanned the copy stays empty, and the check on the two ids below stops the test.
    e.WithLock([&] {
      auto it = places::StateOf(e).repositoryInputs.find(crew_id_);
      if (it != places::StateOf(e).repositoryInputs.end()) roster = it->second.Repo.Roster;
    });
    std::string planner, builder;
    std::vector<std::string> others;
    for (const agentmap::RosterEntry& r : roster) {
      if (r.Name == "planner") planner = r.ID;
      else if (r.Name == "builder") builder = r.ID;
      else others.push_back(r.ID);
    }
    // Without this check an empty id would be written into the canned answers and show up much
    // later as a map that never gets ready.
    ASSERT_FALSE(planner.empty() || builder.empty()) << "the declared agents are not on the roster";
    // The numbers follow the order of the calls for crew: aliases, then relations, then the
    // reading into roles. Nothing has been ordered yet, so no call can come before its reply is in
    // place.
    fake_.Set("stdout.1", GenClaudeSays(GenAnswer(kGenAliases, planner, builder)));
    fake_.Set("stdout.2", GenClaudeSays(GenAnswer(kGenRelations, planner, builder)));
    fake_.Set("stdout.3", GenClaudeSays(GenReading(planner, builder, others)));
  }
  // A test that stops early would leave the worker in Wait while the daemon is being destroyed.
  // Opening the gate a second time does no harm.
  void TearDown() override { gate_.Open(); }

  // Uses a connection of its own, so that replies do not mix with the lines of the subscriber. The
  // fields are pasted in as raw JSON. The reply is recognised by the request id in quotes, so
  // "g-1" does not match "g-10". On failure the result is empty, and the caller's search for a
  // status fails as well.
  std::string Ask(const std::string& rid, const std::string& id, const std::string& fields) {
    auto c = d_->Connect();
    EXPECT_TRUE(c);
    if (!c) return "";
    c->Send(R"({"type":"repository_map","request_id":")" + rid + R"(","repo_id":")" + id +
            R"(",)" + fields + "}");
    auto got = testing::ReadUntil(
        *c, [&](std::string_view l) { return l.find("\"" + rid + "\"") != l.npos; }, kGenWait);
    EXPECT_TRUE(got) << rid;
    return got.value_or("");
  }

  // Reads the subscriber's lines until the topic shows crew's map passing want.
  std::optional<wire::RepositoryMap> WaitCrew(
      kesh::testing::SocketClient& c, const std::function<bool(const wire::RepositoryMap&)>& want) {
    // Lines are consumed as they are read, so a state that has gone by cannot be waited for later;
    // calls must follow the order of the states. Lines of other topics, null data and maps that do
    // not decode are skipped.
    std::optional<wire::RepositoryMap> got;
    testing::ReadUntil(
        c,
        [&](std::string_view line) {
          std::optional<nlohmann::json> data = kesh::testing::TopicOfLine(line, "repository_maps");
          if (!data || data->is_null()) return false;
          auto maps = json::Decode<wire::RepositoryMaps>(data->dump());
          if (!maps) return false;
          for (const wire::RepositoryMap& m : maps->maps)
            if (m.repository_id == crew_id_) {
              // A state with no reason and no job adds "missing() ". The text grows over all calls
              // in a test, so a failure shows the whole path up to it.
              seen_ += m.status + "(" + m.reason + (m.job ? " job " + m.job->state + " " + std::to_string(m.job->sources) : "") + ") ";
              if (want(m)) got = m;
            }
          return got.has_value();
        },
        kGenWait);
    return got;
  }

  kesh::testing::TempDir home_dir_;
  kesh::testing::TempDir repos_;
  kesh::testing::TempDir bin_;
  kesh::testing::ScopedEnv env_;
  FakeRuntime fake_;
  // Stands above d_ so that it is destroyed after the daemon whose generator waits on it.
  GenGate gate_;
  std::unique_ptr<DaemonHarness> d_;
  std::string first_, crew_, first_id_, crew_id_;
  std::string seen_;  // the crew states read, for a failure's message
};

TEST_F(MapGenerate, AGenerateRequestMovesTheMapThroughItsStatesToReady) {
  // The snapshot is read too: the scan may have published crew's map before
  // the subscription, and an unchanged topic is not sent again.
  auto sub = d_->Connect();
  ASSERT_TRUE(sub) << sub.error().text();
  ASSERT_TRUE(sub->Send(R"({"type":"subscribe","topics":["repository_maps"]})"));
  // Marked after subscribing, so the topic is looked at again even if the scan's own change was
  // dealt with earlier.
  d_->engine()->Marks().MarkTopics({"repository_maps"});
  std::optional<wire::RepositoryMap> m =
      WaitCrew(*sub, [](const wire::RepositoryMap& r) { return r.status == "missing"; });
  ASSERT_TRUE(m) << "crew never missing: " << seen_;
  EXPECT_EQ(m->path, crew_);

  // The order of the two requests matters: the first repository must reach the single worker ahead
  // of crew, or crew would not be seen waiting. Both replies say queued, since a request is
  // answered without waiting for the map.
  std::string a = Ask("g-1", first_id_, R"("action":"generate")");
  EXPECT_NE(a.find(R"("status":"queued")"), a.npos) << a;
  a = Ask("g-2", crew_id_, R"("action":"generate")");
  EXPECT_NE(a.find(R"("status":"queued")"), a.npos) << a;
  // The gate is still shut here, so the policy was written by the request itself and not by a
  // finished generation.
  Result<agentmap::Stored> stored =
      agentmap::Load(d_->state(), crew_id_);
  ASSERT_TRUE(stored && stored->policy) << "no policy written";
  EXPECT_TRUE(stored->policy->auto_refresh);
  EXPECT_EQ(stored->policy->generated_by, "click");

  // Crew cannot get past queued while the worker is at the gate.
  m = WaitCrew(*sub, [](const wire::RepositoryMap& r) { return r.status == "queued"; });
  ASSERT_TRUE(m) << "crew never queued";
  gate_.Open();
  // Generating alone is not enough: the job must also report its sources. The held first call
  // keeps crew in this state until the file "release" is set below.
  m = WaitCrew(*sub, [](const wire::RepositoryMap& r) {
    return r.status == "generating" && r.job && r.job->sources > 0;
  });
  ASSERT_TRUE(m) << "crew never generating with its sources: " << seen_ << " calls " << fake_.Calls().size();
  fake_.Set("release", "");
  m = WaitCrew(*sub, [](const wire::RepositoryMap& r) { return r.status == "ready"; });
  // On failure the claude calls are printed, arguments cut to 80 characters and input to 3000, to
  // show which step got an answer it could not use.
  if (!m) {
    for (const auto& c : fake_.Calls()) {
      std::cerr << "CALL";
      for (const auto& a : c.argv) std::cerr << " [" << a.substr(0, 80) << "]";
      std::cerr << "\nSTDIN " << c.stdin_data.substr(0, 3000) << "\n";
    }
  }
  ASSERT_TRUE(m) << "crew never ready: " << seen_;
  std::vector<std::string> agents;
  // The built-in agents sit beside the declared ones in every map.
  for (const auto& ag : m->agents)
    if (ag.built_in.empty()) agents.push_back(ag.name);
  std::sort(agents.begin(), agents.end());
  EXPECT_EQ(agents, (std::vector<std::string>{"builder", "planner"}));
  EXPECT_EQ(m->relations.size(), 1u);
  // The reading comes from the third reply. If it was not accepted, the status and sentence of the
  // abstraction are printed.
  ASSERT_TRUE(m->abstraction);
  EXPECT_TRUE(m->abstraction->reading) << m->abstraction->status << ": "
                                       << m->abstraction->sentence;

  const std::vector<runtimes::testing::FakeCall> calls = fake_.Calls();
  // One call for each numbered reply; a repeated step or a call made for the first repository
  // would raise the count.
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) EXPECT_TRUE(GenHasPair(c.argv, "--model", "sonnet"));
}

}  // namespace
}  // namespace kesh::daemon
