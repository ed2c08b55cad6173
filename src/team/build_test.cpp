#include "team/build.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>

#include "base/json_record.h"
#include "base/strings.h"
#include "team/gate.h"
#include "team/guard.h"
#include "team/words.h"
#include "testing/temp_dir.h"

namespace kesh::team {
namespace {

const Membership kCore{"t-core", "Core", "member", {"github.com/acme/app"}};
const Membership kOps{"t-ops", "Ops", "owner", {"GitHub.com/Acme/Lib", " github.com/acme/app "}};
const Time kNow = FromCivil(2026, 5, 1, 12, 0, 0);

Time at(int minutes_ago) { return kNow - std::chrono::minutes(minutes_ago); }

std::string wireJSON(const Summary& s) {
  Result<std::string> text = json::Encode(s);
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string();
}

int64_t countOf(const Summary& s, const NotSentReason& r) {
  for (const NotSentCount& c : s.local.not_sent)
    if (c.reason == r) return c.n;
  return 0;
}

// Two repositories spelled in mixed case, work in both, and a little of
// everything.
Inputs goldenInputs() {
  Inputs in;
  in.person = {"ana", "Ana Lima", "ana-laptop", "v1.2.3"};
  in.capacity = "available";
  in.withheld = 1;
  in.agents = {
      {.name = "wren", .repo = "GitHub.com/ACME/lib", .goal = "tidy the parser", .state = "working",
       .capacity = "draining", .last_active = at(1), .state_since = at(9)},
      {.name = "fen", .repo = "github.com/Acme/App", .goal = "fix the claim race",
       .state = "working", .capacity = "available", .last_active = at(2), .task = "T-2",
       .last_task = SummaryLastTask{"T-1", "Add the door", "The door opens again.", "done"}},
      {.name = "moss", .repo = "github.com/acme/app", .goal = "spend $3 on it", .state = "idle",
       .capacity = "available"},
  };
  in.tasks = {
      {.id = "T-2", .title = "Claim race", .summary = "Two claims no longer collide.",
       .agent = "fen", .state = "active", .repo = "github.com/Acme/App",
       .refs = {{"pr", "GITHUB.COM/acme/app", "12", "session"}, {"pr", "github.com/x/y", "3", ""}},
       .paths = {"src/work/claim.cpp", "src/work/claim.h"}, .touched = {{"src/work/claim.cpp", "edit", at(3)}},
       .since = at(30), .waiting_on_owner = true, .issue_repo = "remote:github.com/Acme/App",
       .issue_number = 41, .held = true, .claimed_at = at(40)},
      {.id = "T-3", .title = "Parser", .summary = "see /home/ana/notes", .agent = "wren",
       .state = "ready", .repo = "GitHub.com/ACME/lib", .since = at(20)},
      {.id = "T-1", .title = "Blocked on review", .agent = "fen", .state = "blocked",
       .repo = "github.com/acme/app", .since = at(50)},
  };
  in.untaken_mirrored = {
      {.id = "T-8", .title = "Docs", .agent = "fen", .state = "ready", .repo = "github.com/acme/app",
       .since = at(60), .issue_repo = "github.com/acme/app", .issue_number = 8, .author = "bo"},
      {.id = "T-9", .title = "Lib docs", .agent = "wren", .state = "ready",
       .repo = "github.com/acme/lib", .since = at(5), .issue_repo = "github.com/acme/lib",
       .issue_number = 9},
  };
  in.questions = {
      {.task = "T-2", .agent = "fen", .asked_at = at(4), .text = "Merge now or wait for CI?",
       .addressee = "ana", .repo = "github.com/acme/app"},
      {.task = "T-3", .agent = "wren", .asked_at = at(8), .text = "Keep the old grammar?",
       .repo = "github.com/acme/lib"},
  };
  in.completed = {
      {.id = "T-0", .title = "Door", .summary = "The door opens.", .agent = "fen",
       .completed_at = at(90), .urls = {"https://github.com/acme/app/pull/10"},
       .repo = "github.com/acme/app"},
      {.id = "T-7", .title = "Orphan", .agent = "fen", .completed_at = at(95)},
  };
  in.deliverables = {
      {.kind = "doc", .title = "Design", .ref = "docs/design.md", .agent = "fen", .at = at(7),
       .addressee = "team", .repo = "github.com/acme/app"},
  };
  return in;
}

std::string goldenPath(const std::string& name) {
  return std::string(KESH_TEAM_TESTDATA) + "/" + name;
}

TEST(SummaryBuild, GoldensByteForByte) {
  const Inputs in = goldenInputs();
  for (const Membership* m : {&kCore, &kOps}) {
    SCOPED_TRACE(m->name);
    Result<Summary> a = Build(*m, in, kNow);
    ASSERT_TRUE(a.has_value()) << a.error().text();
    Result<Summary> b = Build(*m, in, kNow + std::chrono::hours(5));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(*a, *b);
    Result<std::string> text = json::Encode(*a, json::Options::Indented("", "  "));
    ASSERT_TRUE(text.has_value());
    Result<std::string> local = json::Encode(a->local, json::Options::Indented("", "  "));
    ASSERT_TRUE(local.has_value());
    const std::string got = *text + "\n" + *local + "\n";
    const std::string file = goldenPath("build_" + ToLower(m->name) + ".json");
    if (std::getenv("KESH_UPDATE_GOLDENS") != nullptr) {
      std::ofstream(file) << got;
    }
    EXPECT_EQ(got, testing::ReadFile(file));
  }
}

TEST(SummaryBuild, NothingOutsideWhatTheTeamMaySeeLeaves) {
  const std::string home = "/home/ana/canary";
  const std::string description = "canary " + Repeat("x", 1993);
  Inputs in;
  in.person = {"ana", "Ana", "laptop", "v1"};
  in.capacity = "available";
  const std::string app = "github.com/acme/app";
  in.agents = {{.name = "fen", .repo = app, .goal = "```canary```", .state = "working"},
               {.name = "ok", .repo = app, .goal = "fine", .state = "working",
                .last_task = SummaryLastTask{"T-0", "cost $5 canary", "", "done"}}};
  in.tasks = {
      {.id = "T-1", .title = home, .agent = "fen", .state = "active", .repo = app},
      {.id = "T-2", .title = "ok", .summary = "$0.42 canary", .agent = "fen", .state = "active",
       .repo = app},
      {.id = "T-3", .title = description, .agent = "fen", .state = "active", .repo = app},
      {.id = "T-4", .title = "elsewhere canary", .agent = "fen", .state = "active",
       .repo = "github.com/other/canary"},
      {.id = "T-5", .title = "ok", .agent = "fen", .state = "active", .repo = app,
       .paths = {"../../etc/passwd"}},
      {.id = "T-6", .title = "ok", .agent = "fen", .state = "active", .repo = app,
       .touched = {{"/etc/canary-touched", "", kNow}}},
  };
  in.questions = {{.task = "T-2", .agent = "fen", .text = "see " + home, .repo = app}};
  in.completed = {{.id = "T-7", .title = "ok", .agent = "fen", .urls = {"file:///etc/hosts"}, .repo = app},
                  {.id = "T-8", .title = "ok", .summary = "```canary```", .agent = "fen", .repo = app}};
  in.deliverables = {{.kind = "doc", .title = "d", .ref = home + ".md", .agent = "fen", .repo = app}};
  in.untaken_mirrored = {{.id = "T-9", .title = home, .agent = "fen", .state = "ready",
                          .repo = app, .issue_repo = app, .issue_number = 9}};
  for (const Membership* m : {&kCore, &kOps}) {
    SCOPED_TRACE(m->name);
    Result<Summary> s = Build(*m, in, kNow);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    const std::string text = wireJSON(*s);
    for (std::string_view canary : {"canary", "etc/passwd", "etc/hosts", "$", "```", "/home/"}) {
      EXPECT_EQ(text.find(canary), std::string::npos) << canary << " in " << text;
    }
    EXPECT_EQ(countOf(*s, NotSentAgentTranscript), 1);
    EXPECT_EQ(countOf(*s, NotSentLastTaskCost), 1);
    EXPECT_EQ(countOf(*s, NotSentTaskPath), 3);  // title, climbing path, absolute touched path
    EXPECT_EQ(countOf(*s, NotSentSummaryCost), 1);
    EXPECT_EQ(countOf(*s, NotSentTaskDescription), 1);
    EXPECT_EQ(countOf(*s, NotSentQuestionPath), 1);
    EXPECT_EQ(countOf(*s, NotSentCompletedPath), 1);
    EXPECT_EQ(countOf(*s, NotSentSummaryTranscript), 1);
    EXPECT_EQ(countOf(*s, NotSentDeliverablePath), 1);
    EXPECT_EQ(s->local.untaken_left_out, 1);
    EXPECT_EQ(s->local.not_sent.size(), 9u);  // the foreign task counts nowhere
    // Listed in the fixed order.
    std::vector<NotSentReason> order(NotSentOrder().begin(), NotSentOrder().end());
    size_t last = 0;
    for (const NotSentCount& c : s->local.not_sent) {
      const size_t i = static_cast<size_t>(std::find(order.begin(), order.end(), c.reason) - order.begin());
      EXPECT_GE(i, last);
      last = i;
    }
    EXPECT_EQ(s->root_tasks.size(), 1u);  // T-2, its summary blanked
    EXPECT_EQ(s->root_tasks[0].summary, "");
    EXPECT_FALSE(s->agents[0].last_task.has_value());
  }
}

// A task title or summary, a question, an agent's goal and a completed
// task's summary holding a key or a password leave without it, and the
// sent panel counts each under its reason.
TEST(SummaryBuild, TokenShapedWordsDoNotLeave) {
  const std::string ghp = "ghp_" + Repeat("k3y", 12);
  Inputs in;
  in.person = {"ana", "Ana", "laptop", "v1"};
  in.capacity = "available";
  const std::string app = "github.com/acme/app";
  in.agents = {{.name = "fen", .repo = app, .goal = "deploy with AKIAIOSFODNN7EXAMPLE", .state = "working"},
               {.name = "ok", .repo = app, .goal = "fine", .state = "working"}};
  in.tasks = {
      {.id = "T-1", .title = "rotate " + ghp, .agent = "ok", .state = "active", .repo = app},
      {.id = "T-2", .title = "ok", .summary = "set password=hunter2 first", .agent = "ok", .state = "active",
       .repo = app},
  };
  in.questions = {{.task = "T-2", .agent = "ok", .text = "is token=abc123 still live?", .repo = app}};
  in.completed = {{.id = "T-3", .title = "use xoxb-123456789012-abcdefghij", .agent = "ok", .repo = app}};
  Result<Summary> s = Build(kCore, in, kNow);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  const std::string text = wireJSON(*s);
  for (std::string_view word : {std::string_view(ghp), std::string_view("AKIAIOSFODNN7EXAMPLE"),
                                std::string_view("hunter2"), std::string_view("abc123"),
                                std::string_view("xoxb-")}) {
    EXPECT_EQ(text.find(word), std::string::npos) << word << " in " << text;
  }
  EXPECT_EQ(countOf(*s, NotSentTaskSecret), 1);
  EXPECT_EQ(countOf(*s, NotSentSummarySecret), 1);
  EXPECT_EQ(countOf(*s, NotSentAgentSecret), 1);
  EXPECT_EQ(countOf(*s, NotSentQuestionSecret), 1);
  EXPECT_EQ(countOf(*s, NotSentCompletedSecret), 1);
  const std::string panel = NotSentLine(s->local.not_sent);
  EXPECT_NE(panel.find("1 task not sent: one of its own fields holds a word shaped like a key, token or password"),
            std::string::npos)
      << panel;
}

// Each shape that reached the service before (a Google key, a JWT, npm,
// Stripe, a Bearer credential, a password in a URL, a GitHub token after an
// underscore, Slack's xapp- and xoxe-, a password with a colon) is withheld
// in a task's title and in its summary, each counted under its reason, and
// the sent panel names both.
TEST(SummaryBuild, EveryTokenShapeStaysHome) {
  const std::vector<std::string> shapes = {
      "AIzaSyA" + Repeat("b1C_", 8),
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.dozjgNryP4J3jVmNHl0w5N",
      "npm_" + Repeat("aB3", 12),
      "sk_live_" + Repeat("4eC3", 6),
      "Authorization: Bearer " + Repeat("abc.DEF_", 3),
      "https://bob:hunter2@host/x",
      "fix_ghp_" + Repeat("a1B2", 9),
      "xapp-1-A0B1C2D3-123-abcdef",
      "xoxe-1-abcdefghij12",
      "password: hunter2",
  };
  Inputs in;
  in.person = {"ana", "Ana", "laptop", "v1"};
  in.capacity = "available";
  const std::string app = "github.com/acme/app";
  in.agents = {{.name = "ok", .repo = app, .goal = "fine", .state = "working"}};
  for (size_t i = 0; i < shapes.size(); ++i) {
    in.tasks.push_back({.id = "T-" + std::to_string(i + 1), .title = "see " + shapes[i], .agent = "ok",
                        .state = "active", .repo = app});
    in.tasks.push_back({.id = "T-" + std::to_string(i + 101), .title = "fine", .summary = "see " + shapes[i],
                        .agent = "ok", .state = "active", .repo = app});
  }
  Result<Summary> s = Build(kCore, in, kNow);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  const std::string text = wireJSON(*s);
  for (const std::string& shape : shapes) {
    const std::string tail = shape.substr(shape.size() - 8);
    EXPECT_EQ(text.find(tail), std::string::npos) << shape << " in " << text;
  }
  EXPECT_EQ(countOf(*s, NotSentTaskSecret), static_cast<int64_t>(shapes.size()));
  EXPECT_EQ(countOf(*s, NotSentSummarySecret), static_cast<int64_t>(shapes.size()));
  const std::string panel = NotSentLine(s->local.not_sent);
  EXPECT_NE(panel.find(std::to_string(shapes.size()) +
                       " tasks not sent: one of their own fields holds a word shaped like a key, token or password"),
            std::string::npos)
      << panel;
  EXPECT_NE(panel.find("key, token or password"), panel.rfind("key, token or password")) << panel;
}

// The nine shapes that once reached the service in a task's title stay
// home, each row counted under its reason and named on the sent panel; the
// eight ordinary titles once held back beside them are sent, and counted.
TEST(SummaryBuild, NineShapesStayHomeAndEightOrdinaryTitlesLeave) {
  const std::vector<std::string> shapes = {
      "hf_AbCdEfGhIjKlMnOpQrStUvWxYz12345678",
      "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
      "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",
      "SK0123456789abcdef0123456789abcdef",
      "AccountKey=Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==",
      "dop_v1_b7e4c0a1d2f39586" + Repeat("0a1b2c3d", 6),
      "https://acme.blob.core.windows.net/c/x.txt?sv=2022-11-02&sp=r&sig=bW9ja1NpZ25hdHVyZVZhbHVlMTIzNDU2Nzg5MA%3D%3D",
      "https://hooks.slack.com/services/T00000000/B00000000/XXXXXXXXXXXXXXXXXXXXXXXX",
      "ghp_\u200BR8d2KqLmZ4xV7nTpW1sYb9cHfJ3uGe1CaNV5",
  };
  const std::vector<std::string> titles = {
      "Add basic iOS support",     "Basic GitHub integration", "Write basic e2e tests",
      "Add basic TypeScript types", "Basic 2FA flow for admins", "basic IPv6 support in the proxy",
      "Token: v2 migration plan",  "Secret: re-enable rotation",
  };
  Inputs in;
  in.person = {"ana", "Ana", "laptop", "v1"};
  in.capacity = "available";
  const std::string app = "github.com/acme/app";
  in.agents = {{.name = "ok", .repo = app, .goal = "fine", .state = "working"}};
  int n = 0;
  for (const std::vector<std::string>* list : {&shapes, &titles}) {
    for (const std::string& t : *list)
      in.tasks.push_back({.id = "T-" + std::to_string(++n), .title = "use " + t, .agent = "ok", .state = "active",
                          .repo = app});
  }
  Result<Summary> s = Build(kCore, in, kNow);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  const std::string text = wireJSON(*s);
  for (const std::string& shape : shapes) {
    const std::string tail = shape.substr(shape.size() - 10);
    EXPECT_EQ(text.find(tail), std::string::npos) << shape << " in " << text;
  }
  ASSERT_EQ(s->root_tasks.size(), titles.size()) << text;
  std::set<std::string> sent;
  for (const SummaryTask& t : s->root_tasks) sent.insert(t.title);
  for (const std::string& t : titles) EXPECT_TRUE(sent.contains("use " + t)) << t;
  EXPECT_EQ(s->counts.active, static_cast<int64_t>(titles.size()));
  EXPECT_EQ(countOf(*s, NotSentTaskSecret), static_cast<int64_t>(shapes.size()));
  const std::string panel = NotSentLine(s->local.not_sent);
  EXPECT_NE(panel.find("9 tasks not sent: one of their own fields holds a word shaped like a key, token or password"),
            std::string::npos)
      << panel;
}

TEST(SummaryBuild, EdgeCases) {
  struct edgeCase {
    std::string name;
    Membership team;
    std::function<void(Inputs&)> in;
    std::function<void(const Summary&)> check;
  };
  const std::string app = "github.com/acme/app";
  const edgeCase cases[] = {
      {"no repositories", Membership{"t0", "Empty", "member", {}},
       [&](Inputs& in) {
         in = goldenInputs();
         in.withheld = 2;
       },
       [](const Summary& s) {
         const std::string text = wireJSON(s);
         for (std::string_view list : {"\"agents\":[]", "\"root_tasks\":[]", "\"questions\":[]",
                                       "\"completed\":[]", "\"deliverables\":[]",
                                       "\"untaken_mirrored\":[]", "\"plans\":[]"}) {
           EXPECT_NE(text.find(list), std::string::npos) << list;
         }
         EXPECT_EQ(s.counts, SummaryCounts{});
         ASSERT_EQ(s.local.not_sent.size(), 2u);
         EXPECT_EQ(s.local.not_sent[0], (NotSentCount{NotSentAmbiguousRepo, 2}));
         EXPECT_EQ(s.local.not_sent[1], (NotSentCount{NotSentCompletedAmbiguousRepo, 1}));
         EXPECT_EQ(text.find("plans_left_out"), std::string::npos);
         EXPECT_EQ(text.find("overview"), std::string::npos);
       }},
      {"completed tasks of a repository without a remote have their own reason", kCore,
       [&](Inputs& in) {
         in = goldenInputs();
         in.completed.clear();
         in.completed_no_remote = 2;
       },
       [](const Summary& s) {
         EXPECT_TRUE(s.completed.empty());
         bool own = false;
         for (const NotSentCount& c : s.local.not_sent) {
           EXPECT_NE(c.reason, NotSentCompletedAmbiguousRepo);
           own = own || c == NotSentCount{NotSentCompletedNoRemote, 2};
         }
         EXPECT_TRUE(own);
       }},
      {"30 paths and 30 touched", kCore,
       [&](Inputs& in) {
         InputTask t{.id = "T-1", .title = "t", .state = "active", .repo = app, .paths_more = 1};
         for (int i = 0; i < 30; ++i) {
           t.paths.push_back("src/f" + std::to_string(i) + ".cpp");
           t.touched.push_back({"src/f" + std::to_string(i) + ".cpp", "", kNow});
         }
         in.tasks = {t};
       },
       [](const Summary& s) {
         ASSERT_EQ(s.root_tasks.size(), 1u);
         EXPECT_EQ(s.root_tasks[0].paths.size(), 24u);
         EXPECT_EQ(s.root_tasks[0].paths_more, 7);
         EXPECT_EQ(s.root_tasks[0].touched.size(), 24u);
       }},
      {"the 21st completed is not looked at", kCore,
       [&](Inputs& in) {
         for (int i = 0; i < 20; ++i) in.completed.push_back({.id = "C-" + std::to_string(i), .title = "ok", .repo = app});
         in.completed.push_back({.id = "C-20", .title = "cost $9", .repo = app});
         in.completed.push_back({.id = "C-21", .title = "x"});
       },
       [](const Summary& s) {
         EXPECT_EQ(s.completed.size(), 20u);
         EXPECT_TRUE(s.local.not_sent.empty());
       }},
      {"thirty 290-character questions", kCore,
       [&](Inputs& in) {
         for (int i = 0; i < 30; ++i) {
           in.questions.push_back({.task = "T-" + std::to_string(i), .asked_at = at(100 - i),
                                   .text = Repeat("q", 290), .repo = app});
         }
         in.tasks = {{.id = "T-1", .title = "t", .summary = "fits nowhere", .state = "active", .repo = app}};
       },
       [](const Summary& s) {
         EXPECT_EQ(s.questions.size(), 28u);
         EXPECT_EQ(s.questions.front().task, "T-0");
         EXPECT_EQ(s.local.not_sent, (std::vector<NotSentCount>{{NotSentQuestionBudget, 2}}));
         EXPECT_EQ(s.root_tasks[0].summary, "");
         EXPECT_EQ(s.local.summaries, 0);
       }},
      {"31 untaken", kCore,
       [&](Inputs& in) {
         for (int i = 0; i < 31; ++i) {
           in.untaken_mirrored.push_back({.id = "U-" + std::to_string(100 + i), .title = "u",
                                          .state = "ready", .repo = app, .since = at(i),
                                          .issue_repo = app, .issue_number = i + 1});
         }
       },
       [](const Summary& s) {
         EXPECT_EQ(s.untaken_mirrored.size(), 30u);
         EXPECT_EQ(s.local.untaken_left_out, 1);
         EXPECT_EQ(s.untaken_mirrored.front().id, "U-100");  // newest first
         EXPECT_EQ(s.untaken_mirrored.back().id, "U-129");
       }},
      {"no issue number sends no key", kCore,
       [&](Inputs& in) {
         in.tasks = {{.id = "T-1", .title = "t", .state = "active", .repo = app,
                      .issue_repo = app, .issue_number = 0, .held = true, .claimed_at = kNow},
                     {.id = "T-2", .title = "t", .state = "active", .repo = app,
                      .issue_number = 5, .held = true, .claimed_at = kNow}};
       },
       [](const Summary& s) {
         const std::string text = wireJSON(s);
         EXPECT_EQ(text.find("issue_key"), std::string::npos);
         EXPECT_EQ(text.find("held"), std::string::npos);
         EXPECT_EQ(text.find("claimed_at"), std::string::npos);
       }},
      {"same id in two repositories sorts by repo", kOps,
       [&](Inputs& in) {
         in.tasks = {{.id = "T-1", .title = "t", .state = "ready", .repo = "github.com/acme/lib"},
                     {.id = "T-1", .title = "t", .state = "ready", .repo = app}};
       },
       [](const Summary& s) {
         ASSERT_EQ(s.root_tasks.size(), 2u);
         // Byte order: the team's spelling with its leading blank comes first.
         EXPECT_EQ(s.root_tasks[0].repo, " github.com/acme/app ");
         EXPECT_EQ(s.root_tasks[1].repo, "GitHub.com/Acme/Lib");
       }},
      {"untaken rows shed for size", kCore,
       [&](Inputs& in) {
         for (int i = 0; i < 24; ++i) {
           InputTask t{.id = "T-" + std::to_string(10 + i), .title = "t", .state = "ready", .repo = app};
           for (int p = 0; p < 24; ++p) t.paths.push_back("src/" + Repeat("p", 90) + std::to_string(p));
           in.tasks.push_back(t);
         }
         for (int i = 0; i < 30; ++i) {
           in.untaken_mirrored.push_back({.id = "U-" + std::to_string(10 + i), .title = Repeat("u", 280),
                                          .state = "ready", .repo = app, .since = at(i),
                                          .issue_repo = app, .issue_number = i + 1});
         }
       },
       [](const Summary& s) {
         EXPECT_LT(s.untaken_mirrored.size(), 30u);
         EXPECT_GT(s.untaken_mirrored.size(), 0u);
         EXPECT_EQ(s.local.untaken_left_out, 30 - static_cast<int64_t>(s.untaken_mirrored.size()));
         EXPECT_LE(wireJSON(s).size(), kMaxSummaryBytes);
         Summary one_more = s;
         one_more.untaken_mirrored.push_back(s.untaken_mirrored.back());
         EXPECT_GT(wireJSON(one_more).size(), kMaxSummaryBytes);
       }},
  };
  for (const edgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in;
    in.person = {"ana", "Ana", "laptop", "v1"};
    c.in(in);
    Result<Summary> s = Build(c.team, in, kNow);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    c.check(*s);
  }
}

// A busy machine's board: 700 open root tasks of about 290 bytes each.
// Ranks of task, from shed first to kept: other states, ready, blocked,
// then active or waiting on the owner.
Inputs busyBoard() {
  Inputs in;
  in.person = {"ana", "Ana", "laptop", "v1"};
  in.capacity = "available";
  // By i % 18: active at 0 and 9, waiting on the owner at 1, blocked at 2,
  // other states at 7, 8, 16 and 17, ready elsewhere.
  auto stateOf = [](int i) -> std::string {
    if (i % 9 == 0) return "active";
    if (i % 18 == 2) return "blocked";
    if (i % 9 == 7) return "handed_off";
    if (i % 9 == 8) return "waiting";
    return "ready";
  };
  for (int i = 0; i < 700; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "T-%04d", i);
    InputTask t{.id = id,
                .title = "Move the claim check of the work ledger behind its lease " +
                         std::to_string(i),
                .agent = "builder-" + std::to_string(i % 7),
                .state = stateOf(i),
                .repo = "github.com/acme/app",
                .paths = {"src/work/ledger/claim_check.cpp", "src/work/ledger/lease.h"},
                .since = at(i % 600)};
    t.waiting_on_owner = i % 18 == 1;  // a ready task that waits on the owner
    in.tasks.push_back(std::move(t));
  }
  return in;
}

TEST(SummaryBuild, AFullSummaryShedsRootTasksLeastWorthAttentionFirst) {
  const Inputs in = busyBoard();
  Result<Summary> s = Build(kCore, in, kNow);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_TRUE(Guard(kCore, *s));
  const std::string text = wireJSON(*s);
  EXPECT_LE(text.size(), kMaxSummaryBytes);
  // Rows of about 290 bytes: the shedding is real and not much overdone.
  ASSERT_GT(s->root_tasks.size(), 150u);
  ASSERT_LT(s->root_tasks.size(), 700u);
  EXPECT_GT(text.size(), kMaxSummaryBytes - 1000);

  std::map<std::string, const InputTask*> by_id;
  for (const InputTask& t : in.tasks) by_id[t.id] = &t;
  std::set<std::string> sent;
  std::string last;
  for (const SummaryTask& t : s->root_tasks) {
    EXPECT_LT(last, t.id);  // still in the sent order
    last = t.id;
    sent.insert(t.id);
  }
  // Whole ranks go lowest first (other states, ready, blocked, then active
  // or waiting on the owner), and within the one rank that is cut, the rows
  // kept are the first ones of the sent order.
  auto rankOf = [](const InputTask& t) {
    if (t.state == "active" || t.waiting_on_owner) return 3;
    if (t.state == "blocked") return 2;
    if (t.state == "ready") return 1;
    return 0;
  };
  int lowest_kept = 4, highest_shed = -1;
  std::map<int, bool> gap;  // by rank: a row of it was shed
  for (const InputTask& t : in.tasks) {
    SCOPED_TRACE(t.id + " " + t.state);
    const int rank = rankOf(t);
    if (sent.contains(t.id)) {
      lowest_kept = std::min(lowest_kept, rank);
      EXPECT_FALSE(gap[rank]) << "kept after an earlier row of its rank was shed";
    } else {
      highest_shed = std::max(highest_shed, rank);
      gap[rank] = true;
    }
    if (rank == 3) {
      EXPECT_TRUE(sent.contains(t.id));
    }
  }
  EXPECT_LE(highest_shed, lowest_kept);
  EXPECT_EQ(lowest_kept, 1) << "the data is meant to cut the ready rows";
  // The counts count every task; the rows left out are counted as full.
  EXPECT_EQ(s->counts.active, 78);
  EXPECT_EQ(s->counts.ready, 429);
  EXPECT_EQ(s->counts.blocked, 39);
  EXPECT_EQ(s->counts.waiting_on_owner, 39);
  EXPECT_EQ(countOf(*s, NotSentTaskFull), 700 - static_cast<int64_t>(s->root_tasks.size()));
  EXPECT_NE(NotSentLine(s->local.not_sent).find(" tasks not sent: the summary was full"),
            std::string::npos)
      << NotSentLine(s->local.not_sent);
  // One more row than was kept would have been too many.
  Summary one_more = *s;
  one_more.root_tasks.push_back(s->root_tasks.back());
  EXPECT_GT(wireJSON(one_more).size(), kMaxSummaryBytes);
}

TEST(SummaryBuild, AGateRefusalGivesNoSummary) {
  Inputs in = goldenInputs();
  in.person.machine = "laptop\nwith a break";
  Result<Summary> s = Build(kCore, in, kNow);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), kErrShape));
  EXPECT_EQ(s.error().text(),
            "this summary may not leave the machine: the machine name spans lines, so it is "
            "transcript text rather than a title");
}

