// The onboarding page's icons-and-charts question, its repository reading
// and suggestion, the definitions topic and tracking an agent from it, over
// a real socket on a daemon with a temp state folder, real git checkouts
// with declarations, charters and icons, and a fake claude.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "daemon/testing/daemon_harness.h"
#include "daemon/testing/topic_lines.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "outputs/store.h"
#include "places/repos_scan.h"
#include "places/state.h"
#include "onboard/canonical.h"
#include "onboard/selection.h"
#include "onboard/selection_file.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "wire/snapshot.h"
#include "wire/topics_outputs.h"
#include "wire/topics_workspaces.h"

namespace kesh::daemon {
namespace {

using testing::DaemonHarness;
using Json = nlohmann::json;
namespace stdfs = std::filesystem;
using kesh::testing::WriteFile;

// Starts a fresh daemon for each test, with HOME pointing at a temporary folder. The helpers
// create checkouts on disk and put sessions and agents straight into the registry. Results are
// then read either over the socket, with Topic, FromSnapshot and Ask, or from a snapshot built in
// process.
class OnboardDaemon : public ::testing::Test {
 protected:
  // Checkouts live under /var/tmp: /tmp is scratch to the system.
  OnboardDaemon()
      : repos_("/var/tmp"),
        home_("HOME", home_dir_.path()),
        claude_("KESH_CLAUDE", ""),
        codex_("KESH_CODEX", "") {}

  // Whether the test's daemon finds a (fake) claude.
  virtual bool WithClaude() { return false; }

  void SetUp() override {
    // Set before any daemon thread reads the environment.
    if (WithClaude()) {
      const std::string claude = bin_.Sub("claude");
      // A script that exits at once with success is enough to be found as a runtime. It needs the
      // execute bit set below.
      WriteFile(claude, "#!/bin/sh\nexit 0\n");
      ::chmod(claude.c_str(), 0700);
      claude_.Set("KESH_CLAUDE", claude);
    }
    auto d = DaemonHarness::StartEngine();
    ASSERT_TRUE(d) << d.error().text();
    d_ = std::move(*d);
  }

  // Makes a git checkout and, when toml is not empty, writes its agent declaration. The returned
  // path is not canonical, so comparisons with paths the daemon reports may need
  // onboard::Canonical.
  std::string Repo(const std::string& name, const std::string& toml) {
    const std::string dir = repos_.Sub(name);
    kesh::testing::InitRepo(dir);
    if (!toml.empty()) WriteFile(dir + "/.kesh/agent.toml", toml);
    return dir;
  }
  // The icon belongs to the agent whose name is the folder under .kesh/agents, so the name must
  // match the declaration.
  void Icon(const std::string& repo, const std::string& agent) {
    WriteFile(repo + "/.kesh/agents/" + agent + "/icon.svg",
              "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\"><path d=\"M0 0 L1 1\"/></svg>");
  }
  // Records a session in the registry without any hook. What matters to these tests is its working
  // folder, which is how the daemon comes to know a repository.
  void Session(const std::string& id, const std::string& cwd) {
    Status st = d_->engine()->Reg()->Model().Update([&](registry::State& s) {
      registry::Session ses;
      ses.ID = id;
      ses.NativeID = id;
      ses.Cwd = cwd;
      ses.StartedAt = SystemClock().Now();
      s.Touch(ses.ID);
      s.PutSession(ses);
    });
    ASSERT_TRUE(st) << st.error().text();
  }
  // The declared flag lets a test set up an agent that shares a name with a declared one but did
  // not come from a declaration.
  void Agent(const std::string& id, const std::string& name, bool declared) {
    Status st = d_->engine()->Reg()->Model().Update([&](registry::State& s) {
      registry::Agent a;
      a.ID = id;
      a.Name = name;
      a.Declared = declared;
      s.Touch(a.ID);
      s.PutAgent(a);
    });
    ASSERT_TRUE(st) << st.error().text();
  }

