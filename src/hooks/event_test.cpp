/*
 * Checks how a hook payload becomes an event, mostly by comparing whole JSON lines, so field order
 * and omitted fields count as much as values. FixedContext replaces the environment, the process
 * lookup and the binding with fixed answers, and Line runs parse, build and encode in one go at
 * the fixed time kAt. Head supplies the three fields that open an expected line. The later tests
 * cover payload limits and early stopping, event names, notification classes and the two
 * environment readers.
 */
#include "hooks/event.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kesh::hooks {
namespace {

// The second argument is in nanoseconds: 123456000 ns is written as .123456, without the trailing
// zeros. kAtText spells out the same instant, so the two must change together.
const Time kAt = FromUnix(1767225600, 123456000);  // 2026-01-01T00:00:00.123456Z
constexpr std::string_view kAtText = "2026-01-01T00:00:00.123456Z";

struct Resolved {
  std::string cwd, agent, transcript;
  int calls = 0;
};

// A context with a fixed environment, runtime process and binding.
BuildContext FixedContext(std::map<std::string, std::string> env, Resolved* seen = nullptr) {
  // spawned_by_kesh stays unset here, so whether an event is marked as ours follows from
  // KESH_SPAWNED_BY in the map given.
  BuildContext ctx;
  // The map replaces the real process environment, so a KESH_PLAN or CODEX_HOME set in the shell
  // running the tests cannot change the expected lines.
  ctx.env = platform::MapEnv(std::move(env));
  ctx.runtime_proc = [] { return RuntimeProcess{4242, "/usr/bin/claude"}; };
  // The lambda keeps the bare pointer, so the Resolved object must outlive the context. With the
  // default null pointer nothing is recorded.
  ctx.resolve = [seen](const std::string& cwd, std::string_view agent,
                       const std::string& transcript) {
    // The new value is complete before it is assigned, so seen->calls is still the old count when
    // read: the first call turns 0 into 1, the next 1 into 2.
    if (seen) *seen = Resolved{cwd, std::string(agent), transcript, seen->calls + 1};
    Bind b;
    // Plan is left unset on purpose for the cases below: their expected lines still carry
    // "plan":"P-7", which shows that Build adds the plan from the environment to whatever the
    // resolver returns.
    b.Rule = agent.empty() ? "adhoc" : "runtime";
    if (!agent.empty()) b.Name = std::string(agent);
    return b;
  };
  return ctx;
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions can only be used in functions
// returning void. The streamed error text is evaluated only when the check fails, so error() is
// not called on a good result.
std::string Line(std::string_view event, std::string_view runtime, std::string_view payload,
                 const BuildContext& ctx) {
  auto p = ParsePayload(payload);
  EXPECT_TRUE(p) << p.error().text();
  // An empty string matches no expected line, so the caller's comparison fails too and the failed
  // result is not dereferenced.
  if (!p) return "";
  auto line = json::Encode(Build(event, runtime, *p, kAt, ctx));
  EXPECT_TRUE(line) << line.error().text();
  return line ? *line : "";
}

// Returns the fields without the opening brace and without a trailing comma, so each case adds "{"
// before it and starts its own fields with a comma. The default runtime also serves the cases that
// pass an empty runtime word, since Build turns that into "claude_code".
std::string Head(std::string_view event, std::string_view runtime = "claude_code") {
  return fmt::format(R"("event":"{}","runtime":"{}","at":"{}")", event, runtime, kAtText);
}

// Each case is one payload and the exact line it must give. A field that is empty, zero or false
// has to be absent, except the few that are written even when empty, such as session_id in the
// last case.
TEST(Event, PayloadsBecomeTheseLines) {
  testing::TempDir dir;
  // The stopping sub-agent's transcript: it launched t1 and the sub-agent s2,
  // whose own transcript shows it launching t9.
  testing::WriteFile(
      dir.Sub("agent-s1.jsonl"),
      R"({"type":"user","message":{"content":[]},"toolUseResult":{"backgroundTaskId":"t1","success":true}})"
      "\n"
      R"({"type":"user","message":{"content":[]},"toolUseResult":{"agentId":"s2","isAsync":true}})"
      "\n");
  // The payload names just agent-s1.jsonl, so t9 can be tied to the stopping sub-agent only by
  // following s2 to this sibling file. The name must keep the agent-<id>.jsonl form for that to
  // work.
  testing::WriteFile(
      dir.Sub("agent-s2.jsonl"),
      R"({"type":"user","message":{"content":[]},"toolUseResult":{"backgroundTaskId":"t9"}})"
      "\n");
  // The path is pasted unescaped into both the payload and the expected line, so it must contain
  // no quote or backslash.
  const std::string sub_transcript = dir.Sub("agent-s1.jsonl");

  // In the case of a sub-agent stopping while its work runs, t2 is done and drops out, while t9
  // has no status and still counts as live, so running is t1, s1, t9. s1 is the stopping agent
  // itself and is not something it waits on, which leaves t1, launched directly, and t9, reached
  // through s2, in waiting_on.
  struct Case {
    // For the main session's Stop, a string names itself, an object gives its description, and {}
    // becomes "background task", while the finished task, the blank string and the number 7 give
    // no name. An empty list sets running_read, as do the lists whose entries carry ids; the lists
    // of plain strings leave it out.
    std::string name, event, runtime, payload, line;
  } cases[] = {
      {"session start",
       "SessionStart", "",
       R"({"session_id":"s1","transcript_path":"/t/s1.jsonl","cwd":"/repo","source":"startup",)"
       R"("model":"opus","agent_type":"reviewer","hook_event_name":"Ignored"})",
       "{" + Head("SessionStart") +
           R"(,"session_id":"s1","transcript_path":"/t/s1.jsonl","cwd":"/repo","pid":4242,)"
           R"("runtime_exe":"/usr/bin/claude","runtime_env":{"CODEX_HOME":"/h/.codex"},"ours":true,)"
           R"("source":"startup","model":"opus","bind":{"rule":"runtime","name":"reviewer","plan":"P-7"}})"},
      {"session start inside a sub-agent binds no runtime agent",
       "SessionStart", "codex", R"({"session_id":"s1","agent_id":"a1","agent_type":"Explore"})",
       "{" + Head("SessionStart", "codex") +
           R"(,"session_id":"s1","pid":4242,"runtime_exe":"/usr/bin/claude",)"
           R"("runtime_env":{"CODEX_HOME":"/h/.codex"},"ours":true,"thread_id":"a1","thread_type":"Explore",)"
           R"("bind":{"rule":"adhoc","plan":"P-7"}})"},
      {"sub-agent launch",
       "PreToolUse", "claude_code",
       R"({"session_id":"s1","tool_name":"Task","tool_use_id":"tu1",)"
       R"("tool_input":{"description":"  Review <the> diff ","prompt":"long","subagent_type":" code-reviewer"}})",
       "{" + Head("PreToolUse") +
           R"(,"session_id":"s1","ours":true,"tool_name":"Task","tool_use_id":"tu1",)"
           R"("brief":"Review \u003cthe\u003e diff","subagent_type":" code-reviewer"})"},
      {"sub-agent launch without a description uses the prompt",
       "PostToolUse", "claude_code",
       R"({"session_id":"s1","tool_name":"Agent","tool_input":{"prompt":" go ","subagent_type":"x"}})",
       "{" + Head("PostToolUse") +
           R"(,"session_id":"s1","ours":true,"tool_name":"Agent","brief":"go","subagent_type":"x"})"},
      {"sub-agent launch whose input does not decode",
       "PostToolUse", "claude_code",
       R"({"session_id":"s1","tool_name":"Agent","tool_input":{"prompt":" go ","subagent_type":5}})",
       "{" + Head("PostToolUse") + R"(,"session_id":"s1","ours":true,"tool_name":"Agent"})"},
      {"git commit in a shell",
       "PostToolUse", "claude_code",
       R"({"session_id":"s1","tool_name":"Bash","tool_use_id":"tu2","tool_input":{"command":"git -C repo commit -m x"}})",
       "{" + Head("PostToolUse") +
           R"(,"session_id":"s1","ours":true,"tool_name":"Bash","tool_use_id":"tu2","git_commit":true})"},
      {"git commit in a word list, on the second line",
       "PostToolUse", "codex",
       R"({"session_id":"s1","tool_name":"exec_command","tool_input":{"command":["bash","-lc","git add .\ngit commit -m x"]}})",
       "{" + Head("PostToolUse", "codex") +
           R"(,"session_id":"s1","ours":true,"tool_name":"exec_command","git_commit":true})"},
      {"not a commit",
       "PostToolUse", "claude_code",
       R"({"session_id":"s1","tool_name":"Bash","tool_input":{"command":"echo git commits"}})",
       "{" + Head("PostToolUse") + R"(,"session_id":"s1","ours":true,"tool_name":"Bash"})"},
      {"commit by a tool that is no shell",
       "PostToolUse", "claude_code",
       R"({"session_id":"s1","tool_name":"Write","tool_input":{"command":"git commit -m x"}})",
       "{" + Head("PostToolUse") + R"(,"session_id":"s1","ours":true,"tool_name":"Write"})"},
      {"sub-agent stops while its work runs",
       "SubagentStop", "claude_code",
       R"({"session_id":"s1","agent_id":"s1","agent_type":"worker","agent_transcript_path":")" +
           sub_transcript +
           R"(","background_tasks":[{"id":"t1","status":"running"},{"id":"s1","status":"running"},)"
           R"({"id":"t9"},{"id":"t2","status":"done"}]})",
       "{" + Head("SubagentStop") +
           R"(,"session_id":"s1","ours":true,"thread_id":"s1","thread_type":"worker","thread_transcript_ref":")" +
           sub_transcript +
           R"(","waiting_on":["t1","t9"],"waiting_via":["s2"],"running":["t1","s1","t9"],"running_read":true})"},
      {"codex sub-agent launch takes its message as the brief",
       "PreToolUse", "codex",
       R"({"session_id":"s1","tool_name":"spawn_agent","tool_use_id":"c1",)"
       R"("tool_input":{"message":"  SUBAGENT-TASK: run echo from-subagent and report. "}})",
       "{" + Head("PreToolUse", "codex") +
           R"(,"session_id":"s1","ours":true,"tool_name":"spawn_agent","tool_use_id":"c1",)"
           R"("brief":"SUBAGENT-TASK: run echo from-subagent and report."})"},
      {"a compaction's stop, whose agent transcript was never written, names no thread",
       "SubagentStop", "claude_code",
       R"({"session_id":"s1","agent_id":"c0","agent_type":"","agent_transcript_path":")" +
           dir.Sub("agent-c0.jsonl") + R"("})",
       "{" + Head("SubagentStop") + R"(,"session_id":"s1","ours":true})"},
      {"a sub-agent of no type whose transcript exists is a thread",
       "SubagentStop", "claude_code",
       R"({"session_id":"s1","agent_id":"s2","agent_transcript_path":")" +
           dir.Sub("agent-s2.jsonl") + R"("})",
       "{" + Head("SubagentStop") + R"(,"session_id":"s1","ours":true,"thread_id":"s2",)"
           R"("thread_transcript_ref":")" + dir.Sub("agent-s2.jsonl") + R"("})"},
      {"main session stops with live background tasks",
       "Stop", "claude_code",
       R"({"session_id":"s1","background_tasks":["lint",{"description":"tests","status":"running"},)"
       R"({"name":"x","state":"done"},{},"  ",7]})",
       "{" + Head("Stop") +
           R"(,"session_id":"s1","ours":true,"background_tasks":["lint","tests","background task"]})"},
      {"stop inside a sub-agent names no tasks but reads the list",
       "Stop", "claude_code",
       R"({"session_id":"s1","agent_id":"a1","background_tasks":[{"id":"t1","description":"lint"}]})",
       "{" + Head("Stop") +
           R"(,"session_id":"s1","ours":true,"thread_id":"a1","running":["t1"],"running_read":true})"},
      {"twelve live tasks give the first eight names",
       "Stop", "claude_code",
       R"({"session_id":"s1","background_tasks":["a","b","c","d","e","f","g","h","i","j","k","l"]})",
       "{" + Head("Stop") +
           R"(,"session_id":"s1","ours":true,"background_tasks":["a","b","c","d","e","f","g","h"]})"},
      {"main session stops with a readable empty list",
       "Stop", "claude_code", R"({"session_id":"s1","background_tasks":[]})",
       "{" + Head("Stop") + R"(,"session_id":"s1","ours":true,"running_read":true})"},
      {"question to the owner",
       "PreToolUse", "claude_code",
       R"({"session_id":"s1","tool_name":"AskUserQuestion","message":"m",)"
       R"("tool_input":{"questions":[{"question":"  Ship it? ","header":" Release ","multiSelect":true,)"
       R"("options":[{"label":" Yes ","description":" now "},{"label":"  ","description":"dropped"},{"label":"No"}]},)"
       R"({"question":"Second"}]}})",
       "{" + Head("PreToolUse") +
           R"(,"session_id":"s1","ours":true,"tool_name":"AskUserQuestion","question":"Ship it?",)"
           R"("questions":[{"question":"Ship it?","header":"Release","multi_select":true,)"
           R"("options":[{"label":"Yes","description":"now"},{"label":"No"}]},{"question":"Second"}]})"},
      {"question whose input does not decode keeps the message",
       "PreToolUse", "claude_code",
       R"({"session_id":"s1","tool_name":"AskUserQuestion","message":"m","tool_input":{"questions":"no"}})",
       "{" + Head("PreToolUse") +
           R"(,"session_id":"s1","ours":true,"tool_name":"AskUserQuestion","question":"m"})"},
      {"notification",
       "Notification", "claude_code",
       R"({"session_id":"s1","message":"Claude needs your permission to use Bash","notification_type":"permission_prompt"})",
       "{" + Head("Notification") +
           R"(,"session_id":"s1","ours":true,"question":"Claude needs your permission to use Bash",)"
           R"("notification_type":"permission_prompt"})"},
      {"empty payload", "SessionEnd", "codex", "{}",
       "{" + Head("SessionEnd", "codex") + R"(,"session_id":"","ours":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // CLAUDE_CONFIG_DIR is blank and must not appear in runtime_env, where CODEX_HOME alone is
    // expected. KESH_PLAN has spaces around it to show the trimming, and "run" makes every line
    // carry "ours":true.
    auto ctx = FixedContext({{"CODEX_HOME", "/h/.codex"},
                             {"CLAUDE_CONFIG_DIR", "   "},
                             {"KESH_PLAN", " P-7 "},
                             {"KESH_SPAWNED_BY", "run"}});
    EXPECT_EQ(Line(c.event, c.runtime, c.payload, ctx), c.line);
  }
}

