/*
 * Runs the claim notes on real files: some tests write them through the PreToolUse hook, others
 * plant them directly, and then clearing, reading, peeking and taking run on the same temporary
 * state folder. Time is passed in as a fixed value, so age limits are checked to the nanosecond
 * without waiting. Many checks compare the folder's exact file names, so a stray leftover fails
 * them as a missing note does. The last test forks processes that race for one note.
 */
#include "hooks/claims.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/json_record.h"
#include "hooks/internal/notefile_testing.h"
#include "testing/temp_dir.h"

namespace kesh::hooks {
namespace {

using kesh::testing::ReadFile;
using internal::EntryNames;
using internal::FileMode;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;

const Time kClaimsNow = FromUnix(1777627800, 500'000'000);  // 2026-05-01T09:30:00.5Z

std::string BashInput(std::string_view command) {
  return "{\"command\":" + *json::Encode(std::string(command)) + "}";
}

Payload SubagentCall(std::string tool, std::string input, std::string tool_use_id) {
  Payload p;
  p.session_id = "sess-1";
  p.agent_id = "agent-a";
  p.agent_type = "Explore";
  p.tool_name = std::move(tool);
  p.tool_input.bytes = std::move(input);
  p.tool_use_id = std::move(tool_use_id);
  return p;
}

// Writes a call note as a hook would have, for the takers.
void PutNote(const std::string& state, std::string_view door, std::string_view call, int ordinal,
             Time at, bool exact = true, std::string thread = "agent-a") {
  // thread_type stays empty. A second note with the same door, call and ordinal lands on the same
  // path and replaces the first.
  SubagentClaim n;
  n.session_id = "sess-1";
  n.thread_id = std::move(thread);
  n.tool = std::string(door);
  n.at = at;
  n.tool_use_id = std::string(call);
  n.exact = exact;
  WriteFile(CallNotePath(state, "sess-1", door, call, ordinal, at), *json::Encode(n));
}

TEST(NoteSubagentClaim, IdentifyWritesCallAndClaimNotes) {
  TempDir tmp;
  const std::string state = tmp.Sub("state");
  NoteSubagentClaim(state, kPreToolUse, SubagentCall("mcp__kesh__identify", "{}", "toolu_01A/B:C"),
                    kClaimsNow);
  const std::string dir = state + "/subagent-claims";
  // The slash and colon of the tool use id are dropped from the file name, which leaves
  // toolu_01ABC.
  EXPECT_EQ(EntryNames(dir), (std::vector<std::string>{"sess-1.identify.toolu_01ABC-001.json",
                                                  "sess-1.json"}));
  // The content keeps the raw tool use id, since only file names need the safe form. Both notes
  // hold the same bytes.
  const std::string want =
      R"({"session_id":"sess-1","thread_id":"agent-a","thread_type":"Explore","tool":"identify",)"
      R"("at":"2026-05-01T09:30:00.5Z","tool_use_id":"toolu_01A/B:C","exact":true})";
  EXPECT_EQ(ReadFile(dir + "/sess-1.json"), want);
  EXPECT_EQ(ReadFile(dir + "/sess-1.identify.toolu_01ABC-001.json"), want);
  EXPECT_EQ(FileMode(dir), 0700);
  EXPECT_EQ(FileMode(dir + "/sess-1.json"), 0600);
}

TEST(NoteSubagentClaim, WhichNotesEachCallWrites) {
  struct Case {
    std::string name;
    Payload payload;
    std::string event;
    std::vector<std::string> files;
  };
  Payload outside = SubagentCall("mcp__kesh__identify", "{}", "t1");
  outside.agent_id.clear();
  Payload no_session = SubagentCall("mcp__kesh__identify", "{}", "t1");
  no_session.session_id = "é/.";  // nothing safe is left of it
  // Two steps on one line share a tool use id and are told apart by ordinals 001 and 002. A pin
  // call or a session bind writes no call note, only the session's single pin or claim file.
  const Case cases[] = {
      {"two steps in one command line", SubagentCall("Bash", BashInput("kesh step a && kesh step b"), "tu"),
       "PreToolUse", {"sess-1.step.tu-001.json", "sess-1.step.tu-002.json"}},
      {"pin", SubagentCall("mcp__kesh__pin", "{}", "tu"), "PreToolUse", {"sess-1.pin.json"}},
      {"session bind", SubagentCall("Bash", BashInput("kesh session bind x"), "tu"), "PreToolUse",
       {"sess-1.json"}},
      {"no door", SubagentCall("Bash", BashInput("ls"), "tu"), "PreToolUse", {}},
      {"not in a sub-agent", outside, "PreToolUse", {}},
      {"no safe session id", no_session, "PreToolUse", {}},
      {"another event", SubagentCall("mcp__kesh__identify", "{}", "tu"), "PostToolUse", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    NoteSubagentClaim(tmp.path(), c.event, c.payload, kClaimsNow);
    EXPECT_EQ(EntryNames(tmp.Sub("subagent-claims")), c.files);
  }
  TempDir tmp;
  // With no tool use id the name falls back to the hook's time and process id; the hook runs in
  // this process, so getpid gives the same number.
  NoteSubagentClaim(tmp.path(), kPreToolUse, SubagentCall("Bash", BashInput("kesh step"), ""), kClaimsNow);
  const std::string want = "sess-1.step.t" + std::to_string(UnixNano(kClaimsNow)) + "-" +
                           std::to_string(::getpid()) + "-001.json";
  EXPECT_EQ(EntryNames(tmp.Sub("subagent-claims")), std::vector<std::string>{want});
  auto note = TakeSubagentShellNote(tmp.path(), "sess-1", "step", kClaimsNow);
  ASSERT_TRUE(note);
  EXPECT_FALSE(note->exact);
  EXPECT_EQ(note->tool, "step");
}

TEST(ClearLeftoverNotes, RemovesOnlyThisSubagentsNotes) {
  TempDir tmp;
  const std::string state = tmp.path();
  // Writes three notes: step.tu-001, step.tu-002 and reply.tu-001.
  Payload call = SubagentCall("Bash", BashInput("kesh step a; kesh step b; kesh reply c"), "tu");
  NoteSubagentClaim(state, kPreToolUse, call, kClaimsNow);
  PutNote(state, "step", "tu", 1, kClaimsNow, false, "agent-b");  // another sub-agent's, same path
  PutNote(state, "reply", "other", 1, kClaimsNow, false);          // another call
  // A name without an ordinal counts as this call's too. With step.tu-001, step.tu-002 and the two
  // reply notes this makes five files.
  WriteFile(state + "/subagent-claims/sess-1.step.tu.json",
            R"({"thread_id":"agent-a","tool":"step","at":"2026-05-01T09:30:00Z"})");

  Payload outside = call;
  outside.agent_id.clear();
  ClearLeftoverNotes(state, kPostToolUse, outside);
  EXPECT_EQ(EntryNames(state + "/subagent-claims").size(), 5u);

  // Three files go: step.tu-002, reply.tu-001 and step.tu.json. The note of agent-b stays although
  // its name matches the call.
  ClearLeftoverNotes(state, kPostToolUse, call);
  EXPECT_EQ(EntryNames(state + "/subagent-claims"),
            (std::vector<std::string>{"sess-1.reply.other-001.json", "sess-1.step.tu-001.json"}));
}

TEST(FreshSubagentClaim, CountsFiveSeconds) {
  TempDir tmp;
  NoteSubagentClaim(tmp.path(), kPreToolUse, SubagentCall("mcp__kesh__identify", "{}", "t"), kClaimsNow);
  NoteSubagentClaim(tmp.path(), kPreToolUse, SubagentCall("mcp__kesh__pin", "{}", "t"), kClaimsNow);
  // Exactly five seconds still counts as fresh; the limit is inclusive.
  auto claim = FreshSubagentClaim(tmp.path(), "sess-1", kClaimsNow + 5 * kSecond);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->Key(), "agent-a");
  EXPECT_EQ(Who(claim), "Explore");
  claim->RunKey = "run-9";
  EXPECT_EQ(claim->Key(), "run-9");
  EXPECT_EQ(Who(std::nullopt), "");
  // Still there; one nanosecond later it is stale and removed by the reader.
  EXPECT_FALSE(FreshSubagentClaim(tmp.path(), "sess-1", kClaimsNow + 5 * kSecond + Duration(1)));
  EXPECT_FALSE(std::filesystem::exists(ClaimNotePath(tmp.path(), "sess-1")));
  EXPECT_TRUE(FreshSubagentPin(tmp.path(), "sess-1", kClaimsNow));
  EXPECT_FALSE(FreshSubagentPin(tmp.path(), "other", kClaimsNow));
  EXPECT_FALSE(FreshSubagentPin("", "sess-1", kClaimsNow));
}

TEST(TakeSubagentNote, OldestFirstTiesByPathStaleRemoved) {
  TempDir tmp;
  const std::string s = tmp.path();
  const Time old = kClaimsNow - 10 * kMinute;
  // b is written before a with the same time, so the order a, b in the result can only come from
  // the path.
  PutNote(s, "step", "b", 1, kClaimsNow - kSecond);
  PutNote(s, "step", "a", 1, kClaimsNow - kSecond);
  PutNote(s, "step", "c", 1, old);                // exactly ten minutes: still taken
  PutNote(s, "step", "d", 1, old - Duration(1));  // too old: removed
  WriteFile(s + "/subagent-claims/sess-1.step.e-001.json", "{not json");
  WriteFile(s + "/subagent-claims/sess-1.step.f-001.json", R"({"thread_id":"x"})");  // no time
  // Each take removes one note, so the loop ends when no usable one is left; c comes first as the
  // oldest.
  std::vector<std::string> got;
  while (auto n = TakeSubagentNote(s, "sess-1", "step", kClaimsNow)) got.push_back(n->tool_use_id);
  EXPECT_EQ(got, (std::vector<std::string>{"c", "a", "b"}));
  // The note that was too old and the two unreadable ones are gone as well, and no renamed .taken
  // file stays behind.
  EXPECT_EQ(EntryNames(s + "/subagent-claims"), std::vector<std::string>{});
}

TEST(TakeSubagentNote, ShellAndToolUseTakers) {
  TempDir tmp;
  const std::string s = tmp.path();
  // tool1 is older than shell1 but exact, so the shell taker must pass over it.
  PutNote(s, "reply", "tool1", 1, kClaimsNow - 2 * kSecond, true);
  PutNote(s, "reply", "shell1", 1, kClaimsNow - kSecond, false);
  PutNote(s, "reply", "stale", 1, kClaimsNow - kHour, false);
  PutNote(s, "announce", "x", 1, kClaimsNow, false);

  auto shell = TakeSubagentShellNote(s, "sess-1", "reply", kClaimsNow);
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->tool_use_id, "shell1");
  EXPECT_FALSE(TakeSubagentShellNote(s, "sess-1", "reply", kClaimsNow));  // only an exact one is left

