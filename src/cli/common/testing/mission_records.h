#pragma once
// Fixtures of the retired mission records for the end-to-end tests of the
// migration and removal verbs: real checkouts outside the temporary folders
// (a path there reads as scratch work), record files written as an older
// Kesh committed them, and a real registry.db and outputs.db that say who
// worked where and who claimed what.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/strings.h"
#include "outputs/store.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace kesh::cli::testing_missions {

// Two repositories, the first with a linked worktree.
struct MissionRepos {
  testing::TempDir root{"/var/tmp"};
  std::string alpha = root.Sub("alpha");
  std::string alpha_wt = root.Sub("alpha-wt");
  std::string beta = root.Sub("beta");
  MissionRepos() {
    testing::InitRepo(alpha);
    testing::Git(alpha, {"worktree", "add", "-q", "-b", "side", alpha_wt});
    testing::InitRepo(beta);
  }
};

// A mission record as an older Kesh wrote it: its JSON members (without the
// braces) after the id.
inline void PutMission(const std::string& checkout, const std::string& id,
                       const std::string& members = "") {
  std::string body = R"({"id":")" + id + "\"";
  if (!members.empty()) body += "," + members;
  body += "}\n";
  testing::WriteFile(checkout + "/.kesh/missions/" + id + "/mission.json", body);
}

struct SeedSession {
  std::string id;
  std::string cwd;
  std::string agent;  // the bound agent's id; "" for none
};

// Agents by id and name, and sessions bound to them.
inline void SeedRegistry(const std::string& state,
                         const std::vector<std::pair<std::string, std::string>>& agents,
                         const std::vector<SeedSession>& sessions) {
  std::unique_ptr<registry::Registry> reg = registry::Registry::New(state);
  Status st = reg->Model().Update([&](registry::State& s) {
    for (const auto& [id, name] : agents) {
      registry::Agent a;
      a.ID = id;
      a.Name = name;
      s.PutAgent(std::move(a));
      s.TouchRow(id);
    }
    for (const SeedSession& in : sessions) {
      registry::Session ses;
      ses.ID = in.id;
      ses.Runtime = "claude_code";
      ses.NativeID = "native-" + in.id;
      ses.AgentID = in.agent;
      ses.Cwd = in.cwd;
      ses.StartedAt = ses.LastEventAt = Now();
      s.PutSession(std::move(ses));
      s.TouchRow(in.id);
    }
  });
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_TRUE(reg->Close());
}

// Claims of missions (cart) by sessions, on the outputs store's claims shelf.
inline void SeedClaims(const std::string& state,
                       const std::vector<std::pair<std::string, std::string>>& cart_session) {
  Result<std::unique_ptr<outputs::Store>> store = outputs::Store::Open(state);
  ASSERT_TRUE(store) << store.error().text();
  Status st = (*store)->Update([&](outputs::State& s) {
    if (!s.Claims) s.Claims.emplace();
    int n = 0;
    for (const auto& [cart, session] : cart_session) {
      const std::string key = "claim-" + std::to_string(n++);
      (*s.Claims)[key] = std::make_shared<const outputs::Detected2fClaim>(
          outputs::Detected2fClaim{cart, "", session, "start", "", Now()});
      s.Mark("claims", key);
    }
  });
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_TRUE((*store)->Close());
}

// Every file below folder with its content, in path order: what a run that
// writes nothing must leave as it was.
inline std::string TreeOf(const std::string& folder) {
  std::vector<std::string> parts;
  if (!std::filesystem::exists(folder)) return "";
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) parts.push_back(e.path().string() + "=" + testing::ReadFile(e.path()));
  }
  std::sort(parts.begin(), parts.end());
  return Join(parts, "\n");
}

}  // namespace kesh::cli::testing_missions
