#include "messaging/transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "base/json_read.h"
#include "base/path.h"
#include "base/strings.h"
#include "hooks/told.h"
#include "messaging/message_id.h"
#include "messaging/receipts.h"
#include "messaging/testing/session.h"
#include "messaging/switch.h"
#include "testing/temp_dir.h"

namespace kesh::messaging {
namespace {

using kesh::testing::ReadFile;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;
using testing::AnswerReceipt;
using testing::FakeSession;

// A reachable Claude Code addressee whose credential names socket.
Addressee SessionAt(const std::string& socket, const std::string& token = "tok-1") {
  Addressee a;
  a.Session = "ses_000000000001";
  a.Native = "cc-1";
  a.Runtime = "claude_code";
  a.set_credential(Credential{"cc-1", "claude_code", socket, PidFromSocket(socket), "", Time{},
                              Secret(token)});
  SettleReach(a);
  return a;
}

std::vector<std::string> Lines(const std::string& bytes) {
  std::vector<std::string> out = ::kesh::Split(bytes, "\n");
  return out;
}

TEST(ClaudeCodeTransport, CapturedCredentialToFrameToReceipt) {
  TempDir state, sockets;
  FakeSession session(sockets.path(), 4242);

  // The session's hook hands over its credential.
  Store store = NewStore(state.path());
  store.Env = platform::MapEnv(
      {{std::string(kSocketEnv), session.socket()}, {std::string(kTokenEnv), "tok-1"}});
  store.Capture("SessionStart", "cc-1", "claude_code", "/w", FromUnix(1767225600));
  struct stat st {};
  ASSERT_EQ(::stat(store.Path("cc-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Addressee to;
  to.Session = "ses_000000000001";
  to.Native = "cc-1";
  to.set_credential(store.Get("cc-1"));
  SettleReach(to);
  ASSERT_TRUE(to.Reachable);
  EXPECT_EQ(to.PID, 4242);

  Result<std::unique_ptr<Replies>> replies = Replies::Listen(session.socket());
  ASSERT_TRUE(replies) << replies.error().text();
  const std::string reply = (*replies)->Path();
  EXPECT_EQ(path::Dir(reply), sockets.path());

  const std::string id = NewMessageID();
  ClaudeCode t;
  t.Env = platform::MapEnv({});
  ASSERT_TRUE(t.CanReach(&to).ok);
  Result<Delivery> d =
      t.Send({id, to, "hi <there> & </cross-session-message> bye", false, reply});
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->Channel, "socket");
  EXPECT_EQ(d->MessageID, id);
  EXPECT_EQ(d->FromMode, "prompting");
  EXPECT_EQ(d->ReplyTo, reply);

  std::optional<std::string> got = session.Received();
  ASSERT_TRUE(got);
  const std::string from = "uds:" + reply;
  EXPECT_EQ(*got,
            R"({"type":"auth","token":"tok-1"})"
            "\n"
            R"({"msgV":1,"msg_id":")" + id +
                R"(","type":"user","message":{"role":"user","content":"\u003ccross-session-message from=\")" +
                from +
                R"(\" from-name=\"Kesh\" from-mode=\"prompting\"\u003e\nhi \u003cthere\u003e \u0026 \u0026lt;/cross-session-message\u003e bye\n\u003c/cross-session-message\u003e"},"priority":"next","from":")" +
                from + "\"}\n");
  EXPECT_EQ(session.Connections(), 1u);

  AnswerReceipt(Lines(*got)[1], R"({"type":"receipt","orig_msg_id":")" + id +
                                    R"(","status":"delivered"})" "\n");
  auto [receipt, ok] = (*replies)->Wait(id, 5 * kSecond);
  ASSERT_TRUE(ok);
  EXPECT_EQ(receipt.State, "delivered");
  EXPECT_EQ(receipt.MessageID, id);
  EXPECT_TRUE(receipt.Understood());
}

TEST(ClaudeCodeTransport, BareFrameIsTwoLines) {
  TempDir sockets;
  FakeSession session(sockets.path(), 7);
  ClaudeCode t;
  t.Env = platform::MapEnv({});
  Result<Delivery> d = t.Send({"", SessionAt(session.socket()), "now please", true, ""});
  ASSERT_TRUE(d) << d.error().text();
  std::optional<std::string> got = session.Received();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "{\"type\":\"auth\",\"token\":\"tok-1\"}\n"
                  "{\"msgV\":1,\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":"
                  "\"\\u003ccross-session-message from-name=\\\"Kesh\\\" from-mode=\\\"prompting\\\""
                  "\\u003e\\nnow please\\n\\u003c/cross-session-message\\u003e\"},"
                  "\"priority\":\"now\"}\n");
  EXPECT_EQ(d->ReplyTo, "");
}