// Looks at what reaches the resolver rather than only at the line: the agent type arrives with its
// spaces kept, as " rev ", and goes into the binding unchanged.
TEST(Event, SessionStartBindingInputs) {
  Resolved seen;
  auto ctx = FixedContext({{"KESH_PLAN", "P-07"}}, &seen);
  std::string line = Line("SessionStart", "claude_code",
                          R"({"session_id":"s","cwd":"/r","transcript_path":"/t.jsonl","agent_type":" rev "})",
                          ctx);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.cwd, "/r");
  EXPECT_EQ(seen.agent, " rev ");
  EXPECT_EQ(seen.transcript, "/t.jsonl");
  // P-07 is no plan id; no runtime variables and not started by kesh.
  EXPECT_NE(line.find(R"("bind":{"rule":"runtime","name":" rev "})"), std::string::npos) << line;
  EXPECT_EQ(line.find("runtime_env"), std::string::npos);
  // The search covers the whole line, so no value in this payload may contain the letters "ours",
  // or the check would fail for the wrong reason.
  EXPECT_EQ(line.find("ours"), std::string::npos);
  // Other events neither look up the process nor bind.
  Line("Stop", "claude_code", R"({"session_id":"s","agent_type":"rev"})", ctx);
  // The counter carries on from the SessionStart above, so a count still at 1 means the Stop event
  // did not call the resolver.
  EXPECT_EQ(seen.calls, 1);
}

