// Durable and live questions on the work board: their ids, kinds, ages and
// pull requests, the rules that pick a session's open prompt and read it,
// and the tasks a live question holds up.
#include "topics/work/board_questions.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/path.h"
#include "outputs/state/shelves.h"
#include "registry/model.h"
#include "registry/state_memo.h"
#include "testing/temp_dir.h"
#include "txread/safefile.h"

namespace kesh::topics::work {
namespace {

using kesh::testing::TempDir;

// Every time in these tests is an offset from this fixed instant, so expected ages are plain
// differences and never depend on the real clock.
const Time kQ0 = FromUnix(1'780'000'000);
Time Sec(int s) { return kQ0 + std::chrono::seconds(s); }

// The answers are keyed by pull request URL, the same key the questions carry. A URL left out of
// the list stands for a pull request GitHub has not answered for.
outputs::State ForgeWith(const std::vector<std::pair<std::string, outputs::PRState>>& answers) {
  outputs::State s = outputs::NewState();
  for (const auto& [url, a] : answers) s.PRs->emplace(url, std::make_shared<const outputs::PRState>(a));
  return s;
}

TEST(AgeS, WholeSecondsAndNeverNegative) {
  // 1.9 seconds must give 1: the fraction is cut off, not rounded up to 2.
  EXPECT_EQ(ageS(Sec(0), Sec(1) + std::chrono::milliseconds(900)), 1);
  // The plain difference would be -1; a start after now is clamped to zero.
  EXPECT_EQ(ageS(Sec(10), Sec(9)), 0);
  // Without the zero-time rule, an unset start would show as an enormous age.
  EXPECT_EQ(ageS(Time{}, Sec(9)), 0);
  EXPECT_EQ(ageS(Sec(0), Sec(120)), 120);
}

TEST(DurableQuestion, IdKindAndLinkedPullRequests) {
  const outputs::State forge = ForgeWith({
      {"https://github.com/acme/shop/pull/3",
       {.State = "merged", .MergeCommit = "abc1234", .ChangedAt = Sec(50), .Mergeable = "mergeable"}},
      {"https://github.com/acme/shop/pull/4", {.State = "open", .MergeCommit = "fff", .Mergeable = "conflicting"}},
  });
  // Kind stays empty here, and the "words" expected below is what an empty kind turns into.
  kesh::work::OpenQuestion q{.ID = 42, .Task = "T-7", .Question = "Ship it?", .AskedAt = Sec(0), .Session = "ses_a"};
  // One candidate for each outcome: 3 is merged, 4 is open, and 5 has no entry in the forge state,
  // so it must drop out of the result.
  q.PRs = {{.URL = "https://github.com/acme/shop/pull/3", .Number = 3, .Declared = true},
           {.URL = "https://github.com/acme/shop/pull/4", .Number = 4},
           {.URL = "https://github.com/acme/shop/pull/5", .Number = 5}};
  q.Answer = kesh::work::QuestionAnswer{.By = "ann", .Words = "yes"};
  q.Answer->Event = kesh::work::AnswerEvent{.URL = "https://github.com/acme/shop/pull/3", .State = "merged", .SHA = "abc"};
  q.Answer->Rule = kesh::work::AnswerRule{.ID = "R2", .Label = "ship"};
  const wire::Question w = durableQuestion("builder", Sec(90), &forge, q);
  EXPECT_EQ(w.id, "q-42");
  EXPECT_EQ(w.kind, "words");
  EXPECT_EQ(w.durability, "task");
  EXPECT_EQ(w.task, "T-7");
  EXPECT_EQ(w.agent, "builder");
  EXPECT_EQ(w.age_s, 90);
  ASSERT_TRUE(w.answer);
  EXPECT_EQ(w.answer->event, (wire::AnswerEvent{"https://github.com/acme/shop/pull/3", "merged", Time{}, "abc"}));
  EXPECT_EQ(w.answer->rule, (wire::AnswerRule{"R2", "ship"}));
  // Number 4 has a merge commit in its answer but is still open, so no sha is expected. Its answer
  // also has no change time, so state_at stays unset. The declared flag comes from the candidate,
  // not from GitHub's answer.
  const std::vector<wire::QuestionPR> want = {
      {.url = "https://github.com/acme/shop/pull/3", .number = 3, .state = "merged", .state_at = Sec(50),
       .sha = "abc1234", .declared = true},
      {.url = "https://github.com/acme/shop/pull/4", .number = 4, .state = "open"},
  };
  EXPECT_EQ(w.prs, want) << "merged shows its SHA, open none, unanswered left off";
  // A null forge is allowed and leaves the list empty; the candidates are not shown without a
  // state.
  EXPECT_TRUE(durableQuestion("builder", Sec(90), nullptr, q).prs.empty());
  q.Kind = "one_of";
  EXPECT_EQ(durableQuestion("builder", Sec(90), nullptr, q).kind, "one_of");

  // The core records are checked on their own because they carry mergeability, which the wire
  // comparison above does not cover.
  const std::vector<kesh::work::QuestionPR> known = knownQuestionPRs(q.PRs, &forge);
  ASSERT_EQ(known.size(), 2u);
  EXPECT_EQ(known[0].PRMergeable, "") << "mergeable only while open";
  EXPECT_EQ(known[1].PRMergeable, "conflicting");
  // The zero ChangedAt must become an empty optional; copied as it is, it would read as a real
  // moment.
  EXPECT_FALSE(known[1].StateAt);
}

TEST(AttachDetailForge, ClearsStaleStatesAndTakesGitHubsAnswers) {
  const outputs::State forge = ForgeWith({
      {"https://github.com/acme/shop/pull/3", {.State = "open", .ChangedAt = Sec(7), .Mergeable = "mergeable"}},
      {"https://github.com/acme/shop/pull/4", {.State = "closed", .ChangedAt = Sec(8), .Mergeable = "conflicting"}},
  });
  kesh::work::Detail d;
  d.LatestQuestion = kesh::work::DetailQuestion{.ID = 1};
  // Number 9 has no answer, so the question's list shrinks to one entry. Artifacts behave
  // differently: an unanswered one keeps its place and loses only its state fields.
  d.LatestQuestion->PRs = {{.URL = "https://github.com/acme/shop/pull/3", .Number = 3},
                           {.URL = "https://github.com/acme/shop/pull/9", .Number = 9}};
  // Filled as if by an earlier attachment. With no answer for its URL now, state, time and
  // mergeability must each be emptied, or the board would go on showing old facts.
  const kesh::work::DetailArtifact stale{.Kind = "pr", .URL = "https://github.com/acme/shop/pull/9", .PRState = "open",
                                   .PRStateAt = Sec(1), .PRMergeable = "mergeable"};
  // A state on something that is not a pull request must be cleared too, though there is no URL to
  // look up.
  const kesh::work::DetailArtifact file{.Kind = "file", .Ref = "a.go", .PRState = "open"};
  d.Artifacts.Items = {kesh::work::DetailArtifact{.Kind = "pr", .URL = "https://github.com/acme/shop/pull/3"}, stale, file};
  d.LatestCompletion = kesh::work::DetailCompletion{};
  // The completion's outputs are a separate list from the detail's artifacts, so this checks that
  // the walk reaches them as well.
  d.LatestCompletion->Outputs.Items = {kesh::work::DetailArtifact{.Kind = "pr", .URL = "https://github.com/acme/shop/pull/4"}};
  attachDetailForge(&d, &forge);
  ASSERT_EQ(d.LatestQuestion->PRs.size(), 1u);
  EXPECT_EQ(d.LatestQuestion->PRs[0].State, "open");
  const auto& arts = *d.Artifacts.Items;
  EXPECT_EQ(arts[0].PRState, "open");
  EXPECT_EQ(arts[0].PRStateAt, Sec(7));
  EXPECT_EQ(arts[0].PRMergeable, "mergeable");
  EXPECT_EQ(arts[1].PRState, "") << "no answer: the earlier state goes";
  EXPECT_FALSE(arts[1].PRStateAt);
  EXPECT_EQ(arts[1].PRMergeable, "");
  EXPECT_EQ(arts[2].PRState, "");
  const auto& outs = *d.LatestCompletion->Outputs.Items;
  EXPECT_EQ(outs[0].PRState, "closed");
  EXPECT_EQ(outs[0].PRMergeable, "") << "mergeable only while open";
  // A null detail must be accepted; the check is simply that the call returns.
  attachDetailForge(nullptr, &forge);
}

// ---- Live questions ----

std::string AskLineOf(const std::string& id) {
  // One transcript line holding three prompts: a choice with an empty options list, a multiple
  // choice, and one with empty text and no options key. The id is pasted in unescaped, so it must
  // contain nothing JSON would need escaped. The closing newline ends the record.
  return R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":")" + id +
         R"(","name":"AskUserQuestion","input":{"questions":[)"
         R"({"question":"Which store?","header":"Store","multiSelect":false,"options":[]},)"
         R"({"question":"Which parts?","header":"Parts","multiSelect":true,"options":[{"label":"Parser","description":"the line parser"},{"label":"Reader"}]},)"
         R"({"question":"","header":"Notes","multiSelect":false}]}}]}})"
         "\n";
}

// The two halves of one session: the row the sessions topic shows and the registry's record of it.
// They are matched by id alone, so both must carry the same one.
struct LiveSession {
  wire::Session row;
  registry::Session reg;
};

// The id is copied into the row first and moved into the record last; the other order would leave
// the row with a moved-from string.
LiveSession Live(std::string id, std::optional<std::string> agent = std::nullopt) {
  LiveSession s;
  s.row.id = id;
  s.row.agent = std::move(agent);
  s.reg.ID = std::move(id);
  return s;
}

// An empty thread means the session itself asked; a thread id marks a sub-agent's call. The
// question here is the call's bare text, while the hook's structured list is set separately by the
// cases that need it.
registry::ToolCall Call(std::string id, Time at, std::string question = "", std::string thread = "") {
  return registry::ToolCall{.ID = std::move(id), .Tool = "AskUserQuestion", .StartedAt = at,
                            .ThreadID = std::move(thread), .Question = std::move(question)};
}

// Holds just the fields the cases differ in, so a wanted row can stop after the session: agent_id
// and agent then default to empty and lost to false.
struct LiveWant {
  std::string id;
  std::string question;
  std::string session;
  std::string agent_id;
  std::string agent;
  bool lost = false;
  friend bool operator==(const LiveWant&, const LiveWant&) = default;
};

std::ostream& operator<<(std::ostream& o, const LiveWant& w) {
  return o << "{" << w.id << " " << w.question << " " << w.session << " " << w.agent_id << " " << w.agent
           << (w.lost ? " lost" : "") << "}";
}

TEST(LiveQuestions, TheRulesOfTheOpenPrompt) {
  TempDir dir;
  const std::string root = dir.Sub("projects");
  std::filesystem::create_directories(root + "/p");
  const std::string tx = root + "/p/s.jsonl";
  // A user line comes first, so the ask has to be found by its tool use id and not by being the
  // first line.
  kesh::testing::WriteFile(tx, R"({"type":"user"})" "\n" + AskLineOf("tu_tx"));
  // This file exists and holds a matching ask, but lies outside the one allowed root. Were it
  // read, the case using it would show "Which store?" instead of the hook's text.
  const std::string outside = dir.Sub("elsewhere.jsonl");
  kesh::testing::WriteFile(outside, AskLineOf("tu_out"));
  const txread::Roots roots(std::vector<std::string>{root});

  // The second question is empty on purpose: like an empty one in the transcript, it must take the
  // call's bare text.
  const std::vector<hooks::AskQuestion> hooked = {
      {.question = "From the hook?", .multi_select = false, .options = {{"Yes", "go"}, {"No", ""}}},
      {.question = "", .multi_select = true}};
  struct Case {
    std::string name;
    std::vector<LiveSession> sessions;
    std::vector<LiveWant> want;
  };
  std::vector<Case> cases;
  {
    // The newer call has the key that sorts first, so choosing by key order would show "New?";
    // only the start times give the right answer.
    LiveSession s = Live("ses_a");
    s.reg.InFlight["n"] = Call("tu_new", Sec(2), "New?");
    s.reg.InFlight["o"] = Call("tu_old", Sec(1), "Old?");
    cases.push_back({"two open calls show only the older one's", {s}, {{"tu_old#0", "Old?", "ses_a"}}});
  }
  {
    LiveSession s = Live("ses_a");
    s.reg.InFlight["t"] = Call("tu_sub", Sec(1), "Sub?", "thread-1");
    // The oldest call in flight, but another tool's: it must not count as a prompt.
    s.reg.InFlight["b"] = registry::ToolCall{.ID = "tu_bash", .Tool = "Bash", .StartedAt = Sec(0)};
    cases.push_back({"a call in a sub-agent thread shows none", {s}, {}});
  }
  {
    LiveSession s = Live("ses_a");
    s.reg.TranscriptPath = tx;
    // The call id equals the one written to the transcript, which is how its line is matched. The
    // prompts' positions there become the #0, #1 and #2 of the ids.
    s.reg.InFlight["x"] = Call("tu_tx", Sec(1), "Bare?");
    cases.push_back({"the transcript's asks, an empty one taking the call's text",
                     {s},
                     {{"tu_tx#0", "Which store?", "ses_a"}, {"tu_tx#1", "Which parts?", "ses_a"},
                      {"tu_tx#2", "Bare?", "ses_a"}}});
  }
  {
    LiveSession s = Live("ses_a");
    s.reg.TranscriptPath = root + "/p/removed.jsonl";
    s.reg.InFlight["x"] = Call("tu_h", Sec(1), "Bare?");
    s.reg.InFlight["x"].Questions = hooked;
    cases.push_back({"a removed transcript falls back to the hook's questions",
                     {s},
                     {{"tu_h#0", "From the hook?", "ses_a"}, {"tu_h#1", "Bare?", "ses_a"}}});
  }
  {
    LiveSession s = Live("ses_a");
    s.reg.TranscriptPath = outside;
    s.reg.InFlight["x"] = Call("tu_out", Sec(1), "Bare?");
    s.reg.InFlight["x"].Questions = hooked;
    cases.push_back({"an unreadable transcript falls back to the hook's questions",
                     {s},
                     {{"tu_out#0", "From the hook?", "ses_a"}, {"tu_out#1", "Bare?", "ses_a"}}});
  }
  {
    LiveSession s = Live("ses_a");
    s.reg.TranscriptPath = root + "/p/removed.jsonl";
    s.reg.InFlight["x"] = Call("tu_b", Sec(1), "Bare?");
    cases.push_back({"with neither, the call's bare text", {s}, {{"tu_b#0", "Bare?", "ses_a"}}});
  }
  {
    LiveSession s = Live("ses_a", "agt_builder");
    // The end is set on the row, not on the registry record, so lost must come from the row.
    s.row.ended_at = Sec(5);
    s.reg.InFlight["x"] = Call("tu_l", Sec(1), "Lost?");
    cases.push_back({"an ended session's call is lost",
                     {s},
                     {{"tu_l#0", "Lost?", "ses_a", "agt_builder", "builder", true}}});
  }
  {
    // The two calls at second 3 tie, and tu_a must precede tu_b although its row comes later.
    // "twin" fits two agents and "nobody" fits none, so both questions stay without an agent;
    // "builder" resolves to its id.
    LiveSession a = Live("ses_a", "builder");
    a.reg.InFlight["x"] = Call("tu_b", Sec(3), "B?");
    LiveSession b = Live("ses_b", "twin");
    b.reg.InFlight["x"] = Call("tu_a", Sec(3), "A?");
    LiveSession c = Live("ses_c", "nobody");
    c.reg.InFlight["x"] = Call("tu_c", Sec(1), "C?");
    LiveSession unknown = Live("ses_gone");
    cases.push_back({"by time, then by id; agents by id, by a unique name, else none",
                     {a, b, c, unknown},
                     {{"tu_c#0", "C?", "ses_c"},
                      {"tu_a#0", "A?", "ses_b"},
                      {"tu_b#0", "B?", "ses_a", "agt_builder", "builder"}}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry::State reg;
    // Two agents share one name, which makes a lookup by that name ambiguous; picking either would
    // credit the wrong agent.
    for (const char* twin : {"agt_twin@x", "agt_twin@y"}) {
      auto a = std::make_shared<registry::Agent>();
      a->ID = twin;
      a->Name = "twin";
      reg.Agents[a->ID] = a;
    }
    auto builder = std::make_shared<registry::Agent>();
    builder->ID = "agt_builder";
    builder->Name = "builder";
    reg.Agents[builder->ID] = builder;
    wire::Sessions ses;
    for (const LiveSession& s : c.sessions) {
      ses.sessions.push_back(s.row);
      // The row without a registry record must be passed over, not looked up as if it existed.
      if (s.row.id != "ses_gone") reg.Sessions[s.reg.ID] = std::make_shared<const registry::Session>(s.reg);
    }
    int opened = 0;
    const std::vector<wire::Question> got = liveQuestionsOf(
        ses, reg,
        [&]() -> const txread::Roots& {
          ++opened;
          return roots;
        },
        Sec(10));
    std::vector<LiveWant> seen;
    for (const wire::Question& q : got) {
      seen.push_back({q.id, q.question, q.session, q.agent_id, q.agent, q.lost});
      // These hold for a live question whatever the case: it lasts as long as its session, belongs
      // to no task and is never shown answered.
      EXPECT_EQ(q.durability, "session");
      EXPECT_EQ(q.task, "");
      EXPECT_FALSE(q.answer);
    }
    EXPECT_EQ(seen, c.want);
  }
}

// The open prompts kept from one registry state give the questions a
// fresh walk gives, over random calls opened and closed, rows that come and
// go, and states given again, copied or freed.
TEST(LiveQuestions, KeptOpenPromptsEqualFreshOverRandomMoves) {
  const txread::Roots roots(std::vector<std::string>{});
  // The return type is spelled out because a deduced one would drop the reference and return a
  // copy, leaving RootsFor to hand out a reference to a temporary.
  const RootsFor roots_for = [&roots]() -> const txread::Roots& { return roots; };
  // A fixed seed repeats the same moves on each run, so the step number in a failure's trace is
  // enough to reproduce it.
  std::mt19937 rng(104);
  const auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::shared_ptr<const registry::State> cur = std::make_shared<registry::State>();
  wire::Sessions ses;
  registry::StateMemo<OpenPrompts> memo;
  int kept = 0, asked = 0;
  for (int step = 0; step < 3000; step++) {
    SCOPED_TRACE(step);
    const std::string id = "ses_" + std::to_string(pick(8));
    // A change goes into a copy that then replaces cur, never into the state the memo has already
    // seen. The copy still shares the session records, which is why the edit below copies a record
    // before changing it.
    auto next = cur ? std::make_shared<registry::State>(*cur) : std::make_shared<registry::State>();
    switch (pick(7)) {
      case 0:
      case 1: {
        registry::Session rec;
        if (auto it = next->Sessions.find(id); it != next->Sessions.end()) rec = *it->second;
        rec.ID = id;
        const std::string key = "k" + std::to_string(pick(3));
        switch (pick(4)) {
          // The id joins session and key, so calls that draw the same second still have distinct
          // ids and one definite order.
          case 0: rec.InFlight[key] = Call("tu_" + id + key, Sec(pick(50)), "Q?"); break;
          case 1: rec.InFlight[key] = Call("tu_" + id + key, Sec(pick(50)), "Sub?", "thread-1"); break;
          case 2: rec.InFlight[key] = registry::ToolCall{.ID = "b" + key, .Tool = "Bash"}; break;
          default: rec.InFlight.erase(key); break;
        }
        next->Sessions[id] = std::make_shared<const registry::Session>(std::move(rec));
        break;
      }
      case 2: next->Sessions.erase(id); break;
      case 3: next = nullptr; break;  // the same state again
      case 4: cur.reset(); break;     // freed: the next may take its address
      default: break;                 // an equal state of its own
    }
    // A null next leaves cur as it was, so the memo gets the very same state again and should not
    // recompute.
    if (next) cur = std::move(next);
    if (pick(4) == 0) {
      // The rows move apart from the records.
      ses.sessions.clear();
      for (int i = 0; i < 8; i++) {
        // Skipping rows at random gives both mismatches: records without a row and rows without a
        // record.
        if (pick(4) == 0) continue;
        wire::Session row;
        row.id = "ses_" + std::to_string(i);
        if (pick(5) == 0) row.ended_at = Sec(60);
        ses.sessions.push_back(row);
      }
    }
    int made = 0;
    // The open prompts depend on the registry state alone. The rows may have changed since they
    // were computed, and the result must still match a fresh walk.
    const OpenPrompts& open = memo.Of(cur, [&made](const registry::State* st) {
      ++made;
      return openPromptsOf(st);
    });
    if (made == 0) ++kept;
    const std::vector<wire::Question> got = liveQuestionsOf(ses, *cur, open, roots_for, Sec(100));
    const std::vector<wire::Question> fresh = liveQuestionsOf(ses, *cur, roots_for, Sec(100));
    ASSERT_EQ(got, fresh);
    if (!got.empty()) ++asked;
  }
  // Guards against a test that proves nothing. About one step in seven gives the same state again,
  // some 430 of 3000, so 300 leaves room. The second bound makes sure enough comparisons were
  // between lists with questions in them.
  EXPECT_GT(kept, 300);
  EXPECT_GT(asked, 300);
}

TEST(LiveQuestions, KindsOptionsAndAges) {
  wire::Session row;
  row.id = "ses_a";
  // Multiple is true, yet with no options there is nothing to choose from, so the kind is "words".
  const wire::Question words = liveQuestion(row, "builder", "tu", 0, "Why?", true, {}, Sec(0), false, Sec(3));
  EXPECT_EQ(words.kind, "words");
  EXPECT_EQ(words.age_s, 3);
  const std::vector<hooks::AskOption> opts = {{"Parser", "the line parser"}, {"Reader", ""}};
  const wire::Question any = liveQuestion(row, "builder", "tu", 1, "Which?", true, opts, Sec(0), false, Sec(3));
  EXPECT_EQ(any.id, "tu#1");
  EXPECT_EQ(any.kind, "any_of");
  // Option ids count from 1, while the prompt's index in the question id counts from 0. An empty
  // description leaves the consequence empty.
  const std::vector<wire::QuestionOption> want = {{.id = "o1", .label = "Parser", .consequence = "the line parser"},
                                                  {.id = "o2", .label = "Reader"}};
  EXPECT_EQ(any.options, want);
  EXPECT_EQ(liveQuestion(row, "", "tu", 2, "One?", false, opts, Sec(0), false, Sec(3)).kind, "one_of");
}

wire::Work BoardHolding(const std::string& session, int active) {
  wire::Work w;
  wire::WorkAgent a;
  a.agent = "builder";
  // Tasks go in from the highest number down, so the order expected later has to come from sorting
  // in the index, not from insertion.
  for (int i = active; i >= 1; --i) {
    wire::WorkTask t;
    t.id = "T-" + std::to_string(i);
    t.title = "task " + std::to_string(i);
    t.state = "active";
    t.lease = session;
    a.tasks.push_back(t);
  }
  // Leased to the same session but not active, so it must not be counted as held.
  wire::WorkTask ready;
  ready.id = "T-100";
  ready.state = "ready";
  ready.lease = session;
  a.tasks.push_back(ready);
  wire::Question open;
  open.session = session;
  a.questions.push_back(open);
  // An answered copy of the same question; the index counts only open ones, so the session's total
  // stays 1.
  wire::Question answered = open;
  answered.answer = wire::QuestionAnswer{};
  a.questions.push_back(answered);
  w.agents.push_back(a);
  return w;
}

TEST(LiveUnblocks, TheHeldTasksAndWhoResumes) {
  wire::Session row;
  row.id = "ses_a";
  wire::Work many = BoardHolding("ses_a", 25);
  many.live_questions = {liveQuestion(row, "builder", "tu", 0, "Go?", false, {}, Sec(0), false, Sec(1))};
  many.live_questions[0].agent_id = "agt_builder";
  const boardIndex idx = indexBoard(&many);
  EXPECT_EQ(idx.asks.at("ses_a"), 1);
  deriveQuestionFacts(many, idx);
  const std::optional<wire::QuestionUnblocks>& u = many.live_questions[0].unblocks;
  ASSERT_TRUE(u);
  EXPECT_EQ(u->count, 25);
  // The list stops at 20 tasks while count still gives the full 25, so the number shown must come
  // from count and not from the list's size.
  ASSERT_EQ(u->tasks.size(), 20u);
  EXPECT_EQ(u->tasks[0], (wire::QuestionTaskRef{"T-1", "task 1", "active"}));
  // Ids sort by their number: plain text order would put T-10 second.
  EXPECT_EQ(u->tasks[1].id, "T-2") << "in task id order";
  // With several tasks held, no single one can be named as resuming, so task stays empty; the
  // single held task below is named.
  EXPECT_EQ(u->resumes, (wire::QuestionResumes{.agent = "builder", .agent_id = "agt_builder", .task = ""}));

  const std::vector<wire::QuestionTaskRef> one = {{"T-9", "the one", "active"}};
  wire::Question nameless = many.live_questions[0];
  nameless.agent.clear();
  nameless.agent_id.clear();
  const auto single = liveUnblocks(nameless, one);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->resumes, (wire::QuestionResumes{.task = "T-9"}));
  // With no agent name and no held task, nothing can be said to resume, so the result is none and
  // not an empty record.
  EXPECT_FALSE(liveUnblocks(nameless, {})) << "neither a name nor a held task";
  wire::Question lost = many.live_questions[0];
  // The held task is passed in as well, so lost alone must be enough to give none.
  lost.lost = true;
  EXPECT_FALSE(liveUnblocks(lost, one));
  wire::Question sessionless = many.live_questions[0];
  // Likewise, without a session the question cannot be tied to a lease holder, whatever tasks are
  // passed.
  sessionless.session.clear();
  EXPECT_FALSE(liveUnblocks(sessionless, one));
  EXPECT_TRUE(indexBoard(nullptr).holds.empty());
}

}  // namespace
}  // namespace kesh::topics::work
