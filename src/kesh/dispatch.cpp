#include "kesh/dispatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <optional>

#include "base/flags.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "daemon/signal_gate.h"
#include "journal/journal.h"
#include "cli/agent/agent_verb.h"
#include "cli/sessions/agents.h"
#include "cli/dev/bench.h"
#include "cli/agentparts/flowchart_verb.h"
#include "cli/agent/goals_verb.h"
#include "cli/outputs/announce.h"
#include "cli/messages/ask.h"
#include "cli/sessions/catchup.h"
#include "cli/dev/contract_sample.h"
#include "cli/daemon/daemon.h"
#include "cli/work/explore_verb.h"
#include "cli/sessions/health.h"
#include "cli/daemon/hook.h"
#include "cli/install/integrate.h"
#include "cli/team/login.h"
#include "kesh/heap.h"
#include "kesh/mcp.h"
#include "cli/messages/messages.h"
#include "cli/agent/migrate3.h"
#include "cli/work/mirror_verb.h"
#include "cli/agent/missions_verb.h"
#include "cli/install/onboard_verb.h"
#include "cli/outputs/outputs_verb.h"
#include "cli/work/plan_verb.h"
#include "cli/messages/reply.h"
#include "cli/install/repos_verb.h"
#include "cli/common/reports.h"
#include "cli/work/rules_verb.h"
#include "cli/agentparts/run_launch.h"
#include "cli/work/scratchpad_verb.h"
#include "cli/sessions/session.h"
#include "cli/sessions/sessions.h"
#include "cli/messages/step.h"
#include "cli/agent/strips_verb.h"
#include "cli/team/team.h"
#include "cli/messages/tell.h"
#include "cli/common/termout.h"
#include "cli/sessions/transcript.h"
#include "cli/sessions/usage.h"
#include "cli/common/verb_flags.h"
#include "cli/sessions/watch.h"
#include "cli/work/work_verb.h"
#include "platform/words.h"
#include "store/files.h"
#include "strips/prompts.h"

