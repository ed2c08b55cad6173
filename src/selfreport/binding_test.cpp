/*
 * Runs the binding updates on fresh in-memory registry states and checks the session and agent
 * records, the set of marked ids and the session counts they leave. Times are fixed values passed
 * in, so stored times can be compared exactly. Refusals are checked by their full text and by an
 * empty dirty set, which shows that nothing would be written. The last test covers the words of
 * the bind verb, which need no registry.
 */
#include "selfreport/binding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registry/ids.h"
#include "registry/model.h"
#include "selfreport/bind_args.h"

namespace kesh::selfreport {
namespace {

// Session ids are derived from the machine id, so the tests must compute theirs with the same one
// that Fresh gives the state.
constexpr const char* kBindMachine = "mac_test";

registry::State Fresh() { return registry::State::Fresh(kBindMachine, "/nowhere"); }

// Fills a BindInputs with the folder fixed at "/w"; the first test looks for that folder on the
// session it creates.
BindInputs For(std::string id, std::string native, std::string runtime, std::string agent,
               std::string name) {
  return {std::move(id), std::move(native), std::move(runtime), "/w", std::move(agent),
          std::move(name)};
}

TEST(BindingUpdates, BindCreatesAProvableSessionAndRefusesAnUnprovableOne) {
  const Time now = FromUnix(1'760'000'000);
  registry::State st = Fresh();
  const std::string id = registry::SessionID(kBindMachine, "codex", "thread-1");
  // The id is the one the machine, "codex" and "thread-1" give, so the unknown session may be
  // created. The typed name has spaces and the "agt_" prefix, and the record is expected to hold
  // plain "fenlow".
  ASSERT_TRUE(BindUpdate(st, For(id, "thread-1", "codex", "agt_fenlow", " agt_fenlow "), now));
  const registry::Session* s = st.FindSession(id);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Provenance, "observed");
  EXPECT_EQ(s->Discovery, "announce");
  EXPECT_EQ(s->LastEventKind, "identify");
  EXPECT_EQ(s->Cwd, "/w");
  EXPECT_EQ(s->AgentID, "agt_fenlow");
  EXPECT_EQ(s->BoundBy, "explicit");
  EXPECT_EQ(s->BoundAt, now);
  const registry::Agent* a = st.FindAgent("agt_fenlow");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Name, "fenlow");
  EXPECT_EQ(a->BoundBy, "explicit");
  EXPECT_EQ(a->FirstSeenAt, now);
  // Both rows must be marked, the session's and the agent's.
  EXPECT_TRUE(st.dirty.contains(id));
  EXPECT_TRUE(st.dirty.contains("agt_fenlow"));

