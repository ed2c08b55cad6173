// The joining rules of the agents topic's rows, over rows made up here.

#include "topics/agents/twins.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/time.h"

namespace kesh::topics::agents {
namespace {

// Each case runs its rows through JoinDeclaredTwins and writes what is left as text, in row order.
// One vector comparison then checks which rows joined, whose id was kept, and that a row which
// joins nothing stays in its place.
TEST(JoinDeclaredTwins, OnlyARecordWhoseSessionsAllWorkInTheDeclaringRepositoryJoins) {
  // Derives declared and purpose from declared_in: a path gives a declared row with the purpose
  // "Builds", an empty string an undeclared row with no purpose. A result such as "agt_builder 2
  // declared Builds" therefore shows the declaration's facts carried over to the twin's id.
  auto agent = [](std::string id, int64_t sessions, std::string declared_in, std::string name = "builder") {
    wire::Agent a;
    a.id = std::move(id);
    a.name = std::move(name);
    a.session_count = sessions;
    a.declared_in = std::move(declared_in);
    a.declared = !a.declared_in.empty();
    a.purpose = a.declared_in.empty() ? "" : "Builds";
    return a;
  };
  // Having no sessions of its own, this row gives up its id in a join: with the twin it becomes
  // "agt_builder 2", not "agt_builder@octo-app 2".
  const wire::Agent declared = agent("agt_builder@octo-app", 0, "/r/app/.kesh/agent.toml");
  const wire::Agent twin = agent("agt_builder", 2, "");
  struct Case {
    const char* name;
    std::vector<wire::Agent> rows;
    // What the scopes callback answers for each agent id; an empty string in the set stands for a
    // folder outside any repository.
    std::map<std::string, std::set<std::string>> scopes;
    std::vector<std::string> want;  // id, sessions, declared, purpose of each row
  };
  // A join needs a set holding exactly the scope in the declared row's id. {"octo-app", "other"}
  // has two scopes, {""} and {"octo-other"} have one that differs, so those cases expect both rows
  // with their counts unchanged. Where the declared row has one session and the twin two, the
  // joined row must hold 1 + 2 = 3.
  const Case cases[] = {
      {"joined", {twin, declared}, {{"agt_builder", {"octo-app"}}}, {"agt_builder 2 declared Builds"}},
      {"joined, the declared row first", {declared, twin}, {{"agt_builder", {"octo-app"}}},
       {"agt_builder 2 declared Builds"}},
      {"a record of an older scope", {agent("agt_builder@deadbeef", 2, ""), declared},
       {{"agt_builder@deadbeef", {"octo-app"}}}, {"agt_builder@deadbeef 2 declared Builds"}},
      {"sessions in two repositories", {twin, declared}, {{"agt_builder", {"octo-app", "other"}}},
       {"agt_builder 2 - ", "agt_builder@octo-app 0 declared Builds"}},
      {"sessions outside any repository", {twin, declared}, {{"agt_builder", {""}}},
       {"agt_builder 2 - ", "agt_builder@octo-app 0 declared Builds"}},
      {"sessions in another repository", {twin, declared}, {{"agt_builder", {"octo-other"}}},
       {"agt_builder 2 - ", "agt_builder@octo-app 0 declared Builds"}},
      {"a declared row that has sessions of its own keeps its id",
       {twin, agent("agt_builder@octo-app", 1, "/r/app/.kesh/agent.toml")},
       {{"agt_builder", {"octo-app"}}}, {"agt_builder@octo-app 3 declared Builds"}},
      {"a declared row with sessions, the twin's in two repositories",
       {twin, agent("agt_builder@octo-app", 1, "/r/app/.kesh/agent.toml")},
       {{"agt_builder", {"octo-app", "other"}}}, {"agt_builder 2 - ", "agt_builder@octo-app 1 declared Builds"}},
      {"two rows declared in two repositories stay two",
       {agent("agt_builder@octo-other", 2, "/r/other/.kesh/agent.toml"),
        agent("agt_builder@octo-app", 1, "/r/app/.kesh/agent.toml")},
       {{"agt_builder@octo-other", {"octo-app"}}},
       {"agt_builder@octo-other 2 declared Builds", "agt_builder@octo-app 1 declared Builds"}},
      {"another agent's record", {agent("agt_fixer", 2, "", "fixer"), declared},
       {{"agt_fixer", {"octo-app"}}}, {"agt_fixer 2 - ", "agt_builder@octo-app 0 declared Builds"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // JoinDeclaredTwins edits its rows in place, so each case works on a copy and c.rows keeps the
    // size the last check compares with.
    std::vector<wire::Agent> rows = c.rows;
    const size_t joined = JoinDeclaredTwins(rows, [&](const std::string& id) {
      // An id the case does not list gets an empty set, which has no single scope and so supports
      // no join.
      auto it = c.scopes.find(id);
      return it == c.scopes.end() ? std::set<std::string>() : it->second;
    });
    std::vector<std::string> got;
    for (const wire::Agent& a : rows)
      got.push_back(a.id + " " + std::to_string(a.session_count) + " " + (a.declared ? "declared" : "-") +
                    " " + a.purpose);
    EXPECT_EQ(got, c.want);
    // The returned number has to match how far the list shrank: 2 - 1 = 1 for a join, 2 - 2 = 0
    // where both rows stay.
    EXPECT_EQ(joined, c.rows.size() - rows.size());
  }
}

// Two records that both hold sessions join into the declared one: each
// session counted once, the model history of both, the state of the row
// seen last, and the joined id named for the spend of its sessions.
TEST(JoinDeclaredTwins, ARecordWithSessionsJoinsADeclaredRowWithSessions) {
  const Time t0 = *ParseRFC3339("2026-05-01T09:00:00Z");
  // Gives each segment a single session id, so the id alone tells which segment stands where once
  // the histories are merged.
  auto segment = [](std::string session, Time from) {
    wire::Segment s;
    s.runtime = "claude_code";
    s.model = "m";
    s.from = from;
    s.session_ids = {std::move(session)};
    return s;
  };
  wire::Agent declared;
  declared.id = "agt_builder@octo-app";
  declared.name = "builder";
  declared.declared = true;
  declared.declared_in = "/r/app/.kesh/agent.toml";
  declared.purpose = "Builds";
  declared.session_count = 1;
  // The declared row's one session falls at t0 + 1h, between the twin's at t0 and t0 + 2h.
  // Appending one history to the other would give the wrong order; they have to be merged by time.
  declared.first_seen_at = t0 + kHour;
  declared.last_seen_at = t0 + kHour;
  declared.status.state = "quiet";
  declared.bound_by = "repo_config";
  declared.model_history = {segment("ses_b", t0 + kHour)};
  wire::Agent twin;
  twin.id = "agt_builder";
  // Differs from "builder" in letter case alone, so the join also depends on names being compared
  // without case.
  twin.name = "Builder";
  twin.session_count = 2;
  twin.first_seen_at = t0;
  // An hour later than the declared row was seen, so the joined row must take "working" and the
  // current session from the twin while it keeps the declared row's id.
  twin.last_seen_at = t0 + 2 * kHour;
  twin.current_session = "ses_a2";
  twin.status.state = "working";
  twin.model_history = {segment("ses_a1", t0), segment("ses_a2", t0 + 2 * kHour)};
  wire::Agent other;
  other.id = "agt_fixer";
  other.name = "fixer";
  other.session_count = 1;
  struct Case {
    const char* name;
    std::vector<wire::Agent> rows;
  };
  // Both orders must give the same joined row, with the unrelated agt_fixer standing between the
  // two that join.
  const Case cases[] = {{"the twin first", {twin, other, declared}}, {"the declared row first", {declared, other, twin}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<wire::Agent> rows = c.rows;
    JoinedIDs joined;
    EXPECT_EQ(JoinDeclaredTwins(
                  rows,
                  [](const std::string& id) {
                    return id == "agt_builder" ? std::set<std::string>{"octo-app"} : std::set<std::string>{};
                  },
                  &joined),
              1u);
    ASSERT_EQ(rows.size(), 2u);
    // The joined row may stand at either index depending on the order, so it is found as the one
    // that is not agt_fixer.
    const wire::Agent& b = rows[0].id == "agt_fixer" ? rows[1] : rows[0];
    EXPECT_EQ(b.id, "agt_builder@octo-app");
    EXPECT_EQ(b.session_count, 3);
    EXPECT_TRUE(b.declared);
    EXPECT_EQ(b.purpose, "Builds");
    // The joined span is the widest of the two: the twin's t0 and t0 + 2h enclose the declared
    // row's t0 + 1h on both sides.
    EXPECT_EQ(b.first_seen_at, t0);
    EXPECT_EQ(b.last_seen_at, t0 + 2 * kHour);
    EXPECT_EQ(b.current_session, std::optional<std::string>("ses_a2"));
    EXPECT_EQ(b.status.state, "working");
    EXPECT_EQ(b.bound_by, "repo_config");
    std::vector<std::string> history;
    for (const wire::Segment& s : b.model_history) history.push_back(s.session_ids.front());
    EXPECT_EQ(history, (std::vector<std::string>{"ses_a1", "ses_b", "ses_a2"}));
    // The map runs from the id given up to the id kept; the declared row's own id is no key in it.
    EXPECT_EQ(joined, (JoinedIDs{{"agt_builder", "agt_builder@octo-app"}}));
  }
}

// Scopes cost a repository look-up per folder: a topic with no declared row
// standing alone asks for none.
TEST(JoinDeclaredTwins, AsksNoScopesWithoutADeclaredRowStandingAlone) {
  wire::Agent a;
  a.id = "agt_builder";
  a.name = "builder";
  a.session_count = 2;
  std::vector<wire::Agent> rows = {a};
  // Counts calls to the callback. An unchanged list alone would not show that the look-ups were
  // skipped, since asking and then finding nothing to join leaves the same rows.
  int asked = 0;
  EXPECT_EQ(JoinDeclaredTwins(rows, [&](const std::string&) {
              ++asked;
              return std::set<std::string>{"octo-app"};
            }),
            0u);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(rows.size(), 1u);
}

}  // namespace
}  // namespace kesh::topics::agents