namespace kesh::cli {

namespace {

// "session" runs only as "session bind ...".
int RunSession(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "bind") {
    Put(stderr, "kesh session bind <agent> | --clear\n");
    return 2;
  }
  return RunSessionBind(std::vector<std::string>(args.begin() + 1, args.end()));
}

int RunMission(const std::vector<std::string>&) {
  if (StopAfterParse()) return 0;
  // Appended, not concatenated: g++ 12 warns falsely on string + literal
  // once the text is inlined.
  std::string text(MissionRetiredText());
  text += '\n';
  Put(stderr, text);
  return 1;
}

// A null run means the verb's subsystem is not in this build yet.
const std::vector<Verb>& Table() {
  static const std::vector<Verb> verbs = {
      {"daemon", RunDaemon, "the daemon: watcher and socket server", "daemon"},
      {"serve", RunDaemon, "the daemon: watcher and socket server", "daemon"},
      {"mcp", RunMCP, "the tool server for one agent session", "mcp"},
      {"hook", RunHook, "take a runtime's hook call (Claude Code and Codex run it)"},
      {"announce", RunAnnounce, "an agent declares a deliverable"},
      {"ask", RunAsk, "ask a live agent session a question"},
      {"tell", RunTell, "one message between the coordinator and the project manager"},
      {"reply", RunReply, "a session answers the owner's question"},
      {"step", RunStep, "a run states its current step"},
      {"messages", RunMessages, "the conversation with an agent"},
      {"session", RunSession, "names the calling session as an agent, or clears it"},
      {"plan", RunPlan, "project plans"},
      {"explore", RunExplore, "explorations"},
      {"agent", runAgent, "declares, lists, ignores, retires and removes agents"},
      {"agents", RunAgents, "the agent table, or forget"},
      {"sessions", RunSessions, "the session table"},
      {"run", runRun, "starts an agent's runtime in its repository"},
      {"goals", RunGoals, "the goal-summary switch"},
      {"goal", RunGoalRetired, "retired"},
      {"usage", RunUsage, "plan limits and spend"},
      {"health", RunHealth, "the health cards"},
      {"snapshot", RunSnapshot, "the whole contract snapshot"},
      {"version", RunVersion, "which build this is"},
      {"--version", RunVersion, "which build this is"},
      {"-v", RunVersion, "which build this is"},
      {"watch", RunWatch, "sources and blind periods"},
      {"transcript", RunTranscript, "a session's transcript"},
      {"log", RunTranscript, "a session's transcript"},
      {"outputs", runOutputs, "announced and detected outputs"},
      {"catch-up", RunCatchUp, "what is covered, and the line to paste per session"},
      {"catchup", RunCatchUp, "what is covered, and the line to paste per session"},
      {"work", runWork, "the work board and its verbs"},
      {"rules", runRules, "standing rules and offers"},
      {"repos", runRepos, "write consent per repository"},
      {"mirror", runMirror, "a workspace's issue-mirror setting"},
      {"scratchpad", runScratchpad, "a repository's Scratchpad settings"},
      {"registry", RunRegistry, "the registry exported as JSON"},
      {"missions", runMissions, "retired missions verb and \"missions remove\""},
      {"migrate3", runMigrate3, "one-time migration of retired mission records"},
      {"flowchart", RunFlowchart, "puts or authors an agent's flow chart"},
      {"strips", RunStrips, "the comic-strip switch, caps and drawing queue"},
      {"integrate", RunIntegrate, "installs, lists and removes the runtime settings"},
      {"onboard", RunOnboard, "the install report"},
      {"login", runLogin, "signs this machine in to the team service"},
      {"team", runTeam, "teams of this machine"},
      {"bench", RunBench, "measures a daemon on a fixture"},
      {"contract-sample", RunContractSample, "prints a sample contract document"},
      {"mission", RunMission, "retired"},
  };
  return verbs;
}

constexpr std::string_view kUsageTemplate =
    R"(kesh — the Kesh daemon and its command line