  // An empty or unknown tool use id takes nothing and leaves tool1 for the next call.
  EXPECT_FALSE(TakeSubagentNoteFor(s, "sess-1", "reply", "", kClaimsNow));
  EXPECT_FALSE(TakeSubagentNoteFor(s, "sess-1", "reply", "nope", kClaimsNow));
  auto exact = TakeSubagentNoteFor(s, "sess-1", "reply", "tool1", kClaimsNow);
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->exact);
  // The form without ordinal is found too.
  WriteFile(s + "/subagent-claims/sess-1.reply.t2.json",
            R"({"thread_id":"agent-a","tool":"reply","at":"2026-05-01T09:30:00Z","tool_use_id":"t2"})");
  EXPECT_TRUE(TakeSubagentNoteFor(s, "sess-1", "reply", "t2", kClaimsNow));
  // The announce note survives, since these takers work only on the reply door.
  EXPECT_EQ(EntryNames(s + "/subagent-claims"), std::vector<std::string>{"sess-1.announce.x-001.json"});
}

TEST(PeekSubagentAnnounce, OldestLeftInPlace) {
  TempDir tmp;
  const std::string s = tmp.path();
  EXPECT_FALSE(PeekSubagentAnnounce(s, "sess-1", kClaimsNow));
  PutNote(s, "announce", "late", 1, kClaimsNow - kSecond);
  PutNote(s, "announce", "b", 1, kClaimsNow - 2 * kSecond);
  PutNote(s, "announce", "a", 1, kClaimsNow - 2 * kSecond);
  PutNote(s, "announce", "stale", 1, kClaimsNow - 11 * kMinute);
  // Two rounds with the same answer show that a peek consumes nothing; at equal times a wins over
  // b by path.
  for (int i = 0; i < 2; ++i) {
    auto n = PeekSubagentAnnounce(s, "sess-1", kClaimsNow);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->tool_use_id, "a");
  }
  // All four remain, the eleven-minute-old one too: a peek skips a stale note without removing it.
  EXPECT_EQ(EntryNames(s + "/subagent-claims").size(), 4u);
}

