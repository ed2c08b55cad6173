// What a model check is shown about a line, over hand-made inputs: the
// tasks it names, the pull requests and task ends that came next in its
// conversation, what the owner said later in its session, the assistants'
// purposes, and the record made of an answer's line.
#include "topics/scratchpad/context.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "base/zone.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/testing/hand_inputs.h"

namespace kesh::topics::scratchpad::context_cases {
namespace {

const Time kNow = FromUnix(1'800'000'000);
// When the line's words were said.
const Time kSaid = kNow - 48 * kHour;
constexpr char kNative[] = "native-1";

kesh::work::ScratchpadTask Task(std::string id, std::string state = "in_progress") {
  kesh::work::ScratchpadTask t;
  t.ID = std::move(id);
  t.Title = "Title of " + t.ID;
  t.State = std::move(state);
  return t;
}

kesh::work::Attempt Ended(std::string session, Duration after, std::string outcome) {
  kesh::work::Attempt a;
  a.Session = std::move(session);
  a.StartedAt = kSaid - kHour;
  a.EndedAt = kSaid + after;
  a.Outcome = std::move(outcome);
  return a;
}

scratchpadInputs Inputs() {
  scratchpadInputs in = scratchtest::HandInputs(kNow);
  // Two registry sessions of one conversation, and another conversation.
  in.Sessions = {{.ID = "ses_1", .NativeID = kNative}, {.ID = "ses_1b", .NativeID = kNative},
                 {.ID = "ses_2", .NativeID = "native-2"}};
  for (int i = 1; i <= 9; ++i) in.Tasks.push_back(Task("T-" + std::to_string(i)));
  return in;
}

scratchpadEntry Line(std::string words, std::string kind = "answer") {
  scratchpadEntry e;
  e.ID = "answer:native-1/toolu_1/0";
  e.Words = std::move(words);
  e.Source.Kind = std::move(kind);
  e.Source.Session = kNative;
  e.at = kSaid;
  return e;
}

std::vector<std::string> Refs(const std::vector<relatedwork::ScratchpadNear>& named) {
  std::vector<std::string> out;
  for (const relatedwork::ScratchpadNear& n : named) out.push_back(n.Ref);
  return out;
}

TEST(ScratchpadContext, NamedTasks) {
  scratchpadInputs in = Inputs();
  in.Tasks[8].State = "needs_review";
  scratchBuild b(in);
  b.index();
  struct Case {
    std::string name;
    scratchpadEntry e;
    std::vector<std::string> want;
  };
  scratchpadEntry saidOnT3 = Line("T-3 first, then T-3 again and T-9");
  saidOnT3.saidOn = saidOnTask(b.taskOf("T-3"), false);
  saidOnT3.saidOnTask = *b.taskOf("T-3");
  scratchpadEntry spread = Line("T-8 is in the words");
  spread.question = "What about T-7?";
  spread.typed = "and T-8, T-6";
  spread.picks = {{.Label = "T-5", .Text = "after T-4 (not T-45 or XT-2)"}};
  const std::vector<Case> cases = {
      {"said on T-3, naming it twice and T-9", saidOnT3, {"T-9"}},
      {"six known ids name the first four", Line("T-1 T-2 T-3 T-4 T-5 T-6"), {"T-1", "T-2", "T-3", "T-4"}},
      {"unknown ids are skipped", Line("T-70 T-1 T-71 T-2"), {"T-1", "T-2"}},
      {"question, typed, words, then picks; four at most", spread, {"T-7", "T-8", "T-6", "T-5"}},
      {"no ids", Line("nothing here"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Refs(b.namedFor(c.e)), c.want);
  }
  // The fourth case's ids in order of first appearance: question, typed,
  // words, then each pick's label and text.
  EXPECT_EQ(scratchRefsOf(spread), (std::vector<std::string>{"T-7", "T-8", "T-6", "T-5", "T-4", "T-45"}));
  const std::vector<relatedwork::ScratchpadNear> named = b.namedFor(Line("see T-9"));
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].Title, "Title of T-9");
  EXPECT_EQ(named[0].State, "needs review");
}

TEST(ScratchpadContext, PullRequestsOpenedNext) {
  scratchpadInputs in = Inputs();
  const auto pr = [](std::string n, std::string state, std::vector<std::string> by, std::optional<Duration> after) {
    scratchPR p;
    p.URL = "https://github.com/acme/kesh/pull/" + n;
    p.Number = std::move(n);
    p.State = std::move(state);
    p.OpenedBy = std::move(by);
    if (after) p.OpenedAt = kSaid + *after;
    return p;
  };
  in.PRs = {pr("1", "open", {"ses_1"}, 23 * kHour),
            pr("2", "merged", {"ses_1"}, 25 * kHour),
            pr("3", "open", {"ses_1"}, -kHour),
            pr("4", "open", {"ses_2"}, 2 * kHour),
            pr("5", "draft", {"ses_0", "ses_1b"}, 2 * kHour),
            pr("6", "closed", {"ses_1"}, std::nullopt),
            pr("7", "merged", {"ses_1"}, 24 * kHour),
            pr("8", "closed", {"ses_1"}, 2 * kHour)};
  scratchBuild b(in);
  b.index();
  const relatedwork::ScratchpadNext next = b.nextFor(Line("ship it later"));
  struct Want {
    std::string ref;
    std::string state;
    Duration after;
  };
  // By delay, equal delays in board order (by address).
  const std::vector<Want> want = {{"#5", "unknown", 2 * kHour}, {"#8", "closed", 2 * kHour},
                                  {"#1", "open", 23 * kHour}, {"#7", "merged", 24 * kHour}};
  ASSERT_EQ(next.PRs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(next.PRs[i].Ref, want[i].ref);
    EXPECT_EQ(next.PRs[i].State, want[i].state);
    EXPECT_EQ(next.PRs[i].After, want[i].after);
  }
  EXPECT_EQ(b.openedNext(Line("x"), b.in.PRs[0]), std::optional<Duration>(23 * kHour));  // #1 sorts first
  // A line with no conversation has nothing next.
  scratchpadEntry alone = Line("x");
  alone.Source.Session = "native-gone";
  EXPECT_TRUE(b.nextFor(alone).PRs.empty());
}

TEST(ScratchpadContext, HowTheSaidOnTaskEnded) {
  scratchpadInputs in = Inputs();
  kesh::work::ScratchpadTask t = Task("T-5");
  t.Attempts = {Ended("ses_2", kHour, "failed"),          // another conversation
                Ended("ses_1", 90 * kMinute, "abandoned"),  // not an ending that counts
                Ended("ses_1", 5 * kHour, "completed"),
                Ended("ses_1b", 2 * kHour, "failed"),
                Ended("ses_1", 2 * kHour, "handed_off"),
                Ended("ses_1", -kHour, "failed"),  // before the words
                Ended("ses_1", 25 * kHour, "failed")};
  in.Tasks = {t};
  scratchBuild b(in);
  b.index();
  scratchpadEntry e = Line("later");
  e.saidOnTask = t;
  relatedwork::ScratchpadNext next = b.nextFor(e);
  EXPECT_EQ(next.TaskEnd, "failed");
  EXPECT_EQ(next.TaskEndAfter, 2 * kHour);

  // The first of equal ends in attempt order; handed_off reads as words.
  std::swap(e.saidOnTask->Attempts[3], e.saidOnTask->Attempts[4]);
  next = b.nextFor(e);
  EXPECT_EQ(next.TaskEnd, "handed off");
  // Without a said-on task, or with the ends out of reach, nothing.
  e.saidOnTask->Attempts = {Ended("ses_1", 25 * kHour, "completed")};
  EXPECT_EQ(b.nextFor(e).TaskEnd, "");
  e.saidOnTask.reset();
  EXPECT_EQ(b.nextFor(e).TaskEnd, "");
}

TEST(ScratchpadContext, WhatTheOwnerSaidLater) {
  scratchpadInputs in = Inputs();
  const auto answer = [](std::string session, Duration after, std::string header) {
    registry::OwnerAnswerRow a;
    a.SessionID = std::move(session);
    a.ToolUseID = "toolu_" + header;
    a.AnsweredAt = kSaid + after;
    a.Header = "  " + header + " ";
    a.Labels = {"A) Yes (Recommended)", " ", "Use Redis"};
    return a;
  };
  // Seven answers within the day, given out of order, and two that do not count.
  for (int h : {7, 3, 1, 6, 2, 5, 4}) in.Answers.push_back(answer(kNative, h * kHour, "h" + std::to_string(h)));
  in.Answers.push_back(answer("native-2", 30 * kMinute, "other session"));
  in.Answers.push_back(answer(kNative, 25 * kHour, "h25"));
  in.Answers.push_back(answer(kNative, Duration{0}, "the line itself"));
  const auto said = [](std::string session, Duration after, std::string words) {
    return registry::OwnerStatementRow{.SessionID = std::move(session), .UUID = words, .At = kSaid + after,
                                       .Words = std::move(words)};
  };
  in.Statements = {said(kNative, 61 * kMinute, "at 61 minutes"), said(kNative, 50 * kMinute, "fourth"),
                   said(kNative, 10 * kMinute, "first"), said("native-2", 5 * kMinute, "elsewhere"),
                   said(kNative, 20 * kMinute, "second"), said(kNative, 30 * kMinute, "third")};
  scratchBuild b(in);
  b.index();
  const std::vector<relatedwork::ScratchpadSaid> later = b.laterFor(Line("later"));
  std::vector<std::string> got;
  for (const relatedwork::ScratchpadSaid& s : later) got.push_back(s.Header + s.Typed);
  EXPECT_EQ(got, (std::vector<std::string>{"h1", "h2", "h3", "h4", "h5", "first", "second", "third"}));
  ASSERT_EQ(later.size(), 8u);
  EXPECT_EQ(later[0].After, kHour);
  EXPECT_EQ(later[0].Picked, (std::vector<std::string>{"Yes", "Use Redis"}));
  EXPECT_EQ(later[5].After, 10 * kMinute);
  EXPECT_TRUE(later[5].Picked.empty());
  // The orders are made once and serve every line of the build.
  scratchpadEntry afterwards = Line("later");
  afterwards.at = kSaid + 4 * kHour + kMinute;
  got.clear();
  for (const relatedwork::ScratchpadSaid& s : b.laterFor(afterwards)) got.push_back(s.Header + s.Typed);
  EXPECT_EQ(got, (std::vector<std::string>{"h5", "h6", "h7", "h25"}));
}

TEST(ScratchpadContext, LaterHeaderAndPicks) {
  registry::OwnerAnswerRow a;
  a.Header = "  ";
  a.Question = "Should the cache use Redis? It is the quickest.";
  EXPECT_EQ(scratchLaterHeader(a), "Should the cache use Redis?");
  a.Question = std::string(50, 'w') + " " + std::string(50, 'x') + " " + std::string(50, 'y') + ".";
  EXPECT_EQ(scratchLaterHeader(a), std::string(50, 'w') + " " + std::string(50, 'x') + "\u2026");
  a.Header = " Store ";
  EXPECT_EQ(scratchLaterHeader(a), "Store");
  a.Labels = {"2. Postgres", "(recommended)", "B) Use Redis (Recommended)"};
  EXPECT_EQ(scratchLaterPicks(a), (std::vector<std::string>{"Postgres", "Use Redis"}));
}

TEST(ScratchpadContext, AssistantsPurposes) {
  const auto agents = [](std::vector<std::pair<std::string, std::string>> named) {
    registry::AgentTable m;
    int i = 0;
    for (auto& [name, purpose] : named) {
      auto a = std::make_shared<registry::Agent>();
      a->ID = "agt_" + std::to_string(i++);
      a->Name = name;
      a->Purpose = purpose;
      m[a->ID] = a;
    }
    return m;
  };
  using Purposes = std::map<std::string, std::string>;
  EXPECT_EQ(scratchAgentPurposes(agents({{"Builder", "Builds things."}, {"builder", "Reviews things."}})), Purposes{});
  EXPECT_EQ(scratchAgentPurposes(agents({{"Builder", "Builds things. And more."}, {" builder ", "Builds things."}})),
            (Purposes{{"builder", "Builds things."}}));
  // Once ambiguous, a third spelling with the first purpose does not bring it back.
  EXPECT_EQ(scratchAgentPurposes(agents({{"Builder", "Builds."}, {"builder", "Reviews."}, {"BUILDER", "Builds."}})),
            Purposes{});
  EXPECT_EQ(scratchAgentPurposes(agents({{"  ", "Nameless."}, {"quiet", "  "}, {"Writer", " Writes docs\nand more"}})),
            (Purposes{{"writer", "Writes docs"}}));
}

TEST(ScratchpadContext, TheCandidate) {
  scratchpadInputs in = Inputs();
  in.AgentPurposes = {{"builder", "Builds things."}};
  in.PRs = {{.URL = "https://github.com/acme/kesh/pull/4", .Number = "4", .State = "open", .OpenedBy = {"ses_1"},
             .OpenedAt = kSaid + kHour}};
  in.Statements = {{.SessionID = kNative, .UUID = "u1", .At = kSaid + kMinute, .Words = "and the docs"}};
  scratchBuild b(in);
  b.index();
  scratchpadEntry e = Line("Park it: after T-9 \u2014 remind me");
  e.question = "Cache \u2014 Land the cache now?";
  e.typed = "remind me";
  e.picks = {{.Label = "Park it", .Text = "after T-9"}};
  e.offered = {{.Label = "Now", .Text = "today"}, {.Label = "Park it", .Text = "after T-9", .Picked = true}};
  e.saidOn = saidOnTask(b.taskOf("T-5"), true);
  e.saidOnTask = *b.taskOf("T-5");
  e.agent = "  Builder ";
  e.Repeats = scratchpadRepeats{.Times = 3, .Since = kSaid, .Line = "3 times since 5 Jan"};

  relatedwork::ScratchpadCandidate c = b.candidate(e);
  EXPECT_EQ(c.From, "answer");
  EXPECT_EQ(c.Words, e.Words);
  EXPECT_EQ(c.Question, e.question);
  EXPECT_EQ(c.Typed, "remind me");
  ASSERT_EQ(c.Picks.size(), 1u);
  EXPECT_EQ(c.Picks[0].Text, "after T-9");
  ASSERT_EQ(c.Offered.size(), 2u);
  EXPECT_TRUE(c.Offered[1].Picked);
  EXPECT_EQ(c.SaidOn.Ref, "T-5");
  EXPECT_EQ(c.SaidOn.State, "in progress");
  EXPECT_TRUE(c.SaidOn.LastClaim);
  EXPECT_EQ(c.Agent, "Builder");
  EXPECT_EQ(c.AgentPurpose, "Builds things.");
  EXPECT_EQ(c.Repeats, "3 times since 5 Jan");
  EXPECT_EQ(Refs(c.Named), (std::vector<std::string>{"T-9"}));
  EXPECT_TRUE(c.HasConversation);
  ASSERT_EQ(c.Next.PRs.size(), 1u);
  EXPECT_EQ(c.Next.PRs[0].Ref, "#4");
  ASSERT_EQ(c.Later.size(), 1u);
  EXPECT_EQ(c.Later[0].Typed, "and the docs");

  // A pull request's item: named tasks, never a conversation.
  scratchpadEntry item = e;
  item.Source.Kind = "pr_section";
  c = b.candidate(item);
  EXPECT_EQ(c.From, "pr_item");
  EXPECT_EQ(Refs(c.Named), (std::vector<std::string>{"T-9"}));
  EXPECT_FALSE(c.HasConversation);
  EXPECT_TRUE(c.Next.PRs.empty());
  EXPECT_TRUE(c.Later.empty());

  // A typed statement; one without a session has no conversation either.
  scratchpadEntry typed = e;
  typed.Source.Kind = "statement";
  typed.Source.Session.clear();
  typed.agent = "nobody";
  typed.Repeats.reset();
  c = b.candidate(typed);
  EXPECT_EQ(c.From, "typed");
  EXPECT_FALSE(c.HasConversation);
  EXPECT_TRUE(c.Later.empty());
  EXPECT_EQ(c.AgentPurpose, "");
  EXPECT_EQ(c.Repeats, "");
}

TEST(ScratchpadContext, SmallWords) {
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"open", "open"}, {"closed", "closed"}, {"merged", "merged"}, {"draft", "unknown"}, {"", "unknown"},
           {"Open", "unknown"}}) {
    EXPECT_EQ(scratchPRState(in), want) << in;
  }
  EXPECT_EQ(readableState("needs_owner_review"), "needs owner review");
  EXPECT_EQ(scratchFrom("statement"), "typed");
  EXPECT_EQ(scratchFrom("pr_section"), "pr_item");
  EXPECT_EQ(scratchFrom("by_hand"), "answer");
  const relatedwork::ScratchpadSaidOn none = saidOnTask(nullptr, true);
  EXPECT_EQ(none.Ref + none.Title + none.State + none.Summary + none.For, "");
  EXPECT_FALSE(none.LastClaim);
  registry::OwnerAnswerRow a;
  a.Offered = {{.Label = "1. Redis (recommended)", .Text = "fast"}, {.Label = "B) Postgres", .Picked = true}};
  const std::vector<relatedwork::ScratchpadOffered> offered = scratchOffered(a);
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0].Label, "Redis");
  EXPECT_EQ(offered[0].Text, "fast");
  EXPECT_FALSE(offered[0].Picked);
  EXPECT_EQ(offered[1].Label, "Postgres");
  EXPECT_TRUE(offered[1].Picked);
}

}  // namespace
}  // namespace kesh::topics::scratchpad::context_cases