  kesh daemon
        Run the daemon: watch the Claude Code and Codex sessions on this machine,
        keep the registry of agents and sessions, what they produced and what
        they cost, and serve it all live on the socket to the desktop app. One
        daemon per state folder; a second one waits for the first to stop.
        --quiet keeps only errors. "kesh serve" is the same verb.
  kesh usage [--json] [--utc] [--no-refresh] [--window today|session|week]
        Plan limits and spend per window, priced from the price table.
        Human-readable times print in the local zone; --utc restores UTC.
        --no-refresh reads the last limits without asking the runtimes again.
  kesh health [--json] [--utc] [--no-refresh]
        The health cards: what is watched, what is blind, what failed and how
        to mend it.
  kesh snapshot [--timing]
        The whole contract snapshot as JSON, built once in this process.
        --timing prints the build's time per stage instead.
  kesh version [--json]
        Which build this is: version, commit, build date and platform.
  kesh agents [--json] [--utc]
        The agent table: who exists, what each is for, its state and its spend.
  kesh mirror [<workspace> --store github|off --target Owner/name]
        Show a workspace's issue-mirror setting, or mirror its tasks to a
        GitHub repository's issues (off stops the mirror).
  kesh scratchpad show <repository> | unset <repository> pr_headings
        A repository's Scratchpad settings: the short things said to AI
        assistants that are easy to lose.
  kesh scratchpad set <repository> pr_headings "<headings>"
        The pull-request headings the Scratchpad reads, separated by |.
  kesh session bind <agent> | --clear
        From inside a session: name the calling session as an agent, or clear
        the name.
  kesh agent new [--name <name>] | init --name <name> | add --name <name> | list
        Declare agents in a repository's .kesh/agent.toml (new interviews you
        and writes the charter), and list them beside the built-in agents.
  kesh agent ignore <name> | retire <name> | remove <name>
        Stop offering a discovered charter, remove a declaration while keeping
        every record, or stop tracking an agent.
  kesh run <agent> [--runtime claude|codex] [-- extra args]
        Start an agent's runtime in its repository with its charter, plan and
        environment. "setup" and "coordinator" are short for the built-ins.
  kesh flowchart show <agent> | put <agent> --file <file>
        Print an agent's committed flow chart, or validate, stamp and write
        one someone wrote (texts that will not fit are listed as warnings).
  kesh flowchart author <agent> [--runtime claude|codex]
        Have Claude Code or Codex write the agent's flow chart from its
        charter and skills, then put it the same way.
  kesh agents forget <name|id>...
        Forget agents the registry no longer needs to show.
  kesh registry export [--json] [--out <file>]
        The registry of agents and sessions exported as JSON.
  kesh sessions [--json] [--utc] [--live] [--limit N] [--all]
                [--hidden] [--shown-and-hidden]
        The session table with the evidence for each state. --live keeps the
        running ones; --hidden shows only the hidden ones.
  kesh catch-up
        What is covered already, and the line to paste into each running
        session that started before Kesh was installed.
  kesh ask <agent> [--wait <dur>] [--interrupt] [--json] "<question>"
        Ask a live agent session a question over its own channel; --wait waits
        for the answer, --interrupt stops what it is doing first.
  kesh tell <agent> [--session <id>] "<words>"
        One message between the coordinator and the project manager.
  kesh reply <message-id> "<answer>"
        From inside a session: answer the owner's question.
  kesh step "<what the run is doing now>"
        From inside a run: state its current step (kesh step --help for the
        plan and ETA rules).
  kesh missions                                          RETIRED
        Missions are retired: the agent is the only noun now. "kesh missions
        remove" deletes the committed .kesh/missions/ records.
  kesh goal                                              RETIRED
        Goals are retired with missions; the goal verbs say what replaced them
        and exit 0.
  kesh work
        The work board: each agent's queue per repository, its questions and
        what finished recently. Work is created only by agents, through their
        work tool.
  kesh work show <id> [--all] [--ascii]
        One task, plan or exploration in full.
  kesh work answer <id> "<words>"
        Answer a question an agent asked you.
  kesh plan
        List project plans, show one, answer its gates, supply a step, stop it
        or check it against its branch.
  kesh explore
        List explorations, show one, answer its round, shelve or reopen it.
        Handing one to the project manager is the explorer agent's.
  kesh rules
        Standing rules and offers; a rule is offered after {{rule_offer_after}} same answers.
  kesh rules make <offer> | decline <offer>
        Make an offered rule, or decline it.
  kesh rules pause <rule> | resume <rule> | remove <rule>
        Pause, resume or remove a standing rule.
  kesh login
        Sign this machine in to the team service.
  kesh team [--json]
        Teams of this machine: list, create, invite, join, leave and select.
  kesh team serve [--db <path|postgres://…>] [--addr :7788] [--migrate]
        Run the team service (SQLite file or PostgreSQL).
  kesh outputs [--json] [--utc] [--findings] [--scan=false]
        Announced and detected outputs: documents, reports, pull requests,
        commits and files, and which are still to review.
  kesh outputs review <id>... | --all
        Mark outputs reviewed.
  kesh outputs export [--json] [--out <file>]
        The outputs store exported as JSON.
  kesh announce <document|report|pr|commit|file> <ref> [--title ...] [--version ...] [--agent ...]
        From inside a session: declare a deliverable.
  kesh mcp
        The tool server for one agent session, on standard input and output
        (the runtimes start it).
  kesh messages [--peek] [--all] [--json] [--utc] [<agent>]
        The conversation with an agent: questions, receipts and answers.
        --peek leaves them unread.
  kesh transcript <session> [--from N] [--limit N] [--follow] [--json]
                  [--count] [--full] [--fetch <ref>]
        A session's transcript as ordered events; --follow keeps reading,
        --fetch gives a truncated payload whole. "kesh log" is the same.
  kesh watch [--json] [--utc]
        The sources watched and the blind periods when nothing was.
  kesh integrate install | list | uninstall
        Install, list or remove what Kesh writes into the runtimes' settings:
        hook entries, the tool server, the rulebook and the guidance blocks.
        It asks once in which repositories it may write.
  kesh onboard [--json] [--announce] [--statement]
        The install report: the three things Kesh can tell you now, from the
        daemon or read here once, written under the state folder.
  kesh goals [on|off]
        Show or switch the one-line goal summaries of sessions.
  kesh strips [on|off] [--cap N] · kesh strips [--json] · kesh strips --catch-up | --draw P-n
        The comic strips of plan milestones: switch, cap and drawing queue.
  kesh strips backfill [P-n]
        Queue strips for milestones that passed without one.
  kesh repos [add|remove <path>] [--json]
        The repositories Kesh may write in; reading is never gated.
  kesh hook <event> --runtime claude_code|codex
        Take one hook call of a runtime (Claude Code and Codex run it): spool
        the event and poke the daemon. Always exits 0.
  kesh bench [--fixture DIR | --state DIR] [--json] · kesh bench fixture --out DIR
        Measure a daemon on a synthetic state folder, or write such a folder.
  kesh contract-sample [2b | messages | runs]
        Print a fixed sample document of the app contract as indented JSON.

Environment:
  KESH_SOCKET              the daemon's socket (kesh.sock in the state folder)
  KESH_STATE_DIR           the state folder ({{state_dir}})
  KESH_CLAUDE_PROJECTS     Claude Code's transcript folder (~/.claude/projects)
  KESH_CODEX_SESSIONS      Codex's session folder (~/.codex/sessions)
  KESH_CLAUDE_JSON         Claude Code's settings file (~/.claude.json; read-only, never written)
  KESH_PRICES              the price table (prices.toml beside kesh, else near the working folder)
  KESH_FRESHNESS_BUDGET    how stale a reading may be (15m)
  KESH_AGENT               the agent name (read by the hook; unset)
  KESH_WORKING_GAP         quiet time before a session stops working (120s)
  KESH_STALL_AFTER         quiet time before a session is stalled (10m; KESH_STALLED_AFTER is still read)
  KESH_HOOK_DISABLE        set to anything to make the hook verb do nothing (unset)
  KESH_TX_MAX              transcript lines kept per session (16384)
  KESH_TAIL_INTERVAL       the transcript follow interval (500ms)
  KESH_OUTPUTS_HORIZON     how far back outputs are looked for (24h)
  KESH_OUTPUTS_INTERVAL    the outputs pass's interval (20s)
  KESH_OUTPUTS_SESSIONS    sessions looked at per outputs pass (25)
  KESH_OUTPUTS_GIT         off stops resolving versions with local git (on)
  KESH_BUILD_TIMING        one timing line per build (off; see kesh bench)
  KESH_PPROF               the loopback profiling endpoint (off)
)";

}  // namespace