  // The next value of topic on a fresh subscription after line was sent
  // that pred takes.
  Json Topic(const std::string& topic, const std::string& line,
             const std::function<bool(const Json&)>& pred) {
    // Subscribing comes before sending, so the value published in answer to line cannot slip past.
    // Values from before the line may also arrive, so pred has to tell the answer from an older
    // value.
    auto c = d_->Subscribe({topic});
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return Json();
    if (!line.empty()) {
      EXPECT_TRUE(c->Send(line));
    }
    std::optional<Json> got;
    auto l = testing::ReadUntil(
        *c,
        [&](std::string_view l) {
          auto v = testing::TopicOfLine(l, topic);
          if (v && pred(*v)) got = *v;
          return got.has_value();
        },
        60 * kSecond);
    // A timeout fails the test without stopping it, and the caller then gets a null Json.
    EXPECT_TRUE(l) << "no " << topic << " value came";
    return got.value_or(Json());
  }
  // The topic as the snapshot a new subscriber reads gives it.
  Json FromSnapshot(const std::string& topic) {
    auto c = d_->Connect();
    EXPECT_TRUE(c);
    if (!c) return Json();
    EXPECT_TRUE(c->Send(R"({"type":"subscribe","topics":[")" + topic + R"("]})"));
    std::optional<Json> got;
    auto l = testing::ReadUntil(
        *c,
        [&](std::string_view l) {
          // Stops at the first snapshot line whether or not it holds the topic. A snapshot lacking
          // the topic therefore fails at once instead of waiting out the 60 seconds.
          if (l.find(R"("type":"snapshot")") == l.npos) return false;
          got = testing::TopicOfLine(l, topic);
          return true;
        },
        60 * kSecond);
    EXPECT_TRUE(l && got) << "no snapshot with " << topic;
    return got.value_or(Json());
  }
  // Takes the first line that contains the id in quotes, wherever it stands, so the id should be a
  // string that no other message would carry.
  std::string Ask(const std::string& line, const std::string& id) {
    auto c = d_->Connect();
    EXPECT_TRUE(c);
    if (!c) return "";
    c->Send(line);
    auto got = testing::ReadUntil(
        *c, [&](std::string_view l) { return l.find("\"" + id + "\"") != l.npos; }, 30 * kSecond);
    EXPECT_TRUE(got) << line;
    return got.value_or("");
  }
  // Builds the snapshot directly from the engine, so changes made just before are seen without
  // waiting for a publish. The result may be null, and callers check it.
  std::shared_ptr<const wire::Onboard> Onboard() {
    wire::Snapshot s = d_->engine()->Snapshot(SystemClock().Now());
    return s.onboard.Share<wire::Onboard>();
  }

  // The order of these members matters. home_ is built from home_dir_, which must come first, and
  // d_ comes last so that the daemon is destroyed before the environment overrides and the folders
  // it uses.
  kesh::testing::TempDir repos_;
  kesh::testing::TempDir home_dir_;
  kesh::testing::TempDir bin_;
  kesh::testing::ScopedEnv home_;
  kesh::testing::ScopedEnv claude_;
  kesh::testing::ScopedEnv codex_;
  std::unique_ptr<DaemonHarness> d_;
};

// A class of its own, because the choice has to be known in SetUp, before the daemon starts.
class OnboardDaemonWithClaude : public OnboardDaemon {
 protected:
  bool WithClaude() override { return true; }
};

TEST_F(OnboardDaemonWithClaude, AssetsCountTheMissingIconsAndChartsOfThePickedRepositories) {
  // a: ostra has an icon and a charter but no chart; brin has neither.
  const std::string a = Repo("a",
                             "[[agent]]\nname = \"ostra\"\n[agent.charter]\npath = \"agents/ostra.md\"\n"
                             "[[agent]]\nname = \"brin\"\n");
  WriteFile(a + "/agents/ostra.md", "# Ostra\nReviews the work.\n");
  Icon(a, "ostra");
  // b: cale has no icon.
  const std::string b = Repo("b", "[[agent]]\nname = \"cale\"\n");

  // Relative, empty and repeated paths are planned once or not at all.
  const std::string line = R"({"type":"onboard_assets","repos":[")" + a + R"(",")" + b +
                           R"(","relative/x","",")" + a + R"("]})";
  Json o = Topic("onboard", line, [](const Json& v) { return v.contains("assets"); });
  const Json& assets = o["assets"];
  // The two missing icons are brin's and cale's. Counting the repeated path a again would give 3.
  EXPECT_EQ(assets["icons"], 2) << assets.dump();
  // Only ostra has a charter, so only ostra can lack a chart; brin and cale add nothing here.
  EXPECT_EQ(assets["charts"], 1);
  EXPECT_EQ(assets["estimate"], "under two minutes");
  EXPECT_EQ(assets["draw_later"], true);
  EXPECT_EQ(assets["runtime"], "claude");
  // The request's list comes back as sent, in order and with its repeats, although the counts
  // above skip them. A client can thus match the answer to its question.
  EXPECT_EQ(assets["for_repos"], Json::array({a, b, "relative/x", "", a}));
}

