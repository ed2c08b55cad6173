#include "team/guard.h"

#include <gtest/gtest.h>

#include "base/strings.h"

#include <string>
#include <thread>
#include <vector>

namespace kesh::team {
namespace {

constexpr std::string_view kSpans = "spans lines, so it is transcript text rather than a title";
constexpr std::string_view kFencedWhy = "carries a fenced block, which is tool output";
constexpr std::string_view kToolWhy = "carries a diff or a directory listing, which is tool output";
constexpr std::string_view kCostWhy =
    "names a token count or a cost, and nothing about cost leaves a machine";
constexpr std::string_view kPathWhy =
    "names a path on this machine, and only repo-relative paths leave it";

TEST(Inspect, RealTextsAnswerTheirFault) {
  struct inspectCase {
    std::string v;
    textLimit limit;
    textFault fault;
    std::string why;
  };
  const inspectCase cases[] = {
      {"", kTitleLimit, textFault::kNone, ""},
      {"Fix the claim race", kTitleLimit, textFault::kNone, ""},
      {"first\u2028second", kTitleLimit, textFault::kTranscript, std::string(kSpans)},
      {"first\xC2\x85second", kTitleLimit, textFault::kTranscript, std::string(kSpans)},
      {"line\nbreak", kTitleLimit, textFault::kTranscript, std::string(kSpans)},
      {"form\ffeed", kTitleLimit, textFault::kTranscript, std::string(kSpans)},
      {"carriage\rreturn", kTitleLimit, textFault::kTranscript, std::string(kSpans)},
      {"vertical\vtab", kTitleLimit, textFault::kTranscript, std::string(kSpans)},
      {"para\u2029graph", kTitleLimit, textFault::kTranscript, std::string(kSpans)},
      {"-rw-r--r-- 1 ana staff 64 notes", kTitleLimit, textFault::kTranscript, std::string(kToolWhy)},
      // Texts over the memo's bound are read by the rules alone.
      {Repeat("word ", 400) + "see /etc/hosts", textLimit{5000, true}, textFault::kPath, std::string(kPathWhy)},
      {Repeat("word ", 400) + "4 tokens", textLimit{5000, true}, textFault::kCost, std::string(kCostWhy)},
      {Repeat("word ", 400) + "drwxr-xr-x", textLimit{5000, true}, textFault::kTranscript, std::string(kToolWhy)},
      {"a\ttab inside", kTitleLimit, textFault::kNone, ""},
      {"see ```ls``` here", kTitleLimit, textFault::kTranscript, std::string(kFencedWhy)},
      {"~~~ fenced", kTitleLimit, textFault::kTranscript, std::string(kFencedWhy)},
      {"@@ -1,3 +1,4 @@ claim.cpp", kTitleLimit, textFault::kTranscript, std::string(kToolWhy)},
      {"diff --git a/x b/x", kTitleLimit, textFault::kTranscript, std::string(kToolWhy)},
      {"--- a/x", kTitleLimit, textFault::kTranscript, std::string(kToolWhy)},
      {"drwxr-xr-x 2 ana staff 64 notes", kTitleLimit, textFault::kTranscript,
       std::string(kToolWhy)},
      {Repeat("a", 300), kTitleLimit, textFault::kNone, ""},
      {Repeat("a", 301), kTitleLimit, textFault::kDescription,
       "is 301 characters, which is a description rather than a title (the limit is 300)"},
      {Repeat("é", 300), kTitleLimit, textFault::kNone, ""},
      {Repeat("é", 300), textLimit{300, true}, textFault::kDescription,
       "is 600 bytes, which is a description rather than a title (the limit is 300)"},
      {Repeat("a", 600), kOverviewLimit, textFault::kNone, ""},
      {Repeat("a", 601), kOverviewLimit, textFault::kDescription,
       "is 601 bytes, which is a description rather than a title (the limit is 600)"},
      // A text both multi-line and a path is transcript text: the order matters.
      {"/home/ana/app\nmore", kTitleLimit, textFault::kTranscript, std::string(kSpans)},
      {"cost $0.42 so far", kTitleLimit, textFault::kCost, std::string(kCostWhy)},
      {"about 3.5k tokens", kTitleLimit, textFault::kCost, std::string(kCostWhy)},
      {"budget of 12,000", kTitleLimit, textFault::kCost, std::string(kCostWhy)},
      {"12 USD", kTitleLimit, textFault::kCost, std::string(kCostWhy)},
      {"ctx 200k", kTitleLimit, textFault::kCost, std::string(kCostWhy)},
      {"4 tokens", kTitleLimit, textFault::kCost, std::string(kCostWhy)},
      {"€5 for the run", kTitleLimit, textFault::kCost, std::string(kCostWhy)},
      {"budget for T-1234", kTitleLimit, textFault::kNone, ""},
      {"12k requests", kTitleLimit, textFault::kNone, ""},
      {"shipped 2025-01-31", kTitleLimit, textFault::kNone, ""},
      {"T-1234 is done", kTitleLimit, textFault::kNone, ""},
      {"issue #4521", kTitleLimit, textFault::kNone, ""},
      {"step 3 of 4", kTitleLimit, textFault::kNone, ""},
      {"/home/ana/app", kTitleLimit, textFault::kPath, std::string(kPathWhy)},
      {"~/notes/", kTitleLimit, textFault::kPath, std::string(kPathWhy)},
      {"C:\\x", kTitleLimit, textFault::kPath, std::string(kPathWhy)},
      {"see /Users/me/notes.md", kTitleLimit, textFault::kPath, std::string(kPathWhy)},
      {"saved to ~/work/x", kTitleLimit, textFault::kPath, std::string(kPathWhy)},
      {"share \\\\server\\x", kTitleLimit, textFault::kPath, std::string(kPathWhy)},
      {"(/tmp/plan.md)", kTitleLimit, textFault::kPath, std::string(kPathWhy)},
      {"src/work/claim.cpp", kTitleLimit, textFault::kNone, ""},
      {"docs/notes.md", kTitleLimit, textFault::kNone, ""},
      {"the ratio 3/4", kTitleLimit, textFault::kNone, ""},
  };
  for (const inspectCase& c : cases) {
    SCOPED_TRACE(c.v.substr(0, 60));
    const inspectAnswer a = inspectAt(c.v, c.limit);
    EXPECT_EQ(a.fault, c.fault);
    EXPECT_EQ(a.why, c.why);
    // The memo answers as the rules do, the second time too.
    const inspectAnswer b = inspectAt(c.v, c.limit);
    EXPECT_EQ(b.fault, c.fault);
    EXPECT_EQ(inspectRules(c.v, c.limit).why, c.why);
    if (c.limit == kTitleLimit) {
      EXPECT_EQ(allowsFreeText(c.v), c.fault == textFault::kNone);
    }
  }
}

// Texts are read sixteen bytes at a time: a permission string, a break or
// a path is found wherever it falls against those blocks.
TEST(Inspect, WhatARuleNeedsIsFoundAtEveryOffset) {
  const textLimit wide{5000, true};
  for (size_t at = 0; at < 40; ++at) {
    SCOPED_TRACE(at);
    const std::string pad(at, 'a');
    EXPECT_EQ(inspectRules(pad + " drwxr-xr-x notes " + pad, wide).why, kToolWhy);
    EXPECT_EQ(inspectRules(pad + " -rw-r--r-x " + pad, wide).why, kToolWhy);
    EXPECT_EQ(inspectRules(pad + " drwxr-xr-y notes " + pad, wide).why, "");
    EXPECT_EQ(inspectRules(pad + "\r" + pad, wide).why, kSpans);
    EXPECT_EQ(inspectRules(pad + "\xE2\x80\xA8" + pad, wide).why, kSpans);
    EXPECT_EQ(inspectRules(pad + " ~~~ " + pad, wide).why, kFencedWhy);
    EXPECT_EQ(inspectRules(pad + " see /etc/hosts " + pad, wide).why, kPathWhy);
    EXPECT_EQ(inspectRules(pad + " 4 tokens " + pad, wide).why, kCostWhy);
  }
}

// Token-shaped words are held back as paths are; words that only look
// near them are not.
TEST(Inspect, TokenShapedWordsAreSecrets) {
  constexpr std::string_view kSecretWhy =
      "holds a word shaped like a key, token or password, and no secret leaves a machine";
  struct Case {
    std::string v;
    bool secret;
  };
  const Case cases[] = {
      {"rotate ghp_" + Repeat("a1B2", 9) + " today", true},
      {"gho_" + Repeat("Z9", 18), true},
      {"ghs_" + Repeat("x", 36) + " leaked", true},
      {"github_pat_11ABCDEFG0" + Repeat("a_b", 10), true},
      {"glpat-" + Repeat("Ab3-", 5), true},
      {"key AKIAIOSFODNN7EXAMPLE in the log", true},
      {"ASIAY34FZKBOKMUTVV7A", true},
      {"xoxb-123456789012-abcdefghij", true},
      {"xoxp-" + Repeat("9", 20), true},
      {"use sk-" + Repeat("q1Z", 14), true},
      {"sk-proj-" + Repeat("Qz_", 10), true},
      {"-----BEGIN OPENSSH PRIVATE KEY----- b3BlbnNzaC1r", true},
      {"-----BEGIN RSA PRIVATE KEY-----", true},
      {"set password=hunter2 in staging", true},
      {"Secret = 'abc12!'", true},
      {"token=abc123", true},
      {"API_KEY=xyz789", true},
      // Past the first sixteen bytes, and past the last whole sixteen.
      {"the deploy notes mention a token=abc123", true},
      {"a key was pasted here: ASIAY34FZKBOKMUTVV7A", true},
      {Repeat("word ", 7) + "secret=x9Yz42", true},
      // The families beside them, each after a character that is not a
      // letter or digit, and each with its near miss below.
      {"AIzaSyA" + Repeat("b1C_", 8), true},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U", true},
      {"npm_" + Repeat("aB3", 12), true},
      {"pypi-AgEIcHlwaS5vcmc" + Repeat("x_Y", 15), true},
      {"sk_live_" + Repeat("4eC3", 6), true},
      {"rk_test_" + Repeat("4eC3", 6), true},
      {"Authorization: Bearer " + Repeat("abc.DEF_", 3), true},
      {"send bearer " + Repeat("Zz09", 5), true},
      {"Basic dXNlcjpodW50ZXIy", true},
      {"https://bob:hunter2@host/x", true},
      {"clone ssh://git:pw@example.com/repo", true},
      {"fix_ghp_" + Repeat("a1B2", 9), true},
      {"(ghp_" + Repeat("a1B2", 9) + ")", true},
      {"xapp-1-A0B1C2D3-123-abcdef", true},
      {"xoxe-1-abcdefghij12", true},
      {"xoxe.xoxp-1-abcdefghij12", true},
      {"glpat-" + Repeat("Zz9_", 5), true},
      {"github_pat_" + Repeat("Ab1_", 6), true},
      {"password: hunter2", true},
      {"db_password: s3cret!", true},
      {"API-KEY: x9Q2z7", true},
      {"{\"token\": \"abc123\"}", true},
      {"'secret': 'v4lue99'", true},
      {"Secret: \"my-v4lue\"", true},
      // Near misses.
      {"AIza is where Google keys begin", false},
      {"eyJhbGciOi.only two parts", false},
      {"npm_install is a script name", false},
      {"pypi-mirror", false},
      {"sk_live_short", false},
      {"the bearer of bad news", false},
      {"basic internationalization support", false},
      {"Basic auth is off", false},
      {"https://bob@host/x", false},
      {"https://host:8080/x", false},
      {"xghp_" + Repeat("a1B2", 9), false},
      {"the xapp prefix", false},
      {"password: ask the owner", false},
      {"\"token\": is the field's name", false},
      {"ghp_short", false},
      {"the gh_pages branch", false},
      {"AKIA is the prefix AWS keys use", false},
      {"ASIA and AKIA name prefixes only", false},
      {"ask-" + Repeat("a", 30), false},
      {"the xoxb prefix", false},
      {"set the password, then log in", false},
      {"token: what the parser returns", false},
      {"password= is refused", false},
      {"-----BEGIN PUBLIC KEY-----", false},
      // An assignment's value must look like a key: long enough, and more
      // than one kind of character.
      {"Secret = 'abc'", false},
      {"API_KEY=xyz", false},
      {"API-KEY: x9", false},
      {"'secret': 'v'", false},
      {"Secret: \"my value\"", false},
      {"use sk-" + Repeat("q", 40), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    const inspectAnswer a = inspectRules(c.v, kTitleLimit);
    EXPECT_EQ(a.fault == textFault::kSecret, c.secret) << static_cast<int>(a.fault);
    if (c.secret) {
      EXPECT_EQ(a.why, kSecretWhy);
    }
    EXPECT_EQ(inspectAt(c.v, kTitleLimit).fault, a.fault);
  }
}

TEST(Inspect, LongTextsAndAFullMemoStillAnswer) {
  // Over 1024 bytes: never memoised, still judged.
  EXPECT_EQ(inspectAt(Repeat("ab ", 400), kTitleLimit).fault, textFault::kDescription);
  // More answers than the memo keeps: it empties and goes on answering.
  for (int i = 0; i < 9000; ++i) {
    ASSERT_EQ(inspectAt("title " + std::to_string(i), kTitleLimit).fault, textFault::kNone);
  }
  EXPECT_EQ(inspectAt("cost $12", kTitleLimit).fault, textFault::kCost);
}

// The verdicts the row checks read are cached per thread and in the shared
// memo, keyed by text and limit: one text under two limits keeps each
// limit's verdict, and enough other texts between (replacing cached slots
// and emptying the memo) never change an answer, on several threads at once.
TEST(Inspect, CachedVerdictsAreTheRulesOwnUnderEachLimit) {
  const std::string mid = Repeat("ab ", 130);  // 390 bytes: over 300 characters, within 600 bytes
  auto check = [&](int threadNo, int* wrong) {
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 9000; ++i) {
        const std::string t = (i % 2 ? "cost $" : "step-") + std::to_string(i * 7 + threadNo);
        if (allowsFreeText(t) != (inspectRules(t, kTitleLimit).fault == textFault::kNone)) ++*wrong;
      }
      std::string a = mid, b = mid;
      int64_t n = 0;
      if (!admitSentence(a, kTitleLimit, n) || !a.empty()) ++*wrong;
      if (admitSentence(b, kOverviewLimit, n) || b != mid) ++*wrong;
      if (n != 1 || allowsFreeText(mid)) ++*wrong;
    }
  };
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) threads.emplace_back(check, k, &wrong[k]);
  for (std::thread& t : threads) t.join();
  for (int k = 0; k < 4; ++k) EXPECT_EQ(wrong[k], 0) << "thread " << k;
  EXPECT_FALSE(allowsFreeText("cost $12"));
  EXPECT_TRUE(allowsFreeText("step-12"));
}