std::span<const Verb> Verbs() { return Table(); }

const std::string& UsageText() {
  static const std::string text = [] {
    std::string t(kUsageTemplate);
    using Fill = std::pair<std::string_view, std::string>;
    for (const auto& [ph, with] :
         {Fill{"{{rule_offer_after}}", "3"}, Fill{"{{state_dir}}", platform::StateDirWords()}}) {
      if (size_t at = t.find(ph); at != std::string::npos) t.replace(at, ph.size(), with);
    }
    return t;
  }();
  return text;
}


std::string Usage(std::span<const Verb> verbs) {
  std::string u = "usage: kesh <command> [arguments]\n";
  if (verbs.empty()) return u;
  size_t width = 0;
  for (const Verb& v : verbs) width = std::max(width, v.name.size());
  u += "\ncommands:\n";
  for (const Verb& v : verbs) {
    u += "  ";
    u += v.name;
    u.append(width - v.name.size() + 3, ' ');
    u += v.help;
    u += '\n';
  }
  return u;
}

int Dispatch(std::span<const Verb> verbs, const std::vector<std::string>& args, std::FILE* out,
             std::FILE* err) {
  std::string usage;
  return Dispatch(verbs, args, out, err, [&]() -> std::string_view {
    if (usage.empty()) usage = Usage(verbs);
    return usage;
  });
}

