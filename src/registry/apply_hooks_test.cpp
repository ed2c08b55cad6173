/*
 * Feeds hand-made hook events into a fresh State and compares the session that results. The
 * builders fill an event of one fixed runtime session, with times given as whole seconds after a
 * common start, and the readers flatten the call and thread maps into strings such as "tu1@6" or
 * "th1:ended@2", so a table row can state a whole outcome. Batches go through ApplyHooks, which
 * sorts them by time; single events go through ApplyHook, where arrival order counts and marks can
 * be cleared between steps. The wait tests replay timelines in which a stopped thread stays open
 * until its background work has been gone long enough.
 */
#include "registry/apply_hooks.h"

#include <gtest/gtest.h>

#include "registry/ids.h"

namespace kesh::registry {
namespace {

using hooks::Event;

const Time kT0 = FromCivil(2026, 5, 1, 9, 0, 0);
const std::string kApplyMachine = "mac_3f2a1b";

Time ApplyAt(int sec) { return kT0 + sec * kSecond; }

// The edit runs after the defaults are set, so it can replace any of them, the runtime and session
// id included. It is called before Ev returns, which is why edits may capture a caller's locals by
// reference.
Event Ev(std::string kind, int sec, const std::function<void(Event&)>& edit = {}) {
  Event ev;
  ev.event = std::move(kind);
  ev.runtime = "claude_code";
  ev.session_id = "native-1";
  ev.at = ApplyAt(sec);
  if (edit) edit(ev);
  return ev;
}

// Returns an edit that holds copies of its arguments. It overwrites the thread id as well, and an
// empty one means the session's own thread, so code that combines it with other edits sets a
// different thread after calling it, not before.
auto Tool(std::string id, std::string thread = "", std::string tool = "Bash") {
  return [=](Event& ev) {
    ev.tool_use_id = id;
    ev.thread_id = thread;
    ev.tool_name = tool;
  };
}

// Must be built from the same machine, runtime and native id that Ev and ApplyFresh use, or Only
// finds nothing. It also has to stay below kApplyMachine: globals of one source file are
// initialised from top to bottom.
const std::string kSid = SessionID(kApplyMachine, "claude_code", "native-1");

State ApplyFresh() { return State::Fresh(kApplyMachine, "/state"); }

// A missing session is reported as a failure, but the caller still gets an empty one to read, so
// the test goes on instead of dereferencing null. The empty session is static because a reference
// to it is returned.
const Session& Only(const State& st) {
  const Session* s = st.FindSession(kSid);
  EXPECT_NE(s, nullptr);
  static const Session kNone;
  return s ? *s : kNone;
}

// The list follows the map's order by key, not the order of arrival: the row with missing tool-use
// ids starts its th1 call first and still expects it second.
std::vector<std::string> InFlightKeys(const Session& s) {
  std::vector<std::string> out;
  for (const auto& [key, c] : s.InFlight) {
    out.push_back(key + "@" + std::to_string((c.StartedAt - kT0) / kSecond));
  }
  return out;
}

// A zero EndedAt is what makes a thread open; otherwise the end is given in whole seconds after
// kT0.
std::vector<std::string> ThreadStates(const Session& s) {
  std::vector<std::string> out;
  for (const auto& [id, th] : s.Threads) {
    out.push_back(id + (IsZero(th.EndedAt)
                            ? std::string(":open")
                            : ":ended@" + std::to_string((th.EndedAt - kT0) / kSecond)));
  }
  return out;
}

TEST(ApplyHooksTest, ScriptedStreams) {
  struct Case {
    std::string name;
    std::vector<Event> stream;
    // These two are not opposites. A session that has only seen notifications, or whose open turn
    // was cut off by SessionEnd, has both false.
    bool turn_open, at_boundary;
    std::string question;
    std::vector<std::string> in_flight, threads;
    std::string end_reason;
  } cases[] = {
      {"Post before Pre leaves nothing in flight",
       {Ev("UserPromptSubmit", 0), Ev("PostToolUse", 5, Tool("tu1")),
        Ev("PreToolUse", 5, Tool("tu1"))},
       true,
       false,
       "",
       {},
       {},
       ""},
      {"a start later than the close opens the call again",
       {Ev("PostToolUse", 5, Tool("tu1")), Ev("PreToolUse", 6, Tool("tu1"))},
       true,
       false,
       "",
       {"tu1@6"},
       {},
       ""},
      {"a repeated Pre keeps the first start",
       {Ev("PreToolUse", 1, Tool("tu1")), Ev("PreToolUse", 3, Tool("tu1"))},
       true,
       false,
       "",
       {"tu1@1"},
       {},
       ""},
      {"a missing tool-use id is keyed by tool and thread",
       {Ev("PreToolUse", 1, Tool("", "th1", "Read")), Ev("PreToolUse", 2, Tool("", "", "Read"))},
       true,
       false,
       "",
       {"tool|Read|@2", "tool|Read|th1@1"},
       {"th1:open"},
       ""},
      {"Stop from a sub-agent leaves the turn open",
       {Ev("UserPromptSubmit", 0), Ev("PreToolUse", 1, Tool("tu1")),
        Ev("Stop", 2, [](Event& e) { e.thread_id = "th1"; })},
       true,
       false,
       "",
       {"tu1@1"},
       {"th1:open"},
       ""},
      {"the own Stop ends the turn and clears calls and question",
       {Ev("UserPromptSubmit", 0), Ev("PreToolUse", 1, Tool("tu1")),
        Ev("Notification", 2,
           [](Event& e) {
             // A question has to be open before the Stop at 3, or the empty question this row
             // expects would not show that the Stop cleared it.
             e.question = "Claude needs your permission to use Bash";
             e.notification_type = "permission_prompt";
           }),
        Ev("Stop", 3)},
       false,
       true,
       "",
       {},
       {},
       ""},
      {"an asking notification opens the question",
       {Ev("PreToolUse", 1, Tool("tu1")),
        Ev("Notification", 2, [](Event& e) { e.question = "Which branch?"; })},
       true,
       false,
       "Which branch?",
       {"tu1@1"},
       {},
       ""},
      {"an informational notification neither sets nor clears",
       {Ev("Notification", 1, [](Event& e) { e.question = "Which branch?"; }),
        Ev("Notification", 2,
           [](Event& e) {
             // This text is not empty either, yet the row expects "Which branch?" to survive: an
             // idle notice must neither replace an open question nor close it.
             e.question = "Claude is waiting for your input";
             e.notification_type = "idle_prompt";
           })},
       false,
       false,
       "Which branch?",
       {},
       {},
       ""},
      {"SubagentStop without a thread removes the own calls",
       {Ev("PreToolUse", 1, Tool("own")), Ev("PreToolUse", 1, Tool("sub", "th1")),
        Ev("SubagentStop", 2)},
       true,
       false,
       "",
       {"sub@1"},
       {"th1:open"},
       ""},
      {"SubagentStop ends its thread and its calls",
       {Ev("PreToolUse", 1, Tool("own")), Ev("PreToolUse", 1, Tool("sub", "th1")),
        Ev("SubagentStop", 2, [](Event& e) { e.thread_id = "th1"; })},
       true,
       false,
       "",
       {"own@1"},
       {"th1:ended@2"},
       ""},
      {"SessionEnd with \" Terminated \" is killed",
       {Ev("UserPromptSubmit", 0), Ev("PreToolUse", 1, Tool("sub", "th1")),
        Ev("Notification", 2, [](Event& e) { e.question = "Which branch?"; }),
        Ev("SessionEnd", 3, [](Event& e) { e.reason = " Terminated "; })},
       false,
       false,
       "",
       {},
       {"th1:ended@3"},
       "killed"},
      {"SessionEnd keeps the turn boundary; no reason is unknown",
       {Ev("Stop", 1), Ev("SessionEnd", 3)},
       false,
       true,
       "",
       {},
       {},
       "unknown"},
      {"events are applied in time order",
       {Ev("Stop", 5), Ev("UserPromptSubmit", 1)},
       false,
       true,
       "",
       {},
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own State, since all of them use the same session id and would otherwise
    // build on the calls and threads of the row before.
    State st = ApplyFresh();
    ApplyHooks(st, c.stream);
    const Session& s = Only(st);
    EXPECT_EQ(s.TurnOpen, c.turn_open);
    EXPECT_EQ(s.AtTurnBoundary, c.at_boundary);
    // Rare can be read through the arrow even when the session has no box, and its fields then
    // read as empty, so rows that never asked anything are compared in the same way.
    EXPECT_EQ(s.Rare->Question, c.question);
    EXPECT_EQ(InFlightKeys(s), c.in_flight);
    EXPECT_EQ(ThreadStates(s), c.threads);
    EXPECT_EQ(s.EndReason, c.end_reason);
    EXPECT_EQ(s.Discovery, "hook");
    EXPECT_EQ(s.Provenance, "observed");
  }
}

// The stop at 1 s ends th1, and the tool event at 2 s shows the thread at work again, so its end
// is taken back.
TEST(ApplyHooksTest, CodexToolEventReopensAThread) {
  State st = ApplyFresh();
  auto codex = [](Event& e) { e.runtime = "codex"; };
  ApplyHooks(st, std::vector<Event>{Ev("SubagentStop", 1,
                                       [&](Event& e) {
                                         codex(e);
                                         e.thread_id = "th1";
                                       }),
                                    Ev("PreToolUse", 2, [&](Event& e) {
                                      codex(e);
                                      Tool("c1", "th1")(e);
                                    })});
  // The runtime is part of the session id, so this session is not the one that Only looks up.
  const Session* s = st.FindSession(SessionID(kApplyMachine, "codex", "native-1"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ThreadStates(*s), std::vector<std::string>{"th1:open"});
}

// The newer text replaces the older, but the time stays at 1 s: the wait for an answer is counted
// from when the session first began to ask.
TEST(ApplyHooksTest, QuestionKeepsItsFirstSince) {
  State st = ApplyFresh();
  ApplyHooks(st,
             std::vector<Event>{Ev("Notification", 1, [](Event& e) { e.question = "First?"; }),
                                Ev("Notification", 4, [](Event& e) { e.question = "Second?"; })});
  EXPECT_EQ(Only(st).Rare->Question, "Second?");
  EXPECT_EQ(Only(st).Rare->QuestionSince, ApplyAt(1));
}

// The folder follows the session's own events and moves only forward in time. The tool event at 5
// s belongs to th1, so its folder is passed over; the prompt at 9 s moves the session to /w/b.
TEST(ApplyHooksTest, SessionFactsAndTheOwnFolder) {
  State st = ApplyFresh();
  ApplyHooks(st, std::vector<Event>{Ev("SessionStart", 0,
                                       [](Event& e) {
                                         e.cwd = "/w/a";
                                         e.pid = 77;
                                         e.model = "opus";
                                         e.runtime_exe = "/bin/claude";
                                         e.runtime_env = {{"TERM", "xterm"}};
                                         e.transcript_path = "/t/1.jsonl";
                                       }),
                                    Ev("PreToolUse", 5,
                                       [](Event& e) {
                                         Tool("s1", "th1")(e);
                                         e.cwd = "/w/elsewhere";  // a sub-agent's folder
                                       }),
                                    Ev("UserPromptSubmit", 9, [](Event& e) { e.cwd = "/w/b"; })});
  // A later batch with an earlier event does not move the folder back.
  ApplyHook(st, Ev("UserPromptSubmit", 7, [](Event& e) { e.cwd = "/w/late"; }));
  // The event at 7 s came in a separate call, so sorting could not put it before the one at 9 s.
  // It is the stored times that keep it from moving the folder and the last event back.
  const Session& s = Only(st);
  EXPECT_EQ(s.Cwd, "/w/b");
  EXPECT_EQ(s.CwdAt, ApplyAt(9));
  EXPECT_EQ(s.PID, 77);
  EXPECT_EQ(s.Model, "opus");
  EXPECT_EQ(s.RuntimeExe, "/bin/claude");
  EXPECT_EQ(s.TranscriptPath, "/t/1.jsonl");
  EXPECT_EQ(s.LastEventAt, ApplyAt(9));
  EXPECT_EQ(s.LastEventKind, "UserPromptSubmit");
  EXPECT_EQ(s.StartedAt, ApplyAt(0));
  // None of these events carries a binding, so the session stays without an agent and is marked ad
  // hoc.
  EXPECT_EQ(s.BoundBy, "adhoc");
}

TEST(ApplyHooksTest, IgnoredAndOurEvents) {
  State st = ApplyFresh();
  // The clock is shared by all tests in the process, so it is saved here and put back at the end.
  // The checks between are EXPECTs, which do not leave the test early and so cannot skip that.
  ModelSeams saved = Seams();
  Seams().now = [] { return ApplyAt(100); };
  ApplyHooks(st, std::vector<Event>{Ev("Stop", 1, [](Event& e) { e.session_id.clear(); }),
                                    Ev("Stop", 1, [](Event& e) { e.runtime.clear(); })});
  EXPECT_TRUE(st.Sessions.empty());
  EXPECT_TRUE(st.dirty.empty());
  EXPECT_TRUE(st.dirty_ours.empty());

  ApplyHook(st, Ev("PreToolUse", 1, [](Event& e) { e.ours = true; }));
  EXPECT_TRUE(st.Sessions.empty());
  EXPECT_TRUE(st.dirty.empty());
  // The mark carries the clock's time, 100 s, and not the event's own 1 s.
  EXPECT_EQ(st.ours_at.at("native-1"), ApplyAt(100));
  EXPECT_EQ(st.dirty_ours, std::set<std::string>{"native-1"});
  // A later event of that session, unflagged, still changes nothing.
  ApplyHook(st, Ev("UserPromptSubmit", 2));
  // This event had no ours flag; the native id remembered from the one before is enough to keep it
  // from creating a session.
  EXPECT_TRUE(st.Sessions.empty());
  Seams() = saved;
}

TEST(ApplyHooksTest, MarksNameOnlyWhatChanged) {
  State st = ApplyFresh();
  ApplyHook(st, Ev("PreToolUse", 1, Tool("tu1")));
  // Drops the marks made by the setup, so that what is checked next comes from the PostToolUse
  // alone.
  st.ClearDirty();
  ApplyHook(st, Ev("PostToolUse", 2, Tool("tu1")));
  ASSERT_TRUE(st.dirty.at(kSid).has_value());
  const ChildMarks& m = *st.dirty.at(kSid);
  // Closing a call changes two sets of rows, the running calls it leaves and the closed calls it
  // joins, so its key has to be marked in both.
  EXPECT_EQ(m.inflight, std::set<std::string>{"tu1"});
  EXPECT_EQ(m.closed, std::set<std::string>{"tu1"});
  EXPECT_TRUE(m.threads.empty());
  EXPECT_FALSE(m.inflight_all || m.briefs_all || m.tasks_all);
  // The session is the only entry: closing a call of an unbound session touches no agent.
  EXPECT_EQ(st.dirty.size(), 1u);

  st.ClearDirty();
  ApplyHook(st, Ev("PreToolUse", 3, [](Event& e) {
              Tool("spawn")(e);
              e.brief = "review the diff";
            }));
  ApplyHook(st, Ev("Stop", 4, [](Event& e) { e.background_tasks = {"b1"}; }));
  // Marks add up until they are cleared, so these cover both events: the queued brief comes from
  // the PreToolUse, the background tasks from the Stop.
  const ChildMarks& m2 = *st.dirty.at(kSid);
  EXPECT_TRUE(m2.briefs_all);
  EXPECT_TRUE(m2.inflight_all);
  EXPECT_TRUE(m2.tasks_all);
  EXPECT_EQ(Only(st).Rare->BackgroundTasks, std::vector<std::string>{"b1"});
  st.ClearDirty();
  ApplyHook(st, Ev("Stop", 5));  // a Stop without tasks clears the stored ones
  EXPECT_TRUE(Only(st).Rare->BackgroundTasks.empty());
  EXPECT_TRUE(st.dirty.at(kSid)->tasks_all);
}

// A session's rare parts are boxed: an ordinary stream makes no box, and
// one whose rare parts were set and then cleared lets it go again, or every
// session would pay for the box.
TEST(ApplyHooksTest, RarePartsAreBoxedOnlyWhileSet) {
  auto with = [](std::string kind, int sec, std::function<void(Event&)> edit) { return Ev(kind, sec, edit); };
  auto asked = [](Event& e) {
    e.notification_type = "permission_prompt";
    e.question = "Claude needs your permission to use Bash";
  };
  // These facts must all fit outside the box: the row that starts with them and runs to its end
  // expects none. Adding an environment, as the last row does, is what calls for one.
  auto started = [](Event& e) {
    e.cwd = "/w/acme";
    e.transcript_path = "/home/u/.claude/projects/a.jsonl";
    e.runtime_exe = "/usr/bin/claude";
    e.pid = 4242;
    hooks::Bind b;  // bound by the runtime's agent type: no agent file, note or plan
    b.Rule = "runtime";
    b.Name = "rev";
    e.bind = b;
  };
  // A spawning call of the session's own thread. Its brief waits in the queue, which needs the
  // box, until a new thread appears and takes it.
  auto queued = [](Event& e) {
    Tool("a1", "", "Task")(e);
    e.brief = "look around";
  };
  struct Case {
    std::string name;
    std::vector<Event> stream;
    bool boxed;
  } cases[] = {
      {"a new session's prompt", {with("UserPromptSubmit", 0, [](Event& e) { e.cwd = "/tmp/flood"; })}, false},
      {"a start, tool calls, a stop and an end",
       {with("SessionStart", 0, started), Ev("UserPromptSubmit", 1), Ev("PreToolUse", 2, Tool("tu1")),
        Ev("PostToolUse", 3, Tool("tu1")), Ev("Stop", 4), Ev("SessionEnd", 5)},
       false},
      {"a question answered", {with("Notification", 1, asked), Ev("UserPromptSubmit", 2)}, false},
      {"background tasks that finished",
       {with("Stop", 1, [](Event& e) { e.background_tasks = {"b1"}; }), Ev("Stop", 2)},
       false},
      {"a queued brief its thread took", {with("PreToolUse", 1, queued), Ev("PreToolUse", 2, Tool("x", "thA"))},
       false},
      {"a binding's note and agent file, then a binding without them",
       {with("SessionStart", 0,
             [&](Event& e) {
               // Has to come first, because it assigns e.bind and the two lines after it write
               // through that.
               started(e);
               e.bind->Note = "bound by the agent file";
               e.bind->ConfigPath = "/w/acme/.kesh/agent.toml";
             }),
        with("SessionStart", 5, [&](Event& e) {
          // The second binding has neither note nor agent file. It overwrites both with empty
          // values, which leaves the box with nothing to hold.
          started(e);
          e.source = "resume";
        })},
       false},
      {"an open question", {with("Notification", 1, asked)}, true},
      {"a queued brief", {with("PreToolUse", 1, queued)}, true},
      {"a start with an environment",
       {with("SessionStart", 0,
             [&](Event& e) {
               started(e);
               e.runtime_env = {{"CLAUDE_CONFIG_DIR", "/c"}};
             })},
       true},
  };
  for (const Case& c : cases) {
    State st = ApplyFresh();
    ApplyHooks(st, c.stream);
    EXPECT_EQ(Only(st).Rare.has_value(), c.boxed) << c.name;
  }
}

// Briefs are matched to threads by order alone, first in, first out. The first event from thA
// makes the thread and takes "one", the older brief, and "two" stays queued for the next new
// thread.
TEST(ApplyHooksTest, PendingBriefsNameTheNextThread) {
  State st = ApplyFresh();
  ApplyHooks(st, std::vector<Event>{Ev("PreToolUse", 1,
                                       [](Event& e) {
                                         Tool("a1", "", "Task")(e);
                                         e.brief = "one";
                                       }),
                                    Ev("PreToolUse", 2,
                                       [](Event& e) {
                                         Tool("a2", "", "Task")(e);
                                         e.brief = "two";
                                       }),
                                    Ev("PreToolUse", 3, [](Event& e) {
                                      Tool("x", "thA")(e);
                                      e.thread_type = "reviewer";
                                    })});
  const Session& s = Only(st);
  EXPECT_EQ(s.Threads.at("thA").Brief, "one");
  EXPECT_EQ(s.Threads.at("thA").BriefSource, "spawn_queue");
  EXPECT_EQ(s.Threads.at("thA").Type, "reviewer");
  // The thread starts with its own first event at 3 s, not with the spawning call at 1 s.
  EXPECT_EQ(s.Threads.at("thA").StartedAt, ApplyAt(3));
  EXPECT_EQ(s.Rare->PendingBriefs, std::vector<std::string>{"two"});
}

// One step of a wait timeline and the thread states after it.
struct Step {
  Event ev;
  std::vector<std::string> threads;
};

// Sets running_read along with the list. In the timelines an empty list then counts as a sighting
// that the awaited work is gone.
Event StopRunning(int sec, std::vector<std::string> running) {
  return Ev("Stop", sec, [&](Event& e) {
    e.running = running;
    e.running_read = true;
  });
}

// A sub-agent's stop that names what it still waits on, either background work or another thread.
// It leaves the thread open, where a stop without such a list would end it.
Event WaitingStop(int sec, std::string thread, std::vector<std::string> on) {
  return Ev("SubagentStop", sec, [&](Event& e) {
    e.thread_id = thread;
    e.waiting_on = on;
  });
}

// Applies the events one by one to a single State and checks the threads after each, so a thread
// that ends a step too early or too late fails at that step, named by its index and second.
void RunTimeline(const std::vector<Step>& steps) {
  State st = ApplyFresh();
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i) + " at " +
                 std::to_string((steps[i].ev.at - kT0) / kSecond) + " s");
    ApplyHook(st, steps[i].ev);
    EXPECT_EQ(ThreadStates(Only(st)), steps[i].threads);
  }
}

// The work is first seen gone at 10 s. At 19 s only 9 s have passed; at 20 s the full 10 s have,
// and the thread ends with that event's time. The tool event at 25 s reopens it without its wait,
// so the empty list at 40 s has nothing to end.
TEST(ThreadWaitTest, EndsTenSecondsAfterTheWorkIsGone) {
  RunTimeline({
      {WaitingStop(0, "th1", {"bg1"}), {"th1:open"}},
      {StopRunning(5, {"bg1"}), {"th1:open"}},
      {StopRunning(10, {}), {"th1:open"}},  // the grace period starts
      {StopRunning(19, {}), {"th1:open"}},
      {StopRunning(20, {}), {"th1:ended@20"}},
      {Ev("PostToolUse", 25, Tool("late", "th1")), {"th1:open"}},  // reopened
      {StopRunning(40, {}), {"th1:open"}},  // its wait went with the reopening
  });
}

// A sighting from 10 s is 61 s old at 71 s, past the limit of 60, so the grace starts anew there:
// 80 s is 9 s into it and 81 s ends it. In the second timeline the sighting is exactly 60 s old at
// 70 s, still counts, and the thread ends at once.
TEST(ThreadWaitTest, GraceRestartsWhenTheSightingIsStale) {
  RunTimeline({
      {WaitingStop(0, "th1", {"bg1"}), {"th1:open"}},
      {StopRunning(10, {}), {"th1:open"}},
      {StopRunning(71, {}), {"th1:open"}},  // 61 s later: starts again
      {StopRunning(80, {}), {"th1:open"}},
      {StopRunning(81, {}), {"th1:ended@81"}},
  });
  RunTimeline({
      {WaitingStop(0, "th1", {"bg1"}), {"th1:open"}},
      {StopRunning(10, {}), {"th1:open"}},
      {StopRunning(70, {}), {"th1:ended@70"}},  // exactly 60 s: not stale
  });
}

// In the first timeline th1 waits on th2 and th2 on bg. While bg runs neither ends, and it is
// first seen gone at 30 s. Both then end at 40 s: a thread that waits on another gets no second
// grace after that one's end.
TEST(ThreadWaitTest, RunningWorkCutListsAndNestedWaits) {
  RunTimeline({
      {WaitingStop(0, "th2", {"bg"}), {"th2:open"}},
      {WaitingStop(1, "th1", {"th2"}), {"th1:open", "th2:open"}},
      {StopRunning(10, {"bg"}), {"th1:open", "th2:open"}},
      {StopRunning(20, {"bg"}), {"th1:open", "th2:open"}},
      {StopRunning(30, {}), {"th1:open", "th2:open"}},
      {StopRunning(40, {}), {"th1:ended@40", "th2:ended@40"}},
  });
  RunTimeline({
      {Ev("SubagentStop", 0,
          [](Event& e) {
            e.thread_id = "th1";
            e.waiting_on = {"bg"};
            e.waiting_cut = true;
          }),
       {"th1:open"}},
      {StopRunning(10, {}), {"th1:open"}},
      {StopRunning(100, {}), {"th1:open"}},  // an incomplete list never ends
  });
  // A plain stop ends the thread at 12 s, without waiting for the grace that began at 10 s to run
  // out at 20 s.
  RunTimeline({
      {WaitingStop(0, "th1", {"bg"}), {"th1:open"}},
      {StopRunning(10, {}), {"th1:open"}},
      {Ev("SubagentStop", 12, [](Event& e) { e.thread_id = "th1"; }), {"th1:ended@12"}},
  });
}

// A compact start goes on with the same work, so the open wait is kept; after a resume it is
// dropped. A clone of the State leaves waits out even while the original holds one.
TEST(ThreadWaitTest, SessionStartKeepsWaitsOnlyForACompact) {
  State st = ApplyFresh();
  ApplyHook(st, WaitingStop(0, "th1", {"bg"}));
  ApplyHook(st, Ev("SessionStart", 1, [](Event& e) { e.source = "compact"; }));
  EXPECT_TRUE(Only(st).waits->contains("th1"));
  EXPECT_TRUE(st.Clone()->FindSession(kSid)->waits->empty()) << "waits are never published";
  ApplyHook(st, Ev("SessionStart", 2, [](Event& e) { e.source = "resume"; }));
  EXPECT_TRUE(Only(st).waits->empty());
}

// Waits are boxed: a session holds the box only while a wait is open.
TEST(ThreadWaitTest, TheBoxGoesWithTheLastWait) {
  struct Case {
    std::string name;
    std::vector<Event> after;  // what follows a thread's waiting stop
    bool boxed;
  } cases[] = {
      {"still waiting", {StopRunning(5, {"bg"})}, true},
      {"the thread stopped for good", {Ev("SubagentStop", 5, [](Event& e) { e.thread_id = "th1"; })}, false},
      {"ended by its grace, then reopened",
       {StopRunning(10, {}), StopRunning(20, {}), Ev("PostToolUse", 25, Tool("late", "th1"))},
       false},
      {"the session ended", {Ev("SessionEnd", 5)}, false},
  };
  for (const Case& c : cases) {
    State st = ApplyFresh();
    // Opens a wait, and with it the box, in every row, so an empty box at the end shows that the
    // later events released it.
    ApplyHook(st, WaitingStop(0, "th1", {"bg"}));
    ApplyHooks(st, c.after);
    EXPECT_EQ(Only(st).waits.has_value(), c.boxed) << c.name;
  }
}

// The 512th closed call triggers a trim down to the newest 256 by closing time, and the key just
// closed is kept even when it is not among them.
TEST(ClosedCallsTest, TrimmedToTheNewestAndTheKeyJustClosed) {
  for (bool closed_oldest : {false, true}) {
    SCOPED_TRACE(closed_oldest ? "the new key is the oldest" : "the new key is the newest");
    State st = ApplyFresh();
    // k0 closes at 10 s and k510 at 520 s, so a higher number means a newer call. 511 entries are
    // still left alone.
    for (int i = 0; i < 511; ++i) {
      ApplyHook(st, Ev("PostToolUse", 10 + i, Tool("k" + std::to_string(i))));
    }
    EXPECT_EQ(Only(st).ClosedCalls.size(), 511u);
    st.ClearDirty();
    ApplyHook(st, Ev("PostToolUse", closed_oldest ? 1 : 1000, Tool("last")));
    const Session& s = Only(st);
    // Closed at 1000 s, "last" is itself among the newest 256, next to k256 to k510. Closed at 1 s
    // it is the oldest, so k255 to k510 fill the 256 places and "last" is kept on top of them,
    // which makes 257.
    EXPECT_EQ(s.ClosedCalls.size(), closed_oldest ? 257u : 256u);
    EXPECT_TRUE(s.ClosedCalls.contains("last"));
    EXPECT_TRUE(s.ClosedCalls.contains("k510"));
    EXPECT_FALSE(s.ClosedCalls.contains("k0"));
    EXPECT_EQ(s.ClosedCalls.contains("k255"), closed_oldest);
    // Every dropped key is marked, so the store deletes its row.
    EXPECT_EQ(st.dirty.at(kSid)->closed.size(), closed_oldest ? 256u : 257u);
  }
}

// Case and surrounding spaces do not count, and a reason outside the known words, the empty one
// included, becomes "unknown".
TEST(EndReasonTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"exit", "completed"},
      {"clear", "completed"},
      {" Logout ", "completed"},
      {"completed", "completed"},
      {"prompt_input_exit", "completed"},
      {"ERROR", "error"},
      {"killed", "killed"},
      {" Terminated ", "killed"},
      {"", "unknown"},
      {"other", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EndReasonOf(c.in), c.want);
  }
}

