/*
 * Runs Generate against a small checkout in a temporary directory, with a fake claude or codex
 * program giving prepared answers. The fixture lays out the declarations and charters and builds
 * the request; guards swap the replaceable savers and the commit function and put them back on
 * scope exit. The tests then compare the order of writes, the calls the fake received and the
 * files read back from the state folder. Since those replaceable functions are globals, tests in
 * this process must not run side by side.
 */
#include "agentmap/generate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agentmap/abstract_read.h"
#include "agentmap/folder.h"
#include "base/json_record.h"
#include "runtimes/choice.h"
#include "runtimes/testing/fake_runtime.h"
#include "testing/temp_dir.h"

namespace kesh::agentmap {
namespace generate_test {
namespace {

using kesh::testing::ReadFile;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;
using runtimes::testing::FakeRuntime;
using V = std::vector<std::string>;

// Serves both as the request's repository ID and as the key for finding the folder to read back,
// so the two cannot drift apart.
constexpr std::string_view kRepo = "remote:github.com/acme/app";

constexpr std::string_view kPlanner =
    "# Planner\nAlso called the Architect.\nPlans the work.\n\nHand every plan to builder.\n";
constexpr std::string_view kBuilder = "# Builder\nBuilds what it is handed.\n";

constexpr std::string_view kAliasAnswer =
    R"({"aliases": [{"alias": "the Architect", "agent": "planner",
        "sources": [{"path": "agents/planner.md", "line": 2}]}]})";
constexpr std::string_view kNoAliases = R"({"aliases": []})";
// The position is called start_line here, while the alias and reading answers call it line. The
// relation carries no id, yet the reading answer below refers to r1.
constexpr std::string_view kMapAnswer =
    R"({"relations": [{"from": "planner", "to": "builder", "kind": "handoff",
        "label": "plans", "sources": [{"path": "agents/planner.md", "start_line": 5}]}]})";
// Covers all three agents of the roster. The built-in mirel has no charter to cite, so it is
// "unclassified" and stays out of the roles and the spine.
constexpr std::string_view kReadingAnswer = R"({"roles": [
  {"id": "plan", "name": "plan", "description": "Plans.",
   "sources": [{"path": "agents/planner.md", "line": 1}]},
  {"id": "build", "name": "build", "description": "Builds.",
   "sources": [{"path": "agents/builder.md", "line": 1}]}],
 "agents": [{"id": "planner", "role": "plan", "sentence": "Plans the work."},
            {"id": "builder", "role": "build", "sentence": "Builds what it is handed."},
            {"id": "mirel", "role": "unclassified", "sentence": "Keeps the record."}],
 "spine": {"order": ["plan", "build"]},
 "flows": [{"from": "planner", "to": ["builder"], "tier": "primary", "label": "plans",
            "covers": ["r1"], "sources": [{"path": "agents/planner.md", "line": 5}]}],
 "unresolved": [], "contradictions": []})";

// The id doubles as the name. It is copied into ID first, because the move into Name leaves it
// unspecified.
RosterEntry Agent(std::string id, std::string charter, bool built_in = false) {
  RosterEntry e;
  e.ID = id;
  e.Name = std::move(id);
  e.Charter = std::move(charter);
  e.BuiltIn = built_in;
  return e;
}

// What claude prints for an answer text.
std::string ClaudeSays(std::string_view text) {
  // The answer is JSON itself but travels as a string inside this object, so dump() escapes its
  // quotes and line breaks.
  return nlohmann::json{{"type", "result"},
                        {"result", std::string(text)},
                        {"is_error", false},
                        {"session_id", "ses-1"}}
      .dump();
}

// True if value directly follows flag. Writing the bound as i + 1 < size keeps an empty argv from
// wrapping around, as size() - 1 would.
bool HasPair(const V& argv, std::string_view flag, std::string_view value) {
  for (size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == flag && argv[i + 1] == value) return true;
  return false;
}

