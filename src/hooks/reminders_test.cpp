#include "hooks/reminders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json_record.h"
#include "hooks/testing/notefile.h"
#include "testing/temp_dir.h"

namespace kesh::hooks {
namespace {

using kesh::testing::ReadFile;
using internal::EntryNames;
using internal::FileMode;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;

const Time kRemindersNow = FromUnix(1777627800, 250'000'000);  // 2026-05-01T09:30:00.25Z

bool Exists(const std::string& p) { return std::filesystem::exists(p); }

Payload Call(std::string tool, std::string input = "{}", std::string agent = "") {
  Payload p;
  p.session_id = "sess-1";
  p.agent_id = std::move(agent);
  p.tool_name = std::move(tool);
  p.tool_input.bytes = std::move(input);
  return p;
}

Payload Compact(std::string source = "compact") {
  Payload p;
  p.session_id = "sess-1";
  p.source = std::move(source);
  return p;
}

std::string PlanPath(const TempDir& t, std::string_view state) {
  return PlanReminderPath(t.path(), "sess-1", state);
}

std::string ETAJSON(std::vector<ETANote> notes) { return *json::Encode(notes); }

// A note staged as the daemon's writer stages it: {"due_at":…,"run":…} in
// its due file.
void StagePlan(const TempDir& t, std::string_view run) {
  WriteFile(PlanReminderPath(t.path(), "sess-1", "due"),
            R"({"due_at":"2026-05-01T09:30:00Z","run":")" + std::string(run) + R"("})");
}
void StageExplore(const TempDir& t, std::string_view run) {
  WriteFile(ExploreReminderPath(t.path(), "sess-1", "due"),
            R"({"due_at":"2026-05-01T09:30:00Z","run":")" + std::string(run) + R"("})");
}

ETANote Missing(std::string run, std::string sig, bool said = false) {
  ETANote n;
  n.Run = std::move(run);
  n.Kind = "missing";
  n.Step = "tests";
  n.StepWord = "09:10";
  n.Sig = std::move(sig);
  n.Said = said;
  return n;
}

TEST(SpeakReminders, PlanNoteWaitsOutItsOwnReportingDoors) {
  TempDir t;
  StagePlan(t, "run-1");
  const Payload no_speak[] = {
      Call("mcp__kesh__step"),
      Call("Bash", R"({"command":"kesh step --plan x"})"),
      Call("mcp__kesh__announce"),
      Call("Read", "{}", "agent-a"),  // a sub-agent never hears the main session's plan note
  };
  for (const Payload& p : no_speak) {
    SCOPED_TRACE(p.tool_name + " " + p.tool_input.bytes);
    EXPECT_EQ(SpeakReminders(t.path(), kPostToolUse, p), "");
    EXPECT_TRUE(Exists(PlanPath(t, "due")));
  }
  EXPECT_EQ(SpeakReminders(t.path(), kPreToolUse, Call("Read")), "");
  EXPECT_EQ(SpeakReminders(t.path(), kPostToolUse, Call("Read")), kPlanReminderText);
  EXPECT_EQ(SpeakReminders(t.path(), kPostToolUse, Call("Read")), "");
  EXPECT_TRUE(Exists(PlanPath(t, "said-1")));
}

TEST(SpeakReminders, CompactionSpeaksAgainOnce) {
  TempDir t;
  EXPECT_EQ(SpeakReminders(t.path(), kSessionStart, Compact()), "");
  StagePlan(t, "run-1");
  EXPECT_EQ(SpeakReminders(t.path(), kSessionStart, Compact("resume")), "");
  // Due, not yet spoken: a compaction speaks it for the first time.
  EXPECT_EQ(SpeakReminders(t.path(), kSessionStart, Compact()), kPlanReminderText);
  EXPECT_TRUE(Exists(PlanPath(t, "said-1")));
  EXPECT_EQ(SpeakReminders(t.path(), kSessionStart, Compact()), kPlanReminderText);
  EXPECT_TRUE(Exists(PlanPath(t, "said-2")));
  EXPECT_EQ(SpeakReminders(t.path(), kSessionStart, Compact()), "");
  EXPECT_EQ(SpeakReminders(t.path(), kPostToolUse, Call("Read")), "");
}

TEST(SpeakReminders, ExploreToolSilencesOrDefers) {
  struct Case {
    std::string name;
    Payload call;
    std::string said;      // what that call says
    std::string state;     // the note's state after it
  };
  const Case cases[] = {
      {"round silences", Call("mcp__kesh__explore", R"({"action":"round"})"), "", "said-2"},
      {"open silences", Call("mcp__kesh__explore", R"({"action":"open","idea":"x"})"), "", "said-2"},
      {"other action defers", Call("mcp__kesh__explore", R"({"action":"list"})"), "", "due"},
      {"the shell is no explore door", Call("Bash", R"({"command":"kesh explore round"})"),
       std::string(kExploreReminderText), "said-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    StageExplore(t, "ses_9");
    EXPECT_EQ(SpeakReminders(t.path(), kPostToolUse, c.call), c.said);
    EXPECT_TRUE(Exists(ExploreReminderPath(t.path(), "sess-1", c.state)));
  }
  // said-1 is silenced too, so a compaction cannot bring it back.
  TempDir t;
  StageExplore(t, "ses_9");
  EXPECT_EQ(SpeakReminders(t.path(), kPostToolUse, Call("Read")), kExploreReminderText);
  SilenceExploreReminder(t.path(), Call("mcp__kesh__explore", R"({"action":"round"})"));
  EXPECT_EQ(SpeakReminders(t.path(), kSessionStart, Compact()), "");
}

TEST(SpeakReminders, AllThreeInOrder) {
  TempDir t;
  StagePlan(t, "run-1");
  StageExplore(t, "ses_9");
  WriteFile(ETAReminderPath(t.path(), "sess-1", "due"), ETAJSON({Missing("run-1", "s1")}));
  EXPECT_EQ(SpeakReminders(t.path(), kPostToolUse, Call("Read")),
            std::string(kPlanReminderText) + "\n" + ETAReminderWords(Missing("run-1", "s1")) +
                "\n" + std::string(kExploreReminderText));
}

TEST(ETAReminderWords, EachKind) {
  ETANote past;
  past.Run = "run-7";
  past.Kind = "past";
  past.Word = "14:05";
  ETANote past_l = past;
  past_l.Launcher = true;
  ETANote missing = Missing("run-7", "s");
  ETANote missing_l = missing;
  missing_l.Launcher = true;
  ETANote other = past;
  other.Kind = "fine";
  EXPECT_EQ(ETAReminderWords(past),
            "Kesh: the ETA you gave for this step (14:05) has passed. Give a new one with `kesh "
            "step --eta HH:MM` (or the step tool's `eta`) — or say what you are on now.");
  EXPECT_EQ(ETAReminderWords(past_l),
            "Kesh: the ETA you gave for the step of run run-7 (14:05) has passed. Give a new one "
            "with `kesh step --for run-7 --eta HH:MM` (or the step tool's `eta` and `for`) — or "
            "say what it is on now.");
  EXPECT_EQ(ETAReminderWords(missing),
            "Kesh: you said you are on 'tests' at 09:10 with no ETA. Say by when with `kesh step "
            "--eta HH:MM`.");
  EXPECT_EQ(ETAReminderWords(missing_l),
            "Kesh: you said run run-7 is on 'tests' at 09:10 with no ETA. Say by when with `kesh "
            "step --for run-7 --eta HH:MM`.");
  EXPECT_EQ(ETAReminderWords(other), "");
}

TEST(SpeakETAReminder, SpeaksUnsaidNotesToTheirKey) {
  TempDir t;
  // Keyed by the sub-agent: its own calls hear it, the main session does not.
  WriteFile(ETAReminderPath(t.path(), "agent-a", "due"),
            ETAJSON({Missing("run-1", "old", true), Missing("run-2", "new")}));
  EXPECT_EQ(SpeakReminders(t.path(), kPostToolUse, Call("Read")), "");
  EXPECT_EQ(SpeakReminders(t.path(), kPostToolUse, Call("mcp__kesh__step", "{}", "agent-a")), "");
  EXPECT_EQ(SpeakReminders(t.path(), kPostToolUse, Call("Read", "{}", "agent-a")),
            ETAReminderWords(Missing("run-2", "new")));
  EXPECT_EQ(SpeakReminders(t.path(), kPostToolUse, Call("Read", "{}", "agent-a")), "");
  // Undecodable: said, never spoken.
  WriteFile(ETAReminderPath(t.path(), "sess-1", "due"), "[{");
  EXPECT_EQ(SpeakReminders(t.path(), kPostToolUse, Call("Read")), "");
  EXPECT_TRUE(Exists(ETAReminderPath(t.path(), "sess-1", "said")));
}

TEST(SpeakETAReminder, OfTwoRacingCallsOneSpeaks) {
  TempDir t;
  WriteFile(ETAReminderPath(t.path(), "sess-1", "due"), ETAJSON({Missing("run-1", "s1")}));
  std::string inner;
  // The second call runs whole while the first is between its read and its
  // rename: it takes the note, and the first then finds nothing to rename.
  std::string outer = SpeakETAReminder(t.path(), kPostToolUse, Call("Read"), false,
                                       [&](std::string_view stage) {
                                         if (stage == "read")
                                           inner = SpeakETAReminder(t.path(), kPostToolUse,
                                                                    Call("Read"), false);
                                       });
  EXPECT_EQ(inner, ETAReminderWords(Missing("run-1", "s1")));
  EXPECT_EQ(outer, "");
}

}  // namespace
}  // namespace kesh::hooks
