/*
 * Runs Store against temporary folders, with a map standing in for the environment, and checks the
 * files on disk as well as the returned values. Most tests let Capture make the records and then
 * change one thing, such as a mode, the owner, the folder or the socket, to see how the reading
 * side responds. Records that Capture would not write are put there by hand.
 */
#include "messaging/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "base/text/fmtv.h"
#include "base/strings.h"
#include "testing/temp_dir.h"

namespace kesh::messaging {
namespace {

using kesh::testing::ReadFile;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;

const Time kAt = FromUnix(1767225600, 123450000);  // 2026-01-01T00:00:00.12345Z

Store StoreIn(const TempDir& state, std::map<std::string, std::string> env) {
  Store s = NewStore(state.path());
  // A map replaces the process environment, so variables set where the tests run have no
  // influence.
  s.Env = platform::MapEnv(std::move(env));
  return s;
}

// A missing path gives 0, which no expected mode equals. The mask drops the file type and keeps
// the permission bits.
mode_t ModeOf(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(Credentials, CaptureWritesThePrivateRecord) {
  TempDir state;
  Store s = StoreIn(state, {{"CLAUDE_CODE_MESSAGING_SOCKET", "/tmp/cc/4242.sock"},
                            {"CLAUDE_CODE_MESSAGING_TOKEN", "tok<&>"}});
  s.Capture("SessionStart", "sess-1", "claude_code", "/work/shop", kAt);
  const std::string file = state.Sub("messaging-creds/sess-1.json");
  EXPECT_EQ(s.Path("sess-1"), file);
  // Compared byte for byte, which fixes the key order, the lack of spaces and the time format:
  // 123450000 nanoseconds are written as .12345, without trailing zeros.
  EXPECT_EQ(ReadFile(file),
            R"({"session_id":"sess-1","runtime":"claude_code","socket":"/tmp/cc/4242.sock",)"
            R"("pid":4242,"cwd":"/work/shop","at":"2026-01-01T00:00:00.12345Z",)"
            R"("token":"tok\u003c\u0026\u003e"})");
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(state.Sub("messaging-creds")), 0700u);

  std::optional<Credential> c = s.Get("sess-1");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Token.Reveal(), "tok<&>");
  EXPECT_EQ(c->PID, 4242);
  EXPECT_EQ(c->At, kAt);
}

// Each case differs in the environment, the event name or whether a file is already there. An
// absent token and an empty socket both stop the write, even at the start event.
TEST(Credentials, WhenCaptureWrites) {
  const std::map<std::string, std::string> both{{"CLAUDE_CODE_MESSAGING_SOCKET", "/s/abc.sock"},
                                                {"CLAUDE_CODE_MESSAGING_TOKEN", "t"}};
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string event;
    bool existing;
    bool want_write;
  } cases[] = {
      {"no token", {{"CLAUDE_CODE_MESSAGING_SOCKET", "/s/1.sock"}}, "SessionStart", false, false},
      {"empty socket", {{"CLAUDE_CODE_MESSAGING_SOCKET", ""}, {"CLAUDE_CODE_MESSAGING_TOKEN", "t"}},
       "SessionStart", false, false},
      {"start rewrites", both, "SessionStart", true, true},
      {"later hook keeps", both, "PostToolUse", true, false},
      {"later hook fills in", both, "PostToolUse", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    Store s = StoreIn(state, c.env);
    const std::string file = state.Sub("messaging-creds/x.json");
    if (c.existing) WriteFile(file, "old");
    s.Capture(c.event, "x", "claude_code", "", kAt);
    const std::string now = ReadFile(file);
    // A write shows as content that is neither empty nor the "old" put there beforehand.
    EXPECT_EQ(!now.empty() && now != "old", c.want_write) << now;
    if (c.want_write) {
      EXPECT_EQ(now.find("\"pid\""), std::string::npos);  // abc.sock: no pid
    }
  }
}

// Path and PidFromSocket work on strings alone, so the folder "/st" need not exist.
TEST(Credentials, StemsAndPids) {
  Store s = NewStore("/st");
  // Built in steps: g++ 12 at -O1 (the sanitizer build) warns falsely on
  // the chained operator+ form.
  std::string long_id(120, 'a');
  // The id has 120 + 2 + 78 = 200 bytes. The first 128 are the 120 a's, "/." and six b's; dropping
  // "/." afterwards leaves 126 characters.
  long_id += "/.";
  long_id.append(78, 'b');
  EXPECT_EQ(s.Path(long_id), "/st/messaging-creds/" + std::string(120, 'a') + "bbbbbb.json");
  EXPECT_EQ(s.Path("../.."), "");
  EXPECT_EQ(s.Path("a.b/c-d_e"), "/st/messaging-creds/abc-d_e.json");
  EXPECT_EQ(NewStore("").Path("x"), "");

  // "0.sock" and "-3.sock" are numbers but not above 0, while "77" shows that the suffix may be
  // missing.
  struct Case {
    std::string socket;
    int64_t pid;
  } cases[] = {{"/tmp/cc/4242.sock", 4242}, {"/tmp/cc/abc.sock", 0}, {"/tmp/0.sock", 0},
               {"/tmp/-3.sock", 0},         {"/tmp/77", 77},           {"", 0}};
  for (const Case& c : cases) EXPECT_EQ(PidFromSocket(c.socket), c.pid) << c.socket;
}

TEST(Credentials, ReadsOnlyOwnPrivateFilesInOwnFolder) {
  TempDir state;
  Store s = StoreIn(state, {{"CLAUDE_CODE_MESSAGING_SOCKET", "/s/1.sock"},
                            {"CLAUDE_CODE_MESSAGING_TOKEN", "t"}});
  s.Capture("SessionStart", "a", "claude_code", "", kAt);
  ASSERT_TRUE(s.Get("a"));

  const std::string file = s.Path("a");
  // Only the group read bit is added. The mode is put back below, so the next refusal can't come
  // from it.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  EXPECT_FALSE(s.Get("a")) << "group-readable";
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

  // The copy uses the same folder but claims another user id, so the folder check already fails
  // for both Get and Live.
  Store other = s;
  other.Owners.self = [] { return static_cast<uid_t>(4242); };
  EXPECT_FALSE(other.Get("a")) << "another user's file";
  EXPECT_TRUE(other.Live().empty());

  // Files "b" and "c" get mode 0600 so that they pass the privacy check and are refused for their
  // content.
  WriteFile(s.Path("b"), R"({"session_id":"b","socket":"/s/1.sock","token":""})");
  ::chmod(s.Path("b").c_str(), 0600);
  EXPECT_FALSE(s.Get("b")) << "no token";
  WriteFile(s.Path("c"), R"({"session_id":"c","socket":"/s/1.sock",)");
  ::chmod(s.Path("c").c_str(), 0600);
  EXPECT_FALSE(s.Get("c")) << "truncated";
}

// The link is in place before Capture runs, so making the folder finds the name taken. Capture
// must then notice that it is no real folder of ours and write nothing through it.
TEST(Credentials, ASymlinkedFolderIsNeitherReadNorWritten) {
  TempDir state, elsewhere;
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), state.Sub("messaging-creds").c_str()), 0);
  Store s = StoreIn(state, {{"CLAUDE_CODE_MESSAGING_SOCKET", "/s/1.sock"},
                            {"CLAUDE_CODE_MESSAGING_TOKEN", "t"}});
  s.Capture("SessionStart", "a", "claude_code", "", kAt);
  EXPECT_EQ(ReadFile(elsewhere.Sub("a.json")), "");

  // A complete private record whose socket path "/" exists: nothing but the folder check can keep
  // Get and Held from returning it.
  WriteFile(elsewhere.Sub("b.json"), R"({"session_id":"b","socket":"/","token":"t"})");
  ::chmod(elsewhere.Sub("b.json").c_str(), 0600);
  EXPECT_FALSE(s.Get("b"));
  EXPECT_TRUE(s.Held().empty());
  s.Drop("b");
  // Drop must not remove files through the link either.
  EXPECT_NE(ReadFile(elsewhere.Sub("b.json")), "");
}