TEST(SummaryBuild, PlanRowsAndCopiesComeWithTheSummary) {
  Inputs in = goldenInputs();
  for (int i = 0; i < 10; ++i) {
    in.plans.push_back({.id = "P-" + std::to_string(i + 1), .title = "Ship " + std::to_string(i),
                        .repo = "GitHub.com/Acme/App", .state = "in_motion",
                        .changed_at = at(i), .goal = "Ship it"});
  }
  in.plans.push_back({.id = "P-99", .title = "Draft", .repo = "github.com/acme/app", .state = "draft"});
  Result<Summary> s = Build(kCore, in, kNow);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  ASSERT_EQ(s->plans.size(), 8u);
  EXPECT_EQ(s->plans[0].id, "P-1");  // the latest change first
  EXPECT_EQ(s->plans[0].repo, "github.com/acme/app");
  EXPECT_EQ(s->copies.size(), 8u);
  EXPECT_EQ(s->copies.at("P-1").hash, s->plans[0].hash);
  ASSERT_TRUE(s->plans_left_out.has_value());
  EXPECT_EQ(s->plans_left_out->cap, 2);
  EXPECT_EQ(countOf(*s, NotSentPlanCap), 2);
  const std::string text = wireJSON(*s);
  EXPECT_NE(text.find("\"plans_left_out\":{\"cap\":2}"), std::string::npos);
  EXPECT_EQ(text.find("Ship it"), std::string::npos);  // copies never travel in the summary
}