// Records the order of every write, then writes.
struct RecordedSaves {
  // Copied before the constructor body replaces the savers. The lambdas call this copy; going
  // through generateSavers would make them call themselves without end.
  mapSavers saved = generateSavers;
  V order;
  RecordedSaves() {
    // The name is recorded before the save is tried, so a write that fails is listed as well. The
    // lambdas hold this, so the object must stay where it was built.
    generateSavers.facts = [this](std::string_view d, const Facts& f) {
      order.push_back("facts.json");
      return saved.facts(d, f);
    };
    generateSavers.aliases = [this](std::string_view d, const StoredAliases& a) {
      order.push_back("aliases.json");
      return saved.aliases(d, a);
    };
    generateSavers.map = [this](std::string_view d, const Map& m) {
      order.push_back("map.json");
      return saved.map(d, m);
    };
    generateSavers.abstract = [this](std::string_view d, const StoredAbstract& a) {
      order.push_back("abstract.json");
      return saved.abstract(d, a);
    };
  }
  // Puts back all four savers, including one that a test replaced again after this guard was
  // built.
  ~RecordedSaves() { generateSavers = saved; }
};

// Makes buildCommit return a fixed text for the guard's lifetime. Nested guards undo themselves in
// reverse order, so the first saved function is the one that remains.
struct CommitIs {
  std::function<std::string()> saved = buildCommit;
  explicit CommitIs(std::string c) {
    buildCommit = [c] { return c; };
  }
  ~CommitIs() { buildCommit = saved; }
};

// Each test gets a new fixture and so starts with a freshly written checkout. The declarations
// file and two charters are the three sources that the end-to-end test expects to be counted.
class GenerateTest : public ::testing::Test {
 protected:
  GenerateTest() {
    Put(".kesh/agent.toml",
        "[[agent]]\nname = \"planner\"\ncharter = \"agents/planner.md\"\n"
        "[[agent]]\nname = \"builder\"\ncharter = \"agents/builder.md\"\n");
    Put("agents/planner.md", std::string(kPlanner));
    Put("agents/builder.md", std::string(kBuilder));
  }

  void Put(const std::string& rel, const std::string& text) { WriteFile(checkout() + "/" + rel, text); }
  std::string checkout() const { return t_.Sub("checkout"); }
  std::string state() const { return t_.Sub("state"); }
  // Looks in the folder that DirFor gives for the state directory and kRepo, so the tests do not
  // spell out its layout.
  std::string file(std::string_view name) const {
    return ReadFile(DirFor(state(), kRepo) + "/" + std::string(name));
  }

  // The explicit path points at the fake program, so the choice does not depend on what is
  // installed on the machine.
  runtimes::Choice ChoiceOf(std::string_view name, const FakeRuntime& fake) const {
    runtimes::Options o;
    o.ExplicitPath = fake.path();
    return runtimes::Resolve(name, nullptr, o);
  }

  // The model given here is the one DeriveAbstract receives. The runner has a model of its own, so
  // a test that wants both to agree passes the name twice.
  Request RequestFor(const runtimes::Choice& choice, Runner run, std::string model = "") {
    Request req;
    req.StateDir = state();
    req.Repo.ID = std::string(kRepo);
    req.Repo.Name = "app";
    req.Repo.Path = checkout();
    req.Repo.Roster = {Agent("planner", "agents/planner.md"), Agent("builder", "agents/builder.md"),
                       Agent("mirel", "", true)};
    req.Choice = choice;
    req.Runner = std::move(run);
    req.Model = std::move(model);
    // A fixed time that is not zero, so Generate does not read the system clock and tests can
    // compare timestamps exactly.
    req.Now = FromUnix(1700000000);
    return req;
  }

  TempDir t_;
};