namespace {

bool IsHelpWord(std::string_view a) { return a == "-h" || a == "--help" || a == "-help"; }

// A word that is spelled as a flag: one or two dashes, a letter, then
// letters, digits, '-' or '_' up to an optional "=value". Words with spaces
// or a leading digit ("-1", "- yes") are the verb's text, not flags.
bool LooksLikeFlag(std::string_view a) {
  if (a.size() < 2 || a[0] != '-') return false;
  std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
  name = name.substr(0, name.find('='));
  if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  return std::ranges::all_of(name, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

// What a verb writes to standard error while fn runs, its standard output
// left as it is.
std::string CaptureStderr(const std::function<void()>& fn) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::FILE* tmp = std::tmpfile();
  const int saved = ::dup(2);
  if (tmp == nullptr || saved < 0) {
    if (tmp != nullptr) std::fclose(tmp);
    if (saved >= 0) ::close(saved);
    fn();
    return {};
  }
  if (::dup2(::fileno(tmp), 2) < 0) {
    std::fclose(tmp);
    ::close(saved);
    fn();
    return {};
  }
  fn();
  std::fflush(stderr);
  // Standard error must come back: a busy or interrupted dup2 is tried again.
  while (::dup2(saved, 2) < 0 && (errno == EINTR || errno == EBUSY)) {
  }
  ::close(saved);
  std::string text;
  std::rewind(tmp);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) text.append(buf, n);
  std::fclose(tmp);
  return text;
}

// A flag set's own usage ("Usage of x:" and its flag list, written with two
// dashes) shown the way the rest of kesh's usage is: the verb's entries of
// kesh's usage, then the flags.
std::string AsKeshUsage(const std::string& text, const std::string& entries) {
  if (!text.starts_with("Usage of ")) return text;
  std::string out = entries;
  const size_t eol = text.find('\n');
  if (eol == std::string::npos || eol + 1 == text.size()) return out.empty() ? text : out;
  if (!out.empty()) out += '\n';
  out += "flags:\n";
  for (const std::string& line : Split(text.substr(eol + 1), "\n")) {
    if (line.empty()) continue;
    out += line + '\n';
  }
  return out;
}

// The usage --help prints for form.
std::string FormUsage(std::span<const Verb> verbs, const VerbForm& form,
                      const std::function<std::string_view()>& usage) {
  std::string entries = UsageEntries(usage(), form.words);
  if (form.help == "=") return entries;
  std::vector<std::string> help_args = Fields(form.help);
  if (entries.empty()) {
    // An alias ("serve", "log") has the entries of the words it runs.
    std::vector<std::string> words;
    for (const std::string& a : help_args) {
      if (!a.starts_with("-")) words.push_back(a);
    }
    entries = UsageEntries(usage(), Join(std::span<const std::string>(words), " "));
  }
  if (help_args.empty()) {
    help_args = Fields(form.words);
    help_args.push_back("--help");
  }
  const std::string said = CaptureStderr([&] {
    const TwoDashUsage two;
    Dispatch(verbs, help_args, stdout, stderr, usage);
  });
  std::fflush(stdout);
  return AsKeshUsage(said, entries);
}

bool HasSubForms(std::span<const VerbForm> forms, const VerbForm& form) {
  const std::string prefix = std::string(form.words) + " ";
  return std::ranges::any_of(forms, [&](const VerbForm& f) { return f.words.starts_with(prefix); });
}

// The words of a form's words ("agent init" has two), counted without
// allocating: the hook passes here on every tool call.
size_t WordCount(std::string_view words) {
  return words.empty() ? 0 : static_cast<size_t>(std::ranges::count(words, ' ')) + 1;
}

// Whether flags (a form's, space separated) lists the flag typed ("-x" or
// "--x", no value) as one that takes a value ("--x="); allocation-free.
bool TakesValue(std::string_view flags, std::string_view typed) {
  const std::string_view name = typed.substr(typed.starts_with("--") ? 2 : 1);
  while (!flags.empty()) {
    const size_t sp = flags.find(' ');
    const std::string_view w = flags.substr(0, sp);
    if (w.size() == name.size() + 3 && w.starts_with("--") && w.ends_with('=') && w.substr(2, name.size()) == name)
      return true;
    if (sp == std::string_view::npos) break;
    flags.remove_prefix(sp + 1);
  }
  return false;
}

// The convention's own answer for args, or -1 to run the verb: with args,
// or with *trimmed when it is set (the --json taken out where the output
// is JSON already).
int Convention(std::span<const Verb> verbs, std::span<const VerbForm> forms, const std::vector<std::string>& args,
               std::optional<std::vector<std::string>>& trimmed, std::FILE* out, std::FILE* err,
               const std::function<std::string_view()>& usage) {
  const VerbForm* form = FindForm(forms, args);
  if (form == nullptr) return -1;
  const size_t nwords = WordCount(form->words);
  const bool own_flags = form->flags == "*";
  for (size_t i = nwords; i < args.size() && args[i] != "--"; ++i) {
    if (IsHelpWord(args[i])) {
      const std::string text = FormUsage(verbs, *form, usage);
      Put(out, text);
      return 0;
    }
    // A value flag's value is not looked at: it may well start with '-'.
    const std::string_view a = args[i];
    if (!own_flags && LooksLikeFlag(a) && a.find('=') == std::string_view::npos && TakesValue(form->flags, a)) ++i;
  }
  if (form->json == Json::kVerb) return -1;
  // A word the table does not name after a verb with sub-verbs may be one
  // of them: that verb's parser answers for it.
  if (args.size() > nwords && !args[nwords].starts_with("-") && HasSubForms(forms, *form)) return -1;
  const std::string words(form->words);
  const std::vector<std::string_view> flags = FormFlags(*form);
  bool json_given = false;
  for (size_t i = nwords; i < args.size() && args[i] != "--"; ++i) {
    const std::string_view a = args[i];
    if (!IsJsonFlag(a)) {
      // The switch with a value that is no bool, for every verb, those that
      // read their own flags too.
      if (a.starts_with("--json=") || a.starts_with("-json=")) {
        const size_t eq = a.find('=');
        Put(err, UsageRefusal("kesh " + words, "invalid boolean value " + Quote(a.substr(eq + 1)) + " for " +
                                                   std::string(a.substr(0, eq))));
        return 2;
      }
      continue;
    }
    if (form->json == Json::kRefused) {
      Put(err, "kesh " + words + " prints no JSON: --json is for the verbs that list or show "
               "something.\n");
      return 2;
    }
    json_given = true;
  }
  if (json_given && form->json == Json::kAlways) {
    trimmed.emplace();
    bool flags_over = false;
    for (size_t i = 0; i < args.size(); ++i) {
      flags_over = flags_over || (i >= nwords && args[i] == "--");
      if (i < nwords || flags_over || !IsJsonFlag(args[i])) trimmed->push_back(args[i]);
    }
  }
  if (own_flags) return -1;
  const bool text_after = std::ranges::find(flags, "...") != flags.end();
  for (size_t i = nwords; i < args.size() && args[i] != "--"; ++i) {
    const std::string_view a = args[i];
    if (text_after && !a.starts_with("-")) break;
    if (!LooksLikeFlag(a) || IsJsonFlag(a)) continue;
    const std::string_view typed = a.substr(0, a.find('='));
    const std::string name = "--" + std::string(typed.substr(typed[1] == '-' ? 2 : 1));
    if (std::ranges::find(flags, name) != flags.end()) continue;
    if (TakesValue(form->flags, typed)) {
      if (a.find('=') == std::string_view::npos) ++i;
      continue;
    }
    return RefuseFlag(err, words, typed);
  }
  return -1;
}

}  // namespace

