// The joining rules of the agents topic's rows, over rows made up here.

#include "topics/agents/twins.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace kesh::topics::agents {
namespace {

TEST(JoinDeclaredTwins, OnlyARecordWhoseSessionsAllWorkInTheDeclaringRepositoryJoins) {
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
  const wire::Agent declared = agent("agt_builder@octo-app", 0, "/r/app/.kesh/agent.toml");
  const wire::Agent twin = agent("agt_builder", 2, "");
  struct Case {
    const char* name;
    std::vector<wire::Agent> rows;
    std::map<std::string, std::set<std::string>> scopes;
    std::vector<std::string> want;  // id, sessions, declared, purpose of each row
  };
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
      {"a declared row that has sessions of its own",
       {twin, agent("agt_builder@octo-app", 1, "/r/app/.kesh/agent.toml")},
       {{"agt_builder", {"octo-app"}}}, {"agt_builder 2 - ", "agt_builder@octo-app 1 declared Builds"}},
      {"another agent's record", {agent("agt_fixer", 2, "", "fixer"), declared},
       {{"agt_fixer", {"octo-app"}}}, {"agt_fixer 2 - ", "agt_builder@octo-app 0 declared Builds"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<wire::Agent> rows = c.rows;
    const size_t joined = JoinDeclaredTwins(rows, [&](const std::string& id) {
      auto it = c.scopes.find(id);
      return it == c.scopes.end() ? std::set<std::string>() : it->second;
    });
    std::vector<std::string> got;
    for (const wire::Agent& a : rows)
      got.push_back(a.id + " " + std::to_string(a.session_count) + " " + (a.declared ? "declared" : "-") +
                    " " + a.purpose);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(joined, c.rows.size() - rows.size());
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