TEST_F(GenerateTest, EndToEndThroughAFakeClaude) {
  CommitIs commit("abc123");
  FakeRuntime fake(t_.Sub("bin"), "claude");
  // The numbered answers follow the order of Generate's questions: aliases, map, reading. The
  // plain "stdout" is for a call without a number, and the count of three below shows that none
  // was made.
  fake.Set("stdout.1", ClaudeSays(kAliasAnswer));
  fake.Set("stdout.2", ClaudeSays(kMapAnswer));
  fake.Set("stdout.3", ClaudeSays(kReadingAnswer));
  fake.Set("stdout", ClaudeSays("nothing more"));
  auto children = std::make_shared<runtimes::Children>();
  children->Dir = t_.Sub("children");

  Request req = RequestFor(ChoiceOf("claude", fake),
                           ExecRunnerWithModel("sonnet", "high", children), "sonnet");
  std::vector<std::pair<int64_t, size_t>> collected;  // count, calls made by then
  // Noting the calls made so far proves the timing: a pair of 3 and 0 means three sources were
  // reported before the model was first asked.
  req.OnCollected = [&](int64_t n) { collected.emplace_back(n, fake.Calls().size()); };
  RecordedSaves saves;
  Generated got = Generate(Context::Background(), req);
  ASSERT_TRUE(got.status) << got.status.error().text();

  // facts.json appears twice because the alias answer is not empty: the first save holds the
  // owner's aliases, the second adds the model's.
  EXPECT_EQ(saves.order,
            (V{"facts.json", "aliases.json", "facts.json", "map.json", "abstract.json"}));
  EXPECT_EQ(collected, (std::vector<std::pair<int64_t, size_t>>{{3, 0}}));
  const std::vector<runtimes::testing::FakeCall> calls = fake.Calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) {
    EXPECT_TRUE(HasPair(c.argv, "--model", "sonnet"));
    EXPECT_TRUE(HasPair(c.argv, "--effort", "high"));
    EXPECT_TRUE(c.cwd.starts_with(children->Dir)) << c.cwd;
  }

  Result<Map> map = json::Decode<Map>(file(kMapFile));
  ASSERT_TRUE(map) << map.error().text();
  // The decoded file must equal the returned map in full, so a field lost in writing or reading
  // fails here.
  EXPECT_EQ(*map, got.map);
  EXPECT_EQ(map->generator,
            "claude (headless) \u00b7 kesh abc123 \u00b7 schema 2 \u00b7 mirel built into Kesh");
  EXPECT_EQ(map->map_revision, got.fingerprint);
  EXPECT_EQ(map->relations.size(), 1u);
  Result<Facts> facts = json::Decode<Facts>(file(kFactsFile));
  ASSERT_TRUE(facts) << facts.error().text();
  EXPECT_EQ(facts->input_revision, got.fingerprint);
  // This is the second save of facts.json, so it includes the alias found by the model.
  EXPECT_EQ(facts->aliases.size(), 1u);
  Result<StoredAliases> aliases = json::Decode<StoredAliases>(file(kAliasesFile));
  ASSERT_TRUE(aliases);
  EXPECT_EQ(aliases->aliases.at(0).alias, "the Architect");

  Result<StoredAbstract> reading = json::Decode<StoredAbstract>(file(kAbstractFile));
  ASSERT_TRUE(reading) << reading.error().text();
  EXPECT_EQ(reading->refused, "");
  EXPECT_EQ(reading->revision, got.fingerprint);
  ASSERT_TRUE(reading->abstract);
  EXPECT_EQ(reading->abstract->derived_by, (AbstractDerivedBy{"claude", "sonnet"}));
}

