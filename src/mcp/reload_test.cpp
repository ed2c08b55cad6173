/*
 * Pins the reload path from its small parts up to a whole swap with a fake exec. The watch test
 * feeds stamps by hand, other tests use real files in a temporary folder, and the resume test
 * makes a round trip through the environment. The last test joins these: a rewritten file arms the
 * watcher, swap takes the stamp and calls exec_self, and a failure reaches the sentence that tool
 * texts carry. It changes the process-wide self stamp and failure reason, and resets both at its
 * end.
 */
#include "mcp/reload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "mcp/self_stamp.h"
#include "testing/temp_dir.h"

namespace kesh::mcp {
namespace {

TEST(MCPPollInterval, WholeMillisecondsAboveZeroElseThreeSeconds) {
  struct Case {
    std::optional<std::string> value;
    Duration want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 3 * kSecond}, {"0", 3 * kSecond}, {"-5", 3 * kSecond},
      {"x", 3 * kSecond},          {"1.5", 3 * kSecond}, {"200", 200 * kMillisecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    EXPECT_EQ(MCPPollInterval(c.value), c.want);
  }
}

// Arming takes two sightings of the same new stamp, which keeps a file that is still being written
// from counting. In {a, base, a} the middle look neither arms nor resets anything, and a failed
// look is passed over the same way. In {a, b, a} the b does replace a, so nothing settles.
TEST(MCPWatch, ArmsOnTheSecondEqualLookAndHandsTheStampOverOnce) {
  const MCPStamp base{100, FromUnix(1)}, a{200, FromUnix(2)}, b{300, FromUnix(3)};
  struct Case {
    const char* name;
    std::vector<std::optional<MCPStamp>> looks;
    bool armed;
  };
  const std::vector<Case> cases = {
      {"a stamp that changes on every look", {a, b, a, b, a, b}, false},
      {"two equal looks", {a, a}, true},
      {"the running build between two equal looks", {a, base, a}, true},
      {"a failed look between them", {a, std::nullopt, a}, true},
      {"only the running build", {base, base, base}, false},
      {"one look", {a}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MCPWatch w("/nowhere", base, true, kSecond);
    for (const auto& l : c.looks) w.Observe(l);
    EXPECT_EQ(w.IsArmed(), c.armed);
  }
  MCPWatch w("/nowhere", base, true, kSecond);
  w.Observe(a);
  w.Observe(a);
  ASSERT_EQ(w.Take(), a);
  EXPECT_FALSE(w.Take()) << "taken once";
  // Take made a the base, so two more looks at it count as the running build, like {base, base,
  // base} above. Without that, a failed swap would be tried again and again on the same file.
  w.Observe(a);
  w.Observe(a);
  EXPECT_FALSE(w.IsArmed()) << "the taken stamp is the new base";
  w.Observe(b);
  w.Observe(b);
  EXPECT_TRUE(w.IsArmed()) << "a later change arms again";
}

TEST(LookAt, OnlyAnExecutableRegularFileCounts) {
  testing::TempDir dir;
  const std::string f = dir.Sub("kesh");
  testing::WriteFile(f, "x");
  ::chmod(f.c_str(), 0644);
  EXPECT_FALSE(LookAt(f)) << "no execute bit";
  ::chmod(f.c_str(), 0744);
  ASSERT_TRUE(LookAt(f));
  EXPECT_EQ(LookAt(f)->size, 1);
  // Folders usually carry execute bits too, so the mode alone would let this one through.
  EXPECT_FALSE(LookAt(dir.path())) << "a folder";
  EXPECT_FALSE(LookAt(dir.Sub("missing")));
}

TEST(MCPResume, TheResumedEnvironmentHoldsOneOfEachAndDecodesBack) {
  // Both resume variables appear twice here. All four old entries must go and one new pair be
  // appended, since getenv commonly returns the first match and a leftover would hide the new
  // value.
  const std::vector<std::string> env = {"HOME=/h", "KESH_MCP_RESUMED=1", "KESH_MCP_RESUME={}",
                                        "KESH_MCP_RESUMED=", "PATH=/bin", "KESH_MCP_RESUME="};
  MCPResume r;
  r.session.initialized = true;
  r.session.client_protocol = "2025-06-18";
  r.session.client_info.bytes = R"({"name":"c"})";
  r.from = BuildStamp{"", "abc123", "2026-12-17T20:00:00Z", "linux/amd64"};
  r.generation = 2;
  auto json = json::Encode(r);
  ASSERT_TRUE(json);
  EXPECT_EQ(ResumedEnv(env, *json),
            (std::vector<std::string>{"HOME=/h", "PATH=/bin", "KESH_MCP_RESUMED=1",
                                      "KESH_MCP_RESUME=" + *json}));
  auto back = MCPResumeFromEnv("1", *json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->generation, 2);
  EXPECT_EQ(back->from.commit, "abc123");
  EXPECT_EQ(back->session.client_info.bytes, R"({"name":"c"})");
  EXPECT_EQ(Describe(back->from), "kesh 0.0.0-dev · abc123 · built 2026-12-17T20:00:00Z · linux/amd64");

  // A resume that cannot be decoded still yields a session marked initialized, because the client
  // sent its initialize before the swap and has no reason to repeat it; MCPServer::Handle would
  // otherwise refuse its tools/call.
  auto bad = MCPResumeFromEnv("1", "{not json");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->session.initialized) << "initialized whatever the variable held";
  EXPECT_EQ(bad->generation, 0);
  EXPECT_FALSE(MCPResumeFromEnv("true", *json));
  EXPECT_FALSE(MCPResumeFromEnv(std::nullopt, *json));
}

TEST(MCPBuildOf, FallsBackWhenTheFileGivesNoCommitOrHangs) {
  testing::TempDir dir;
  // The stamp is passed in, not read from the script, so the fallback must print its 1234 bytes
  // and its time: 1760000000 seconds is 2025-10-09T08:53:20Z.
  const MCPStamp st{1234, FromUnix(1'760'000'000)};
  struct Case {
    const char* name;
    std::string script;
    std::string want;
  };
  const std::string fallback_tail = " · 1234 bytes · modified 2025-10-09T08:53:20Z";
  const std::vector<Case> cases = {
      {"a build with a commit",
       "#!/bin/sh\necho '{\"type\":\"snapshot\",\"data\":{\"tag\":\"v2\",\"commit\":\"abc\","
       "\"built_at\":\"2026-01-01T00:00:00Z\",\"platform\":\"linux/amd64\"}}'\n",
       "kesh v2 · abc · built 2026-01-01T00:00:00Z · linux/amd64"},
      {"no commit", "#!/bin/sh\necho '{\"data\":{\"commit\":\"\"}}'\n", ""},
      {"not built yet", "#!/bin/sh\necho 'kesh: version is not built yet' >&2\nexit 1\n", ""},
      {"hangs past the bound", "#!/bin/sh\nexec sleep 30\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // c refers to the element inside the vector, so the pointer difference is its index, giving
    // k-0 to k-3; looping over copies would break this.
    const std::string f = dir.Sub(std::string("k-") + std::to_string(&c - cases.data()));
    testing::WriteFile(f, c.script);
    ::chmod(f.c_str(), 0755);
    const std::string got = MCPBuildOf(f, st, 300 * kMillisecond);
    EXPECT_EQ(got, c.want.empty() ? "kesh · " + f + fallback_tail : c.want);
  }
}

TEST(ReloadHooks, ASwapAnnouncesAndAFailureIsNotedForTheReplies) {
  testing::TempDir dir;
  const std::string exe = dir.Sub("kesh");
  testing::WriteFile(exe, "old");
  ::chmod(exe.c_str(), 0755);
  // This stamp describes the 3-byte file. The later contents have 11 and 19 bytes, so each rewrite
  // differs in size even if the modification time were the same.
  SetSelfStampForTests(StampOf(exe));
  std::vector<std::string> err;
  std::vector<MCPResume> execs;
  bool fail = true;
  ReloadSetup setup;
  setup.exec_self = [&](const MCPResume& r) -> Status {
    execs.push_back(r);
    if (fail) return Fail(Code::kIoError, "exec " + exe + ": Exec format error");
    return Ok();
  };
  setup.build_of = [](const std::string&, const MCPStamp&) { return std::string("the new one"); };
  setup.err = [&](std::string_view l) { err.emplace_back(l); };
  setup.interval = 10 * kMillisecond;
  ReloadHooks hooks = MakeReloadHooks(std::move(setup));
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  MCPServer server(in[0], -1, nullptr, [](const RPCRequest&) { return DispatchReply{}; });

  EXPECT_FALSE(hooks.swap(server)) << "nothing armed";
  EXPECT_TRUE(execs.empty());
  auto stop = hooks.start_watch();
  // Waits at most 300 times 10 ms, about 3 s, while the watcher looks every 10 ms and needs two
  // equal looks.
  auto wait_armed = [&] {
    for (int i = 0; i < 300 && !hooks.armed(); ++i) ::usleep(10000);
    return hooks.armed();
  };
  testing::WriteFile(exe, "a new build");
  ASSERT_TRUE(wait_armed());
  EXPECT_FALSE(hooks.swap(server)) << "the exec failed: still serving";
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_EQ(execs[0].generation, 1);
  EXPECT_TRUE(execs[0].from.commit == RunningBuild().commit);
  ASSERT_EQ(err.size(), 2u);
  EXPECT_EQ(err[0], "kesh mcp: reloading in place — " + Describe(RunningBuild()) + " → the new one");
  EXPECT_EQ(err[1], "kesh mcp: reload failed, still serving the old build: exec " + exe +
                        ": Exec format error");
  EXPECT_EQ(ReloadFailureSentence(),
            " The automatic reload was tried and failed (exec " + exe +
                ": Exec format error), so this tool will keep running the older build until the "
                "session ends.");
  EXPECT_FALSE(hooks.armed()) << "a taken stamp is not taken again";

  fail = false;
  testing::WriteFile(exe, "a newer build still");
  ASSERT_TRUE(wait_armed()) << "a later change arms again";
  EXPECT_TRUE(hooks.swap(server));
  EXPECT_EQ(execs.size(), 2u);
  // Stopping waits for the watcher, so it comes before the descriptors are closed and the captured
  // locals go away.
  stop();
  // An empty reason clears the process-wide failure, so later tests in the same process see no
  // failure sentence.
  NoteReloadFailure("");
  ::close(in[0]);
  ::close(in[1]);
  SetSelfStampForTests({});
}

}  // namespace
}  // namespace kesh::mcp