TEST(Event, CutInsideACharacterIsWrittenAsGoWritesIt) {
  // 1999 ASCII bytes, then "é" (C3 A9): the 2000-byte cut keeps only C3.
  std::string description = std::string(1999, 'a') + "\xc3\xa9" + "tail";
  std::string payload =
      R"({"session_id":"s","tool_name":"Task","tool_input":{"description":")" + description +
      R"("}})";
  std::string line = Line("PreToolUse", "", payload, FixedContext({}));
  std::string brief = std::string(1999, 'a') + "\\ufffd\u2026";
  // On failure only the first 80 bytes are printed, as the line is over 2000 bytes long.
  EXPECT_NE(line.find(R"("brief":")" + brief + "\""), std::string::npos) << line.substr(0, 80);
  // The event itself keeps the bytes; the line shows U+FFFD for the split one.
  auto p = ParsePayload(payload);
  ASSERT_TRUE(p);
  Event ev = Build("PreToolUse", "", *p, kAt, FixedContext({}));
  // 1999 letters, the single byte C3 and the three UTF-8 bytes of "…" make 2003. The limit of 2000
  // does not include the ellipsis.
  EXPECT_EQ(ev.brief.size(), 2003u);
  EXPECT_EQ(ev.brief, std::string(1999, 'a') + "\xc3" + "\u2026");
  // Read back, the cut character is one U+FFFD.
  auto back = json::Decode<Event>(line);
  ASSERT_TRUE(back) << back.error().text();
  // The trip through JSON loses the split byte: C3 comes back as U+FFFD, so the decoded brief
  // differs from the one in ev.
  EXPECT_EQ(back->brief, std::string(1999, 'a') + "\ufffd\u2026");
}

