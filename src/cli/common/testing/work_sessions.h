#pragma once
// The checkout and the registry sessions the work tool's end-to-end tests
// stand on: a real git checkout of github.com/octo/app declaring agents,
// and sessions bound to those agents working in it, as the registry
// records them.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "cli/common/testing/e2e_home.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "repos/checkout_resolver.h"
#include "testing/git_repo.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::cli::testing_work {

// h's home + "/app", declaring the agents in their order.
inline std::string OctoAppCheckout(const e2e::Home& h, const std::vector<std::string>& agents) {
  const std::string repo = h.home() + "/app";
  testing::InitRepo(repo);
  EXPECT_EQ(testing::RunProgram({"git", "-C", repo, "remote", "add", "origin", "https://github.com/octo/app.git"},
                                {"PATH=/usr/bin:/bin"})
                .exit_code,
            0);
  std::string toml;
  for (const std::string& a : agents) toml += (toml.empty() ? "" : "\n") + std::string("[[agent]]\nname = \"") + a + "\"\n";
  testing::WriteFile(repo + "/.kesh/agent.toml", toml);
  return repo;
}

struct BoundSession {
  std::string agent;    // the agent's name; its id is "agt_" + name (scoped when declared)
  std::string session;  // the registry session id
  std::string runtime = "codex";
  std::string native;  // the runtime's own id; empty: "native-" + session
  int64_t pid = 0;     // the session's process, when a channel needs one
  bool declared = false;  // the agent is declared in repo's .kesh/agent.toml
};

// Each session recorded as started now, working in repo, bound to its agent.
inline void RecordBoundSessions(const e2e::Home& h, const std::string& repo, const std::vector<BoundSession>& sessions) {
  std::unique_ptr<registry::Registry> reg = registry::Registry::New(h.state());
  ASSERT_TRUE(reg->Model().Update([&](registry::State& st) {
    for (const BoundSession& b : sessions) {
      auto a = std::make_shared<registry::Agent>();
      a->ID = "agt_" + b.agent;
      a->Name = b.agent;
      if (b.declared) {
        // Under the id the daemon's own declarations scan gives it, so the
        // scan finds the declaration standing rather than ending it.
        const std::optional<outputs::RepoRef> ref = outputs::ResolveWorkingRepository(repo);
        a->ID = registry::AgentID(registry::AgentScope(ref ? &*ref : nullptr), b.agent);
        a->Declared = true;
        a->DeclaredIn = repo + "/.kesh/agent.toml";
      }
      st.Agents[a->ID] = a;
      st.Touch(a->ID);
      auto ses = std::make_shared<registry::Session>();
      ses->ID = b.session;
      ses->Runtime = b.runtime;
      ses->NativeID = b.native.empty() ? "native-" + b.session : b.native;
      ses->PID = b.pid;
      ses->AgentID = a->ID;
      ses->Cwd = repo;
      ses->StartedAt = Now();
      ses->LastEventAt = Now();
      st.Sessions[ses->ID] = ses;
      st.Touch(ses->ID);
    }
  }));
  ASSERT_TRUE(reg->Close());
}

}  // namespace kesh::cli::testing_work