// Sessions whose last event is of one kind share its text; a kind kesh does
// not know reads as given, held alone.
TEST(EventKindTest, KnownKindsShareOneText) {
  State st = ApplyFresh();
  ApplyHook(st, Ev("UserPromptSubmit", 1));
  ApplyHook(st, Ev("UserPromptSubmit", 2, [](Event& ev) { ev.session_id = "native-2"; }));
  ApplyHook(st, Ev("SomethingNew", 3, [](Event& ev) { ev.session_id = "native-3"; }));
  const Session* a = st.FindSession(kSid);
  const Session* b = st.FindSession(SessionID(kApplyMachine, "claude_code", "native-2"));
  const Session* c = st.FindSession(SessionID(kApplyMachine, "claude_code", "native-3"));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->LastEventKind, "UserPromptSubmit");
  // Compares addresses, not letters: both sessions must point at the same stored text for a known
  // kind.
  EXPECT_EQ(a->LastEventKind.data(), b->LastEventKind.data());
  EXPECT_EQ(c->LastEventKind, "SomethingNew");
  EXPECT_EQ(EventKindText("transcript_write").data(), EventKindText("transcript_write").data());
  // The letters are equal but the storage is not: text of an unknown kind is held separately by
  // each holder.
  EXPECT_NE(EventKindText("SomethingNew").data(), c->LastEventKind.data());
  EXPECT_TRUE(EventKindText("").empty());
}

}  // namespace
}  // namespace kesh::registry