TEST(Event, CutText) {
  // Exactly 2000 bytes is still within the limit and gets no ellipsis.
  EXPECT_EQ(CutText(std::string(2000, 'x')), std::string(2000, 'x'));
  EXPECT_EQ(CutText(std::string(5000, 'x')), std::string(2000, 'x') + "\u2026");
  EXPECT_EQ(CutText(""), "");
}

// The spool is read back by other code, so decoding a line and encoding it again must give the
// same bytes.
TEST(Event, LineReadsBackAsTheSameEvent) {
  auto ctx = FixedContext({{"KESH_PLAN", "P-3"}});
  auto p = ParsePayload(
      R"({"session_id":"s","cwd":"/r","agent_type":"rev","tool_input":{"a":1}})");
  ASSERT_TRUE(p);
  Event ev = Build("SessionStart", "codex", *p, kAt, ctx);
  // A SessionStart event has no questions or waiting list of its own. They are added by hand so
  // that nested records and lists take part in the round trip as well.
  ev.questions.push_back(AskQuestion{"q", "h", true, {AskOption{"l", "d"}}});
  ev.waiting_on = {"t1"};
  auto line = json::Encode(ev);
  ASSERT_TRUE(line);
  auto back = json::Decode<Event>(*line);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->at, kAt);
  ASSERT_TRUE(back->bind.has_value());
  EXPECT_EQ(back->bind->Plan, "P-3");
  // Comparing the second encoding with the first covers every written field at once, without an
  // equality operator on Event.
  EXPECT_EQ(json::Encode(*back).value(), *line);
}