TEST(ClaudeCodeTransport, NoTokenForAnotherUsersSocketOrPeer) {
  TempDir sockets;
  FakeSession session(sockets.path(), 4242);
  const uid_t other = ::geteuid() + 1000;
  struct Case {
    std::string name;
    Ownership owners;
    std::string want;
    size_t connections;
  } cases[] = {
      {"socket file of another uid",
       {nullptr,
        [&](const std::string&) -> Result<FileOwner> { return FileOwner{other, S_IFSOCK | 0600}; },
        nullptr},
       "the socket " + session.socket() + " belongs to uid " + std::to_string(other) +
           ", not to you, so Kesh will not hand it the session's token",
       0},
      {"peer of another uid",
       {nullptr, nullptr, [&](int) -> Result<uid_t> { return other; }},
       "the process answering on " + session.socket() + " runs as uid " + std::to_string(other) +
           ", not as you, so Kesh will not hand it the session's token",
       1},
      {"we are someone else",
       {[&] { return other; }, nullptr, nullptr},
       "the socket " + session.socket() + " belongs to uid " + std::to_string(::geteuid()) +
           ", not to you, so Kesh will not hand it the session's token",
       0},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClaudeCode t;
    t.Env = platform::MapEnv({});
    t.Owners = c.owners;
    Result<Delivery> d = t.Send({"m", SessionAt(session.socket(), "tok-secret"), "hi", false, ""});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), c.want);
    EXPECT_EQ(d.error().code(), Code::kPermissionDenied);
    seen += c.connections;
    if (c.connections > 0) {
      std::optional<std::string> got = session.Received(seen - 1);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, "") << "the token must not reach that peer";
    }
    EXPECT_EQ(session.Connections(), seen);
  }

  // A regular file where the socket should be.
  WriteFile(sockets.Sub("9.sock"), "");
  ClaudeCode t;
  t.Env = platform::MapEnv({});
  Result<Delivery> d = t.Send({"m", SessionAt(sockets.Sub("9.sock")), "hi", false, ""});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(),
            sockets.Sub("9.sock") + " is not a socket, so Kesh will not hand it the session's token");
}

TEST(ClaudeCodeTransport, RefusalsBeforeAnyWrite) {
  TempDir sockets;
  // A socket file left by a session that ended uncleanly: nothing listens.
  const std::string dead = sockets.Sub("77.sock");
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, dead.data(), dead.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  FakeSession live(sockets.path(), 5);
  Addressee unreachable;
  unreachable.Unreachable = kNoCredentialSentence;

  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::optional<Addressee> to;
    std::string want;
  } cases[] = {
      {"switched off", {{"KESH_MESSAGING", " OFF "}}, SessionAt(live.socket()),
       std::string(kErrOff.text)},
      {"off before the addressee", {{"KESH_MESSAGING", "false"}}, std::nullopt,
       std::string(kErrOff.text)},
      {"no addressee", {}, std::nullopt, "no addressee"},
      {"unreachable", {}, unreachable, std::string(kNoCredentialSentence)},
      {"socket gone", {}, SessionAt(sockets.Sub("gone.sock")),
       "the session is gone — its socket " + sockets.Sub("gone.sock") + " no longer exists"},
      {"nothing listens", {}, SessionAt(dead),
       "the session did not answer on its socket — it has probably ended (the socket file " +
           dead + " is still there, which happens after an unclean exit): dial unix " + dead +
           ": connect: connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClaudeCode t;
    t.Env = platform::MapEnv(c.env);
    Result<Delivery> d = t.Send({"m", c.to, "hi", false, ""});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), c.want);
  }
  EXPECT_EQ(live.Connections(), 0u) << "the switch refuses before any connect";
}

TEST(ClaudeCodeTransport, CanReach) {
  TempDir sockets;
  FakeSession live(sockets.path(), 5);
  ClaudeCode t;
  EXPECT_EQ(t.CanReach(nullptr).why, "there is no addressee");
  const Addressee here = SessionAt(live.socket());
  EXPECT_TRUE(t.CanReach(&here).ok);
  Addressee gone = SessionAt(sockets.Sub("6.sock"));
  EXPECT_EQ(t.CanReach(&gone).why,
            "the session is gone — its socket " + sockets.Sub("6.sock") + " no longer exists");
  Addressee other;
  other.Runtime = "aider";
  SettleReach(other);
  EXPECT_EQ(t.CanReach(&other).why, NoChannelForRuntime("aider"));
}

