// Tracking and untracking through the daemon as shipped: a real engine on a
// temp state folder, real declarations files in real git checkouts and a
// real socket client.
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/testing/daemon_harness.h"
#include "engine/engine.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::daemon {
namespace {

namespace stdfs = std::filesystem;
using testing::DaemonHarness;
using testing::ReadUntil;

// Each test gets its own HOME, checkouts and daemon. Member order matters: home_ takes its path
// from home_dir_, and d_ comes last so that the daemon goes down before HOME is restored and the
// folders are removed.
class TrackVerbs : public ::testing::Test {
 protected:
  // Checkouts live under /var/tmp: /tmp is scratch to the system.
  TrackVerbs() : repos_("/var/tmp"), home_("HOME", home_dir_.path()) {}

  void SetUp() override {
    auto d = DaemonHarness::StartEngine();
    ASSERT_TRUE(d) << d.error().text();
    d_ = std::move(*d);
    // The tests write and read the registry directly, so they cannot run on an engine without one.
    ASSERT_NE(d_->engine()->Reg(), nullptr);
  }

  std::string Repo(const std::string& name) {
    const std::string dir = repos_.Sub(name);
    kesh::testing::InitRepo(dir);
    return dir;
  }

  // One line sent; the answer that echoes id.
  std::string Ask(const std::string& line, const std::string& id) {
    // A new connection per question, so lines left over from an earlier answer cannot be mistaken
    // for this one.
    auto c = d_->Connect();
    EXPECT_TRUE(c);
    if (!c) return "";
    c->Send(line);
    // Other lines, such as topic updates, are read past. The id is matched with its quotes, so
    // u-case-1 would not match an answer to u-case-12.
    auto got = ReadUntil(
        *c, [&](std::string_view l) { return l.find("\"" + id + "\"") != l.npos; }, 30 * kSecond);
    EXPECT_TRUE(got) << line;
    return got.value_or("");
  }

  kesh::testing::TempDir repos_;
  kesh::testing::TempDir home_dir_;
  kesh::testing::ScopedEnv home_;
  std::unique_ptr<DaemonHarness> d_;
};

TEST_F(TrackVerbs, UntrackOverTheSocketRemovesTheDeclarationsAndUnbindsTheSessions) {
  const std::string a = Repo("a"), b = Repo("b");
  const std::string fa = a + "/.kesh/agent.toml", fb = b + "/.kesh/agent.toml";
  // The first file declares two agents and the second only the one being untracked, which covers
  // both outcomes: an entry cut out of a file that stays, and a file deleted because nothing is
  // left in it.
  kesh::testing::WriteFile(fa, "[[agent]]\nname = \"reviewer\"\n\n[[agent]]\nname = \"helper\"\n");
  kesh::testing::WriteFile(fb, "name = \"reviewer\"\n");
  // The agent record names only the first file as its source. The answer must list both, so the
  // verb has to look further than DeclaredIn.
  Status put = d_->engine()->Reg()->Model().Update([&](registry::State& st) {
    registry::Agent agent;
    agent.ID = "agt_reviewer";
    agent.Name = "reviewer";
    agent.Declared = true;
    agent.DeclaredIn = fa;
    st.Touch(agent.ID);
    st.PutAgent(agent);
    for (const auto& [id, cwd] : {std::pair{"ses_a", a}, std::pair{"ses_b", b}}) {
      registry::Session s;
      s.ID = id;
      s.Cwd = cwd;
      s.AgentID = "agt_reviewer";
      s.BoundBy = "env";
      s.StartedAt = Now();
      st.Touch(s.ID);
      st.PutSession(s);
    }
  });
  ASSERT_TRUE(put) << put.error().text();

  const std::string line =
      Ask(R"({"type":"untrack_agent","name":"reviewer","id":"u1"})", "u1");
  EXPECT_NE(line.find(R"("type":"track_agent_result","ok":true,"name":"reviewer")"),
            std::string::npos)
      << line;
  // The detail as JSON writes it: quotes escaped, no HTML escapes needed.
  EXPECT_NE(line.find("stopped tracking \\\"reviewer\\\" — removed from " + fa + ", " + fb + " (" +
                      fb + " declared nothing else and was deleted). Sessions it was bound to"),
            std::string::npos)
      << line;
  EXPECT_FALSE(stdfs::exists(fb));
  // Taken after the answer has arrived, so the registry change must be in place by the time the
  // client is told.
  auto snap = d_->engine()->Reg()->Model().Snapshot();
  EXPECT_EQ(snap->FindAgent("agt_reviewer"), nullptr);
  ASSERT_NE(snap->FindSession("ses_a"), nullptr);
  EXPECT_EQ(snap->FindSession("ses_a")->AgentID, "");
  // The session itself survives; its agent is emptied and its binding goes from env to adhoc.
  EXPECT_EQ(snap->FindSession("ses_a")->BoundBy, "adhoc");

  // A built-in name is refused, a name that was not tracked succeeds without changing anything,
  // and a blank name is refused and echoed with its spaces.
  struct Case {
    std::string name, want;
  } cases[] = {
      {"mirel", R"("ok":false,"name":"mirel","created":false,"agent_id":null,"detail":"mirel is built into Kesh for every repository; it cannot be retired or untracked.")"},
      {"ghost", R"("ok":true,"name":"ghost","created":false,"agent_id":null,"detail":"\"ghost\" was not tracked, so nothing changed")"},
      {"   ", R"("ok":false,"name":"   ","created":false,"agent_id":null,"detail":"no agent name was given")"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ids differ per case, u-case-1 to u-case-3, so each answer is tied to its own question.
    const std::string id = "u-case-" + std::to_string(++n);
    const std::string got =
        Ask(R"({"type":"untrack_agent","name":")" + c.name + R"(","id":")" + id + R"("})", id);
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
}

// Nothing defines reviewer in this fresh checkout or under the temp HOME, so the request must
// fail.
TEST_F(TrackVerbs, TrackRefusesANameNoDefinitionHasAndWritesNothing) {
  const std::string a = Repo("a");
  const std::string line =
      Ask(R"({"type":"track_agent","name":"reviewer","repo":")" + a + R"(","id":"t1"})", "t1");
  EXPECT_NE(line.find(R"("ok":false,"name":"reviewer")"), std::string::npos) << line;
  EXPECT_NE(line.find("no definition named \\\"reviewer\\\" was found."), std::string::npos)
      << line;
  // Even the folder is missing, so the refusal comes before the first write.
  EXPECT_FALSE(stdfs::exists(a + "/.kesh"));
}

}  // namespace
}  // namespace kesh::daemon