TEST(Payload, Refusals) {
  // The limit falls inside the message string, so the part that counts has no closing quote or
  // brace. That is why the expected error is the same one as for empty input.
  std::string big = R"({"session_id":"s","message":")" + std::string(kMaxPayload, 'x') + "\"}";
  struct Case {
    // The error is matched as a part of the text. For a member of the wrong kind it is enough that
    // the message names the key, so the user can tell which one was refused.
    std::string name, input, error;
  } cases[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"blank", " \n", "unexpected end of JSON input"},
      {"a list", "[1]", "cannot unmarshal array"},
      {"a string", R"("x")", "cannot unmarshal string"},
      {"null", "null", "cannot unmarshal null"},
      {"not JSON", "hello", "invalid character 'h'"},
      {"over 1 MiB", big, "unexpected end of JSON input"},
      {"a member of the wrong kind", R"({"session_id":5})", "session_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParsePayload(c.input);
    // Must be fatal, because the lines after it call error(), which needs a failed result.
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().code(), Code::kInvalidArgument);
    EXPECT_NE(p.error().text().find(c.error), std::string::npos) << p.error().text();
  }
  // Keys match without regard to case; unknown keys are ignored.
  auto p = ParsePayload(R"({"Session_ID":"s","CWD":"/r","extra":{"x":[1]}})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->session_id, "s");
  EXPECT_EQ(p->cwd, "/r");
  // A payload just under the limit is whole.
  std::string near = R"({"message":")" + std::string(kMaxPayload - 20, 'y') + "\"}";
  // Guards the test's own arithmetic: 12 bytes of opening, kMaxPayload - 20 letters and 2 closing
  // bytes come to 6 under the limit. A longer key would have to be balanced by fewer letters.
  ASSERT_LT(near.size(), kMaxPayload);
  EXPECT_TRUE(ParsePayload(near));
}