TEST(Credentials, HeldDropsTheFilesOfGoneSockets) {
  TempDir state, sockets;
  WriteFile(sockets.Sub("1.sock"), "");  // stands in for a live socket
  Store s = NewStore(state.path());
  for (const auto& [id, sock] : {std::pair{"live", sockets.Sub("1.sock")},
                                 std::pair{"gone", sockets.Sub("2.sock")}}) {
    // The lookup is replaced before each Capture, so the two sessions get different sockets from
    // one store.
    s.Env = platform::MapEnv(
        {{"CLAUDE_CODE_MESSAGING_SOCKET", sock}, {"CLAUDE_CODE_MESSAGING_TOKEN", "t"}});
    s.Capture("SessionStart", id, "claude_code", "", kAt);
  }
  // The name ends in ".tmp", not ".json", so the listing passes it by.
  WriteFile(s.Path("gone") + ".tmp", "x");

  // Live has to run first, since Held removes the file that the next check looks for.
  EXPECT_EQ(s.Live().size(), 1u);
  EXPECT_NE(ReadFile(s.Path("gone")), "") << "Live drops nothing";
  std::vector<Credential> held = s.Held();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].SessionID, "live");
  EXPECT_EQ(ReadFile(s.Path("gone")), "");
  EXPECT_NE(ReadFile(s.Path("live")), "");

  // Drop doesn't ask about the socket: the file goes although "1.sock" still exists.
  s.Drop("live");
  EXPECT_EQ(ReadFile(s.Path("live")), "");
  EXPECT_TRUE(s.Held().empty());
}

// Streaming, FormatV and the JSON encoder have to agree, so no way of printing a Credential shows
// the token.
TEST(Credentials, PrintedAndEncodedWithTheTokenWithheld) {
  Credential c{"s", "claude_code", "/tmp/9.sock", 9, "", kAt, Secret("sekrit")};
  std::ostringstream os;
  os << c;
  EXPECT_FALSE(Contains(os.str(), "sekrit"));
  EXPECT_TRUE(Contains(os.str(), R"("token":"[withheld]")")) << os.str();
  EXPECT_EQ(FormatV(c), os.str());
  Result<std::string> j = json::Encode(c);
  ASSERT_TRUE(j);
  // The empty Cwd is left out of the record, while the pid, being 9 and not 0, is kept.
  EXPECT_EQ(*j, R"({"session_id":"s","runtime":"claude_code","socket":"/tmp/9.sock","pid":9,)"
                R"("at":"2026-01-01T00:00:00.12345Z","token":"[withheld]"})");
}

}  // namespace
}  // namespace kesh::messaging
