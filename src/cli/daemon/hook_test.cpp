/*
 * Drives the built binary as `kesh hook <event>` with a JSON payload and checks what it leaves
 * behind: exit code, standard output and error, lines in the spool file, and a poke on the
 * daemon's socket. HookRun gives a test its own home and state folder, so events from several runs
 * in one test pile up in one spool. FakeDaemon listens where the poke should land and is read
 * after the hook has ended. Normalise takes the clock and process details out of a spool line so
 * that the rest can be compared as text. The credentials test differs: it calls RunHookWith in
 * this process, with a fixed clock, a pipe for input and recording callbacks.
 */
#include "cli/daemon/hook.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/json_record.h"
#include "base/strings.h"
#include "hooks/claims.h"
#include "hooks/event.h"
#include "hooks/reminders.h"
#include "hooks/spool.h"
#include "hooks/told.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

using kesh::testing::ProgramResult;
using kesh::testing::ReadFile;
using kesh::testing::RunProgram;
using kesh::testing::TempDir;
using HookSteadyClock = std::chrono::steady_clock;

// A temp HOME with a state folder; runs the real binary under an exact
// environment.
class HookRun {
 public:
  HookRun() : state_(home_.Sub("state")) {}

  const std::string& state() const { return state_; }
  std::string home() const { return home_.path(); }
  std::string spool() const { return state_ + "/hooks.spool"; }
  std::string socket() const { return state_ + "/kesh.sock"; }