TEST(Payload, ReadStopsAtTheEndOfTheObject) {
  // The runtime may keep its end of the pipe open: the read must not wait.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The braces inside the first string and the escaped quote before a brace in the second would
  // end the value early for a reader that merely counted braces. The spaces outside the object
  // must be accepted too.
  std::string payload = R"( {"session_id":"s}{","cwd":"/r\"}"} )";
  // One thread both writes and reads, so the payload has to fit in the pipe's buffer or this write
  // would block for good.
  ASSERT_EQ(::write(fds[1], payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
  // The write end is still open, so a reader that waited for end of file would hang here instead
  // of failing.
  auto p = ReadPayload(fds[0]);
  ::close(fds[0]);
  ::close(fds[1]);
  // Checked only after both ends are closed, as a fatal failure returns at once and would
  // otherwise leak the descriptors.
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->session_id, "s}{");
  EXPECT_EQ(p->cwd, "/r\"}");
}

TEST(Payload, ReadRefusesAnObjectLongerThanTheLimit) {
  testing::TempDir dir;
  // The object is well formed and does end, but beyond the limit. A file is used since over 1 MiB
  // written to a pipe before anyone reads would normally fill it and block.
  testing::WriteFile(dir.Sub("p"), R"({"message":")" + std::string(kMaxPayload + 10, 'x') + "\"}");
  int fd = ::open(dir.Sub("p").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto p = ReadPayload(fd);
  ::close(fd);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().text().find("unexpected end of JSON input"), std::string::npos);
}

