/*
 * Turns one reading of the daemon's sessions and runs into a list of the running sessions that
 * lack a name, a stated step or the current rules. RunCatchUp parses the flags, takes the reading,
 * then looks up when the rules were written. Both outputs draw on CatchUpFactsOf, which does the
 * counting and judging; CatchUpReport lays the facts out as prose and CatchUpJSON encodes them.
 * The reading and the written times come in as arguments, so the result does not depend on the
 * clock.
 */
#include "cli/sessions/catchup.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "builtins/builtins.h"
#include "config/config.h"
#include "integrate/guidance.h"
#include "cli/common/daemon_reads.h"
#include "cli/common/roster_lines.h"
#include "cli/common/bounds.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "platform/dirs.h"
#include "platform/words.h"
#include "registry/ids.h"
#include "registry/rows.h"

namespace kesh::cli {

namespace {


// Ends on an open bullet, which CatchUpPaste completes with the first built-in line; text added
// after it would part the marker from its words.
constexpr std::string_view kPasteFixed =
    "Kesh is watching this session. The full rules are in the\n"
    "rulebook plugin's `kesh-protocol:run-protocol` skill, section \"Working with\n"
    "Kesh\": `kesh integrate list` prints where the rulebook is on this machine;\n"
    "read `skills/run-protocol/SKILL.md` there.\n"
    "\n"
    "Please, from now on:\n"
    "  - run `kesh session bind <your-agent-name>` once, to say who you are;\n"
    "  - run `kesh step \"<what you are doing now>\"` (or use the step tool)\n"
    "      whenever your work changes phase;\n"
    "  - before you start a background helper agent, put a `kesh-plan` block in\n"
    "      the helper's prompt, one part per line (a short key, then the words),\n"
    "      and tell the helper to end each part with a commit that carries the\n"
    "      line `Kesh-Part: <key>` (with \"wip\" after the key for work not done),\n"
    "      or to run `kesh step --done <key>` for a part without a commit. On\n"
    "      Codex, where that prompt is not read, run\n"
    "      `kesh step --plan --for <run id>` with the run id \"codex-child:\"\n"
    "      followed by exactly what spawn_agent returned;\n"
    "  - for your own long work, run `kesh step --plan` with one argument per\n"
    "      part, or put the same block in the page you announce;\n"
    "  - run `kesh announce <document|report|pr> <ref> --title \"...\" [--for owner]`\n"
    "      (or use the announce tool) when you finish a deliverable, adding\n"
    "      `--supersedes <the earlier ref>` when it replaces one; announce a path\n"
    "      or a URL, never a bare commit hash;\n"
    "  - run `kesh outputs verdict <the path or URL you announced> --approved|--changes --note \"their words\"`\n"
    "      (or use the verdict tool) when your owner responds to something you\n"
    "      announced;\n"
    "  - run `kesh reply <id> \"<your answer>\"` (or use the reply tool) when your\n"
    "      owner sends you a question through Kesh, whose first line carries\n"
    "      `kesh-msg:<id>`;\n"
    "  - create work only through the work tool: its card title is a short name\n"
    "      and its summary one or two plain sentences for your owner; when a\n"
    "      create is refused, call it again with the field it names changed;\n"
    "  - ";

}  // namespace


std::map<std::string, Time> GuidanceWrittenAt(std::string_view home) {
  std::map<std::string, Time> out;
  for (const integrate::GuidanceStamp& s : integrate::GuidanceStamps(home)) {
    if (!s.present || s.written == Time{}) continue;
    // The stamps carry display names, but CatchUpFactsOf looks this map up with a session's
    // key.runtime, so the keys follow that spelling. Sessions of a runtime with no entry are never
    // counted as stale.
    if (s.runtime == "Claude Code") out["claude_code"] = s.written;
    if (s.runtime == "Codex") out["codex"] = s.written;
  }
  return out;
}

std::string Since(Time started, Time written) {
  // Division drops the remainder: 90 minutes reads "1h" and 47 hours 59 minutes "47h". Days begin
  // at 48 hours with "2d", so "1d" is never printed. A negative span falls into the first branch.
  const Duration d = written - started;
  if (d < kMinute) return "less than a minute";
  if (d < kHour) return fmt::format("{}m", d / kMinute);
  if (d < 48 * kHour) return fmt::format("{}h", d / kHour);
  return fmt::format("{}d", d / (24 * kHour));
}

const std::string& CatchUpPaste() {
  static const std::string paste = [] {
    std::string p(kPasteFixed);
    const std::vector<std::string> teach = builtins::Teachings();
    for (size_t i = 0; i < teach.size(); ++i) {
      // The fixed text already ends with a bullet marker, so the first line goes in bare and only
      // later ones bring their own.
      if (i > 0) p += "\n  - ";
      p += teach[i];
    }
    return p;
  }();
  return paste;
}

namespace {

// A running session that is behind, and on what.
struct CatchUpSession {
  std::string id, folder, agent;
  std::vector<std::string> missing;
};
KESH_JSON_RECORD(CatchUpSession, KESH_F(id, "id"), KESH_F(folder, "folder"), KESH_F(agent, "agent"),
                 KESH_F(missing, "missing", json::kAlwaysArray));

struct CatchUpAuthority {
  double ratio = 0;
  int64_t declared = 0, observed = 0, derived = 0, unknown = 0;
};
KESH_JSON_RECORD(CatchUpAuthority, KESH_F(ratio, "ratio"), KESH_F(declared, "declared"),
                 KESH_F(observed, "observed"), KESH_F(derived, "derived"), KESH_F(unknown, "unknown"));

// What the report says, as facts: the text and the JSON are drawn from one
// reading.
struct CatchUpFacts {
  int64_t declared_launches = 0;
  // Stays empty when the reading has no runs or no tally; the report then leaves out its authority
  // line.
  std::optional<CatchUpAuthority> authority;
  int64_t running = 0;
  int64_t stale = 0;  // behind because the rules changed under them
  std::vector<CatchUpSession> behind;
  std::string paste;
};
KESH_JSON_RECORD(CatchUpFacts, KESH_F(declared_launches, "declared_launches"),
                 KESH_F(authority, "authority", json::kOmitEmpty), KESH_F(running, "running"),
                 KESH_F(stale, "stale"), KESH_F(behind, "behind", json::kAlwaysArray),
                 KESH_F(paste, "paste"));

// Goes through the runs first, because the session loop looks up in step_by how each session's own
// run got its step.
CatchUpFacts CatchUpFactsOf(const SessionsAndRuns& snap, const std::map<std::string, Time>& written) {
  CatchUpFacts f;
  f.paste = CatchUpPaste();
  std::map<std::string, std::string> step_by;
  if (snap.runs) {
    for (const wire::Run& r : snap.runs->runs) {
      // A run with a parent counts as a launch only when its agent name came from the spawn call.
      // Its step is not kept, since only a session's own run is looked up below.
      if (!r.lineage->parent.empty()) {
        if (r.agent_by == "spawn_call") ++f.declared_launches;
      } else {
        step_by[r.id.str()] = r.step_by;
      }
    }
    if (snap.runs->authority) {
      const wire::Authority& a = *snap.runs->authority;
      // Filled by position, so the order must follow CatchUpAuthority's fields, where ratio comes
      // first.
      f.authority = CatchUpAuthority{a.ratio, a.declared, a.observed, a.derived, a.unknown};
    }
  }
  for (const wire::Session& s : snap.sessions.sessions) {
    const std::string& hidden = s.visibility.hidden_because;
    // Ended sessions and those hidden for one of these three reasons are not counted as running. A
    // session hidden for some other reason still is.
    if (s.ended_at != Time{} || hidden == registry::kHiddenOurs ||
        hidden == registry::kHiddenNothing || hidden == registry::kHiddenOutsideWindow) {
      continue;
    }
    ++f.running;
    // Serves both as the printed label and as the mark of a session without a name, tested below.
    // A real id is cut to its name: "agt_reviewer@abcd1234" gives "reviewer".
    std::string agent = "ad-hoc";
    if (s.agent && !s.agent->empty()) agent = registry::SplitAgentID(*s.agent).first;
    std::string rules_gap;
    // A session is stale only if its runtime has a written time, its own start is known, and that
    // start is strictly earlier. Without the zero check an unset start would be compared as if it
    // were real.
    if (auto w = written.find(s.key.runtime);
        w != written.end() && s.started_at != Time{} && s.started_at < w->second) {
      rules_gap = Since(s.started_at, w->second);
      ++f.stale;
    }
    std::vector<std::string> missing;
    if (agent == "ad-hoc") missing.emplace_back("said who it is");
    // Having no run under this id and having a step that was not stated count the same. When the
    // reading holds no runs the map is empty, so each running session gets this phrase.
    if (auto r = step_by.find(s.id.str()); r == step_by.end() || r->second != "stated") {
      missing.emplace_back("said what it is doing");
    }
    if (!rules_gap.empty()) missing.push_back("read the rules added " + rules_gap + " after it started");
    // A stale session always has a phrase by now, so stale cannot exceed the size of behind and
    // the "N of them" in the report's heading holds.
    if (missing.empty()) continue;
    f.behind.push_back(CatchUpSession{s.id.str(), ShortPath(s.cwd), agent, std::move(missing)});
  }
  return f;
}

}  // namespace

std::string AuthorityWords(const wire::Authority& a) {
  const int64_t total = a.declared + a.observed + a.derived + a.unknown;
  if (total == 0) return "no run has a fact about it yet (which agent, step and mission it is)";
  const int64_t known = a.declared + a.observed;
  const auto were = [](int64_t n) { return n == 1 ? "was" : "were"; };
  // The percentage comes from the ratio received, not from the counts: 16.0 / 165 is 9.7% and
  // prints as 10%. Each verb agrees with its own count, so 1 gives "was" and 0 gives "were".
  return fmt::format(
      "of {} {} about runs (which agent, step and mission each is), {} ({:.0f}%) {} declared by a "
      "run or seen by Kesh ({} declared, {} seen); {} {} inferred and {} {} not known",
      total, total == 1 ? "fact" : "facts", known, std::round(100 * a.ratio), were(known), a.declared,
      a.observed, a.derived, were(a.derived), a.unknown, a.unknown == 1 ? "is" : "are");
}

Result<std::string> CatchUpJSON(const SessionsAndRuns& snap, const std::map<std::string, Time>& written) {
  return JSONLine(CatchUpFactsOf(snap, written));
}

std::string CatchUpReport(const SessionsAndRuns& snap, const std::map<std::string, Time>& written) {
  const CatchUpFacts f = CatchUpFactsOf(snap, written);
  std::string out = "ALREADY COVERED — nothing to do\n";
  out += fmt::format(
      "  sub-agent launches   {} {} a declared name and step, read back out of\n",
      f.declared_launches, f.declared_launches == 1 ? "run carries" : "runs carry");
  out +=
      "                       transcripts already on disk — including work that ran before\n"
      "                       Kesh was installed. A spawner declares its sub-agent, so this\n"
      "                       needs nothing from you at all.\n"
      "  agent charters       read when an agent is spawned — the next spawn in a session\n"
      "                       that is running right now already has it. No restart.\n";
  if (f.authority) {
    // The facts go back into the wire type by position, with ratio last this time.
    const CatchUpAuthority& a = *f.authority;
    // Wrapped under its column, as the lines above it are.
    out += HangingLines("  authority now        ",
                        AuthorityWords(wire::Authority{a.declared, a.observed, a.derived, a.unknown, a.ratio}), 80);
  }
  out += '\n';
  const std::vector<CatchUpSession>& gaps = f.behind;
  const int64_t running = f.running, stale = f.stale;
  // Also taken when nothing is running; the line then reads "all 0 of them".
  if (gaps.empty()) {
    out += fmt::format(
        "RUNNING SESSIONS — all {} of them say who they are and what they are doing,\n", running);
    out += "                  and all of them started after the current rules were written.\n";
    return out;
  }
  out += fmt::format("RUNNING SESSIONS — {} of {} are behind", gaps.size(), running);
  if (stale > 0) out += fmt::format(" ({} of them because the rules changed under them)", stale);
  out += '\n';
  out +=
      "  a session reads its instructions when it STARTS, so one that was already\n"
      "  running when you installed Kesh — or when its rules were last updated —\n"
      "  has not seen them. It cannot be made to re-read them; either let it\n"
      "  finish, or paste the line below into it.\n"
      "\n";
  // The widths are minimums: a longer id, folder or agent is printed whole and pushes the rest of
  // its row to the right.
  for (const CatchUpSession& g : gaps) {
    out += fmt::format("  {:<18} {:<34} {:<15} has not {}\n", g.id, g.folder, g.agent,
                       Join(std::span<const std::string>(g.missing), ", and has not "));
  }
  out += "\n  paste this into any session listed above:\n\n";
  for (const std::string& line : Split(CatchUpPaste(), "\n")) out += fmt::format("    {}\n", line);
  out += '\n';
  out +=
      "  new sessions need none of this — they read it from their memory file.\n"
      "  Kesh does not write these declarations for you: a declaration is someone\n"
      "  saying so, and one Kesh wrote on your behalf would be exactly the invented\n"
      "  fact it exists to refuse.\n";
  return out;
}

CatchUpFlags DefineCatchUpFlags(FlagSet& flags) {
  CatchUpFlags f;
  f.utc = flags.Bool("utc", false, "print times in UTC instead of the local zone");
  f.as_json = flags.Bool("json", false, "print the same facts as JSON");
  return f;
}

int RunCatchUp(const std::vector<std::string>& args) {
  FlagSet flags("catch-up", stderr);
  const CatchUpFlags f = DefineCatchUpFlags(flags);
  // Asking for help exits 0 and a flag that does not parse exits 2, which keeps a usage mistake
  // apart from the exit 1 given when the daemon has no answer.
  if (Status st = flags.Parse(args); !st) return Is(st.error(), kErrHelp) ? 0 : 2;
  if (StopAfterParse()) return 0;
  SetUTCDisplay(*f.utc);
  const config::Paths paths = config::LoadPaths(platform::ProcessEnv());
  // The limits are 30 and 2 seconds unless the environment sets others, which lets a test shorten
  // the wait.
  std::optional<SessionsAndRuns> snap =
      SessionsAndRunsFromDaemon(paths.Socket, BoundFromEnv("KESH_TEST_CATCHUP_BOUND", 30 * kSecond),
                                BoundFromEnv("KESH_TEST_CATCHUP_DIAL", 2 * kSecond));
  // Empty both when no daemon is there and when one accepts the connection but sends nothing in
  // time, so the two cases share this message.
  if (!snap) {
    Put(stderr, fmt::format("no daemon is running, so Kesh cannot say what your sessions carry.\n"
                            "start it with `kesh integrate install` (it installs a {}) or run "
                            "`kesh daemon`.\n",
                            platform::kWords.login_service));
    return 1;
  }
  const std::map<std::string, Time> written = GuidanceWrittenAt(platform::HomeDir());
  // JSON is printed as encoded; only the report is fitted to the terminal's width.
  if (*f.as_json) return PutJSONLine(stdout, stderr, "kesh catch-up", CatchUpJSON(*snap, written));
  Put(stdout, FitLines(CatchUpReport(*snap, written), OutputColumns()));
  return 0;
}

}  // namespace kesh::cli