TEST_F(OnboardDaemon, ThreeIconsAndTwoChartsTakeAboutThreeMinutesAndNoRuntimeIsNamed) {
  const std::string c = Repo("c",
                             "[[agent]]\nname = \"dun\"\n[agent.charter]\npath = \"agents/dun.md\"\n"
                             "[[agent]]\nname = \"elm\"\n[agent.charter]\npath = \"agents/elm.md\"\n"
                             "[[agent]]\nname = \"fir\"\n");
  WriteFile(c + "/agents/dun.md", "# Dun\n");
  WriteFile(c + "/agents/elm.md", "# Elm\n");
  // Waiting for three icons picks out the answer to this request: dun, elm and fir all lack one,
  // while only dun and elm have charters.
  Json o = Topic("onboard", R"({"type":"onboard_assets","repos":[")" + c + R"("]})",
            [](const Json& v) { return v.contains("assets") && v["assets"]["icons"] == 3; });
  EXPECT_EQ(o["assets"]["charts"], 2);
  EXPECT_EQ(o["assets"]["estimate"], "about 3 minutes");
  // With no runtime found the field is left out altogether, not sent as null.
  EXPECT_FALSE(o["assets"].contains("runtime")) << o["assets"].dump();

  // No repositories: an empty list, never null.
  o = Topic("onboard", R"({"type":"onboard_assets","repos":[]})",
            [](const Json& v) { return v.contains("assets") && v["assets"]["icons"] == 0; });
  // The predicate asked for zero icons because the earlier answer, with 3, may still be the first
  // value a new subscriber sees.
  EXPECT_EQ(o["assets"]["for_repos"], Json::array());
}

TEST_F(OnboardDaemon, TheReadingLastsUntilTheRepositoryScanAndTheSuggestionUsesShortNames) {
  const std::string a = Repo("shop", "[[agent]]\nname = \"ostra\"\n");
  Session("ses_a", a);
  // A saved, confirmed selection gives the daemon a moment of asking, against which later
  // repositories count as new. It is written to the state folder, where the daemon reads it.
  onboard::Selection sel;
  sel.Confirm({a}, "terminal", SystemClock().Now());
  sel.asked_at = SystemClock().Now();
  sel.asked_by = "terminal";
  ASSERT_TRUE(onboard::SaveSelection(d_->state(), sel));
  // Taken before this test runs a repository scan, so the page says that it is still looking and
  // offers no suggestion.
  std::shared_ptr<const wire::Onboard> before = Onboard();
  ASSERT_TRUE(before && before->repos);
  EXPECT_EQ(before->repos->reading, "Kesh is still looking at this machine.");
  EXPECT_FALSE(before->repos->suggestion);

  // A session in a repository first seen after the question.
  const std::string fresh = Repo("fresh", "");
  Session("ses_fresh", fresh);
  // Runs the scan here and now, so the next snapshot shows its result without waiting for a
  // scheduled one.
  places::ScanRepos(*d_->engine(), SystemClock().Now());
  std::shared_ptr<const wire::Onboard> after = Onboard();
  ASSERT_TRUE(after && after->repos);
  EXPECT_EQ(after->repos->reading, "");
  // The shop checkout has a session too, but only fresh is listed as seen since the question.
  ASSERT_EQ(after->repos->seen_since_install.size(), 1u);
  EXPECT_EQ(after->repos->seen_since_install[0].path, onboard::Canonical(fresh));
  EXPECT_FALSE(IsZero(after->repos->seen_since_install[0].first_seen));

  // A held suggestion names its repositories as the owner knows them.
  const std::string id = "git:" + a;
  // Puts suggestions straight into the places state, under the engine's lock because the daemon's
  // threads share that state. Of the two held, the page shows the first, sg:1.
  d_->engine()->WithLock([&] {
    places::StateOf(*d_->engine()).workspaceSuggestions = {
        {.id = "sg:1",
         .evidence = "single",
         .name = "Shop",
         .repositories = {{.id = id, .name = "ignored"},
                          {.id = "remote:example.com/o/api", .name = "own"},
                          {.id = " ", .name = "kept"},
                          {.id = " "}}},
        {.id = "sg:2", .name = "Second"}};
  });
  std::shared_ptr<const wire::Onboard> named = Onboard();
  ASSERT_TRUE(named && named->repos && named->repos->suggestion);
  const wire::WorkspaceSuggestion& s = *named->repos->suggestion;
  EXPECT_EQ(s.id, "sg:1");
  ASSERT_EQ(s.repositories.size(), 4u);
  // The scan knows this checkout, so its short name wins over the entry's own "ignored".
  EXPECT_TRUE(s.repositories[0].name.ends_with("shop")) << s.repositories[0].name;
  // For a remote id the last path segment is the name: remote:example.com/o/api gives "api", and
  // the entry's "own" is not used.
  EXPECT_EQ(s.repositories[1].name, "api");
  // No name the index knows: the entry's own, else its id.
  EXPECT_EQ(s.repositories[2].name, "kept");
  EXPECT_EQ(s.repositories[3].name, " ");
}

