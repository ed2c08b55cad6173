// `kesh tell` through the real binary: two Claude Code sessions started by
// hooks under fake `claude` processes, bound by `kesh session bind`, in a
// real checkout with an origin; the message reaches the other session's
// stand-in messaging socket.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/strings.h"
#include "cli/common/testing/e2e_home.h"
#include "messaging/testing/session.h"

namespace kesh::cli::e2e {
namespace {

bool WaitFile(const std::string& path, Duration timeout) {
  const auto deadline = SteadyClock::now() + std::chrono::nanoseconds(timeout.count());
  while (SteadyClock::now() < deadline) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// A fake runtime: a script called claude that starts its session with a
// hook, binds it once the daemon has it, runs the commands file it is
// handed (as its child), then idles until killed. Writes <dir>/ready when
// bound and <dir>/done after.
std::string FakeClaude(const std::string& dir, const std::string& repo, const std::string& native,
                       const std::string& agent) {
  const std::string script = dir + "/claude";
  WriteText(script,
            "#!/bin/sh\n"
            "cd " + repo + "\n"
            "printf '%s' '{\"session_id\":\"" + native + "\",\"cwd\":\"" + repo +
                "\",\"hook_event_name\":\"SessionStart\",\"source\":\"startup\"}' | " KESH_BINARY
                " hook SessionStart --runtime claude_code\n"
            // The bind resolves this session from the registry: until the
            // daemon has applied the hook it is not there, and the other
            // live session in the same folder would be taken for it.
            "i=0\n"
            "until " KESH_BINARY " sessions --json 2>/dev/null | grep -q '\"native_session_id\": *\"" +
                native + "\"'; do\n"
            "  i=$((i+1)); [ $i -ge 300 ] && break; sleep 0.1\n"
            "done\n" KESH_BINARY " session bind " + agent + " > " + dir + "/bind.out 2>&1\n"
            "touch " + dir + "/ready\n"
            "while [ ! -f " + dir + "/go ]; do sleep 0.05; done\n"
            "[ -f " + dir + "/cmd ] && sh " + dir + "/cmd\n"
            "touch " + dir + "/done\n"
            "exec sleep 60\n",
            0755);
  return script;
}

TEST(TellVerb, TheCoordinatorsQuestionReachesMirelsSocket) {
  Home h;
  const std::string repo = h.home() + "/widgets";
  std::filesystem::create_directories(repo);
  ASSERT_EQ(RunProgram({"/usr/bin/git", "-C", repo, "init", "-q"}, {"PATH=/usr/bin:/bin"}).exit_code, 0);
  ASSERT_EQ(RunProgram({"/usr/bin/git", "-C", repo, "remote", "add", "origin",
                        "https://github.com/acme/widgets.git"},
                       {"PATH=/usr/bin:/bin"})
                .exit_code,
            0);
  auto d = h.Daemon();
  ASSERT_TRUE(d->WaitErr(kServing, kStartWithin)) << d->Out() << d->Err();

  TempDir cdir, mdir, sockets;
  messaging::testing::FakeSession mirel_socket(sockets.path(), 5151);
  messaging::testing::FakeSession coord_socket(sockets.path(), 5152);
  Background mirel({FakeClaude(mdir.path(), repo, "cc-mirel", "mirel")},
                   h.Env({"CLAUDE_CODE_MESSAGING_SOCKET=" + mirel_socket.socket(),
                          "CLAUDE_CODE_MESSAGING_TOKEN=tok-m"}));
  ASSERT_TRUE(WaitFile(mdir.Sub("ready"), 20 * kSecond)) << d->Err();
  WriteText(mdir.Sub("go"), "");

  WriteText(cdir.Sub("cmd"), std::string(KESH_BINARY) + " tell mirel \"is P-3 ready?\" > " +
                                 cdir.Sub("out") + " 2> " + cdir.Sub("err") + "; echo $? > " +
                                 cdir.Sub("rc") + "\n" + KESH_BINARY + " tell mirel --who > " +
                                 cdir.Sub("who") + "; echo $? > " + cdir.Sub("who.rc") + "\n");
  Background coord({FakeClaude(cdir.path(), repo, "cc-coord", "kesh-coordinator")},
                   h.Env({"CLAUDE_CODE_MESSAGING_SOCKET=" + coord_socket.socket(),
                          "CLAUDE_CODE_MESSAGING_TOKEN=tok-c"}));
  ASSERT_TRUE(WaitFile(cdir.Sub("ready"), 20 * kSecond));
  WriteText(cdir.Sub("go"), "");
  ASSERT_TRUE(WaitFile(cdir.Sub("done"), 30 * kSecond));

  const std::string out = kesh::testing::ReadFile(cdir.Sub("out"));
  EXPECT_EQ(TrimSpace(kesh::testing::ReadFile(cdir.Sub("rc"))), "0")
      << out << kesh::testing::ReadFile(cdir.Sub("err")) << kesh::testing::ReadFile(mdir.Sub("bind.out"))
      << kesh::testing::ReadFile(cdir.Sub("bind.out"));
  EXPECT_TRUE(HasPrefix(out, "Kesh told ses_")) << out;
  EXPECT_TRUE(HasSuffix(out, " (mirel) through socket.\n")) << out;
  std::optional<std::string> got = mirel_socket.Received();
  ASSERT_TRUE(got) << "mirel's socket heard nothing";
  EXPECT_TRUE(Contains(*got, "says, through Kesh: is P-3 ready?")) << *got;
  EXPECT_TRUE(Contains(*got, "Answer it with: kesh tell kesh-coordinator --session ses_")) << *got;
  // --who names the one live session and sends nothing more.
  EXPECT_EQ(TrimSpace(kesh::testing::ReadFile(cdir.Sub("who.rc"))), "0");
  const std::string who = kesh::testing::ReadFile(cdir.Sub("who"));
  EXPECT_TRUE(HasPrefix(who, "ses_") && who.size() == 17) << who;
  EXPECT_TRUE(Contains(out, std::string(TrimSpace(who)))) << "told another session than --who names";
  EXPECT_EQ(mirel_socket.Connections(), 1u);
  EXPECT_EQ(coord_socket.Connections(), 0u) << "the caller was told its own message";
  EXPECT_FALSE(std::filesystem::exists(h.state() + "/messages")) << "a thread was written";
  StopAndExpectDrain(*d);
}

}  // namespace
}  // namespace kesh::cli::e2e