// Processes racing for one note: the rename decides, so exactly one of them
// gets it, round after round.
TEST(TakeSubagentNote, RacingProcessesTakeANoteOnce) {
  constexpr int kRounds = 12, kTakers = 4;
  TempDir tmp;
  for (int round = 0; round < kRounds; ++round) {
    PutNote(tmp.path(), "step", "race", 1, kClaimsNow);
    // The pipe is the starting gate: nobody writes to it, so read returns only at end of file,
    // once every copy of the write end is closed. Each child must therefore close its own copy
    // first, or the children would wait for ever.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> kids;
    for (int k = 0; k < kTakers; ++k) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char c;
        (void)::read(go[0], &c, 1);  // all start together
        // The exit code carries the result, 1 for a taken note. Leaving through _exit skips
        // destructors, so a child does not run TempDir's cleanup while the others still use the
        // folder.
        bool got = TakeSubagentNote(tmp.path(), "sess-1", "step", kClaimsNow).has_value();
        ::_exit(got ? 1 : 0);
      }
      kids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    int winners = 0;
    for (pid_t pid : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      winners += WEXITSTATUS(status);
    }
    ASSERT_EQ(winners, 1) << "round " << round;
  }
  EXPECT_EQ(EntryNames(tmp.Sub("subagent-claims")), std::vector<std::string>{});
}

}  // namespace
}  // namespace kesh::hooks
