#pragma once
// Test support for the code that tells sessions: deliveries recorded
// instead of made, and a registry state of agents and sessions built in
// memory, judged live by their quiet against EndAfter. Test code only.

#include <memory>
#include <string>
#include <vector>

#include "messaging/automated.h"
#include "registry/ids.h"
#include "registry/model.h"
#include "selfreport/tell_registry.h"

namespace kesh::selfreport::testing {

// Replaces messaging::SendAutomated() for its lifetime.
struct RecordedSends {
  messaging::SendAutomatedFunc saved = messaging::SendAutomated();
  std::vector<messaging::AutomatedQuery> got;
  messaging::AutomatedResult answer{true, "", false, "socket"};
  RecordedSends() {
    messaging::SendAutomated() = [this](std::string_view, const messaging::AutomatedQuery& q,
                                        Time) {
      got.push_back(q);
      return answer;
    };
  }
  ~RecordedSends() { messaging::SendAutomated() = saved; }
  RecordedSends(const RecordedSends&) = delete;
  RecordedSends& operator=(const RecordedSends&) = delete;
};

// Folders under /a lie in repo_a, under /b in repo_b, the rest in none.
struct TellWorld {
  std::string machine;
  std::string repo_a, repo_b;
  std::shared_ptr<registry::State> st;
  config::Config cfg;
  Time now = Now();
  int n = 0;

  explicit TellWorld(std::string machine_id, std::string a = "remote:github.com/acme/widgets",
                     std::string b = "remote:github.com/other/widgets")
      : machine(std::move(machine_id)), repo_a(std::move(a)), repo_b(std::move(b)),
        st(std::make_shared<registry::State>(registry::State::Fresh(machine, "/nowhere"))) {
    cfg.EndAfter = 3600 * kSecond;
  }

  std::string Agent(const std::string& scope, const std::string& name,
                    const std::string& declared_in = "") {
    registry::Agent a;
    a.ID = registry::AgentID(scope, name);
    a.Name = name;
    a.DeclaredIn = declared_in;
    a.Declared = !declared_in.empty();
    st->PutAgent(a);
    return a.ID;
  }
  // A Claude Code session bound to agent in cwd, quiet for `quiet`.
  std::string Session(const std::string& agent, const std::string& cwd,
                      Duration quiet = Duration{0}, bool ended = false) {
    const std::string native = machine + "-native-" + std::to_string(++n);
    const std::string id = registry::SessionID(machine, "claude_code", native);
    registry::Session s = registry::ObservedSession(id, "claude_code", native, now - quiet);
    s.AgentID = agent;
    s.Cwd = cwd;
    s.LastEventAt = now - quiet;
    if (ended) s.EndedAt = now - quiet;
    st->PutSession(std::move(s));
    return id;
  }
  TellRegistry Registry() const {
    return TellRegistry(cfg, st, {}, [a = repo_a, b = repo_b](const std::string& folder) {
      if (folder.starts_with("/a")) return a;
      if (folder.starts_with("/b")) return b;
      return std::string();
    });
  }
};

}  // namespace kesh::selfreport::testing