TEST_F(OnboardDaemon, DefinitionsAreListedAndTrackingOneWritesItsDeclaration) {
  // No sessions and no home definitions: the fixed, empty topic.
  Json d = FromSnapshot("definitions");
  // An empty result is an empty array, never null, so a client can loop over it without a check.
  EXPECT_EQ(d["definitions"], Json::array()) << d.dump();
  EXPECT_EQ(d["counts"], Json::parse(R"({"total":0,"suggested":0,"tracked":0,"runtimes":1})"));
  EXPECT_EQ(d["scanned"]["repos"], 0);
  EXPECT_EQ(d["not_scanned"][0]["runtime"], "codex");

  const std::string a = Repo("app", "");
  WriteFile(a + "/.claude/agents/reviewer.md",
            "---\nname: reviewer\ndescription: Reviews diffs. Then more.\n---\nReview.\n");
  // This definition and the one in the scratch folder below must both be left out, which is why a
  // single definition is expected later.
  WriteFile(a + "/.claude/agents/general-purpose.md", "---\nname: general-purpose\n---\nAll.\n");
  kesh::testing::TempDir scratch;  // under the temporary root
  WriteFile(scratch.path() + "/.claude/agents/tmpagent.md", "---\nname: tmpagent\n---\nx\n");
  // Definitions are looked for in the folders that sessions worked in, so both places need a
  // session before either could be found.
  Session("ses_a", a);
  Session("ses_t", scratch.path());
  auto* out = engine::OutputsDb(d_->engine()->Outputs());
  ASSERT_NE(out, nullptr);
  Status put = out->Update([](outputs::State& st) {
    // Three recorded runs of reviewer are the evidence for the suggestion, and the number comes
    // back in its sentence below.
    st.SubagentRuns = std::map<std::string, int64_t, std::less<>>{{"reviewer", 3}};
    st.MarkShelf("subagent_runs");
  });
  ASSERT_TRUE(put) << put.error().text();

  wire::Snapshot snap = d_->engine()->Snapshot(SystemClock().Now());
  auto defs = snap.definitions.Share<wire::Definitions>();
  ASSERT_TRUE(defs);
  ASSERT_EQ(defs->definitions.size(), 1u);
  // The scratch folder is not counted as a scanned repository, even though a session worked there.
  EXPECT_EQ(defs->scanned->repos, 1);
  const wire::Definition& r = defs->definitions[0];
  EXPECT_EQ(r.name, "reviewer");
  EXPECT_TRUE(r.suggest);
  EXPECT_EQ(r.suggest_because, "it has run 3 times as a subagent and Kesh is not tracking it");

  const std::string line =
      Ask(R"({"type":"track_agent","name":"reviewer","repo":")" + a + R"(","id":"t1"})", "t1");
  // This is a plain text match, so it also depends on "ok" and "name" standing side by side in
  // that order in the reply.
  EXPECT_NE(line.find(R"("ok":true,"name":"reviewer")"), std::string::npos) << line;
  // The reply alone does not prove the write, so the declaration file in the checkout is read
  // back.
  EXPECT_EQ(kesh::testing::ReadFile(a + "/.kesh/agent.toml").find("reviewer") != std::string::npos,
            true);

  // Now tracked: never suggested, and the declared agent is the one named.
  Agent("agt_reviewer@zz", "reviewer", false);
  snap = d_->engine()->Snapshot(SystemClock().Now());
  defs = snap.definitions.Share<wire::Definitions>();
  ASSERT_TRUE(defs);
  ASSERT_EQ(defs->definitions.size(), 1u);
  EXPECT_FALSE(defs->definitions[0].suggest);
  EXPECT_EQ(defs->definitions[0].suggest_because, "Kesh is already tracking this one");
  ASSERT_TRUE(defs->definitions[0].tracked_as);
  auto reg = d_->engine()->Reg()->Model().Snapshot();
  const registry::Agent* declared = nullptr;
  // Finds the declared agent by name and flag, since its id is not known in advance. It must be in
  // the registry by now without a further scan from the test.
  for (const auto& [id, ag] : reg->Agents) {
    if (ag && ag->Name == "reviewer" && ag->Declared) declared = ag.get();
  }
  ASSERT_NE(declared, nullptr);
  // The definition points at the declared agent's id and not at agt_reviewer@zz.
  EXPECT_EQ(*defs->definitions[0].tracked_as, declared->ID);
}

}  // namespace
}  // namespace kesh::daemon