  struct Case {
    const char* name;
    BindInputs in;
  };
  // Two ways to fail the proof: no native id or runtime at all, and an identity that is present
  // but gives another id than the one asked for.
  const std::vector<Case> refused = {
      {"no runtime identity", For("ses_0123456789ab", "", "", "agt_x", "x")},
      {"an id the identity does not give", For("ses_0123456789ab", "thread-1", "codex", "agt_x", "x")},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // A new state for each case, so the emptiness checks below see only what the refused calls
    // did.
    registry::State empty = Fresh();
    Status s2 = BindUpdate(empty, c.in, now);
    ASSERT_FALSE(s2);
    EXPECT_EQ(s2.error().text(),
              "session ses_0123456789ab has not been observed and carries no runtime identity; "
              "cannot bind it");
    EXPECT_TRUE(empty.dirty.empty()) << "nothing marked";
    EXPECT_TRUE(empty.Sessions.empty());
    EXPECT_TRUE(empty.Agents.empty());
    // Identify goes through the same proof, so it must refuse the same inputs and mark nothing
    // either.
    auto i2 = IdentifyUpdate(empty, c.in, now);
    ASSERT_FALSE(i2);
    EXPECT_TRUE(empty.dirty.empty());
  }
}

// Follows one session through two explicit binds, an identify by its holder, an identify by
// another agent, and a clear; each step starts from the state the one before it left.
TEST(BindingUpdates, RebindKeepsTheAgentRecordAndNamesWhatItWas) {
  const Time t1 = FromUnix(1'760'000'000), t2 = t1 + 60 * kSecond;
  registry::State st = Fresh();
  const std::string id = registry::SessionID(kBindMachine, "claude_code", "n1");
  st.PutSession(registry::ObservedSession(id, "claude_code", "n1", t1));
  // This record exists before any binding, with a capitalised name and a very early first-seen
  // time, so overwriting either one would show.
  registry::Agent ostra;
  ostra.ID = "agt_ostra";
  ostra.Name = "Ostra";
  ostra.FirstSeenAt = FromUnix(1);
  st.PutAgent(ostra);

  ASSERT_TRUE(BindUpdate(st, For(id, "n1", "claude_code", "agt_fenlow", "fenlow"), t1));
  ASSERT_TRUE(BindUpdate(st, For(id, "n1", "claude_code", "agt_ostra", "ostra"), t2));
  // The session remembers the agent it was taken from by its name, "fenlow", and not by its id
  // "agt_fenlow".
  EXPECT_EQ(st.FindSession(id)->Rare->BoundWas, "fenlow");
  EXPECT_EQ(st.FindAgent("agt_ostra")->Name, "Ostra") << "an existing record keeps its name";
  EXPECT_EQ(st.FindAgent("agt_ostra")->FirstSeenAt, FromUnix(1));

  // identify: the same agent rebinds with its own rule; another is refused.
  auto same = IdentifyUpdate(st, For(id, "n1", "claude_code", "agt_ostra", "ostra"), t2 + kSecond);
  ASSERT_TRUE(same);
  // The identify ran at t2 plus one second, so t1 shows that the result is the session's start and
  // not the time of binding.
  EXPECT_EQ(*same, t1) << "the session's start";
  EXPECT_EQ(st.FindSession(id)->BoundBy, "identified");
  EXPECT_EQ(st.FindSession(id)->BoundAt, t2 + kSecond);
  // Drops the marks left by the earlier binds; the emptiness check below then speaks only of the
  // refused identify.
  st.dirty.clear();
  auto other = IdentifyUpdate(st, For(id, "n1", "claude_code", "agt_fenlow", "fenlow"), t2);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(),
            "session " + id + " was bound to agt_ostra by another call; identify will not relabel it");
  EXPECT_EQ(st.FindSession(id)->AgentID, "agt_ostra");
  EXPECT_TRUE(st.dirty.empty());

  ClearUpdate(st, id);
  EXPECT_EQ(st.FindSession(id)->AgentID, "");
  EXPECT_EQ(st.FindSession(id)->BoundBy, "adhoc");
  // Emptied again because clearing the known session marked it.
  st.dirty.clear();
  ClearUpdate(st, "ses_unknown00000");
  EXPECT_TRUE(st.dirty.empty()) << "clearing an unknown session changes nothing";
}

TEST(BindingUpdates, ANewBindingCountsOneSessionOfTheAgent) {
  const Time t = FromUnix(1'760'000'000);
  registry::State st = Fresh();
  const std::string s1 = registry::SessionID(kBindMachine, "claude_code", "n1");
  const std::string s2 = registry::SessionID(kBindMachine, "codex", "n2");
  // Gives -1 for an agent with no record, which keeps "not created yet" apart from a count of
  // zero.
  auto count = [&](const char* agent) {
    const registry::Agent* a = st.FindAgent(agent);
    return a == nullptr ? -1 : a->SessionCount;
  };
  struct Step {
    const char* what;
    bool identify;
    BindInputs in;
    int64_t fenlow, ostra;
  };
  // The steps share one state and the last two numbers are the expected counts. Binding the first
  // session to fenlow gives 1, and repeating it by either verb keeps 1. Moving it to ostra creates
  // that agent with 1 and leaves fenlow at 1, since counts are not lowered. A second session then
  // brings ostra to 2.
  const std::vector<Step> steps = {
      {"bind a new session", false, For(s1, "n1", "claude_code", "agt_fenlow", "fenlow"), 1, -1},
      {"bind it again to the same agent", false, For(s1, "n1", "claude_code", "agt_fenlow", "fenlow"), 1, -1},
      {"identify it as the same agent", true, For(s1, "n1", "claude_code", "agt_fenlow", "fenlow"), 1, -1},
      {"rebind it to another agent", false, For(s1, "n1", "claude_code", "agt_ostra", "ostra"), 1, 1},
      {"identify a second session", true, For(s2, "n2", "codex", "agt_ostra", "ostra"), 1, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.identify) {
      ASSERT_TRUE(IdentifyUpdate(st, step.in, t));
    } else {
      ASSERT_TRUE(BindUpdate(st, step.in, t));
    }
    EXPECT_EQ(count("agt_fenlow"), step.fenlow);
    EXPECT_EQ(count("agt_ostra"), step.ostra);
  }
}

TEST(ParseSessionBindArgs, Words) {
  struct Case {
    std::vector<std::string> args;
    SessionBindArgs want;
  };
  // Among the cases: an unknown option such as --json is skipped and a second plain word dropped;
  // of ses_a and ses_b the later wins, across both spellings; and a trailing --session with no
  // value leaves the earlier ses_d in place.
  const std::vector<Case> cases = {
      {{"fenlow"}, {"fenlow", "", false}},
      {{"--json", "fenlow", "ostra"}, {"fenlow", "", false}},
      {{"--clear", "fenlow"}, {"fenlow", "", true}},
      {{"-clear"}, {"", "", true}},
      {{"--session", "ses_a", "fenlow", "-session=ses_b"}, {"fenlow", "ses_b", false}},
      {{"fenlow", "--session=ses_c"}, {"fenlow", "ses_c", false}},
      {{"fenlow", "-session", "ses_d", "--session"}, {"fenlow", "ses_d", false}},
      {{}, {"", "", false}},
  };
  for (const Case& c : cases) {
    SessionBindArgs got = ParseSessionBindArgs(c.args);
    EXPECT_EQ(got.name, c.want.name);
    EXPECT_EQ(got.session, c.want.session);
    EXPECT_EQ(got.clear, c.want.clear);
  }
}

}  // namespace
}  // namespace kesh::selfreport
