// End-to-end tests of the report verbs built in their own process: agents,
// sessions, version, snapshot and the registry export, through the real
// binary under a temp HOME and state folder. Every run passes --no-refresh,
// so no runtime is ever asked for its usage.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/json_read.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "buildinfo/buildinfo.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/common/roster_lines.h"
#include "cli/sessions/sessions.h"
#include "registry/ids.h"
#include "outputs/store.h"
#include "registry/store.h"
#include "work/store.h"

namespace kesh::cli {
namespace {

using e2e::Home;

// Counts matching lines, not matches: a line holding the needle twice adds one. The row checks
// rely on this, since each table row is one line.
size_t Lines(std::string_view s, std::string_view needle) {
  size_t n = 0;
  for (const std::string& l : Split(s, "\n")) n += Contains(l, needle) ? 1 : 0;
  return n;
}

// The value of the envelope's data member, parsed.
struct Parsed {
  // Held next to data because data is reached through this document's root; the two are handed to
  // the caller together.
  json::Document doc;
  json::Value data;
};
// Returns nothing only when the text doesn't parse. A wrong type, topic or missing time is
// recorded as a failure but the parsed value still comes back, so a caller's ASSERT on the result
// guards parsing alone. An absent topic reads as "", which is why the whole snapshot is checked
// with an empty topic.
std::optional<Parsed> Envelope(const std::string& out, std::string_view topic) {
  Result<json::Document> d = json::Document::Parse(out);
  if (!d) {
    ADD_FAILURE() << d.error().text() << "\n" << out;
    return std::nullopt;
  }
  // The document is moved into the result before its root is taken, so data comes from the
  // document that is returned and not from the emptied local.
  Parsed p{std::move(*d), {}};
  json::Value root = p.doc.root();
  EXPECT_EQ(root.Get("type").String().value_or(""), "snapshot");
  EXPECT_EQ(root.Get("topic").String().value_or(""), topic);
  EXPECT_TRUE(root.Get("at").IsString());
  p.data = root.Get("data");
  return p;
}

// Runs the binary with standard output closed.
int RunWithStdoutClosed(const Home& h, std::vector<std::string> args, std::string* err) {
  // Only standard error travels through this pipe. Standard output can't be captured here, as the
  // point is that the child has none.
  int ep[2];
  if (::pipe(ep) != 0) return -1;
  std::vector<std::string> env = h.Env();
  args.insert(args.begin(), KESH_BINARY);
  const pid_t pid = ::fork();
  // The child puts the pipe on descriptor 2, drops both original ends, then closes descriptor 1,
  // so the program starts with no standard output at all and its first write there fails.
  if (pid == 0) {
    ::dup2(ep[1], 2);
    ::close(ep[0]);
    ::close(ep[1]);
    ::close(1);
    // The pointers lead into the strings of args and env, which must stay unchanged until execve.
    // Both arrays end in a null pointer, as execve requires.
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. Leaving through _Exit keeps the forked copy of the test
    // program from running exit handlers or going on with the tests; 127 differs from the code 1
    // the callers expect.
    std::_Exit(127);
  }
  ::close(ep[1]);
  char buf[4096];
  // Reads to the end of the pipe before waiting, so a child with more to say than the pipe holds
  // can't block while the parent waits for it. The end only arrives because the parent has closed
  // its own write end.
  for (ssize_t n; (n = ::read(ep[0], buf, sizeof buf)) > 0;) err->append(buf, static_cast<size_t>(n));
  ::close(ep[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, so dying on a failed write is not mistaken for an orderly
  // exit with 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Calls the formatting functions directly, without the binary or a home folder.
TEST(ReportLines, EvidenceHintAndShortPath) {
  EXPECT_EQ(EvidenceLine(wire::Evidence{}), "(none — that is a bug)");
  wire::Evidence e;
  // The fields are set in another order than they are printed in: the line puts the expected gap
  // and threshold before the quiet time. 600 seconds become 10m, 90 become 1m 30s, and 3700 become
  // 1h 1m with the last 40 seconds dropped. The 80-letter question is cut to 59 letters plus the
  // ellipsis, 60 characters in all.
  e.quiet_for_s = 12;
  e.expected_gap_s = 600;
  e.rare.Edit().threshold_s = 90;
  e.rare.Edit().question = std::string(80, 'q');
  e.in_flight = wire::InFlight{"Bash", "", Time{}, 3700, ""};
  e.pending_work = wire::PendingWork{2, "", {}, "tasks"};
  e.detail = "why";
  EXPECT_EQ(EvidenceLine(e), "expected gap 10m · threshold 1m 30s · quiet 12s · asked: " + std::string(59, 'q') +
                                 "… · running `Bash` for 1h 1m · pending: 2 (tasks) · why");

  // Only a target marked present is named, so the hint first speaks of Claude Code alone and joins
  // Codex with "and" once that one is present too. An empty list gives an empty string, not an
  // empty sentence.
  integrate::HookStatus claude, codex;
  claude.target.label = "Claude Code";
  codex.target.label = "Codex";
  claude.present = true;
  EXPECT_TRUE(HookHint({claude, codex}).starts_with("hooks are not installed for Claude Code.\n"));
  codex.present = true;
  EXPECT_TRUE(HookHint({claude, codex})
                  .starts_with("hooks are not installed for Claude Code and Codex.\n"));
  EXPECT_EQ(HookHint({}), "");

  struct Case {
    const char* path;
    const char* home;
    const char* want;
  };
  // The home is replaced only at a path boundary: /home/al2/x shares the letters of /home/al but
  // lies outside it and stays whole. A slash at the end of the home makes no difference, an empty
  // home shortens nothing, and an empty path prints as a dash.
  const Case cases[] = {
      {"", "/home/al", "—"},
      {"/home/al", "/home/al", "~"},
      {"/home/al/x/y", "/home/al", "~/x/y"},
      {"/home/al2/x", "/home/al", "/home/al2/x"},
      {"/srv/x", "/home/al", "/srv/x"},
      {"/home/al/x", "", "/home/al/x"},
      {"/home/al/x", "/home/al/", "~/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ShortPath(c.path, c.home), c.want);
  }
}

// A registry of n sessions: the first `live` have a turn open and no end,
// the next `quiet` finished their turn three minutes ago and are still open
// in this process, the rest ended a day ago. Written the way the daemon
// writes it.
void WriteSessions(const Home& h, int n, int live, int quiet = 0) {
  std::unique_ptr<registry::Registry> reg = registry::Registry::New(h.state());
  // One reading of the clock for all rows, so their ages relate to the same instant.
  const Time now = Now();
  Status st = reg->Model().Update([&](registry::State& state) {
    for (int i = 0; i < n; ++i) {
      registry::Session s;
      const std::string native = "native-" + std::to_string(i);
      // The native name differs for each i, which gives every row its own id. A repeated name
      // would lead to the same id and fewer rows than n.
      s.ID = registry::SessionID(state.MachineID, "claude_code", native);
      s.Runtime = "claude_code";
      s.NativeID = native;
      s.BoundBy = "adhoc";
      s.Discovery = "hook";
      s.Cwd = h.home() + "/repo";
      // Session 0 starts 30 hours ago and each next one a minute later, so number 39 starts 29
      // hours 21 minutes ago. With its last event a minute after the start, even that one ended
      // more than a day ago.
      s.StartedAt = now - std::chrono::hours(30) + std::chrono::minutes(i);
      s.LastEventAt = s.StartedAt + std::chrono::minutes(1);
      // The index picks the kind. With n=40 and live=5, rows 0 to 4 are working and 5 to 39 ended;
      // with n=3, live=0 and quiet=1, row 0 is quiet and rows 1 and 2 ended.
      if (i < live) {
        s.LastEventAt = now - std::chrono::seconds(5);
        s.TurnOpen = true;
      } else if (i < live + quiet) {
        s.LastEventAt = now - std::chrono::minutes(3);
        s.LastConvAt = s.LastEventAt;
        s.Model = "claude-sonnet-4-5-20250929";
        // The test's own process id belongs to a process that is certain to be running while the
        // binary looks at the row.
        s.PID = ::getpid();
      } else {
        s.EndedAt = s.LastEventAt;
        s.EndReason = "completed";
      }
      // Copied first because the session is moved into the state on the next line, and TouchRow
      // still needs the id after that.
      const std::string id = s.ID;
      state.PutSession(std::move(s));
      state.TouchRow(id);
    }
  });
  // A failed ASSERT here leaves only this helper, not the test that called it. The registry is
  // closed before the caller starts the binary on the same folder.
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_TRUE(reg->Close());
}

// The head line: "SESSIONS · N shown · N hidden · N known · N live · …".
std::string Head(const std::string& out) {
  // The line is cut right after the word "live": the 5 is the length of " live" with its leading
  // space. If the marker is absent, npos + 5 wraps round to 4 and "SESS" comes back, which matches
  // no expected head.
  for (const std::string& l : Split(out, "\n")) {
    if (l.starts_with("SESSIONS · ")) return l.substr(0, l.find(" live · ") + 5);
  }
  return "";
}

// With 40 sessions of which 5 are working, 35 are hidden. The head must keep reporting those
// totals whichever rows the flags, the window or the limit let through.
TEST(SessionsVerb, RowsChosenByTheFlagsUnderTheSameHead) {
  Home h;
  WriteSessions(h, 40, 5);
  // Like a real user's HOME: the tree the sessions came from is there.
  std::filesystem::create_directories(h.home() + "/.claude/projects");

  // A window of 25 rows per half, below the 35 hidden sessions.
  const std::vector<std::string> window = {"KESH_SESSION_WINDOW=25", "COLUMNS=400"};
  // COLUMNS=400 leaves room for every column, so the needles below find whole cells and not cut
  // ones.
  testing::ProgramResult r = h.Kesh({"sessions", "--no-refresh"}, "", window);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("times in local zone (")) << r.out;
  const std::string head = Head(r.out);
  EXPECT_EQ(head, "SESSIONS · 5 shown · 35 hidden · 40 known · 5 live") << r.out;
  // The 30 rows are the 5 shown ones plus 25 of the 35 hidden ones, where the window stops.
  EXPECT_NE(r.out.find(" · 30 rows on the wire, 25 of them hidden ones (the window is 25 per half — "
                       "`--all` for every row)"),
            std::string::npos)
      << r.out;
  // The two spaces after the word match the padded table cell and not the head, where "shown" is
  // followed by a space and a dot.
  EXPECT_EQ(Lines(r.out, " shown  "), 5u) << r.out;
  // ~/.claude exists and has no hooks; there is no ~/.codex.
  EXPECT_NE(r.out.find("\nhooks are not installed for Claude Code.\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Codex."), std::string::npos);

  struct Case {
    const char* name;
    std::vector<std::string> flags;
    size_t shown_rows, hidden_rows;
    std::string more;  // the limit's line, when one is printed
  };
  // Window and limit cut at different places. --all lifts the window, so 35 hidden rows are
  // received, but the default limit prints 25 and reports 10 more. --hidden with limit 0 has no
  // limit and still gives 25, because the window cut first. A negative limit acts like 0. --live
  // with --hidden gives nothing here, since the five live sessions are all shown ones.
  const Case cases[] = {
      {"all", {"--all", "--hidden"}, 0, 25, "  … 10 more of the 35 received (--limit 0 to print them all)"},
      {"limit 3", {"--limit", "3"}, 3, 0, "  … 2 more of the 5 received (--limit 0 to print them all)"},
      {"limit 0", {"--limit", "0"}, 5, 0, ""},
      {"negative limit", {"--limit", "-1"}, 5, 0, ""},
      {"hidden", {"--hidden", "--limit", "0"}, 0, 25, ""},
      {"live and hidden", {"--live", "--hidden"}, 0, 0, ""},
      {"live", {"--live"}, 5, 0, ""},
      {"shown and hidden", {"--shown-and-hidden", "--hidden", "--limit", "0"}, 5, 25, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"sessions", "--no-refresh"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    r = h.Kesh(args, "", window);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Head(r.out), head);
    // The needle spans two neighbouring cells, so it counts table rows in the working state. All
    // the sessions were discovered by hook, but only the live ones are working.
    EXPECT_EQ(Lines(r.out, "  hook      working"), c.shown_rows) << r.out;
    EXPECT_EQ(Lines(r.out, " hidden  "), c.hidden_rows) << r.out;
    if (c.more.empty()) {
      EXPECT_EQ(r.out.find("  … "), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find(c.more + "\n"), std::string::npos) << r.out;
    }
  }
  r = h.Kesh({"sessions", "--no-refresh", "--all"}, "", window);
  EXPECT_NE(r.out.find(" · all 40 rows on the wire\n"), std::string::npos) << r.out;
  // The shown rows come first, with the folder under the home written "~".
  const size_t first_row = r.out.find("\n  ses_");
  ASSERT_NE(first_row, std::string::npos);
  // The search for the row's end starts one character on, because the match itself begins with a
  // newline.
  EXPECT_NE(r.out.substr(first_row, r.out.find('\n', first_row + 1) - first_row).find(" ~/repo"),
            std::string::npos);

  // The table fits the width it is given (80 on a pipe): every row, the id
  // whole, columns cut or left out and named.
  struct Width {
    std::vector<std::string> env;
    size_t columns;
    bool left_out;
  };
  // An empty COLUMNS is none: a pipe's 80.
  const Width widths[] = {{{"COLUMNS="}, 80, true}, {{"COLUMNS=100"}, 100, true}, {{"COLUMNS=x"}, 80, true},
                          {{"COLUMNS=400"}, 400, false}};
  // A COLUMNS value that is empty or no number falls back to 80, the width for a pipe. At 80 and
  // 100 some columns must go and be named; at 400 none may.
  for (const Width& w : widths) {
    SCOPED_TRACE(w.columns);
    r = h.Kesh({"sessions", "--no-refresh", "--all", "--shown-and-hidden", "--limit", "0"}, "", w.env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    size_t rows = 0;
    for (const std::string& l : Split(r.out, "\n")) {
      // Counts characters, not bytes: the separators, dashes and ellipses take several bytes each
      // in UTF-8, so a line that fits would look too long by its byte size.
      EXPECT_LE(RuneCount(l), w.columns) << l;  // every line, the table's and the rest
      if (!l.starts_with("  ses_") && !l.starts_with("  ID  ")) continue;
      ++rows;
      if (l.starts_with("  ses_")) {
        // The id begins after the two-space indent. Sixteen characters without a blank show that
        // it was not shortened to make the row fit.
        EXPECT_EQ(l.substr(2, 16).find(' '), std::string::npos) << l;
      }
    }
    // 40 sessions plus the line of column titles: a narrow table may lose columns but no rows.
    EXPECT_EQ(rows, 41u) << r.out;
    EXPECT_EQ(r.out.find("\n  left out to fit the width: ") != std::string::npos, w.left_out) << r.out;
  }

  // A limit that is no number is a usage error, which exits with 2, apart from the 1 used when a
  // well-formed command fails.
  r = h.Kesh({"sessions", "--no-refresh", "--limit", "x"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("-limit"), std::string::npos) << r.err;
}

// An interactive session that went quiet after its turn is hidden, yet
// still live while its process runs; a table with nothing shown says how to
// see what is hidden.
TEST(SessionsVerb, AQuietOpenSessionStaysLiveAndHiddenRowsAreNamed) {
  // Row 0 is quiet but bound to a running process, rows 1 and 2 ended a day ago. That gives three
  // hidden sessions of which one is live, so hidden and live are independent of each other.
  Home h;
  WriteSessions(h, 3, 0, 1);
  std::filesystem::create_directories(h.home() + "/.claude/projects");
  const std::vector<std::string> wide = {"COLUMNS=400"};
  testing::ProgramResult r = h.Kesh({"sessions", "--no-refresh"}, "", wide);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Head(r.out), "SESSIONS · 0 shown · 3 hidden · 3 known · 1 live") << r.out;
  EXPECT_NE(r.out.find("\n  nothing is shown: `kesh sessions --hidden` lists the 3 hidden "
                       "sessions (`--all` for the whole history)\n"),
            std::string::npos)
      << r.out;
  // With --all the whole history was read: the line names no flag already given.
  r = h.Kesh({"sessions", "--no-refresh", "--all"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\n  nothing is shown: `kesh sessions --hidden` lists the 3 hidden sessions\n"),
            std::string::npos)
      << r.out;

  // --live selects by liveness, not by visibility, so it brings out the one hidden session that
  // still runs. As a row is printed, the "nothing is shown" hint must be gone.
  r = h.Kesh({"sessions", "--no-refresh", "--live"}, "", wide);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Lines(r.out, " hidden  "), 1u) << r.out;
  EXPECT_NE(r.out.find("  quiet  hidden  "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("nothing is shown"), std::string::npos) << r.out;

  // No session is shown in this registry, so both flags list the same three rows.
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{"--hidden"}, std::vector<std::string>{"--shown-and-hidden"}}) {
    SCOPED_TRACE(flags[0]);
    std::vector<std::string> args = {"sessions", "--no-refresh"};
    args.insert(args.end(), flags.begin(), flags.end());
    r = h.Kesh(args, "", wide);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Lines(r.out, " hidden  "), 3u) << r.out;
    EXPECT_EQ(r.out.find("nothing is shown"), std::string::npos) << r.out;
  }
}

// What the daemon publishes and what the verbs print from their own engine,
// with the daemon running and after it stopped; then forgetting the agent.
TEST(AgentsAndSessionsVerbs, AgreeWithTheDaemonAndForget) {
  Home h;
  // The agent comes from the KESH_AGENT variable: "builder" turns into the id agt_builder, and the
  // session's row later says "env" for how it was bound.
  e2e::DaemonWithSession started = e2e::StartWithSession(h, "agents-1", {"KESH_AGENT=builder"});
  ASSERT_TRUE(started.seen);
  // The row the daemon published serves as the expected value from here on, so the verbs are
  // compared with the daemon and not with fixed text.
  const std::optional<e2e::SessionsWatcher::Seen>& seen = started.seen;
  e2e::SessionsWatcher& w = *started.watcher;
  ASSERT_EQ(seen->row.agent.value_or(""), "agt_builder");
  testing::ProgramResult r;

  // Everything is read anew on each call. An ASSERT that fails inside ends only this lambda, and
  // the test carries on with the forget steps.
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    // The row names the agent as `kesh agents` does, not by its id.
    testing::ProgramResult s = h.Kesh({"sessions", "--no-refresh", "--shown-and-hidden"}, "", {"COLUMNS=400"});
    ASSERT_EQ(s.exit_code, 0) << s.err;
    EXPECT_NE(s.out.find("  " + seen->row.id + "  claude_code  builder  env"), std::string::npos)
        << s.out;
    EXPECT_NE(s.out.find("    " + seen->row.id + " " + seen->row.status.state), std::string::npos)
        << s.out;
    EXPECT_NE(s.out.find("source: transcripts:claude_code"), std::string::npos) << s.out;

    s = h.Kesh({"sessions", "--no-refresh", "--json"});
    ASSERT_EQ(s.exit_code, 0) << s.err;
    std::optional<Parsed> p = Envelope(s.out, "sessions");
    ASSERT_TRUE(p);
    json::Value row = p->data.Get("sessions").At(0);
    EXPECT_EQ(row.Get("id").String().value_or(""), seen->row.id);
    EXPECT_EQ(row.Get("status").Get("state").String().value_or(""), seen->row.status.state);
    EXPECT_EQ(row.Get("agent").String().value_or(""), "agt_builder");
    // Both sides fall back to an empty string, so a model missing from both counts as agreement
    // while one missing from a single side fails.
    EXPECT_EQ(row.Get("model").String().value_or(""), seen->row.model.value_or(""));

    testing::ProgramResult a = h.Kesh({"agents", "--no-refresh"});
    ASSERT_EQ(a.exit_code, 0) << a.err;
    EXPECT_NE(a.out.find("\nAGENTS\n"), std::string::npos) << a.out;
    EXPECT_NE(a.out.find("    builder          " + seen->row.status.state + " → "),
              std::string::npos)
        << a.out;
    EXPECT_NE(a.out.find("  builder  claude_code  opus"), std::string::npos) << a.out;

    a = h.Kesh({"agents", "--no-refresh", "--json"});
    ASSERT_EQ(a.exit_code, 0) << a.err;
    p = Envelope(a.out, "agents");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->data.Get("agents").At(0).Get("name").String().value_or(""), "builder");
  };
  check("daemon running");

  // Forgetting writes the registry; the daemon's subscriber sees the
  // session become ad-hoc.
  r = h.Kesh({"agents", "forget", "builder"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("forgot builder (agt_builder) — first seen "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(", 1 session recorded\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  1 session in the registry is now ad-hoc — they ran, so they are kept\n"),
            std::string::npos)
      << r.out;
  // The daemon learns of the change some time after the command has returned, hence a wait of up
  // to 10 seconds and not a single look. Both the agent's absence and the ad-hoc binding must hold
  // in the same row.
  EXPECT_TRUE(w.WaitSession(
      "agents-1", [](const wire::Session& s) { return !s.agent.has_value() && s.bound_by == "adhoc"; },
      10 * kSecond))
      << started.daemon->Err();

  // The first call removed the agent, so the same command now finds nothing: exit 1 with the
  // message on standard output. Leaving the name out is a usage error instead, exit 2 with the
  // message on standard error.
  r = h.Kesh({"agents", "forget", "builder"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "no agent named \"builder\" — nothing to forget\n");
  r = h.Kesh({"agents", "forget"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "kesh agents forget: missing the names or ids of the agents to forget\nRun \"kesh agents forget --help\" for the usage.\n");
  // A word after the table's flags is no sub-verb: refused, not dropped.
  r = h.Kesh({"agents", "--no-refresh", "--json", "forget", "x"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("kesh agents: unexpected \"forget\"")) << r.err;
  // Stopped only now because the wait above needs a running daemon. What follows is answered from
  // what was saved.
  e2e::StopAndExpectDrain(*started.daemon);

  // Without a daemon the verbs answer from their own engine all the same.
  r = h.Kesh({"sessions", "--no-refresh", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::optional<Parsed> p = Envelope(r.out, "sessions");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->data.Get("sessions").At(0).Get("id").String().value_or(""), seen->row.id);
  // Forgetting cuts the tie but keeps the session: the id is unchanged and the agent is null.
  EXPECT_TRUE(p->data.Get("sessions").At(0).Get("agent").IsNull());
  r = h.Kesh({"agents", "--no-refresh"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("\nNO AGENTS\n"), std::string::npos) << r.out;
}

TEST(VersionVerb, NamesTheCheckoutsCommitAndWritesTheEnvelope) {
  Home h;
  testing::ProgramResult r = h.Kesh({"version"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> lines = Split(r.out, "\n");
  // Two printed lines plus the empty piece that Split leaves after the last newline.
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_TRUE(lines[0].starts_with("kesh 0.0.0-dev · ")) << lines[0];
  EXPECT_NE(lines[0].find(" · linux/"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "no tag — this build was not made from a released version");

  // The revision the build recorded (this test is linked from the same
  // build), not the checkout's head now: a commit made after the build must
  // not fail it. The recorded revision is one of the checkout's commits.
  const std::string commit = buildinfo::Current().commit;
  EXPECT_TRUE(lines[0].starts_with("kesh 0.0.0-dev · " + commit + " · ")) << lines[0] << " vs " << commit;
  if (commit != "unknown") {
    // Anything from a "+" on is dropped before git is asked: "abc123+x" becomes "abc123". Without
    // a "+", find gives npos and the whole text is kept.
    const std::string rev = commit.substr(0, commit.find('+'));
    // The ^{commit} suffix makes git resolve the name to a commit and fail for any other object.
    // Git prints the full hash, so a shortened revision passes when it is the start of that hash.
    testing::ProgramResult git = testing::RunProgram(
        {"git", "-C", KESH_SOURCE_DIR, "rev-parse", "--verify", "--quiet", rev + "^{commit}"},
        {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(git.exit_code, 0) << rev << " is no commit of " << KESH_SOURCE_DIR;
    EXPECT_TRUE(git.out.starts_with(rev)) << git.out;
  }
  for (const char* alias : {"--version", "-v"}) EXPECT_EQ(h.Kesh({alias}).out, r.out) << alias;

  r = h.Kesh({"version", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::optional<Parsed> p = Envelope(r.out, "version");
  ASSERT_TRUE(p);
  // The fallback is "?" and not an empty string, because an empty string is found in every line
  // and would hide a missing commit.
  EXPECT_NE(lines[0].find(std::string(p->data.Get("commit").String().value_or("?"))),
            std::string::npos);
  EXPECT_TRUE(p->data.Get("platform").String().value_or("").starts_with("linux/"));
  EXPECT_TRUE(r.out.ends_with("}\n"));

  std::string err;
  // A result that can't be written must not end in success: the verb exits with 1 and explains
  // itself on standard error.
  EXPECT_EQ(RunWithStdoutClosed(h, {"version", "--json"}, &err), 1);
  EXPECT_TRUE(err.starts_with("kesh: ")) << err;
  EXPECT_EQ(h.Kesh({"version", "--bogus"}).exit_code, 2);
}

// `kesh <family> export --out out` writes a private file and says so in one
// line; --json gives the same text on standard output. The file's text in
// written.
void Exported(Home& h, const std::string& family, const std::string& out, const std::string& db,
              std::string* written) {
  testing::ProgramResult r = h.Kesh({family, "export", "--out", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  *written = testing::ReadFile(out);
  // The byte count is taken from the file read back, so the message is checked against what is on
  // disk.
  EXPECT_EQ(r.out, "wrote " + out + " (" + std::to_string(written->size()) + " bytes) from " + db + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also carries. 0600
  // lets only the owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  r = h.Kesh({family, "export", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Standard output carries one byte more than the file, the closing newline.
  EXPECT_EQ(r.out, *written + "\n");
}

TEST(RegistryExport, WritesThePrivateFileAndNeverTheStore) {
  Home h;
  const std::string db = h.state() + "/registry.db";
  // Runs before any store exists. The export must fail without leaving an empty database behind,
  // as opening one for writing could do.
  testing::ProgramResult r = h.Kesh({"registry", "export"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("kesh registry export: ")) << r.err;
  EXPECT_FALSE(std::filesystem::exists(db));

  WriteSessions(h, 2, 1);
  // Opens a new reader for each count, so rows added by another process in between would be seen.
  // A failed read counts as 0.
  auto journal_rows = [&] {
    std::unique_ptr<registry::Registry> reg = registry::Registry::NewReader(h.state());
    Result<std::vector<journal::Row>> rows = reg->Journal(0, 10000);
    return rows ? rows->size() : size_t{0};
  };
  const size_t before = journal_rows();
  const std::string out = h.home() + "/out/reg.json";
  std::filesystem::create_directories(h.home() + "/out");
  std::string written;
  // An ASSERT inside Exported returns only from that function; this wrapper stops the test as
  // well, so nothing below works on an unread file.
  ASSERT_NO_FATAL_FAILURE(Exported(h, "registry", out, db, &written));
  EXPECT_EQ(journal_rows(), before);

  // A folder the write cannot go into leaves the earlier file whole.
  ASSERT_EQ(::chmod((h.home() + "/out").c_str(), 0500), 0);
  // Mode 0500 forbids new names in the folder, while the earlier file itself stays writable. The
  // expected failure therefore shows that the export doesn't simply write over the old file. Root
  // passes over such modes, so the check is skipped when the folder is still writable.
  if (::access((h.home() + "/out").c_str(), W_OK) != 0) {  // not root
    r = h.Kesh({"registry", "export", "--out", out});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("kesh registry export: ")) << r.err;
    EXPECT_EQ(testing::ReadFile(out), written);
  }
  ::chmod((h.home() + "/out").c_str(), 0700);
  // Missing parent folders are not created for the caller; the export fails instead.
  r = h.Kesh({"registry", "export", "--out", h.home() + "/no/such/folder/x.json"});
  EXPECT_EQ(r.exit_code, 1);

  struct Case {
    std::vector<std::string> args;
  };
  // An unknown sub-verb and an unknown flag both count as usage errors and print nothing on
  // standard output, so a script reading it gets no partial export.
  for (const Case& c : {Case{{"registry", "import"}}, Case{{"registry", "export", "--x"}}}) {
    SCOPED_TRACE(Join(std::span<const std::string>(c.args), " "));
    r = h.Kesh(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
  }
  // Bare, the verb that groups export shows its usage.
  r = h.Kesh({"registry"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("  kesh registry export [--json] [--out <file>]\n        The registry")) << r.out;
  r = h.Kesh({"registry", "export", "-h"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("  kesh registry export [--json] [--out <file>]\n")) << r.out;
}

TEST(OutputsExport, ReadsTheStoreWithoutWritingIt) {
  Home h;
  const std::string db = h.state() + "/outputs.db";
  // No store: a failure, and neither a store nor an import of the old file.
  testing::WriteFile(h.state() + "/outputs.json", R"({"version":4,"announced":{},"detected":{}})");
  testing::ProgramResult r = h.Kesh({"outputs", "export"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("kesh outputs export: ")) << r.err;
  EXPECT_FALSE(std::filesystem::exists(db));
  EXPECT_TRUE(std::filesystem::exists(h.state() + "/outputs.json"));
  std::filesystem::remove(h.state() + "/outputs.json");

  {
    // The store is written and closed inside its own block, so no writer is open when the journal
    // is counted and the binary runs.
    Result<std::unique_ptr<outputs::Store>> s = outputs::Store::Open(h.state());
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_TRUE((*s)->Update([](outputs::State& st) {
      auto d = std::make_shared<outputs::Detected>();
      d->ID = "out_d1";
      d->Kind = "file";
      d->Ref = "notes/plan.md";
      (*st.Detected)["out_d1"] = d;
      // The mark carries the same section and id as the entry just stored; the two have to match.
      st.Mark("detected", "out_d1");
    }));
    ASSERT_TRUE((*s)->Close());
  }
  auto journal_rows = [&] {
    std::unique_ptr<outputs::Store> reader = outputs::Store::NewReader(h.state());
    Result<std::vector<journal::Row>> rows = reader->Journal(0, 10000);
    return rows ? rows->size() : size_t{0};
  };
  const size_t before = journal_rows();
  // The counter also gives 0 when reading fails. Without this check, two failed reads would
  // compare equal below and seem to prove that the export wrote nothing.
  ASSERT_GT(before, 0u);

  const std::string out = h.home() + "/outputs-export.json";
  std::string written;
  ASSERT_NO_FATAL_FAILURE(Exported(h, "outputs", out, db, &written));
  Result<json::Document> doc = json::Document::Parse(written);
  ASSERT_TRUE(doc) << written;
  EXPECT_EQ(doc->root().Get("detected").Get("out_d1").Get("ref").String().value_or(""),
            "notes/plan.md");
  EXPECT_EQ(doc->root().Get("version").Int().value_or(0), 4);
  EXPECT_NE(written.find("\n  \"detected\": {"), std::string::npos) << "indented by two spaces";
  EXPECT_EQ(journal_rows(), before);

  // The second case ends in --out with no file name after it, which is refused like an unknown
  // flag.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"outputs", "export", "--x"}, {"outputs", "export", "--out"}}) {
    SCOPED_TRACE(args.back());
    r = h.Kesh(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
  }
  r = h.Kesh({"outputs", "export", "-h"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("--out string"), std::string::npos) << r.out;
}

TEST(SnapshotVerb, OneEnvelopeOrTheStageTable) {
  Home h;
  WriteSessions(h, 1, 1);
  testing::ProgramResult r = h.Kesh({"snapshot", "--no-refresh"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::optional<Parsed> p = Envelope(r.out, "");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->data.Get("agents").IsObject());
  EXPECT_TRUE(p->data.Get("sessions").IsObject());
  // The fallback of -1 can't be a real count, so a missing member is told apart from a genuine
  // number; the waiting count below needs this most, as 0 is its expected value.
  EXPECT_EQ(p->data.Get("sessions").Get("total").Int().value_or(-1), 1);
  // The scopes with their attention counts: the machine first, loose work last.
  json::Value scopes = p->data.Get("scopes").Get("scopes");
  ASSERT_TRUE(scopes.IsArray());
  EXPECT_EQ(scopes.At(0).Get("kind").String().value_or(""), "machine");
  EXPECT_EQ(scopes.At(0).Get("counts").Get("waiting").Int().value_or(-1), 0);
  EXPECT_EQ(scopes.At(scopes.size() - 1).Get("kind").String().value_or(""), "loose");
  EXPECT_EQ(p->data.Get("workspaces").Get("needs_you").Get("lead").String().value_or(""), "Nothing needs you.");

  r = h.Kesh({"snapshot", "--no-refresh", "--timing"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> lines = Split(r.out, "\n");
  // 33 pieces: the title at 0, 29 stages at 1 to 29, a blank at 30, the build line at 31 and the
  // empty piece after the last newline at 32. A stage added or removed changes this sum, the
  // loop's bound and the two fixed indexes below.
  ASSERT_EQ(lines.size(), 1u + 29u + 1u + 1u + 1u) << r.out;
  EXPECT_EQ(lines[0], "warm build — the second of two in this process; the first, cold, is not shown");
  for (size_t i = 1; i <= 29; ++i) EXPECT_TRUE(lines[i].ends_with(" ms")) << lines[i];
  EXPECT_EQ(lines[30], "");
  EXPECT_TRUE(lines[31].starts_with("build id=- ")) << lines[31];
  // No brace anywhere means that --timing replaces the JSON envelope and doesn't print beside it.
  EXPECT_EQ(r.out.find('{'), std::string::npos);

  std::string err;
  EXPECT_EQ(RunWithStdoutClosed(h, {"snapshot", "--no-refresh"}, &err), 1);
  EXPECT_NE(err.find("kesh: write /dev/stdout: "), std::string::npos) << err;
}


// A question asked on the board through the work store waits on the owner
// in the snapshot's scopes and needs-you record until it is answered.
TEST(SnapshotVerb, TheBoardsQuestionWaitsOnTheOwnerUntilAnswered) {
  Home h;
  // The test makes the state folder itself, since the work store is opened before the binary has
  // run. The ASSERT also demands that the folder was not there yet.
  ASSERT_EQ(::mkdir(h.state().c_str(), 0700), 0);
  auto s = work::SQLite::Open(h.state() + "/work.db");
  ASSERT_TRUE(s) << s.error().text();
  const Context bg = Context::Background();
  work::Draft d;
  d.Title = "Ship the shop";
  d.Summary = "The shop goes out.";
  d.Assignment = "alpha";
  d.Repository = "remote:github.com/acme/shop";
  d.BySession = "ses_filer";
  d.IdempotencyKey = "shop";
  auto t = (*s)->Create(bg, d);
  ASSERT_TRUE(t) << t.error().text();
  // The claim uses the draft's repository and the agent it was assigned to. The question below
  // then comes from the session that holds the task, so the order is create, claim, ask.
  auto claimed = (*s)->Claim(bg, work::ClaimReq{.Task = t->ID, .Repository = d.Repository, .Session = "ses_1",
                                                .Agent = "alpha", .Capacity = "available"});
  ASSERT_TRUE(claimed) << claimed.error().text();
  work::AskReq ask;
  ask.Task = t->ID;
  ask.Session = "ses_1";
  ask.Question = "Which region should it ship to?";
  auto asked = (*s)->AskHuman(bg, std::move(ask));
  ASSERT_TRUE(asked) << asked.error().text();

  // Gives its results through pointers because ASSERT macros need a function that returns nothing.
  // The work store stays open here while the binary reads the same state folder.
  auto snapshot = [&h](int64_t* waiting, std::string* lead) {
    testing::ProgramResult r = h.Kesh({"snapshot", "--no-refresh"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::optional<Parsed> p = Envelope(r.out, "");
    ASSERT_TRUE(p) << r.out;
    json::Value scopes = p->data.Get("scopes").Get("scopes");
    ASSERT_TRUE(scopes.IsArray()) << r.out;
    ASSERT_EQ(scopes.At(0).Get("kind").String().value_or(""), "machine");
    *waiting = scopes.At(0).Get("counts").Get("waiting").Int().value_or(-1);
    *lead = p->data.Get("workspaces").Get("needs_you").Get("lead").String().value_or("");
  };
  // Starts at -1, so a count that was never filled in can't pass for the 0 expected after the
  // answer.
  int64_t waiting = -1;
  std::string lead;
  ASSERT_NO_FATAL_FAILURE(snapshot(&waiting, &lead));
  EXPECT_EQ(waiting, 1);
  EXPECT_EQ(lead, "1 thing waits on you.");

  // The answer alone takes the count from 1 back to 0; the task itself is neither finished nor
  // released.
  auto answered = (*s)->Answer(bg, work::AnswerReq{.Task = t->ID, .Answer = "eu-west", .Via = "app"});
  ASSERT_TRUE(answered) << answered.error().text();
  ASSERT_NO_FATAL_FAILURE(snapshot(&waiting, &lead));
  EXPECT_EQ(waiting, 0);
  EXPECT_EQ(lead, "Nothing needs you.");
}

// A session that opened a pull request, found by the snapshot's own
// outputs pass unless --scan=false.
TEST(SnapshotVerb, ReadsRecentSessionsForDeliverablesUnlessToldNot) {
  Home h;
  // A minute in the past, so the records stamped 0 to 4 seconds later are recent but not in the
  // future.
  const Time t0 = Now() - kMinute;
  auto at = [&](int s) { return FormatRFC3339Nano(t0 + s * kSecond); };
  // Three records make up the find: a prompt, a tool call that creates a pull request, and the
  // call's result holding its address. The shared id "tb" ties the result to the call. Each record
  // ends in a newline, as the format has one JSON object per line.
  testing::WriteFile(
      h.home() + "/.claude/projects/-w/pr-1.jsonl",
      R"({"type":"user","sessionId":"pr-1","cwd":"/w","timestamp":")" + at(0) +
          R"(","uuid":"u0","message":{"role":"user","content":"ship it"}})" "\n"
          R"({"type":"assistant","sessionId":"pr-1","cwd":"/w","timestamp":")" + at(1) +
          R"(","message":{"id":"m1","role":"assistant","model":"claude-opus","content":[{"type":"tool_use","id":"tb","name":"Bash","input":{"command":"gh pr create --title Ship"}}]}})" "\n"
          R"({"type":"user","sessionId":"pr-1","cwd":"/w","timestamp":")" + at(2) +
          R"(","uuid":"r1","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"tb","content":"https://github.com/acme/app/pull/9"}]}})" "\n");
  // Reads the saved store through a new reader on every call, so it sees what the last run of the
  // binary wrote. The map of detected outputs may be null when nothing was ever found, hence the
  // test before the loop.
  auto prs = [&] {
    std::vector<std::string> refs;
    std::unique_ptr<outputs::Store> reader = outputs::Store::NewReader(h.state());
    std::shared_ptr<const outputs::State> st = reader->Snapshot();
    if (st->Detected)
      for (const auto& [id, d] : *st->Detected)
        if (d->Kind == "pull_request") refs.push_back(d->Ref);
    return refs;
  };
  // The run without the scan has to come first: a scanning run saves the pull request, and the
  // list would no longer be empty afterwards.
  testing::ProgramResult r = h.Kesh({"snapshot", "--no-refresh", "--scan=false"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(prs().empty());
  r = h.Kesh({"snapshot", "--no-refresh"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(prs(), std::vector<std::string>{"https://github.com/acme/app/pull/9"});
  testing::ProgramResult exported = h.Kesh({"outputs", "export"});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  EXPECT_NE(exported.out.find("https://github.com/acme/app/pull/9"), std::string::npos) << exported.out;

  // The agents listing reads the sessions first too.
  testing::WriteFile(
      h.home() + "/.claude/projects/-w/pr-2.jsonl",
      R"({"type":"assistant","sessionId":"pr-2","cwd":"/w","timestamp":")" + at(3) +
          R"(","message":{"id":"m2","role":"assistant","model":"claude-opus","content":[{"type":"tool_use","id":"tc","name":"Bash","input":{"command":"gh pr create --title More"}}]}})" "\n"
          R"({"type":"user","sessionId":"pr-2","cwd":"/w","timestamp":")" + at(4) +
          R"(","uuid":"r2","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"tc","content":"https://github.com/acme/app/pull/10"}]}})" "\n");
  r = h.Kesh({"agents", "--no-refresh"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> found = prs();
  // Sorted so that the check doesn't depend on the map's order. The order is by text, not by
  // number: "10" comes before "9" because "1" sorts before "9".
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"https://github.com/acme/app/pull/10",
                                             "https://github.com/acme/app/pull/9"}));
}

}  // namespace
}  // namespace kesh::cli