TEST_F(GenerateTest, ASynthesisedRosterFromABuildWithoutCommitSaysSo) {
  CommitIs none("");
  FakeRuntime fake(t_.Sub("bin"), "claude");
  fake.Set("stdout.1", ClaudeSays(kNoAliases));
  fake.Set("stdout.2", ClaudeSays(kMapAnswer));
  // There is no "stdout.3" here, so the third call, the reading, gets this answer.
  fake.Set("stdout", ClaudeSays(kReadingAnswer));
  Request req = RequestFor(ChoiceOf("claude", fake), ExecRunnerWithModel("", "", nullptr));
  // Marks planner and builder but not mirel, giving a generator line with both the synthesised
  // note and the built-in note.
  for (RosterEntry& e : req.Repo.Roster) e.Synthesised = !e.BuiltIn;
  Generated got = Generate(Context::Background(), req);
  ASSERT_TRUE(got.status) << got.status.error().text();
  EXPECT_EQ(got.map.generator,
            "claude (headless) \u00b7 kesh unknown \u00b7 schema 2 \u00b7 roster synthesised from "
            ".claude/agents \u00b7 mirel built into Kesh");
  for (const auto& c : fake.Calls()) {
    // An empty model must leave the flag out altogether, not pass it with an empty value.
    EXPECT_EQ(std::find(c.argv.begin(), c.argv.end(), "--model"), c.argv.end());
  }
}

TEST_F(GenerateTest, AFakeCodexGetsNoModelAndTheStampNamesNone) {
  FakeRuntime fake(t_.Sub("bin"), "codex");
  // The codex answers are given as bare text, without the result object that ClaudeSays wraps
  // around them.
  fake.Set("last_message.1", std::string(kNoAliases));
  fake.Set("last_message.2", std::string(kMapAnswer));
  fake.Set("last_message.3", std::string(kReadingAnswer));
  Request req = RequestFor(ChoiceOf("codex", fake), ExecRunnerWithModel("sonnet", "", nullptr),
                           "sonnet");
  RecordedSaves saves;
  Generated got = Generate(Context::Background(), req);
  ASSERT_TRUE(got.status) << got.status.error().text();
  // The alias list is empty, so aliases.json is not written and facts.json is saved once.
  EXPECT_EQ(saves.order, (V{"facts.json", "map.json", "abstract.json"}));
  for (const auto& c : fake.Calls()) {
    EXPECT_EQ(std::find(c.argv.begin(), c.argv.end(), "--model"), c.argv.end());
    // Looking for the value as well as the flag catches a model name passed in some other way.
    EXPECT_EQ(std::find(c.argv.begin(), c.argv.end(), "sonnet"), c.argv.end());
  }
  EXPECT_TRUE(got.map.generator.starts_with("codex (headless) \u00b7 kesh "));
  Result<StoredAbstract> reading = json::Decode<StoredAbstract>(file(kAbstractFile));
  ASSERT_TRUE(reading && reading->abstract) << file(kAbstractFile);
  // The request did name "sonnet", but the codex run did not use it, so the reading must not claim
  // it.
  EXPECT_EQ(reading->abstract->derived_by, (AbstractDerivedBy{"codex", ""}));
}

TEST_F(GenerateTest, ARosterOfZeroAsksNobodyAndWritesOnlyTheMap) {
  Put(".kesh/agent.toml", "# nobody works here yet\n");
  RecordedSaves saves;
  // A null runner is an error for a roster with agents; success here shows that the empty roster
  // never reaches that check.
  Request req = RequestFor(runtimes::Choice{}, nullptr);
  req.Repo.Roster.clear();
  int64_t collected = -1;
  req.OnCollected = [&](int64_t n) { collected = n; };
  Generated got = Generate(Context::Background(), req);
  ASSERT_TRUE(got.status) << got.status.error().text();
  EXPECT_EQ(saves.order, V{"map.json"});
  EXPECT_EQ(collected, 1);  // the declarations file
  EXPECT_FALSE(got.fingerprint.empty());
  const std::string text = file(kMapFile);
  EXPECT_NE(text.find("\"agents\": []"), std::string::npos) << text;
  EXPECT_NE(text.find("\"relations\": []"), std::string::npos);
  EXPECT_NE(text.find("\"diagnostics\": []"), std::string::npos);
  // The owner node has to be missing as a key, not present with an empty value, which is why the
  // raw text is searched.
  EXPECT_EQ(text.find("owner_node"), std::string::npos);
  EXPECT_TRUE(got.map.generator.starts_with("deterministic (roster of zero) \u00b7 kesh "));
  EXPECT_EQ(got.map.map_revision, got.fingerprint);
  EXPECT_EQ(got.map.source_count, 1);
}