// Only '-' and case are folded: an underscore or a space makes the name unknown. The short forms
// are fixed names, not prefixes, so "post-tool" is known while "post-tool-failure" and "start" are
// not.
TEST(EventNames, CanonicalForms) {
  struct Case {
    const char* given;
    std::optional<std::string_view> canonical;
  } cases[] = {
      {"post-tool", kPostToolUse},        {"POST-TOOL-USE", kPostToolUse},
      {"pre-tool-use", kPreToolUse},      {"PRETOOLUSE", kPreToolUse},
      {"pre-tool", kPreToolUse},          {"userprompt", kUserPromptSubmit},
      {"session-start", kSessionStart},   {"SubagentStop", kSubagentStop},
      {"notification", kNotification},    {"post_tool_use", std::nullopt},
      {"PreTool Use", std::nullopt},      {"", std::nullopt},
      {"start", std::nullopt},
      {"PostToolUseFailure", kPostToolUseFailure}, {"post-tool-use-failure", kPostToolUseFailure},
      {"post-tool-failure", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(CanonicalName(c.given), c.canonical);
  }
  // Fatal, because front() and back() on an empty list are undefined.
  ASSERT_EQ(Installed().size(), 8u);
  EXPECT_EQ(Installed().front(), "SessionStart");
  EXPECT_EQ(Installed().back(), "Notification");
  EXPECT_EQ(TakenAs(kPostToolUseFailure), kPostToolUse);
  EXPECT_EQ(TakenAs(kStop), kStop);
}

TEST(EventNames, EachRuntimeGetsTheEventsItFires) {
  // A copy, since Installed() returns a reference to a shared constant list that cannot be
  // extended.
  std::vector<std::string_view> claude = Installed();
  claude.push_back("PostToolUseFailure");
  EXPECT_EQ(InstalledFor("claude_code"), claude);
  // Dropping the last entry removes Notification, which holds only while Notification stays last
  // in Installed().
  std::vector<std::string_view> codex(Installed().begin(), Installed().end() - 1);
  EXPECT_EQ(InstalledFor("codex"), codex);
  EXPECT_EQ(InstalledFor("other"), Installed());
}

TEST(Notifications, Classes) {
  using C = NotificationClass;
  // A kind that is given decides over the text: idle_prompt is kInfo even though its text asks for
  // permission, and an unknown kind counts as needing input. With no kind the text decides after
  // trimming, and the waiting sentence must match whole: adding " now" turns kInfo into
  // kNeedsInput, which is also the answer when both are empty.
  struct Case {
    const char* kind;
    const char* text;
    C cls;
  } cases[] = {
      {"permission_prompt", "", C::kPermission},
      {"worker_permission_prompt", "", C::kPermission},
      {"elicitation_url_dialog", "", C::kNeedsInput},
      {"idle_prompt", "needs your permission", C::kInfo},
      {"elicitation_response", "", C::kInfo},
      {"brand_new_kind", "", C::kNeedsInput},
      {"", "Claude needs your permission to use Bash", C::kPermission},
      {"", "Codex needs network access to example.com", C::kPermission},
      {"", "  Claude is waiting for your input \n", C::kInfo},
      {"", "Claude is waiting for your input now", C::kNeedsInput},
      {"", "", C::kNeedsInput},
  };
  for (const auto& c : cases) {
    // Several cases share the empty kind, so the trace includes the text to tell them apart.
    SCOPED_TRACE(std::string(c.kind) + "|" + c.text);
    EXPECT_EQ(ClassifyNotification(c.kind, c.text), c.cls);
  }
}

TEST(Env, PlanAndSpawnedBy) {
  struct Case {
    const char* plan;
    // An empty string means the value was refused. A leading zero, as in "P-07", and another
    // letter, as in "T-7", are both refused, while surrounding white space, including a newline,
    // is trimmed first.
    const char* want;
  } cases[] = {{"P-7", "P-7"}, {" P-12\n", "P-12"}, {"P-07", ""}, {"T-7", ""}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan);
    EXPECT_EQ(PlanFromEnv(platform::MapEnv({{"KESH_PLAN", c.plan}})), c.want);
  }
  // A variable that is not set gives the same result as a blank one, for the plan here and for the
  // spawn mark below.
  EXPECT_EQ(PlanFromEnv(platform::MapEnv({})), "");
  // Any non-blank value counts; the text itself is not compared with anything.
  EXPECT_TRUE(SpawnedByKesh(platform::MapEnv({{"KESH_SPAWNED_BY", "kesh run"}})));
  EXPECT_FALSE(SpawnedByKesh(platform::MapEnv({{"KESH_SPAWNED_BY", "  "}})));
  EXPECT_FALSE(SpawnedByKesh(platform::MapEnv({})));
}

}  // namespace
}  // namespace kesh::hooks
