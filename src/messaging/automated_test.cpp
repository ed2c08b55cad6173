#include "messaging/automated.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "base/json_read.h"
#include "base/strings.h"
#include "hooks/told.h"
#include "messaging/credentials.h"
#include "messaging/directory.h"
#include "messaging/switch.h"
#include "messaging/testing/session.h"
#include "messaging/transport.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::messaging {
namespace {

using ::kesh::testing::ReadFile;
using ::kesh::testing::ScopedEnv;
using ::kesh::testing::TempDir;
using ::kesh::testing::WriteFile;
using testing::FakeSession;

const Time kAutoNow = FromUnix(1767225600);
constexpr std::string_view kAutoThread = "019a0000-0000-7000-8000-0000000000a1";

// Keeps the session's credential the way its hook would, mode 0600.
void KeepCredential(const std::string& state, const std::string& native,
                    const std::string& socket, const std::string& token) {
  Store store = NewStore(state);
  store.Env = platform::MapEnv({{std::string(kSocketEnv), socket}, {std::string(kTokenEnv), token}});
  store.Capture("SessionStart", native, "claude_code", "/work/ostra", kAutoNow);
  struct stat st {};
  ASSERT_EQ(::stat(store.Path(native).c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AutomatedNotice, BodyIsThePreambleAndTheTrimmedWords) {
  EXPECT_EQ(AutomatedBody("  \n The pull request merged.\n\n\n"),
            "[Kesh automated — no human typed this]\n"
            "\n"
            "Kesh composed this itself. No human is waiting on a reply in a chat window. This is "
            "the daemon telling you a fact it observed, or asking you to correct a record it "
            "cannot correct on its own. However your runtime delivered it — as a message from "
            "another session, or as a queued turn — that is right about the pipe and wrong about "
            "the speaker. When Kesh carries your OWNER's words it says so in its first line, and "
            "this is not that.\n"
            "\n"
            "The pull request merged.\n");
}

TEST(AutomatedNotice, RefusalsBeforeSending) {
  TempDir state, sockets;
  FakeSession live(sockets.path(), 4300);
  KeepCredential(state.path(), "cc-live", live.socket(), "tok-live");
  ScopedEnv on("KESH_MESSAGING", "on");

  struct Case {
    std::string name;
    std::string switch_word;
    AutomatedQuery q;
    std::string want;
  } cases[] = {
      {"switched off, though the session is live", "off",
       {.Native = "cc-live", .Ask = "hi"}, std::string(kErrOff.text)},
      {"no native id", "on", {.Native = "  \t", .Runtime = "claude_code", .Ask = "hi"},
       "Kesh does not know which runtime session this came from"},
      {"a runtime without a channel", "on",
       {.Native = "cc-live", .Runtime = "aider", .Ask = "hi"}, NoChannelForRuntime("aider")},
      {"no credential", "on", {.Native = "cc-other", .Ask = "hi"},
       "Kesh holds no messaging credential for this session"},
      {"codex without a process id", "on",
       {.Native = std::string(kAutoThread), .Runtime = "codex", .Ask = "hi"},
       "Kesh cannot confirm the Codex session is still running — it holds no process id for it, "
       "and the queue would accept a message to a finished thread"},
      {"codex marked ended", "on",
       {.Native = std::string(kAutoThread), .Runtime = "codex", .Ended = true, .Ask = "hi"},
       "Kesh's registry has that session down as ended, and a message queued to a finished "
       "thread is read by nobody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv word("KESH_MESSAGING", c.switch_word);
    AutomatedResult r = SendAutomated()(state.path(), c.q, kAutoNow);
    EXPECT_EQ(r, (AutomatedResult{false, c.want, false, ""}));
  }
  EXPECT_EQ(live.Connections(), 0u);
}

TEST(AutomatedNotice, SocketGetsTheAuthLineAndOneBareFrame) {
  TempDir state, sockets;
  FakeSession live(sockets.path(), 4301);
  KeepCredential(state.path(), "cc-1", live.socket(), "tok-9");
  ScopedEnv on("KESH_MESSAGING", "on");

  // No runtime given: the credential's is taken.
  AutomatedResult r = DeliverAutomated(
      state.path(), {.Native = " cc-1 ", .Session = "ses_1", .Ask = "Your PR #12 merged.\n\n"},
      kAutoNow);
  EXPECT_EQ(r, (AutomatedResult{true, "", false, "socket"}));

  std::optional<std::string> got = live.Received();
  ASSERT_TRUE(got);
  std::vector<std::string> lines = ::kesh::Split(*got, "\n");
  ASSERT_EQ(lines.size(), 3u) << *got;
  EXPECT_EQ(lines[0], R"({"type":"auth","token":"tok-9"})");
  EXPECT_EQ(lines[2], "");
  Result<json::Document> frame = json::Document::Parse(lines[1]);
  ASSERT_TRUE(frame);
  EXPECT_FALSE(frame->root().Get("msg_id").valid());
  EXPECT_FALSE(frame->root().Get("from").valid());
  EXPECT_EQ(frame->root().Get("priority").String(), "next");
  EXPECT_EQ(frame->root().Get("type").String(), "user");
  EXPECT_EQ(frame->root().Get("message").Get("content").String(),
            Envelope("", "prompting", std::string(kAutomatedPreamble) + "Your PR #12 merged.\n"));
  EXPECT_EQ(live.Connections(), 1u);
}

TEST(AutomatedNotice, SocketWithoutListenerIsTransient) {
  TempDir state, sockets;
  const std::string dead = sockets.Sub("4302.sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, dead.data(), dead.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  KeepCredential(state.path(), "cc-2", dead, "tok-2");
  ScopedEnv on("KESH_MESSAGING", "on");

  AutomatedResult r =
      DeliverAutomated(state.path(), {.Native = "cc-2", .Runtime = "claude_code", .Ask = "hi"},
                       kAutoNow);
  EXPECT_FALSE(r.Sent);
  EXPECT_TRUE(r.Transient);
  EXPECT_TRUE(HasPrefix(r.Why, "the session did not answer on its socket")) << r.Why;
  EXPECT_EQ(r.Why.find("tok-2"), std::string::npos);
}

TEST(AutomatedNotice, CodexQueueGetsTheToldMarkerAndLeavesANote) {
  TempDir state, bin;
  const std::string exe = bin.Sub("codex");
  WriteFile(exe, "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + bin.Sub("argv") + "'\n");
  ::chmod(exe.c_str(), 0755);
  ScopedEnv env("KESH_MESSAGING", "on");
  env.Set("KESH_CODEX", exe);

  AutomatedResult r = DeliverAutomated(state.path(),
                                       {.Native = std::string(kAutoThread),
                                        .Session = "ses_7",
                                        .Runtime = "codex",
                                        .PID = ::getpid(),
                                        .Ask = "The plan step ended."},
                                       kAutoNow);
  EXPECT_EQ(r, (AutomatedResult{true, "", false, "queue"}));

  std::vector<std::string> args = ::kesh::Split(ReadFile(bin.Sub("argv")), std::string_view("\0", 1));
  ASSERT_EQ(args.size(), 6u);  // the last is empty, after the final NUL
  EXPECT_EQ(args[0], "queue");
  EXPECT_EQ(args[1], "--thread");
  EXPECT_EQ(args[2], kAutoThread);
  EXPECT_EQ(args[3], "--message");
  const std::string body = std::string(kAutomatedPreamble) + "The plan step ended.\n";
  ASSERT_TRUE(HasPrefix(args[4], body + std::string(hooks::kToldMarker))) << args[4];
  // The note's id is in the marker line, stamped with the notice's time.
  const std::string id = args[4].substr(body.size() + hooks::kToldMarker.size());
  ASSERT_TRUE(HasSuffix(id, "\n"));
  const std::string note = id.substr(0, id.size() - 1);
  EXPECT_TRUE(HasPrefix(note, "20260101T000000-")) << note;
  EXPECT_EQ(ReadFile(hooks::ToldNotePath(state.path(), kAutoThread, note, "due")), args[4]);
}

}  // namespace
}  // namespace kesh::messaging