TEST_F(GenerateTest, FailuresWriteWhatCameBefore) {
  FakeRuntime fake(t_.Sub("bin"), "claude");
  // The error text must match exactly. The fingerprint flag tells whether the run got past its
  // first collection, and written lists the saves tried, in order.
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    std::string error;
    bool fingerprint;
    V written;
  };
  // Ordered by no rule, but each case stops at a different point: after the fingerprint with
  // nothing saved, inside the first collection with no fingerprint, and at the map step with
  // facts.json already saved.
  const std::vector<Case> cases = {
      {"no runner", [](Request& r) { r.Runner = nullptr; }, "no runner", true, {}},
      {"a checkout that is not there", [&](Request& r) { r.Repo.Path = t_.Sub("absent"); },
       "the checkout is not there: " + t_.Sub("absent"), false, {}},
      {"a map step that fails after a failing alias step",
       [](Request& r) {
         // Fails both calls alike. The alias failure is passed over, so the reported error is the
         // one from the map step.
         r.Runner = [](const Context&, const runtimes::Choice&, std::string_view) {
           return Result<std::string>(Fail(Code::kUnavailable, "claude: exit 3"));
         };
       },
       "claude: exit 3", true, {"facts.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so the order starts empty and the savers are restored before the
    // next one.
    RecordedSaves saves;
    Request req = RequestFor(ChoiceOf("claude", fake), ExecRunnerWithModel("", "", nullptr));
    c.change(req);
    Generated got = Generate(Context::Background(), req);
    ASSERT_FALSE(got.status);
    EXPECT_EQ(got.status.error().text(), c.error);
    EXPECT_EQ(!got.fingerprint.empty(), c.fingerprint);
    EXPECT_EQ(got.map, Map{});
    EXPECT_EQ(saves.order, c.written);
  }
  // The fake's runner is replaced, missing or never reached in these cases, so the program must
  // not have been started.
  EXPECT_TRUE(fake.Calls().empty());
}

TEST_F(GenerateTest, InstructionsChangedMeanwhileSupersedeTheRun) {
  {
    // A complete first run leaves a map.json that the superseded run must not touch. The second
    // fake has its own directory, so its calls are numbered from one again.
    FakeRuntime first(t_.Sub("first"), "claude");
    first.Set("stdout.1", ClaudeSays(kNoAliases));
    first.Set("stdout.2", ClaudeSays(kMapAnswer));
    first.Set("stdout", ClaudeSays(kReadingAnswer));
    Generated g = Generate(Context::Background(),
                           RequestFor(ChoiceOf("claude", first), ExecRunnerWithModel("", "", nullptr)));
    ASSERT_TRUE(g.status) << g.status.error().text();
  }
  const std::string mapBefore = file(kMapFile);
  ASSERT_FALSE(mapBefore.empty());

  FakeRuntime fake(t_.Sub("second"), "claude");
  fake.Set("stdout.1", ClaudeSays(kNoAliases));
  fake.Set("stdout.2", ClaudeSays(kMapAnswer));
  // Holds the second call, the map step, until "release" is set. That leaves a window after the
  // first collection and before the second in which to edit a charter.
  fake.Set("hold.2", "");
  Request req = RequestFor(ChoiceOf("claude", fake), ExecRunnerWithModel("", "", nullptr));
  // Later than the first run's time, so the check on collected_at can tell which run wrote
  // facts.json.
  req.Now = FromUnix(1800000000);
  Generated got;
  std::thread run([&] { got = Generate(Context::Background(), req); });
  // Kept in a variable and asserted after the join. A failing ASSERT here would return while the
  // thread is still joinable, and its destructor would end the whole process.
  const bool held = fake.WaitForCalls(2);
  Put("agents/planner.md", std::string(kPlanner) + "Then ask builder again.\n");
  fake.Set("release", "");
  run.join();
  ASSERT_TRUE(held);

  ASSERT_FALSE(got.status);
  EXPECT_TRUE(Is(got.status.error(), ErrSuperseded));
  EXPECT_EQ(got.status.error().text(),
            "the repository's instructions changed while the map was being written");
  EXPECT_FALSE(got.fingerprint.empty());
  EXPECT_EQ(got.map, Map{});
  EXPECT_EQ(file(kMapFile), mapBefore);
  Result<Facts> facts = json::Decode<Facts>(file(kFactsFile));
  ASSERT_TRUE(facts);
  // Unlike the map, the facts are already replaced when the change is noticed, and they carry the
  // fingerprint of the run that was given up.
  EXPECT_EQ(facts->collected_at, req.Now);
  EXPECT_EQ(facts->input_revision, got.fingerprint);
  // Two calls, aliases and map: the run stops before asking for a reading.
  EXPECT_EQ(fake.Calls().size(), 2u);
}

TEST_F(GenerateTest, AFailedReadingWriteDoesNotFailTheRun) {
  FakeRuntime fake(t_.Sub("bin"), "claude");
  fake.Set("stdout.1", ClaudeSays(kNoAliases));
  fake.Set("stdout.2", ClaudeSays(kMapAnswer));
  fake.Set("stdout", ClaudeSays(kReadingAnswer));
  RecordedSaves saves;
  const std::string dir = DirFor(state(), kRepo);
  // Copies the recording saver, so the replacement below still adds map.json to the order. It is
  // called inside the replacement, which must be in place before Generate starts.
  auto map = generateSavers.map;
  // Once map.json is in, a folder stands where abstract.json would go: a
  // write no permission bit (nor root) gets past.
  generateSavers.map = [&](std::string_view d, const Map& m) {
    Status s = map(d, m);
    ::mkdir((dir + "/" + std::string(kAbstractFile)).c_str(), 0700);
    return s;
  };
  Generated got = Generate(Context::Background(),
                           RequestFor(ChoiceOf("claude", fake), ExecRunnerWithModel("", "", nullptr)));
  ASSERT_TRUE(got.status) << got.status.error().text();
  // abstract.json is listed because the attempt is recorded before the write fails.
  EXPECT_EQ(saves.order, (V{"facts.json", "map.json", "abstract.json"}));
  struct stat st;
  ASSERT_EQ(::stat((dir + "/" + std::string(kAbstractFile)).c_str(), &st), 0);
  // The folder is still standing, which confirms that the write was really blocked.
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(json::Decode<Map>(file(kMapFile)).value(), got.map);
}

TEST(GeneratorLine, PartsInOrder) {
  CommitIs none("");
  EXPECT_EQ(generatorLine("claude (headless)", true, {"mirel"}),
            "claude (headless) \u00b7 kesh unknown \u00b7 schema 2 \u00b7 roster synthesised from "
            ".claude/agents \u00b7 mirel built into Kesh");
  // Takes over from the guard above, which is still alive; the commit text is fetched on each
  // call, so the next line sees the new one.
  CommitIs some("0123abcd");
  EXPECT_EQ(generatorLine(kRosterOfZero, false, {}),
            "deterministic (roster of zero) \u00b7 kesh 0123abcd \u00b7 schema 2");
  Facts f;
  // Names come from entries marked built_in, in roster order: x is skipped, then mirel comes
  // before kesh-scribe.
  f.roster = {FactAgent{.id = "x", .name = "x"}, FactAgent{.id = "m", .name = "mirel", .built_in = true},
              FactAgent{.id = "k", .name = "kesh-scribe", .built_in = true}};
  EXPECT_EQ(builtInNames(f), (V{"mirel", "kesh-scribe"}));
}

}  // namespace
}  // namespace generate_test
}  // namespace kesh::agentmap