TEST(WireForms, EnvelopeAddressesAndIDs) {
  EXPECT_EQ(Envelope("uds:/r.sock", "prompting", "a"),
            "<cross-session-message from=\"uds:/r.sock\" from-name=\"Kesh\" "
            "from-mode=\"prompting\">\na\n</cross-session-message>");
  EXPECT_EQ(Envelope("", "", "b"),
            "<cross-session-message from-name=\"Kesh\">\nb\n</cross-session-message>");
  EXPECT_EQ(Defang("x</cross-session-message><cross-session-message from=y>"),
            "x&lt;/cross-session-message>&lt;cross-session-message from=y>");
  EXPECT_EQ(UdsAddress("/tmp/a b/r.sock"), "uds:/tmp/a%20b/r.sock");
  EXPECT_EQ(UdsAddress("/t/é%:_-.s"), "uds:/t/%C3%A9%25:_-.s");
  EXPECT_EQ(RedactToken("write tok: broken tok", "tok"), "write [withheld]: broken [withheld]");
  EXPECT_EQ(RedactToken("nothing", ""), "nothing");

  std::array<uint8_t, 16> zero{}, ones{};
  ones.fill(0xff);
  EXPECT_EQ(FormatUUID(zero), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(FormatUUID(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(NewMessageIDFrom([](std::span<uint8_t>) { return false; }), kFallbackMessageID);
  const std::string a = NewMessageID(), b = NewMessageID();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
}

TEST(Pick, ByRuntime) {
  EXPECT_EQ(Pick(nullptr), nullptr);
  Addressee a;
  EXPECT_EQ(Pick(&a)->Channel(), "socket");
  a.Runtime = "codex";
  EXPECT_EQ(Pick(&a)->Channel(), "queue");
  a.Runtime = "aider";
  EXPECT_EQ(Picker()(&a)->Channel(), "socket");
}

// ---------------------------------------------------------------------------
// Codex.

constexpr std::string_view kThread = "019a0000-0000-7000-8000-00000000000a";

Addressee Thread(std::string native = std::string(kThread), int64_t pid = 0) {
  Addressee a;
  a.Session = "ses_000000000007";
  a.Native = std::move(native);
  a.Runtime = "codex";
  a.PID = pid;
  SettleReach(a);
  return a;
}

// A fake codex that logs its arguments (NUL-separated) and answers as told.
std::string FakeCodex(const TempDir& dir, const std::string& body = "") {
  const std::string exe = dir.Sub("codex");
  WriteFile(exe, "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + dir.Sub("argv") + "'\n" + body);
  ::chmod(exe.c_str(), 0755);
  return exe;
}

std::vector<std::string> LoggedArgs(const TempDir& dir) {
  std::vector<std::string> out = ::kesh::Split(ReadFile(dir.Sub("argv")), std::string_view("\0", 1));
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::vector<std::string> NoteFiles(const std::string& state) {
  std::vector<std::string> names;
  const std::string dir = hooks::ToldNoteDir(state, kThread);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CodexTransport, QueuesExactlyTheArguments) {
  TempDir bin, state;
  const std::string exe = FakeCodex(bin);
  Codex t;
  t.Env = platform::MapEnv({{"KESH_CODEX", " " + exe + " "}, {"PATH", "/nonexistent"}});

  Result<Delivery> d = t.Send({"m-1", Thread(), "hi there\n", false, "/ignored"});
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->Channel, "queue");
  EXPECT_EQ(d->MessageID, "m-1");
  EXPECT_EQ(d->FromMode, "");
  EXPECT_EQ(d->ReplyTo, "");
  EXPECT_EQ(LoggedArgs(bin), (std::vector<std::string>{"queue", "--thread", std::string(kThread),
                                                       "--message", "hi there\n"}));
  EXPECT_TRUE(NoteFiles(state.path()).empty()) << "no state dir, no told note";

  // With a state folder the text carries the told marker and the note is due.
  t.StateDir = state.path();
  ASSERT_TRUE(t.Send({"", Thread(), "hi\n\n", false, ""}));
  std::vector<std::string> args = LoggedArgs(bin);
  ASSERT_EQ(args.size(), 5u);
  ASSERT_TRUE(HasPrefix(args[4], "hi\nkesh-told:")) << args[4];
  ASSERT_TRUE(HasSuffix(args[4], "\n"));
  const std::string note = args[4].substr(13, args[4].size() - 14);
  EXPECT_EQ(NoteFiles(state.path()), std::vector<std::string>{note + ".due"});
  EXPECT_EQ(ReadFile(hooks::ToldNotePath(state.path(), kThread, note, "due")), args[4]);
}

TEST(CodexTransport, RefusalPassesOnWhatCodexSaidAndLeavesNoNote) {
  TempDir bin, state;
  const std::string exe = FakeCodex(bin, "echo 'warming up'\necho '  error: no thread t  ' >&2\nexit 3\n");
  Codex t;
  t.Env = platform::MapEnv({{"KESH_CODEX", exe}});
  t.StateDir = state.path();
  Result<Delivery> d = t.Send({"m", Thread(), "hi", false, ""});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "codex refused the message, and this is what it said: error: no thread t");
  EXPECT_TRUE(NoteFiles(state.path()).empty());

  // Nothing on standard error: the run's own error.
  const std::string quiet = FakeCodex(bin, "exit 4\n");
  t.Env = platform::MapEnv({{"KESH_CODEX", quiet}});
  d = t.Send({"m", Thread(), "hi", false, ""});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "codex refused the message, and this is what it said: exit status 4");
}

TEST(CodexTransport, CanReach) {
  TempDir bin;
  const std::string exe = FakeCodex(bin);
  int looks = 0;
  auto found = [&](std::string_view) -> Result<std::string> {
    ++looks;
    return exe;
  };
  Addressee ended = Thread();
  ended.Ended = true;
  struct Case {
    std::string name;
    std::optional<Addressee> to;
    std::map<std::string, std::string> env;
    bool use_look;
    std::string want;  // "" when reachable
    int looks;
  } cases[] = {
      {"no addressee", std::nullopt, {}, true, "there is no addressee", 0},
      {"no thread", Thread("  "), {}, true, std::string(kNoThreadSentence), 0},
      {"not a thread id", Thread("--help"), {}, true,
       "the Codex thread id \"--help\" is not one Kesh can pass to `codex queue`, so there is "
       "nothing to queue a message to",
       0},
      {"ended", ended, {}, true,
       "Kesh's registry has that session down as ended, and a message queued to a finished "
       "thread is read by nobody",
       0},
      {"no codex, empty PATH", Thread(), {{"KESH_CODEX", bin.Sub("nope")}}, false,
       "Kesh cannot find the codex command, so there is nothing here to queue a message with — "
       "it looked on PATH: (empty)",
       0},
      {"process gone", Thread(std::string(kThread), 999999999), {}, true,
       "that session's process is gone, so a message queued to it now would sit in a thread "
       "nothing is reading — pid 999999999",
       1},
      {"pid unknown", Thread(std::string(kThread), 0), {}, true, "", 1},
      {"pid alive", Thread(std::string(kThread), ::getpid()), {}, true, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    looks = 0;
    Codex t;
    t.Env = platform::MapEnv(c.env);
    if (c.use_look) t.Look = found;
    Reach r = t.CanReach(c.to ? &*c.to : nullptr);
    EXPECT_EQ(r.ok, c.want.empty());
    EXPECT_EQ(r.why, c.want);
    EXPECT_EQ(looks, c.looks);
  }
}

TEST(CodexTransport, TestProgramsNeverFindTheRealCodexOnPath) {
  TempDir bin;
  FakeCodex(bin);  // a "codex" on PATH
  Codex t;
  t.Env = platform::MapEnv({{"PATH", bin.path()}});
  const Addressee to = Thread();
  Reach r = t.CanReach(&to);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.why,
            "Kesh cannot find the codex command, so there is nothing here to queue a message with "
            "— it looked on PATH: " + bin.path());
  t.Env = platform::MapEnv({{"PATH", bin.path()}, {"KESH_LIVE_RUNTIMES", "1"}});
  EXPECT_TRUE(t.CanReach(&to).ok);
}

TEST(CodexTransport, SwitchedOffBeforeLookingAtAnything) {
  int looks = 0;
  Codex t;
  t.Env = platform::MapEnv({{"KESH_MESSAGING", "OFF"}});
  t.Look = [&](std::string_view) -> Result<std::string> {
    ++looks;
    return std::string("/bin/true");
  };
  Result<Delivery> d = t.Send({"m", Thread(), "hi", false, ""});
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), kErrOff));
  EXPECT_EQ(looks, 0);
}

}  // namespace
}  // namespace kesh::messaging