TEST(Inspect, AdmitSentenceBlanksAndCounts) {
  int64_t not_shown = 0;
  std::string ok = "fine words";
  std::string bad = "paid $3";
  std::string empty;
  EXPECT_FALSE(admitSentence(ok, kTitleLimit, not_shown));
  EXPECT_TRUE(admitSentence(bad, kTitleLimit, not_shown));
  EXPECT_FALSE(admitSentence(empty, kTitleLimit, not_shown));
  EXPECT_EQ(ok, "fine words");
  EXPECT_EQ(bad, "");
  EXPECT_EQ(not_shown, 1);
}

TEST(RowScreening, ReasonsForEachRow) {
  EXPECT_EQ(sentenceReason("", kTitleLimit, summarySentence()), nullptr);
  EXPECT_EQ(sentenceReason(Repeat("a", 301), kTitleLimit, summarySentence()),
            &NotSentSummaryTranscript);
  EXPECT_EQ(sentenceReason("$1", kTitleLimit, questionSentence()), &NotSentQuestionCost);
  EXPECT_EQ(reason({"ok", "~/x/", "$1"}, lastTaskSentence()), &NotSentLastTaskPath);
  EXPECT_EQ(taskReason(Repeat("a", 301)), &NotSentTaskDescription);
  EXPECT_EQ(pathFault("../etc/passwd"), &NotSentTaskPath);
  EXPECT_EQ(pathFault("src/a.cpp"), nullptr);

  SummaryTask t{.id = "T-1", .title = "Claim", .agent = "fen", .state = "active",
                .repo = "github.com/acme/app"};
  EXPECT_EQ(taskFault(t), nullptr);
  t.summary = "paid $40";  // the summary is not part of the row check
  EXPECT_EQ(taskFault(t), nullptr);
  SummaryTask paths = t;
  paths.paths.assign(25, "src/a.cpp");
  EXPECT_EQ(taskFault(paths), &NotSentTaskPath);
  SummaryTask negative = t;
  negative.paths_more = -1;
  EXPECT_EQ(taskFault(negative), &NotSentTaskPath);
  SummaryTask ref = t;
  ref.refs = {{"pr", "github.com/acme/app", "7", "```x```"}};
  EXPECT_EQ(taskFault(ref), &NotSentTaskTranscript);
  SummaryTask touched = t;
  touched.touched = {{"/etc/hosts", "", Time{}}};
  EXPECT_EQ(taskFault(touched), &NotSentTaskPath);

  SummaryAgent a{.name = "fen", .repo = "github.com/acme/app", .goal = "spend 12 USD"};
  EXPECT_EQ(agentFault(a), &NotSentAgentCost);
  a.goal = Repeat("g", 301);
  EXPECT_EQ(agentFault(a), &NotSentAgentDescription);
  a.goal = "fix it";
  a.task = "~/t/";  // the held task is not part of the row check
  EXPECT_EQ(agentFault(a), nullptr);

  SummaryCompleted c{.id = "T-2", .title = "Done", .agent = "fen", .repo = "github.com/acme/app"};
  c.urls = {"ftp://host/x"};
  EXPECT_EQ(completedFault(c), &NotSentCompletedPath);
  c.urls = {"https://github.com/acme/app/pull/3"};
  EXPECT_EQ(completedFault(c), nullptr);

  SummaryDeliverable d{.kind = "doc", .title = "Plan", .ref = "docs/plan.md", .agent = "fen",
                       .repo = "github.com/acme/app"};
  EXPECT_EQ(deliverableFault(d), nullptr);
  for (const char* bad : {"../plan.md", "/tmp/plan.md", "~/plan.md"}) {
    d.ref = bad;
    EXPECT_EQ(deliverableFault(d), &NotSentDeliverablePath) << bad;
  }
  d.ref = "https://example.test/plan";
  EXPECT_EQ(deliverableFault(d), nullptr);
}