// Random inputs from fragments that pass and that must not.
TEST(SummaryBuild, RandomInputsAlwaysPassTheGate) {
  const std::vector<std::string> texts = {
      "", "fix it", "T-12 is done", "budget for T-1234", "cost $4", "3.5k tokens", "a\nb",
      "```x```", "/home/ana/x", "~/notes/", "C:\\x", "src/a.cpp", "../up", "@@ -1 +1 @@",
      Repeat("w", 299), Repeat("w", 301), "é\u2028", "https://example.test/x", "ftp://x/y",
      "docs/plan.md", "2025-01-31", "12,000 budget", "\xff\xfe"};
  const std::vector<std::string> repos = {"github.com/acme/app", "GitHub.com/Acme/Lib", "",
                                          "github.com/other/x", " github.com/acme/app "};
  std::mt19937_64 rng(283);
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  auto some = [&](size_t most) { return static_cast<size_t>(rng() % (most + 1)); };
  for (int round = 0; round < 10000; ++round) {
    Inputs in;
    // The machine's own words are not screened rows; the gate alone checks them.
    in.person = {"ana", "Ana", "laptop", "v1"};
    in.capacity = "available";
    for (size_t i = some(3); i > 0; --i) {
      SummaryAgent a{.name = pick(texts), .repo = pick(repos), .goal = pick(texts),
                     .state = pick(texts), .capacity = pick(texts), .task = pick(texts)};
      if (rng() % 2) a.last_task = SummaryLastTask{pick(texts), pick(texts), pick(texts), pick(texts)};
      in.agents.push_back(a);
    }
    for (size_t i = some(4); i > 0; --i) {
      InputTask t{.id = pick(texts), .title = pick(texts), .summary = pick(texts),
                  .agent = pick(texts), .state = pick(texts), .repo = pick(repos)};
      for (size_t p = some(3); p > 0; --p) t.paths.push_back(pick(texts));
      for (size_t p = some(2); p > 0; --p) t.touched.push_back({pick(texts), pick(texts), kNow});
      for (size_t p = some(2); p > 0; --p) t.refs.push_back({pick(texts), pick(repos), pick(texts), pick(texts)});
      t.paths_more = static_cast<int64_t>(rng() % 3) - 1;
      if (rng() % 2) {
        t.issue_repo = pick(repos);
        t.issue_number = static_cast<int64_t>(rng() % 5);
      }
      (rng() % 3 ? in.tasks : in.untaken_mirrored).push_back(t);
    }
    for (size_t i = some(3); i > 0; --i) {
      in.questions.push_back({pick(texts), pick(texts), kNow, pick(texts), pick(texts), pick(repos)});
    }
    for (size_t i = some(3); i > 0; --i) {
      SummaryCompleted c{pick(texts), pick(texts), pick(texts), pick(texts), kNow, {}, pick(repos)};
      for (size_t u = some(2); u > 0; --u) c.urls.push_back(pick(texts));
      in.completed.push_back(c);
    }
    for (size_t i = some(2); i > 0; --i) {
      in.deliverables.push_back(
          {pick(texts), pick(texts), pick(texts), pick(texts), kNow, pick(texts), pick(repos)});
    }
    for (const Membership* m : {&kCore, &kOps}) {
      Result<Summary> s = Build(*m, in, kNow);
      ASSERT_TRUE(s.has_value()) << "round " << round << ": " << s.error().text();
      ASSERT_TRUE(Guard(*m, *s).has_value());
      for (const guarded& g : everyString(*s)) {
        ASSERT_EQ(inspectAt(g.v, g.limit).fault, textFault::kNone)
            << "round " << round << ": " << g.what();
      }
    }
  }
}

}  // namespace
}  // namespace kesh::team
