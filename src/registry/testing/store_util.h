/*
 * Builds one fully populated agent and one fully populated session from fixed values, and gives
 * small probes for comparing records and for looking at a database or a path. The session's
 * default agent id equals the agent's default id, so the two link up when both are stored
 * unchanged. The probes report failure through their return value instead of failing the test, so
 * the caller's assertion has to notice it.
 */
#pragma once
// Records and helpers the store's tests share.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/time.h"
#include "registry/model.h"
#include "store/db.h"

namespace kesh::registry::testutil {

// Times are offsets from one fixed second, so runs repeat exactly and order can be read off the
// arguments: At(50) is 49 seconds after At(1).
inline Time At(int64_t sec, int64_t nsec = 0) { return FromUnix(1'740'000'000 + sec, nsec); }

// An agent with every column set.
inline Agent FullAgent(std::string id = "agt_reviewer@acme-widgets") {
  Agent a;
  a.ID = std::move(id);
  a.Name = "Reviewer";
  a.Purpose = "reviews pull requests";
  a.Kind = "reviewer";
  a.OwnerType = "person";
  a.OwnerID = "u1";
  a.OwnerDisplay = "Ada";
  a.CharterRef = ".kesh/agents/reviewer.md";
  a.CharterVersion = "3";
  a.CharterState = "current";
  a.FirstSeenAt = At(1, 120000000);
  a.LastSeenAt = At(50);
  a.SessionCount = 4;
  a.WrapperProvenance = "reported";
  a.WrapperSchedule = "every 2h";
  // Five nanoseconds past the second: a round trip that cut times to microseconds would change
  // this value.
  a.WrapperNextWakeAt = At(7200, 5);
  a.WrapperRestarts = 2;
  a.LastRunEndedAt = At(40);
  a.LastRunEndReason = "completed";
  a.BoundBy = "repo_config";
  a.Declared = true;
  a.DeclaredIn = "/src/acme/.kesh/agent.toml";
  a.MissionCart = "cart-1";
  a.MissionTitle = "Ship it";
  a.MissionName = "ship";
  a.MissionTitleBy = "owner";
  a.AlsoDeclaredIn = {"/src/fork", "/src/mirror"};
  return a;
}

// A session with every column and every child set.
inline Session FullSession(std::string id = "ses_000000000001", std::string agent = "agt_reviewer@acme-widgets") {
  Session s;
  s.ID = std::move(id);
  s.AgentID = std::move(agent);
  s.BoundBy = "runtime";
  s.BoundAt = At(2);
  s.Rare.Edit().BoundWas = "agt_old";
  s.Rare.Edit().InheritedFrom = "ses_00000000000f";
  s.Runtime = "claude_code";
  // Built from s.ID because id has been moved from; the default gives "native-ses_000000000001".
  s.NativeID = "native-" + s.ID;
  s.Provenance = "observed";
  s.Model = "opus";
  s.Cwd = "/src/acme";
  s.CwdAt = At(3);
  s.Brief = "fix the build";
  s.BriefSource = "prompt";
  s.Goal = Goal{"Fix the build", At(4), "summary", "claude_code", "haiku", "Build"};
  s.PID = 4242;
  s.TranscriptPath = "/home/u/.claude/projects/x.jsonl";
  s.Rare.Edit().ConfigPath = "/src/acme/.kesh/agent.toml";
  s.RuntimeExe = "/usr/bin/claude";
  s.Rare.Edit().RuntimeEnv = {{"TERM", "xterm"}, {"A", "<b>"}};
  s.Rare.Edit().BindNote = "bound by flag";
  s.Rare.Edit().Plan = "step one";
  s.StartedAt = At(1);
  s.EndedAt = At(90);
  s.EndReason = "completed";
  s.LastEventAt = At(89);
  s.LastEventKind = "Stop";
  s.AtTurnBoundary = true;
  s.LastConvAt = At(88);
  s.Rare.Edit().LimitHitAt = At(60);
  // Open although EndedAt and AtTurnBoundary are set too, so this record suits checks of stored
  // fields, not of a session's live status.
  s.TurnOpen = true;
  s.Rare.Edit().BackgroundTasks = {"bg1", "bg2"};
  s.Rare.Edit().Question = "Proceed?";
  s.Rare.Edit().QuestionSince = At(70);
  ToolCall call;
  call.ID = "toolu_1";
  call.Tool = "AskUserQuestion";
  call.StartedAt = At(71);
  call.ThreadID = "";
  call.Question = "Which?";
  hooks::AskQuestion q;
  q.question = "Pick one";
  q.header = "H";
  q.multi_select = true;
  q.options = {{"a", "first"}, {"b", ""}};
  call.Questions = {q};
  // The map key repeats the call's own ID; keep the two equal when changing either.
  s.InFlight["toolu_1"] = call;
  ToolCall other;
  other.ID = "tool|Bash|t1";
  other.Tool = "Bash";
  other.StartedAt = At(72);
  other.ThreadID = "t1";
  s.InFlight[other.ID] = other;
  s.ClosedCalls = {{"toolu_0", At(65)}, {"toolu_x", At(66)}};
  s.Discovery = "hook";
  // t1 has a zero end time and t2 a real one, so both forms of a thread are covered.
  s.Threads["t1"] = Thread{"t1", "Explore", "look around", At(10), Time{}, "spawn_queue"};
  s.Threads["t2"] = Thread{"t2", "Plan", "plan", At(11), At(20), ""};
  s.Rare.Edit().PendingBriefs = {"brief a", "brief b"};
  return s;
}

// The JSON of a record: equal texts mean equal records.
template <class T>
std::string Text(const T& v) {
  // A failed encode yields its error text in angle brackets, which then shows up in the failed
  // comparison.
  auto s = json::Encode(v);
  return s ? *s : "<" + s.error().text() + ">";
}

inline int64_t Count(store::Db& db, const std::string& sql) {
  auto n = db.QueryInt64(sql);
  // -1 marks a failed query, a value no COUNT can give.
  return n ? *n : -1;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100600 becomes
  // 0600.
  return st.st_mode & 07777;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow a final symlink, so a dangling link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace kesh::registry::testutil
