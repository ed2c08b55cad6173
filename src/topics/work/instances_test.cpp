// An agent's instances and its state sentence, from tables: the sentence's
// lead rules and clauses, the display-name ladder, the capacity reasons,
// the bands and their order, sub-agent runs and worker names.
#include "topics/work/instances.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/zone.h"

namespace kesh::topics::work::instances_test {
namespace {

// A local instant of a fixed day, so clocks read the same in any zone.
Time Local(int hour, int minute) {
  // Adds elapsed time to local midnight, so Local(9, 5) prints as 09:05 as long as the clocks do
  // not change that morning.
  return TimeZone::Local().Midnight(2026, 5, 4) + hour * kHour + minute * kMinute;
}
// Mid-afternoon, so a minute or an hour earlier is still the same local day, while 24 hours either
// way is another one. The ended_today cases depend on this.
const Time kNow = Local(15, 0);
// Used both as OfflineAfter in the inputs and as the interval of the sentence's clock, where it
// reads "over 10 minutes".
constexpr Duration kStall = 10 * kMinute;

// A session whose process is seen alive (never offline) unless it says
// otherwise, started an hour before now.
wire::Session Ses(std::string id, std::string state) {
  wire::Session s;
  s.id = std::move(id);
  s.key.runtime = "claude_code";
  // Built from s.id and not from the parameter, which has been moved from by now.
  s.key.native_session_id = "n-" + s.id;
  s.status.state = std::move(state);
  s.status.evidence.pid_alive = true;
  s.started_at = kNow - kHour;
  return s;
}

// One that has not reported for an hour and has no process evidence.
wire::Session Silent(std::string id) {
  // The state stays "working", so a test that sees this session as offline shows that missing
  // evidence outranks the reported state.
  wire::Session s = Ses(std::move(id), "working");
  // No value means nothing is known about the process, which is different from false, a process
  // seen to be gone.
  s.status.evidence.pid_alive.reset();
  s.status.evidence.last_event_at = kNow - kHour;
  return s;
}

// Sets the clock and the declarations and leaves the other lookups unset, so these inputs also
// exercise the "no value" path. A test that needs a lookup adds it to the result.
InstanceInputs Inputs(std::map<std::string, std::string> declared = {}) {
  InstanceInputs in;
  in.Now = kNow;
  in.OfflineAfter = kStall;
  // Captures a copy of the map, because the function outlives this call and its argument.
  in.Declared = [declared](const std::string& id) {
    auto it = declared.find(id);
    return it == declared.end() ? std::string() : it->second;
  };
  return in;
}

// The rows of one page: each session's instance with its unread count.
struct Page {
  std::vector<wire::Session> sessions;
  std::map<std::string, int64_t> unread;
  std::map<std::string, std::string> declared;
  // Instances are made for "builder" whatever agent is passed; the name reaches stateSentence
  // alone. The cases with an empty or blank name therefore test the sentence and nothing in the
  // instance.
  std::string Sentence(std::string_view agent, const sentenceExtras& extras, const wire::AgentSpend* spend) const {
    InstanceInputs in = Inputs(declared);
    std::vector<wire::AgentInstance> insts;
    for (const wire::Session& s : sessions) {
      insts.push_back(instanceOf(s, "builder", {}, in));
      // Set on the finished instance, as the inputs have no Unread lookup; the sentence takes its
      // unread count from here.
      if (auto it = unread.find(s.id.str()); it != unread.end()) insts.back().unread = it->second;
    }
    std::vector<sentenceRow> rows;
    // A second loop on purpose: taking &insts[i] while insts still grows would leave earlier rows
    // with dangling pointers after a reallocation.
    for (size_t i = 0; i < sessions.size(); i++) rows.push_back({&insts[i], &sessions[i]});
    return stateSentence(agent, rows, extras, spend);
  }
};

wire::Session Ended(std::string id) {
  wire::Session s = Ses(std::move(id), "ended");
  // 14:59 on the fixed day, so the session counts as ended today.
  s.ended_at = kNow - kMinute;
  return s;
}

wire::Session Asking(std::string id) {
  wire::Session s = Ses(std::move(id), "waiting");
  // The question is what makes a waiting session an asking one. The same state with a
  // permission_prompt signal is expected to read "may be waiting for your permission" in the table
  // below.
  s.status.evidence.rare.Edit().question = "Which branch?";
  return s;
}

// Compares whole sentences, so the joins, capitals and singular or plural forms are held fixed
// along with the choice of clauses.
TEST(StateSentence, LeadsAndClausesReadAsWritten) {
  // The four counts are added up: 1,000,000 + 200,000 + 30,000 + 4,567 = 1,234,567, which the long
  // example prints as 1.23M. Leaving out the 200,000 of output would give 1.03M.
  wire::AgentSpend week;
  week.tokens.input = 1'000'000;
  week.tokens.output = 200'000;
  week.tokens.cache_read = 30'000;
  week.tokens.cache_write = 4'567;
  // A spend that exists but holds zero tokens; it has to give no clause, just as a null spend
  // does.
  wire::AgentSpend none;
  wire::Session resting = Ses("ses_rest", "idle");
  struct Case {
    std::string name;
    std::string agent;
    Page page;
    sentenceExtras extras;
    // Borrowed from the locals above, which outlive the table.
    const wire::AgentSpend* spend = nullptr;
    std::string want;
  };
  sentenceExtras clock{.clock = {kNow, kStall}};
  // Copies the base extras before changing them, so a case keeps the clock and differs just in
  // what its own fill sets.
  auto with = [&clock](auto fill) {
    sentenceExtras x = clock;
    fill(x);
    return x;
  };
  // Rules the wanted texts hold: sub-agent counts are digits while other session counts are words;
  // two board questions still read "it is also asking", with no number; one working session plus
  // three sub-agents makes 4 sessions, and "planner" listed twice is named once, with the empty
  // name read as "an ad-hoc session". In the long example the draining session is still one of the
  // two working, and unread answers add up across sessions, 2 + 1 = three.
  const std::vector<Case> cases = {
      {"nothing at all", "builder", {}, clock, nullptr, "Builder is not running on this machine."},
      {"no name", "", {}, clock, nullptr, "This agent is not running on this machine."},
      {"no name, blank", "  ", {}, clock, nullptr, "This agent is not running on this machine."},
      {"every listed session offline, one", "builder", {.sessions = {Silent("ses_a")}}, clock, nullptr,
       "Kesh cannot tell whether Builder is running. One has not reported."},
      {"every listed session offline, two", "builder", {.sessions = {Silent("ses_a"), Silent("ses_b")}}, clock,
       nullptr, "Kesh cannot tell whether Builder is running. Two have not reported."},
      {"an ended session counts only its unread answers", "builder",
       {.sessions = {Ended("ses_e")}, .unread = {{"ses_e", 2}}}, clock, nullptr,
       "Builder is not running on this machine. Two replies have not been read."},
      {"one asking", "builder", {.sessions = {Asking("ses_q")}}, clock, nullptr,
       "Builder is in one session, and it is asking you something."},
      {"three asking", "builder", {.sessions = {Asking("ses_q1"), Asking("ses_q2"), Asking("ses_q3")}}, clock,
       nullptr, "Builder is in three sessions, and all three are asking you something."},
      {"two working, one asking", "builder",
       {.sessions = {Ses("ses_w1", "working"), Ses("ses_w2", "working"), Asking("ses_q")}}, clock, nullptr,
       "Builder is working in two sessions; another is asking you something."},
      {"a board question, nobody asking or working", "builder", {},
       with([](sentenceExtras& x) { x.boardAsks = 1; }), nullptr,
       "Builder is not running on this machine; it is asking you something."},
      {"a board question beside a working session", "builder", {.sessions = {Ses("ses_w", "working")}},
       with([](sentenceExtras& x) { x.boardAsks = 2; }), nullptr,
       "Builder is working in one session; it is also asking you something."},
      {"a sub-agent entry with no value drops every parent name", "builder", {},
       with([](sentenceExtras& x) { x.subParents = {std::nullopt, "planner"}; }), nullptr,
       "Builder is working in 2 sessions, as sub-agents."},
      {"one sub-agent of a named parent", "builder", {},
       with([](sentenceExtras& x) { x.subParents = {"planner"}; }), nullptr,
       "Builder is working in 1 session, as a sub-agent of Planner."},
      {"sub-agents beside a working session", "builder", {.sessions = {Ses("ses_w", "working")}},
       with([](sentenceExtras& x) { x.subParents = {"planner", "", "planner"}; }), nullptr,
       "Builder is working in 4 sessions; 3 are sub-agents, of Planner and an ad-hoc session."},
      {"a resting session holding tasks", "builder", {.sessions = {resting}},
       with([](sentenceExtras& x) { x.unfinished = {{"T-4", "T-9"}}; }), nullptr,
       "Builder is not running; one session stopped with T-4 and T-9 unfinished."},
      {"sessions that produce nothing, counted", "builder",
       {.sessions = {[] {
                       // Four sessions, none of them working: one at a permission prompt, two
                       // capped, one disconnected. The lead then says nothing is produced, and the
                       // clauses give the counts one, two, one.
                       wire::Session s = Ses("ses_p", "waiting");
                       s.status.evidence.rare.Edit().signal = "permission_prompt";
                       return s;
                     }(),
                     Ses("ses_c1", "capped"), Ses("ses_c2", "capped"), Ses("ses_d", "disconnected")}},
       clock, nullptr,
       "Builder is not producing anything. One may be waiting for your permission; two are stopped at their "
       "limit; one cannot be read."},
      {"a spend of zero tokens gives no clause", "builder", {.sessions = {Ses("ses_w", "working")}}, clock, &none,
       "Builder is working in one session."},
      {"the long example", "builder",
       {.sessions = {Ses("ses_w1", "working"), Ses("ses_w2", "working"), Ses("ses_s", "stalled")},
        .unread = {{"ses_w1", 2}, {"ses_s", 1}},
        .declared = {{"ses_w2", "draining"}}},
       clock, &week,
       "Builder is working in two sessions (1.23M tokens used in the last seven days). One has had no output "
       "for over 10 minutes; one is near its limit; three replies have not been read."},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message; as the check is an EXPECT, the cases after a failing
    // one still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.page.Sentence(c.agent, c.extras, c.spend), c.want);
  }
}

TEST(StateSentence, Pieces) {
  struct Figure {
    int64_t n;
    std::string want;
  };
  // Figures under 1000, negatives included, print as they are. Above that the unit is picked
  // before rounding: 12,340 is 12.34 thousand and gives "12.3K", while 999,999 is 999.999 thousand
  // and rounds to "1000K", not to "1M".
  for (const Figure& f : std::vector<Figure>{{-5, "-5"},
                                             {0, "0"},
                                             {999, "999"},
                                             {1000, "1K"},
                                             {1500, "1.5K"},
                                             {12'340, "12.3K"},
                                             {999'999, "1000K"},
                                             {1'234'567, "1.23M"},
                                             {2'000'000'000, "2B"}}) {
    SCOPED_TRACE(f.n);
    EXPECT_EQ(tokenFigure(f.n), f.want);
  }
  // Trailing zeros and a bare decimal point go. 10.04 rounds to 10.0 and prints "10"; 999.999
  // rounds up to a fourth digit, "1000", which is where the "1000K" above comes from.
  EXPECT_EQ(threeFigures(1.50), "1.5");
  EXPECT_EQ(threeFigures(2.00), "2");
  EXPECT_EQ(threeFigures(999.999), "1000");
  EXPECT_EQ(threeFigures(10.04), "10");

  wire::AgentSpend small;
  small.tokens.output = 999;
  EXPECT_EQ(weekTokensClause(&small), "(999 tokens used in the last seven days)");
  wire::AgentSpend big;
  big.tokens.input = 999'999;
  EXPECT_EQ(weekTokensClause(&big), "(1000K tokens used in the last seven days)");
  // A null spend is a valid argument and means there is nothing to say, so the result is empty
  // rather than a zero figure.
  EXPECT_EQ(weekTokensClause(nullptr), "");

  // Twelve is still a word; 13 and negative numbers fall back to digits.
  EXPECT_EQ(numberWord(0), "zero");
  EXPECT_EQ(numberWord(12), "twelve");
  EXPECT_EQ(numberWord(13), "13");
  EXPECT_EQ(numberWord(-1), "-1");

  // The interval is told in whole minutes. 30 seconds holds none, so the text turns vague; 90
  // seconds is cut down to one, which stays true because the clause says "over".
  EXPECT_EQ(stalledClause(1, 30 * kSecond), "one has had no output for a while");
  EXPECT_EQ(stalledClause(1, 90 * kSecond), "one has had no output for over a minute");
  EXPECT_EQ(stalledClause(2, 10 * kMinute), "two have had no output for over 10 minutes");

  // The clause carries its own joining punctuation because it continues the lead. With nobody
  // working it follows "is in two sessions" and speaks of both; with others working it follows
  // their count and speaks of "others". Nobody asking gives "", so the lead stands alone.
  EXPECT_EQ(askingClause(0, 2), ", and both are asking you something");
  EXPECT_EQ(askingClause(2, 3), "; three others are asking you something");
  EXPECT_EQ(askingClause(1, 0), "");

  // The outer size counts sessions and the ids are run together: {T-1} and {T-2, T-3} make two
  // sessions and one list of three tasks.
  EXPECT_EQ(unfinishedClause({{"T-1"}, {"T-2", "T-3"}}), "two sessions stopped with T-1, T-2 and T-3 unfinished");
  EXPECT_EQ(unfinishedClause({}), "");

  // The first letter takes two bytes in UTF-8, so this fails if capitals are made byte by byte.
  EXPECT_EQ(sentenceName("  élan "), "Élan");
  // The leading space survives here, unlike in sentenceName, which trims.
  EXPECT_EQ(subagentBecause(" builder", 1), " builder is in a sub-agent session and it is producing");
  EXPECT_EQ(subagentBecause("builder", 3), "builder is in 3 sub-agent sessions and they are producing");

  // The recorded part only qualifies an origin: with a blank split_from and no former name the
  // result is empty, even though a recorded text is given.
  EXPECT_EQ(lineageSentence(" builder ", "reviewer", ""), "split from builder, formerly reviewer");
  EXPECT_EQ(lineageSentence("", "reviewer", "recorded 5 Mar"), "formerly reviewer, recorded 5 Mar");
  EXPECT_EQ(lineageSentence(" ", "", "recorded 5 Mar"), "");
}

TEST(Instance, DisplayNameLadder) {
  // Five minutes back, which leaves room for steps stated before the goal, at its instant and
  // after it.
  const Time goalAt = kNow - 5 * kMinute;
  wire::Session live = Ses("ses_live", "working");
  // Given a start of its own so that the expected clock is 09:05 and not one derived from kNow.
  live.started_at = Local(9, 5);
  wire::Session zero = live;
  zero.started_at = Time{};
  wire::Session cleared = live;
  // An inherited_from is the one difference from the live session, and it alone turns "started"
  // into "cleared".
  cleared.rare.Edit().inherited_from = "ses_before";
  wire::Session ended = Ses("ses_0123456789ab", "");
  // The padding has to be trimmed before the id is cut to six characters: "a1b2c3d4e5" gives
  // "a1b2c3". With a blank native id the session's own id is cut the same way, giving "ses_01".
  ended.key.native_session_id = " a1b2c3d4e5 ";
  ended.ended_at = kNow - kMinute;
  wire::Session endedNoNative = ended;
  endedNoNative.key.native_session_id = "";
  wire::Session endedState = ended;
  // A state that is not blank is used as the name, so the id rung is reached only by an ended
  // session that has none.
  endedState.status.state = "ended";
  wire::Session goal = live;
  goal.rare.Edit().goal = "  Cache the prices ";
  goal.rare.Edit().goal_at = goalAt;
  struct Case {
    std::string name;
    wire::Session s;
    std::optional<StepStatement> step;
    std::string want, rung;
  };
  // A step beats the goal when it is not blank and not older: one second earlier loses, the same
  // instant wins. With no goal to compare against, even a step with the zero time wins.
  const std::vector<Case> cases = {
      {"live, no goal", live, std::nullopt, "started 09:05 · goal in a moment", "started"},
      {"zero start", zero, std::nullopt, "started just now · goal in a moment", "started"},
      {"after a clear", cleared, std::nullopt, "cleared 09:05 · no goal yet", "cleared"},
      {"ended, blank state", ended, std::nullopt, "session a1b2c3", "id"},
      {"ended, no runtime id", endedNoNative, std::nullopt, "session ses_01", "id"},
      {"ended with a state", endedState, std::nullopt, "ended", "state_and_age"},
      {"a goal", goal, std::nullopt, "Cache the prices", "summary"},
      {"a blank step", goal, StepStatement{"  ", kNow}, "Cache the prices", "summary"},
      {"a step older than the goal", goal, StepStatement{"Read the code", goalAt - kSecond}, "Cache the prices",
       "summary"},
      {"a step at the goal's instant", goal, StepStatement{" Write the test ", goalAt}, "Write the test", "step"},
      {"a step with no goal", live, StepStatement{"Write the test", Time{}}, "Write the test", "step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rung is checked next to the name because it tells which rule produced the text, which a
    // name alone could hide.
    auto [name, rung] = instanceName(c.s, c.step);
    EXPECT_EQ(name, c.want);
    EXPECT_EQ(rung, c.rung);
  }
}

TEST(Instance, AStatedStepTakesTheNameAndTheGoalFields) {
  wire::Session s = Ses("ses_a", "working");
  s.rare.Edit().goal = "Cache the prices";
  s.rare.Edit().goal_at = kNow - kMinute;
  // Source, runtime and model describe who wrote the goal; they are filled in so the test can see
  // them replaced or emptied.
  s.rare.Edit().goal_source = "model";
  s.rare.Edit().goal_runtime = "claude";
  s.rare.Edit().goal_model = "haiku";
  InstanceInputs in = Inputs();
  in.Step = [&](const std::string& id) -> std::optional<StepStatement> {
    if (id != "ses_a") return std::nullopt;
    // Stated at the goal's own instant, so this also relies on a tie going to the step.
    return StepStatement{" Write the test", kNow - kMinute};
  };
  wire::AgentInstance inst = instanceOf(s, "builder", {}, in);
  EXPECT_EQ(inst.display_name, "Write the test");
  EXPECT_EQ(inst.display_name_rung, "step");
  // The goal field keeps the step as stated, with its leading space, while the display name above
  // is trimmed.
  EXPECT_EQ(inst.goal, " Write the test");
  EXPECT_EQ(inst.goal_at, kNow - kMinute);
  EXPECT_EQ(inst.goal_source, "step");
  // Emptied because they belong to the replaced goal; left in place they would credit its runtime
  // and model with the step.
  EXPECT_EQ(inst.goal_runtime, "");
  EXPECT_EQ(inst.goal_model, "");

  // Without a step the session's own goal stands.
  in.Step = nullptr;
  inst = instanceOf(s, "builder", {}, in);
  EXPECT_EQ(inst.display_name_rung, "summary");
  EXPECT_EQ(inst.goal_source, "model");
  EXPECT_EQ(inst.goal_model, "haiku");
}

TEST(Instance, CapacityReasons) {
  wire::Session ended = Ended("ses_e");
  wire::Session offline = Silent("ses_o");
  wire::Session draining = Ses("ses_d", "working");
  wire::Session capped = Ses("ses_c", "capped");
  wire::Session out = Ses("ses_x", "working");
  wire::Session busy = Ses("ses_b", "working");
  wire::Session plain = Ses("ses_p", "working");
  // The ended and the offline session also declare "draining", so their results show that both
  // conditions are checked before the declaration. " Available " has to match in spite of its
  // spaces and capital, and "busy" is a word without a meaning here, handled like no declaration.
  const InstanceInputs in = Inputs({{"ses_e", "draining"},
                                    {"ses_o", "draining"},
                                    {"ses_d", "draining"},
                                    {"ses_c", " Available "},
                                    {"ses_x", "exhausted"},
                                    {"ses_b", "busy"}});
  struct Case {
    const wire::Session* s;
    std::string agent;
    InstanceCapacity want;
  };
  // The common tail of the conflict text. A conflict is reported just where a declaration of room
  // contradicts the capped state; a blank agent name becomes "this agent".
  const std::string conflict = " reports available; its session is capped — treating as exhausted.";
  for (const Case& c : std::vector<Case>{
           {&ended, "builder", {"offline", "its session has ended, so nothing is being offered to it", ""}},
           {&offline, "builder",
            {"offline", "its machine has not reported, so Kesh cannot say what room it has", ""}},
           {&draining, "builder", {"draining", "it says it is near its limit", ""}},
           {&capped, "builder", {"exhausted", "Kesh observed the runtime's usage-limit signal", "builder" + conflict}},
           {&capped, " ", {"exhausted", "Kesh observed the runtime's usage-limit signal", "this agent" + conflict}},
           {&out, "builder", {"exhausted", "it says it has run out of room", ""}},
           {&busy, "builder", {"available", "no limit signal seen", ""}},
           {&plain, "builder", {"available", "no limit signal seen", ""}},
       }) {
    SCOPED_TRACE(c.s->id + " for '" + c.agent + "'");
    EXPECT_EQ(instanceCapacity(*c.s, c.agent, in), c.want);
  }
  // No declaration lookup at all is an empty declaration.
  InstanceInputs bare = Inputs();
  // Calling an empty std::function throws, so instanceCapacity has to test the lookup before it
  // uses it.
  bare.Declared = nullptr;
  EXPECT_EQ(instanceCapacity(draining, "builder", bare).State, "available");
}

TEST(Instance, FieldsFromTheSessionAndTheLookups) {
  wire::Session s = Ses("ses_a", "working");
  s.model = "claude-opus";
  s.brief = "Cache the prices";
  // Four different counts that sum to 100, so a count left out or added twice changes
  // observed_tokens.
  s.tokens = {.input = 10, .output = 20, .cache_read = 30, .cache_write = 40};
  // Exactly at the length limit: 48 bytes stay whole, and the 49 used further down are cut.
  s.activity = wire::Activity{.tool = "Edit", .target = std::string(48, 'x')};
  // Both threads run, but t2 has tokens, so one is unread and the note is in the singular.
  // Emptying t2's tokens later makes it two and the note plural.
  s.rare.Edit().threads = {wire::Thread{.id = "t1", .state = "running"},
               wire::Thread{.id = "t2", .state = "running", .tokens = {.output = 5}}};
  InstanceInputs in = Inputs();
  std::vector<int64_t> burn(8, 0);
  in.BurnHourAt = Truncate(kNow, kHour);
  // Hands out the address of the local vector, so the later change to burn[7] is seen without
  // setting the lookup again.
  in.Burn = [&burn](const std::string& id) { return id == "ses_a" ? &burn : nullptr; };
  in.Unread = [](const std::string& id) -> int64_t { return id == "ses_a" ? 3 : 0; };
  in.Recap = [](const wire::Session&) { return SessionRecap{"Tests pass", kNow - kMinute, true}; };
  identity::Identity who{.Display = "Ann", .Provenance = "machine account"};

  wire::AgentInstance inst = instanceOf(s, "builder", who, in);
  EXPECT_EQ(inst.session, "ses_a");
  EXPECT_EQ(inst.runtime, "claude_code");
  EXPECT_EQ(inst.brief, "Cache the prices");
  EXPECT_EQ(inst.model, "claude-opus");
  EXPECT_EQ(inst.human, "Ann");
  EXPECT_EQ(inst.owner, "Ann");
  EXPECT_EQ(inst.human_provenance, "machine account");
  EXPECT_EQ(inst.activity, "Edit · " + std::string(48, 'x'));  // 48 bytes kept whole
  EXPECT_EQ(inst.observed_tokens, 100);
  EXPECT_EQ(inst.subagent_tokens_unknown,
            "a sub-agent is running and nothing has been read from its transcript yet, so its tokens are not "
            "in this figure");
  EXPECT_EQ(inst.started_at, kNow - kHour);
  EXPECT_FALSE(inst.ended_at);
  EXPECT_EQ(inst.unread, 3);
  EXPECT_EQ(inst.recap, "Tests pass");
  EXPECT_EQ(inst.recap_at, kNow - kMinute);
  EXPECT_TRUE(inst.recap_behind);
  EXPECT_EQ(inst.burn_series, burn);
  // The hour belongs to a series with something in it; BurnHourAt is set in the inputs and still
  // left out here.
  EXPECT_FALSE(inst.burn_hour_at);  // every bucket zero
  EXPECT_EQ(inst.sort_band, "working");

  // One non-zero bucket is enough to bring the burn hour back.
  burn[7] = 12;
  s.activity.Edit().target = std::string(49, 'x');
  s.rare.Edit().threads[1].tokens = {};
  inst = instanceOf(s, "builder", who, in);
  EXPECT_EQ(inst.burn_hour_at, Truncate(kNow, kHour));
  // 49 bytes are over the limit, so 47 are kept and the ellipsis takes the place of the 48th
  // character.
  EXPECT_EQ(inst.activity, "Edit · " + std::string(47, 'x') + "…");
  EXPECT_EQ(inst.subagent_tokens_unknown,
            "sub-agents are running and nothing has been read from their transcripts yet, so their tokens are "
            "not in this figure");

  // A cut never splits a character: "é" across bytes 47 and 48 goes whole.
  s.activity.Edit().target = std::string(46, 'x') + "é" + "yy";
  // The target is 46 + 2 + 2 = 50 bytes, so it must be cut. Keeping 47 bytes would leave half of
  // the two-byte character, so the cut moves back to 46.
  EXPECT_EQ(instanceOf(s, "builder", who, in).activity, "Edit · " + std::string(46, 'x') + "…");

  // No lookups: eight zero buckets, no unread count, no recap.
  wire::AgentInstance bare = instanceOf(s, "builder", who, Inputs());
  // The series keeps its eight buckets without a lookup, so a reader of the row can count on its
  // length.
  EXPECT_EQ(bare.burn_series, std::vector<int64_t>(8, 0));
  EXPECT_FALSE(bare.burn_hour_at);
  EXPECT_EQ(bare.unread, 0);
  EXPECT_EQ(bare.recap, "");
}

TEST(Instance, Bands) {
  wire::Session ended_yesterday = Ended("ses_y");
  // 15:00 the day before. The session is in the same state as one ended today; the local date
  // alone changes the band.
  ended_yesterday.ended_at = Local(15, 0) - 24 * kHour;
  wire::Session near = Ses("ses_n", "working");
  struct Case {
    std::string name;
    wire::Session s;
    std::string want;
  };
  // One declaration, for ses_n: its state is "working", yet near_limit is the band it gets. The
  // stalled session shares the idle band.
  const InstanceInputs in = Inputs({{"ses_n", "draining"}});
  for (const Case& c : std::vector<Case>{
           {"asking", Asking("ses_q"), "waiting"},
           {"ended today", Ended("ses_e"), "ended_today"},
           {"ended yesterday", ended_yesterday, "ended"},
           {"offline", Silent("ses_o"), "offline"},
           {"resting", Ses("ses_r", "idle"), "idle"},
           {"stalled", Ses("ses_s", "stalled"), "idle"},
           {"near its limit", near, "near_limit"},
           {"working", Ses("ses_w", "working"), "working"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(instanceOf(c.s, "builder", {}, in).sort_band, c.want);
  }
  // A zero now names no day, and a session without an end has not ended on any day, so both are
  // false.
  EXPECT_FALSE(endedToday(Ended("ses_e"), Time{}));
  EXPECT_FALSE(endedToday(Ses("ses_w", "working"), kNow));
}

TEST(Instance, RecapRule) {
  wire::Session s = Ses("ses_a", "working");
  // A minute after the start, because a recap taken before its session started is dropped.
  const Time at = s.started_at + kMinute;
  // Behind needs a conversation strictly later than the recap: one second later sets it, the same
  // instant does not.
  EXPECT_EQ(sessionRecap(s, at + kSecond, "Tests pass", at), (SessionRecap{"Tests pass", at, true}));
  EXPECT_EQ(sessionRecap(s, at, "Tests pass", at), (SessionRecap{"Tests pass", at, false}));
  EXPECT_EQ(sessionRecap(s, Time{}, "Tests pass", s.started_at - kSecond), SessionRecap{});  // older than it
  // Text and time are both required; if either is missing, the whole recap is empty rather than
  // half filled.
  EXPECT_EQ(sessionRecap(s, Time{}, "", at), SessionRecap{});
  EXPECT_EQ(sessionRecap(s, Time{}, "Tests pass", Time{}), SessionRecap{});
  wire::Session codex = s;
  // The fact that gives the claude_code session a recap gives this one none, so the runtime is
  // checked too.
  codex.key.runtime = "codex";
  EXPECT_EQ(sessionRecap(codex, Time{}, "Tests pass", at), SessionRecap{});
  wire::Session unstarted = s;
  // With no known start there is nothing for the recap to be older than, so it is kept.
  unstarted.started_at = Time{};
  EXPECT_EQ(sessionRecap(unstarted, Time{}, "Tests pass", at).Text, "Tests pass");
}

// Sets just the three fields the order depends on: band, start and session id.
wire::AgentInstance Inst(std::string session, std::string band, std::optional<Time> start) {
  wire::AgentInstance i;
  i.session = std::move(session);
  i.sort_band = std::move(band);
  i.started_at = start;
  return i;
}

TEST(SortInstances, BandThenNewestStartThenSessionId) {
  // Starts are chosen to work against the bands: the waiting row has the oldest start and must
  // still come first, and the unknown band "mystery" has the newest and must come last.
  std::vector<wire::AgentInstance> list = {
      Inst("s-9", "mystery", kNow),          Inst("s-8", "offline", kNow - kHour),
      Inst("s-b", "working", kNow - kHour),  Inst("s-a", "working", kNow - kHour),
      Inst("s-c", "working", std::nullopt),  Inst("s-d", "working", kNow),
      Inst("s-e", "waiting", kNow - 2 * kHour), Inst("s-f", "ended_today", kNow),
  };
  sortInstances(list);
  std::vector<std::string> got;
  for (const auto& i : list) got.push_back(i.session);
  // Among the working rows s-d is newest, s-a and s-b share a start and fall back to their ids,
  // and s-c has no start and closes the band.
  EXPECT_EQ(got, (std::vector<std::string>{"s-e", "s-d", "s-a", "s-b", "s-c", "s-f", "s-8", "s-9"}));

  // Stable: equal keys keep their order.
  std::vector<wire::AgentInstance> same = {Inst("s-1", "idle", kNow), Inst("s-1", "idle", kNow)};
  // The two rows are equal in all three sort keys, so the brief is the one thing that shows
  // whether they changed places.
  same[0].brief = "first";
  sortInstances(same);
  EXPECT_EQ(same[0].brief, "first");
}

TEST(InstanceOfRun, StateBandAndHelper) {
  wire::Run live;
  live.id = "toolu_1";
  live.lineage.Edit().parent = "ses_parent";
  live.lineage.Edit().parent_agent = "planner";
  live.runtime = "claude_code";
  // Padding, a run of inner spaces and a line break, to show that the brief is brought down to one
  // line with single spaces.
  live.lineage.Edit().brief = "  Review   the change\n";
  live.live = true;
  live.step = " Reading the diff ";
  // Decides whether the step is shown: a "stated" step becomes the activity, while the same text
  // marked "spawn_call" below gives none.
  live.step_by = "stated";
  live.started_at = kNow - kMinute;
  live.tokens = {.input = 1, .output = 2, .cache_read = 3, .cache_write = 4};
  // Lets the counts be used: 1 + 2 + 3 + 4 = 10. When it is false below, the counts are still in
  // the run but the row shows 0 and gives the reason from the lineage.
  live.tokens_known = true;
  wire::AgentInstance inst = instanceOfRun(live, kNow);
  EXPECT_EQ(inst.session, "toolu_1");
  EXPECT_EQ(inst.brief, "Review the change");
  EXPECT_EQ(inst.state, "working");
  EXPECT_EQ(inst.sort_band, "working");
  EXPECT_EQ(inst.activity, "Reading the diff");
  EXPECT_EQ(inst.observed_tokens, 10);
  EXPECT_EQ(inst.subagent_tokens_unknown, "");
  EXPECT_EQ(inst.helper_of, (wire::HelperOf{"planner", "ses_parent", "toolu_1"}));
  // A run's instance starts without a name; nameWorker fills it in afterwards from the tasks it
  // holds.
  EXPECT_EQ(inst.display_name, "");

  wire::Run idle = live;
  idle.live = false;
  // A run whose parent agent is unknown passes that on as no value, not as an empty name.
  idle.lineage.Edit().parent_agent.reset();
  idle.step_by = "spawn_call";
  idle.tokens_known = false;
  idle.lineage.Edit().tokens_unknown_because = "a sub-agent that runs inside its parent's turn reports no cost of its own";
  inst = instanceOfRun(idle, kNow);
  EXPECT_EQ(inst.state, "idle");
  EXPECT_EQ(inst.sort_band, "idle");
  EXPECT_EQ(inst.activity, "");
  EXPECT_EQ(inst.observed_tokens, 0);
  EXPECT_EQ(inst.subagent_tokens_unknown, idle.lineage->tokens_unknown_because);
  EXPECT_EQ(inst.helper_of, (wire::HelperOf{std::nullopt, "ses_parent", "toolu_1"}));

  wire::Run ended = idle;
  // The end time alone turns "idle" into "ended". The band then depends on now: today at 15:00, no
  // longer today 24 hours later, and never today for the zero time.
  ended.ended_at = kNow - kMinute;
  EXPECT_EQ(instanceOfRun(ended, kNow).state, "ended");
  EXPECT_EQ(instanceOfRun(ended, kNow).sort_band, "ended_today");
  EXPECT_EQ(instanceOfRun(ended, kNow + 24 * kHour).sort_band, "ended");
  EXPECT_EQ(instanceOfRun(ended, Time{}).sort_band, "ended");
}

TEST(WorkerName, NamedAfterTheTasksItHolds) {
  EXPECT_EQ(workerName({.tasks = {"T-4", "T-9"}}, "builder"), "T-4, T-9 — builder worker");
  EXPECT_EQ(workerName({.tasks = {"T-4"}, .plan = "P-2"}, "builder"), "T-4 — builder worker for P-2");
  // No tasks means no name, so callers can tell from the empty text that there is nothing to show.
  EXPECT_EQ(workerName({}, "builder"), "");

  wire::AgentInstance named;
  nameWorker(named, {.tasks = {"T-4", "T-9"}}, "builder");
  EXPECT_EQ(named.display_name, "T-4, T-9 — builder worker");
  EXPECT_EQ(named.display_name_rung, "tasks");
  wire::AgentInstance unnamed;
  // A plan without tasks does not name a worker. Name and rung both stay empty, so a rung never
  // appears without its name.
  nameWorker(unnamed, {.plan = "P-2"}, "builder");
  EXPECT_EQ(unnamed.display_name, "");
  EXPECT_EQ(unnamed.display_name_rung, "");
}

TEST(PlacesInputs, TheRowsSessionsAndTheirRunsParents) {
  // Source serves as a tag that tells the records apart in the checks below.
  auto rec = [](std::string source) {
    auto r = std::make_shared<outputs::WorkingRepository>();
    r->Source = std::move(source);
    return std::shared_ptr<const outputs::WorkingRepository>(r);
  };
  // ses_other has a record, but no row or run refers to it, so it must not turn up in the result.
  const std::map<std::string, std::shared_ptr<const outputs::WorkingRepository>> shelf = {
      {"ses_a", rec("a")}, {"ses_p", rec("p")}, {"ses_other", rec("o")}};
  InstanceInputs in;
  in.Repository = [&shelf](const std::string& id) -> std::shared_ptr<const outputs::WorkingRepository> {
    auto it = shelf.find(id);
    return it == shelf.end() ? nullptr : it->second;
  };
  wire::Run run;
  run.id = "toolu_1";
  // ses_p is not among the sessions passed in; its record can be reached only through this run's
  // parent.
  run.lineage.Edit().parent = "ses_p";
  in.subagents = {run};
  places::InstanceInputs got = placesInputsOf(in, {Ses("ses_a", "working"), Ses("ses_none", "working")});
  // Two and not three: ses_none has no record and is left out instead of being stored as a null
  // pointer.
  ASSERT_EQ(got.Repository.size(), 2u);
  EXPECT_EQ(got.Repository.at("ses_a")->Source, "a");
  EXPECT_EQ(got.Repository.at("ses_p")->Source, "p");
  ASSERT_EQ(got.SubagentRuns.size(), 1u);
  EXPECT_EQ(got.SubagentRuns[0].id, "toolu_1");
  // With no Repository lookup set, the result is empty and nothing is called.
  EXPECT_TRUE(placesInputsOf(InstanceInputs{}, {Ses("ses_a", "working")}).Repository.empty());
}

}  // namespace
}  // namespace kesh::topics::work::instances_test