int Dispatch(std::span<const Verb> verbs, std::span<const VerbForm> forms,
             const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
             const std::function<std::string_view()>& usage) {
  if (args.size() > 1 && args[0] == "help") {
    // "kesh help <verb>" is "kesh <verb> --help".
    std::vector<std::string> asked(args.begin() + 1, args.end());
    asked.push_back("--help");
    return Dispatch(verbs, forms, asked, out, err, usage);
  }
  if (!args.empty() && std::ranges::any_of(verbs, [&](const Verb& v) { return v.name == args[0]; })) {
    std::optional<std::vector<std::string>> trimmed;
    if (int code = Convention(verbs, forms, args, trimmed, out, err, usage); code >= 0) return code;
    return Dispatch(verbs, trimmed ? *trimmed : args, out, err, usage);
  }
  return Dispatch(verbs, args, out, err, usage);
}

int Dispatch(std::span<const Verb> verbs, const std::vector<std::string>& args, std::FILE* out,
             std::FILE* err, const std::function<std::string_view()>& usage) {
  if (args.empty()) {
    Put(err, usage());
    return 2;
  }
  journal::SetWriter("cli");
  const std::string& name = args[0];
  auto it = std::find_if(verbs.begin(), verbs.end(), [&](const Verb& v) { return v.name == name; });
  if (it == verbs.end()) {
    if (name == "help" || name == "-h" || name == "--help") {
      Put(out, usage());
      return 0;
    }
    std::vector<std::string_view> names;
    for (const Verb& v : verbs) {
      if (!v.name.starts_with("-")) names.push_back(v.name);
    }
    std::string line = "kesh: unknown command " + Quote(name);
    if (std::string_view near = NearestVerb(names, name); !near.empty()) {
      line += "; the nearest is \"kesh " + std::string(near) + "\"";
    }
    Put(err, line + " (kesh help lists every verb)\n");
    return 2;
  }
  if (it->run == nullptr) {
    Put(err, "kesh: " + name + " is not built yet\n");
    return 1;
  }
  if (it->writer != "cli") journal::SetWriter(it->writer);
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  try {
    return it->run(rest);
  } catch (const std::exception& e) {
    Put(err, "kesh: " + name + ": internal error: " + e.what() + "\n");
  } catch (...) {
    Put(err, "kesh: " + name + ": internal error\n");
  }
  return 1;
}