TEST(SentenceBudget, QuestionsThenSummariesShareTheRoom) {
  Summary s;
  // Thirty questions of 290 bytes, given newest first.
  for (int i = 0; i < 30; ++i) {
    SummaryQuestion q;
    q.task = "T-" + std::to_string(i);
    q.asked_at = FromUnix(1'000'000 - i);
    q.text = Repeat("q", 290);
    s.questions.push_back(q);
  }
  s.root_tasks = {SummaryTask{.id = "T-1", .summary = "short", .state = "active"}};
  s.completed = {SummaryCompleted{.id = "T-9", .summary = "done"}};
  EXPECT_EQ(budgetSentences(s), 2);
  ASSERT_EQ(s.questions.size(), 28u);
  EXPECT_EQ(s.questions.front().task, "T-29");  // oldest first
  EXPECT_EQ(s.root_tasks[0].summary, "");       // the room closed
  EXPECT_EQ(s.completed[0].summary, "");
  EXPECT_EQ(s.local.summaries, 0);

  // With room, summaries go in display order and are counted.
  Summary roomy;
  roomy.questions = {SummaryQuestion{.task = "T-1", .text = Repeat("q", 8100)}};
  roomy.root_tasks = {
      SummaryTask{.id = "A", .summary = Repeat("r", 50), .state = "ready"},
      SummaryTask{.id = "B", .summary = Repeat("a", 50), .state = "active"},
  };
  EXPECT_EQ(budgetSentences(roomy), 0);
  EXPECT_EQ(roomy.root_tasks[1].summary.size(), 50u);  // active first: it fitted
  EXPECT_EQ(roomy.root_tasks[0].summary, "");
  EXPECT_EQ(roomy.local.summaries, 1);
}

TEST(SentenceBudget, DisplayOrderRanksStatesThenAge) {
  std::vector<SummaryTask> tasks = {
      {.id = "0", .state = "zeta", .since = FromUnix(5)},
      {.id = "1", .state = "ready", .since = FromUnix(1)},
      {.id = "2", .state = "active", .since = FromUnix(1)},
      {.id = "3", .state = "active", .since = FromUnix(9)},
      {.id = "4", .state = "alpha", .since = FromUnix(1)},
      {.id = "5", .state = "waiting_for_human", .since = FromUnix(1)},
      {.id = "6", .state = "blocked", .since = FromUnix(1)},
  };
  std::string order;
  for (size_t i : displayOrder(tasks)) order += tasks[i].id;
  EXPECT_EQ(order, "3256140");
}

}  // namespace
}  // namespace kesh::team