  // The child gets these variables plus extra_env and nothing from the shell running the tests, so
  // a KESH_SOCKET or KESH_AGENT set there cannot change a result. The args follow the word hook,
  // event name first.
  ProgramResult Run(const std::vector<std::string>& args, const std::string& payload,
                    std::vector<std::string> extra_env = {}) const {
    std::vector<std::string> argv = {KESH_BINARY, "hook"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"HOME=" + home_.path(), "KESH_STATE_DIR=" + state_,
                                    "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return RunProgram(argv, env, payload);
  }

  // Splitting a terminated file leaves an empty last piece: "a\nb\n" gives a, b and "", and
  // dropping the last leaves one entry per event. A final line without its newline is kept as an
  // entry.
  std::vector<std::string> SpoolLines() const {
    std::vector<std::string> lines = Split(ReadFile(spool()), "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

 private:
  // Declared before state_, because members are built in declaration order and state_ is
  // initialised from it.
  TempDir home_;
  std::string state_;
};

// A socket bound and listening where the daemon's would be; it never
// accepts on its own.
class FakeDaemon {
 public:
  // The kernel completes a client's connect as soon as there is room in the backlog, with no
  // accept needed. That lets a test run the hook to its end on one thread and pick up what it
  // wrote afterwards.
  explicit FakeDaemon(const std::string& path, int backlog = 8) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The struct is zeroed above, which supplies the terminating NUL. The path therefore has to be
    // shorter than sun_path, which is why sockets sit directly in the short temporary folders.
    std::memcpy(a.sun_path, path.data(), path.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, backlog) != 0)
      ADD_FAILURE() << "listen " << path << ": " << std::strerror(errno);
  }
  ~FakeDaemon() { ::close(fd_); }
  int fd() const { return fd_; }

  // What one client that already connected wrote before closing.
  std::string NextConnection() {
    // On Linux a receive timeout on a listening socket also bounds accept, so a poke that was not
    // sent shows up after two seconds as "<no connection>" instead of hanging the test.
    struct timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return "<no connection>";
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Read until end of file rather than once, since a stream socket may hand over one message in
    // several pieces.
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::read(c, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(c);
    return got;
  }

 private:
  int fd_ = -1;
};

// The line with its "at" value checked to lie in [from, to] and replaced by
// "@AT", and the runtime process fields (which depend on who runs the test)
// dropped.
std::string Normalise(const std::string& line, Time from, Time to) {
  // Decoding yields the time, which is then formatted again to find its own text in the line. The
  // replacement works when the line spells the time exactly as FormatRFC3339Nano does; any other
  // spelling stays in place and makes the caller's comparison fail.
  auto ev = json::Decode<hooks::Event>(line);
  if (!ev) return "undecodable: " + line;
  EXPECT_GE(ev->at, from);
  EXPECT_LE(ev->at, to);
  std::string out = ReplaceAll(line, "\"at\":\"" + FormatRFC3339Nano(ev->at) + "\"", "\"at\":@AT");
  // Rebuilds the process fields as one run of text, for example "pid":42,"runtime_exe":"/bin/x",
  // with the trailing comma. They are removed when they stand side by side in that order with
  // another field after them, so a changed field order in the event's encoding shows up as a
  // mismatch.
  std::string proc;
  if (ev->pid != 0) proc += "\"pid\":" + std::to_string(ev->pid) + ",";
  if (!ev->runtime_exe.empty()) proc += "\"runtime_exe\":" + *json::Encode(ev->runtime_exe) + ",";
  if (!proc.empty()) out = ReplaceAll(out, proc, "");
  return out;
}

// One HookRun serves all cases, so this also checks that a later hook appends to the spool and
// leaves earlier lines alone.
TEST(HookVerb, EachEventBecomesOneSpoolLine) {
  HookRun h;
  const std::string cwd = h.home() + "/repo";
  struct Case {
    std::vector<std::string> args;
    std::string payload;
    std::string want;  // after Normalise
  };
  // The first case has no --runtime and gets claude_code. The second uses the dashed name
  // pre-tool, which is recorded as PreToolUse; agent_id and agent_type come out as thread_id and
  // thread_type, while tool_input and the unknown field extra are left out of the line. The third
  // has a stray word between its flags, which must not stop the parse. Of its two background
  // tasks, bg1 is running and bg2 is done, so running holds bg1 alone and background_tasks holds
  // bg1's description.
  const Case cases[] = {
      {{"SessionStart"},
       R"({"session_id":"s-1","cwd":")" + cwd + R"(","source":"startup","model":"opus",)"
       R"("transcript_path":"/nowhere/s-1.jsonl"})",
       R"({"event":"SessionStart","runtime":"claude_code","at":@AT,"session_id":"s-1",)"
       R"("transcript_path":"/nowhere/s-1.jsonl","cwd":")" + cwd + R"(","source":"startup",)"
       R"("model":"opus","bind":{"rule":"adhoc"}})"},
      {{"pre-tool", "--runtime", "codex"},
       R"({"session_id":"s-1","tool_name":"Bash","tool_input":{"command":"kesh step x"},)"
       R"("tool_use_id":"tu-1","agent_id":"ag-1","agent_type":"Explore","extra":1})",
       R"({"event":"PreToolUse","runtime":"codex","at":@AT,"session_id":"s-1","tool_name":"Bash",)"
       R"("tool_use_id":"tu-1","thread_id":"ag-1","thread_type":"Explore"})"},
      {{"stop", "-runtime=claude_code", "ignored", "--verbose"},
       R"({"session_id":"s-1","background_tasks":[{"id":"bg1","status":"running",)"
       R"("description":"tests"},{"id":"bg2","name":"x","state":"done"}]})",
       R"({"event":"Stop","runtime":"claude_code","at":@AT,"session_id":"s-1",)"
       R"("background_tasks":["tests"],"running":["bg1"],"running_read":true})"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // The child stamps the event with the real clock, so readings taken just before and just after
    // the run give the range its time must fall in.
    Time from = kesh::Now();
    ProgramResult r = h.Run(c.args, c.payload);
    Time to = kesh::Now();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = h.SpoolLines();
    // Expects 1, 2 and 3 lines in turn. An assertion rather than an expectation, because
    // lines.back() below needs a line to exist.
    ASSERT_EQ(lines.size(), ++n);
    EXPECT_EQ(Normalise(lines.back(), from, to), c.want);
  }
  // The sub-agent's call through the step door left its note for `kesh step`.
  auto note = hooks::TakeSubagentShellNote(h.state(), "s-1", "step", kesh::Now());
  ASSERT_TRUE(note);
  EXPECT_EQ(note->thread_id, "ag-1");
  struct stat st{};
  ASSERT_EQ(::stat(h.spool().c_str(), &st), 0);
  // The mask strips the file type from st_mode and leaves the permission bits: read and write for
  // the owner on the spool, and below it full access for the owner alone on the folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(h.state().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(HookVerb, PokesTheDaemon) {
  HookRun h;
  // Must be listening before the hook runs, since the hook does not wait for a daemon to appear.
  FakeDaemon daemon(h.socket());
  ProgramResult r = h.Run({"PostToolUse"}, R"({"session_id":"s-1","tool_name":"Read"})");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(daemon.NextConnection(), "{\"type\":\"poke\"}\n");
  // KESH_SOCKET names the socket.
  const std::string other = h.home() + "/other.sock";
  // The first socket is still listening at the default path, so a poke that arrives here got here
  // through KESH_SOCKET.
  FakeDaemon elsewhere(other);
  r = h.Run({"PostToolUse"}, R"({"session_id":"s-1"})", {"KESH_SOCKET=" + other});
  EXPECT_EQ(elsewhere.NextConnection(), "{\"type\":\"poke\"}\n");
  // Both runs share a state folder, so naming another socket must not move the spool.
  EXPECT_EQ(h.SpoolLines().size(), 2u);
}

TEST(HookVerb, NoDaemonOrABusyOneStillExitsZeroInTime) {
  HookRun h;
  auto start = HookSteadyClock::now();
  ProgramResult r = h.Run({"PostToolUse"}, R"({"session_id":"s-1"})");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_LT(HookSteadyClock::now() - start, std::chrono::seconds(2));

  // A daemon whose backlog is full and that never accepts: the poke gives
  // up after its 200 ms dial limit.
  FakeDaemon busy(h.socket(), 0);
  // These connections stay open until the end of the test; they are what keeps the queue full
  // while the hook tries to get in.
  std::vector<int> held;
  // 64 is just a ceiling. With a backlog of 0 the queue fills after very few connects, and the
  // first refused one ends the loop.
  for (int i = 0; i < 64; ++i) {
    // Non-blocking, because a blocking connect to a full queue would wait here for a place that
    // nobody frees.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, h.socket().data(), h.socket().size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      break;
    }
    held.push_back(fd);
  }
  start = HookSteadyClock::now();
  r = h.Run({"PostToolUse"}, R"({"session_id":"s-1"})");
  auto took = HookSteadyClock::now() - start;
  EXPECT_EQ(r.exit_code, 0);
  // The lower bound proves that the hook met the full queue and waited for its limit, with 10 ms
  // of slack for timing; the upper bound proves that it then gave up.
  EXPECT_GE(took, std::chrono::milliseconds(190));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  // One event from the run without a daemon and one from the run with a stuck daemon: the event is
  // spooled whether or not the poke gets through.
  EXPECT_EQ(h.SpoolLines().size(), 2u);
  for (int fd : held) ::close(fd);
}

TEST(HookVerb, BadInvocationsAndPayloadsExitZero) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string payload;
    std::vector<std::string> env;
    std::string err;
  };
  // A missing or unknown event name is reported without --verbose, while an unreadable payload is
  // reported just with it. In "nope" the parser takes n as the start of null and stops at o, where
  // it expects u. The disabled case is silent even with --verbose, and so is PostCompact with an
  // empty payload, which in the Stop case brings a complaint.
  const Case cases[] = {
      {"no event", {}, "{}", {}, "kesh hook: an event name is required\n"},
      {"unknown event", {"Bogus"}, "{}", {}, "kesh hook: unknown event \"Bogus\"\n"},
      {"flags before the event", {"--runtime", "codex", "Stop"}, "{}", {},
       "kesh hook: unknown event \"--runtime\"\n"},
      {"underscore", {"post_tool_use"}, "{}", {}, "kesh hook: unknown event \"post_tool_use\"\n"},
      {"garbage", {"Stop"}, "\x01garbage{", {}, ""},
      {"garbage, verbose", {"Stop", "--verbose"}, "nope", {},
       "kesh hook: unreadable payload: invalid character 'o' in literal null (expecting 'u')\n"},
      {"empty, verbose", {"Stop", "--verbose"}, "", {},
       "kesh hook: unreadable payload: unexpected end of JSON input\n"},
      {"not an object", {"Stop"}, "[1]", {}, ""},
      {"disabled", {"Stop", "--verbose"}, R"({"session_id":"s"})", {"KESH_HOOK_DISABLE=1"}, ""},
      // Events the runtimes fire that nothing records: passed over without a word.
      {"PreModelRequest", {"PreModelRequest"}, R"({"session_id":"s"})", {}, ""},
      {"PostModelRequest", {"PostModelRequest"}, R"({"session_id":"s"})", {}, ""},
      {"PostToolBatch", {"PostToolBatch", "--runtime", "codex"}, R"({"session_id":"s"})", {}, ""},
      {"InstructionsLoaded", {"InstructionsLoaded"}, R"({"session_id":"s"})", {}, ""},
      {"SubagentStart", {"SubagentStart"}, R"({"session_id":"s"})", {}, ""},
      {"PermissionRequest", {"PermissionRequest"}, R"({"session_id":"s"})", {}, ""},
      {"PreCompact", {"pre-compact"}, R"({"session_id":"s"})", {}, ""},
      {"PostCompact", {"PostCompact", "--verbose"}, "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state folder for each case, so a spool file found below can come from this case
    // alone.
    HookRun h;
    ProgramResult r = h.Run(c.args, c.payload, c.env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(std::filesystem::exists(h.spool()));
  }
  HookRun h;
  ProgramResult r = h.Run({"Stop", "--bogus"}, "{}");
  EXPECT_EQ(r.exit_code, 0);
  // rfind with position 0 can match at the start and nowhere else, which makes this a prefix test.
  // The list of flags that follows may change without breaking it.
  EXPECT_EQ(r.err.rfind("flag provided but not defined: --bogus\nUsage of hook:\n", 0), 0u) << r.err;
  EXPECT_FALSE(std::filesystem::exists(h.spool()));
}

TEST(HookVerb, SpoolFailureIsReportedOnlyWhenVerbose) {
  HookRun h;
  // With a plain file in the folder's place, opening anything below it fails for every user, root
  // included, which a permission change would not achieve.
  kesh::testing::WriteFile(h.state(), "a file where the state folder should be");
  // The socket lives in the home folder here, because the state path is a file and cannot hold
  // one.
  FakeDaemon daemon(h.home() + "/d.sock");
  const std::vector<std::string> env = {"KESH_SOCKET=" + h.home() + "/d.sock"};
  ProgramResult r = h.Run({"Stop"}, R"({"session_id":"s"})", env);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  r = h.Run({"Stop", "--verbose"}, R"({"session_id":"s"})", env);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err.rfind("kesh hook: could not spool: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("not a directory"), std::string::npos) << r.err;
  // No poke for an event that never reached the spool.
  struct timeval tv{0, 100'000};
  ::setsockopt(daemon.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Both hooks have ended, so a poke would already be waiting in the backlog. The shorter timeout
  // keeps this wait for nothing to a tenth of a second.
  EXPECT_LT(::accept(daemon.fd(), nullptr, nullptr), 0);
}

// A hook stopped by a file-size limit mid-write leaves a torn line; the
// next hook's event must still reach the drain.
TEST(HookVerb, EventAfterATornSpoolLineIsDrained) {
  HookRun h;
  ASSERT_EQ(h.Run({"Stop"}, R"({"session_id":"s-0"})").exit_code, 0);
  // The message is 204,800 bytes, while 100 blocks come to 102,400 bytes at 1 KiB or 51,200 at 512
  // bytes, so the line is cut whichever block size the shell uses.
  const std::string big = R"({"session_id":"s-big","message":")" + std::string(200 * 1024, 'x') +
                          R"("})";
  // 100 blocks of at most 1 KiB: the limit falls inside the big line.
  std::vector<std::string> argv = {"/bin/sh", "-c",
                                   "ulimit -f 100; exec \"$0\" hook Notification --runtime "
                                   "claude_code",
                                   KESH_BINARY};
  // The result is not checked: going over the file-size limit raises SIGXFSZ, which by default
  // ends the process. exec keeps the limit in force for the hook, and the binary's path reaches
  // the script as $0.
  kesh::testing::RunProgram(argv,
                            {"HOME=" + h.home(), "KESH_STATE_DIR=" + h.state(), "PATH=/usr/bin:/bin"},
                            big);
  const std::string torn = ReadFile(h.spool());
  // The s-0 line is far shorter than this, so the size shows that part of the big line did reach
  // the file.
  ASSERT_GT(torn.size(), 1000u);
  ASSERT_NE(torn.back(), '\n') << "the limit should have torn the line";

  ASSERT_EQ(h.Run({"Stop"}, R"({"session_id":"s-1"})").exit_code, 0);
  hooks::Spool spool(h.spool());
  auto d = spool.Drain();
  ASSERT_TRUE(d) << d.error().text();
  std::vector<std::string> sessions;
  for (const auto& e : d->events) sessions.push_back(e.session_id);
  // s-1 would be missing if its line had been joined to the torn one. The torn event itself is
  // counted once as dropped and is not returned.
  EXPECT_EQ(sessions, (std::vector<std::string>{"s-0", "s-1"}));
  EXPECT_EQ(d->dropped, 1);
}

// A link planted at the spool's path is refused, and the hook says so
// without --verbose: the runtime shows its standard error to the owner.
TEST(HookVerb, APlantedSpoolIsNamedOnStandardError) {
  HookRun h;
  // The folder has to exist before the link can be placed in it; the hook has not run yet to make
  // it.
  std::filesystem::create_directories(h.state());
  kesh::testing::WriteFile(h.home() + "/elsewhere", "");
  ASSERT_EQ(::symlink((h.home() + "/elsewhere").c_str(), h.spool().c_str()), 0);
  ProgramResult r = h.Run({"Stop"}, R"({"session_id":"s"})");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "kesh hook: could not spool: hooks: " + h.spool() +
                       " is a symbolic link, not the spool; hook events are lost until it is "
                       "moved away\n");
  // Still empty, so the event was not written through the link.
  EXPECT_EQ(ReadFile(h.home() + "/elsewhere"), "");
}

TEST(HookVerb, VerboseNamesTheBinding) {
  HookRun h;
  ProgramResult r = h.Run({"session-start", "--verbose"}, R"({"session_id":"abc"})",
                          {"KESH_AGENT=reviewer"});
  EXPECT_EQ(r.exit_code, 0);
  // Compared up to "pid=" because the number after it depends on the processes above the test. The
  // Notification run below reports pid=0 and can be compared whole.
  EXPECT_EQ(r.err.rfind("kesh hook: claude_code SessionStart session=abc bind=env:reviewer pid=", 0),
            0u)
      << r.err;
  // Same session, but without KESH_AGENT in this run's environment the binding reads adhoc.
  r = h.Run({"Notification", "--verbose", "--runtime=codex"}, R"({"session_id":"abc"})");
  EXPECT_EQ(r.err, "kesh hook: codex Notification session=abc bind=adhoc pid=0\n");
}

// A plan note for session s-1 staged as the daemon's writer stages it.
void StagePlanNote(const std::string& state) {
  kesh::testing::WriteFile(hooks::PlanReminderPath(state, "s-1", "due"),
                           R"({"due_at":"2026-05-01T09:30:00Z","run":"run-1"})");
}

TEST(HookVerb, StagedReminderIsSpokenOnce) {
  HookRun h;
  StagePlanNote(h.state());
  const std::string post = R"({"session_id":"s-1","tool_name":"Read","tool_input":{}})";
  ProgramResult r = h.Run({"PostToolUse"}, post);
  EXPECT_EQ(r.exit_code, 0);
  // "<kesh-plan>" stands as it is: the answer is written without HTML escapes.
  EXPECT_EQ(r.out, "{\"hookSpecificOutput\":{\"hookEventName\":\"PostToolUse\",\"additionalContext\":" +
                       *json::Encode(std::string(hooks::kPlanReminderText),
                                     json::Options::NoHtmlEscape()) +
                       "}}\n");
  EXPECT_NE(r.out.find("<kesh-plan>"), std::string::npos);
  // The first call used up the staged note, so an identical call has nothing to say, yet its event
  // is still spooled.
  r = h.Run({"PostToolUse"}, post);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(h.SpoolLines().size(), 2u);
}

TEST(HookVerb, AFailedCallIsSpooledAsItsCloseAndAnsweredUnderItsOwnName) {
  HookRun h;
  StagePlanNote(h.state());
  ProgramResult r = h.Run({"PostToolUseFailure"},
                          R"({"session_id":"s-1","tool_name":"Bash","tool_use_id":"tu-9",)"
                          R"("error":"Exit code 3","is_interrupt":false})");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  // The runtime checks that the answer names the event it fired.
  EXPECT_EQ(r.out, HookContextJSON("PostToolUseFailure", hooks::kPlanReminderText));
  std::vector<std::string> lines = h.SpoolLines();
  ASSERT_EQ(lines.size(), 1u);
  auto ev = json::Decode<hooks::Event>(lines[0]);
  ASSERT_TRUE(ev) << lines[0];
  // The spool knows the failure as PostToolUse with the same tool_use_id, while the answer above
  // carries the name the runtime fired.
  EXPECT_EQ(ev->event, "PostToolUse");
  EXPECT_EQ(ev->tool_use_id, "tu-9");
  // The payload's error text must not reach the spool.
  EXPECT_EQ(lines[0].find("Exit code"), std::string::npos) << lines[0];
}

TEST(HookVerb, CodexToldNoteShownThenSettledByItsMarker) {
  HookRun h;
  const std::string id = hooks::NewToldNoteID(kesh::Now());
  // The last line holds the marker that ties a later prompt to this note. The closing newline is
  // trimmed from the expected answer below.
  const std::string text = "Review PR 12 <now>.\nkesh-told:" + id + "\n";
  ASSERT_TRUE(hooks::WriteToldNote(h.state(), "thr-1", id, text));
  hooks::ReleaseToldNote(h.state(), "thr-1", id);
  const std::string post = R"({"session_id":"thr-1","tool_name":"exec_command"})";

  // Claude Code sessions never speak told notes.
  EXPECT_EQ(h.Run({"PostToolUse"}, post).out, "");
  // The Claude Code run above must leave the note in place, or there would be nothing to show
  // here. The next identical call is silent because a note is shown once.
  ProgramResult r = h.Run({"PostToolUse", "--runtime", "codex"}, post);
  EXPECT_EQ(r.out, HookContextJSON("PostToolUse", std::string(hooks::kToldPreface) +
                                                     std::string(TrimSpace(text))));
  EXPECT_EQ(h.Run({"PostToolUse", "--runtime", "codex"}, post).out, "");

  // The \n sits in a raw string, so it reaches the hook as a JSON escape and becomes a line break
  // when the payload is decoded, putting the marker on its own line.
  const std::string prompt =
      R"({"session_id":"thr-1","prompt":"Review PR 12 <now>.\nkesh-told:)" + id + R"("})";
  r = h.Run({"UserPromptSubmit", "--runtime", "codex"}, prompt);
  // The note was already shown after a tool call, so the prompt that carries its marker is
  // answered with the already-shown text. That settles it, and the same prompt again gets no
  // answer.
  EXPECT_EQ(r.out, HookContextJSON("UserPromptSubmit", hooks::kToldAlreadyShown));
  EXPECT_EQ(h.Run({"UserPromptSubmit", "--runtime", "codex"}, prompt).out, "");
}

// Other tests build their expected answers with this function, so its exact bytes, including the
// final newline, are pinned here as literal text.
TEST(HookContextJSON, KeepsHtmlCharacters) {
  EXPECT_EQ(HookContextJSON("Stop", "a < b && c > d"),
            "{\"hookSpecificOutput\":{\"hookEventName\":\"Stop\",\"additionalContext\":"
            "\"a < b && c > d\"}}\n");
}

TEST(HookVerb, CredentialsSeamSeesEachCall) {
  TempDir t;
  std::vector<std::string> seen;
  HookDeps deps;
  deps.env = platform::MapEnv({{"KESH_STATE_DIR", t.Sub("state")}, {"HOME", t.path()}});
  // This is 2026-05-01T09:30:00Z, the time expected in the capture entry at the end.
  deps.now = [] { return FromUnix(1777627800); };
  deps.err = nullptr;
  deps.capture_credentials = [&](const CredentialsCall& c) {
    seen.push_back("capture " + c.dir + " " + c.event + " " + c.session_id + " " + c.runtime +
                   " " + c.cwd + " " + FormatRFC3339(c.at));
  };
  deps.drop_credentials = [&](const std::string& dir, const std::string& session) {
    seen.push_back("drop " + dir + " " + session);
  };
  int fds[2];
  for (const char* event : {"Stop", "SessionEnd"}) {
    // The pipe stands in for standard input. The payload is small enough to fit its buffer, so
    // writing it before anyone reads does not block, and closing the write end gives the hook its
    // end of file.
    ASSERT_EQ(::pipe(fds), 0);
    std::string payload = R"({"session_id":"s-9","cwd":"/w"})";
    ASSERT_EQ(::write(fds[1], payload.data(), payload.size()),
              static_cast<ssize_t>(payload.size()));
    ::close(fds[1]);
    deps.stdin_fd = fds[0];
    EXPECT_EQ(RunHookWith({event, "--runtime", "codex"}, deps), 0);
    ::close(fds[0]);
  }
  const std::string dir = t.Sub("state") + "/messaging-creds";
  // Two events lead to exactly two calls: Stop captures with all its details, SessionEnd drops by
  // folder and session and does not capture first.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "capture " + dir + " Stop s-9 codex /w 2026-05-01T09:30:00Z",
                      "drop " + dir + " s-9"}));
}

}  // namespace
}  // namespace kesh::cli