// A standard stream the caller closed would be the number the next opened
// file takes, and a report meant for the terminal would land in a store.
// Holding each closed one with a read-only /dev/null keeps the number taken
// and makes writes to it fail, so the verb reports the failure instead.
void HoldClosedStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int held = ::open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

int Main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // The hook runs on every tool call and writes no store through a
  // standard stream's number; everything else is guarded.
  if (!args.empty() && args[0] != "hook") HoldClosedStreams();
  // Only the daemon quarantines an unreadable store (RunDaemon turns it on).
  store::SetQuarantineAllowed(false);
  // Before any thread starts, so every thread inherits the blocked mask.
  // The hook starts no child and no thread, and runs on every tool call: a
  // signal's default action ends it as the gate would, without the gate's
  // thread.
  if (!args.empty() && args[0] != "hook") daemon::SignalGate::Install();
  TuneHeap(args);
  // The strips' prompt document is part of the build: a broken one stops
  // the program before anything runs.
  if (!args.empty() && args[0] != "hook") {
    if (Result<const strips::Sections*> prompts = strips::mustSections(); !prompts) {
      Put(stderr, prompts.error().text() + "\n");
      return 1;
    }
  }
  // The usage text is built only where it is shown: not for every hook call.
  return Dispatch(Verbs(), VerbForms(), args, stdout, stderr,
                  [] { return std::string_view(UsageText()); });
}

}  // namespace kesh::cli
