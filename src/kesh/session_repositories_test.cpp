// Through the real binary: each session row names the repositories its
// working-repository record gives it.
#include <gtest/gtest.h>

#include "cli/common/testing/e2e_home.h"
#include "outputs/store.h"
#include "testing/process.h"
#include "wire/envelope.h"

namespace kesh::cli {
namespace {

using e2e::Home;

Time RepoAt(int64_t s) { return Time(std::chrono::seconds(s)); }

std::vector<wire::Session> SessionsOf(const Home& h) {
  testing::ProgramResult r = h.Kesh({"sessions", "--json", "--all", "--no-refresh"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto env = json::Decode<wire::Envelope>(r.out);
  if (!env) return {};
  auto s = json::Decode<wire::Sessions>(env->data.bytes);
  return s ? s->sessions : std::vector<wire::Session>{};
}

TEST(SessionRepositories, RowsNameTheirRepositories) {
  Home h;
  const std::vector<std::string> natives = {"repo-a", "repo-b", "repo-c", "repo-d"};
  for (const std::string& n : natives) {
    const std::string cwd = h.home() + "/" + n;
    std::filesystem::create_directories(cwd);
    ASSERT_EQ(h.Kesh({"hook", "SessionStart", "--runtime", "claude_code"},
                     R"({"session_id":")" + n + R"(","cwd":")" + cwd + R"(","source":"startup"})")
                  .exit_code,
              0);
  }
  std::map<std::string, std::string> id_of;
  for (const wire::Session& s : SessionsOf(h)) id_of[s.key.native_session_id.str()] = s.id.str();
  ASSERT_EQ(id_of.size(), natives.size());

  auto record = [](std::string source, std::string id) {
    outputs::WorkingRepository w;
    w.Source = std::move(source);
    w.RuntimeAt = RepoAt(1000);
    w.At = RepoAt(2000);
    w.Repositories = std::vector<wire::RepositoryRef>{{.id = std::move(id)}};
    return std::make_shared<const outputs::WorkingRepository>(std::move(w));
  };
  outputs::WorkingRepository listed;
  listed.Source = "session directory";
  listed.Entries = {{wire::RepositoryRef{.id = "remote:github.com/acme/web"}, "worked_in",
                     RepoAt(5), RepoAt(3000)}};
  {
    auto store = outputs::Store::Open(h.state());
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE((*store)->Update([&](outputs::State& st) {
      if (!st.WorkingRepositories) st.WorkingRepositories.emplace();
      auto& t = *st.WorkingRepositories;
      t[id_of["repo-a"]] = record("session directory", "remote:github.com/acme/api");
      t[id_of["repo-b"]] = record("confirmed file change", "remote:github.com/other/api");
      t[id_of["repo-c"]] = std::make_shared<const outputs::WorkingRepository>(listed);
      t[id_of["repo-d"]] = record("no Git repository found for session directory", "remote:x/y/z");
    }));
    ASSERT_TRUE((*store)->Close());
  }

  std::map<std::string, std::vector<wire::RowRepository>> got;
  for (const wire::Session& s : SessionsOf(h)) {
    got[s.key.native_session_id.str()] = s.repositories;
    EXPECT_FALSE(s.where) << "no workspace: no place";
  }
  using R = wire::RowRepository;
  EXPECT_EQ(got["repo-a"],
            (std::vector<R>{{"remote:github.com/acme/api", "acme/api", "started_in", RepoAt(1000)}}));
  EXPECT_EQ(got["repo-b"],
            (std::vector<R>{{"remote:github.com/other/api", "other/api", "worked_in", RepoAt(2000)}}));
  EXPECT_EQ(got["repo-c"], (std::vector<R>{{"remote:github.com/acme/web", "web", "worked_in", RepoAt(3000)}}));
  EXPECT_TRUE(got["repo-d"].empty());
}

}  // namespace
}  // namespace kesh::cli
