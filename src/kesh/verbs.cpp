/*
 * Declares the verbs of the kesh command line as one constant table and hands it out as read-only
 * spans. A verb's row names its entry point, and the rows of its sub-verbs follow it, mostly
 * without an entry point, because the parent's function receives the sub-verb as its first word.
 * RunSession and RunMission are the two entry points written here. VerbForms applies the table's
 * deferred relocations before returning it, while HookForms returns the hook's separate row
 * without touching the table. DeclaredUsage joins a heading, the rows' usage entries in table
 * order and the environment section into the full usage text.
 */
#include "kesh/verb_forms.h"

#include <string>

#include "base/flags.h"
#include "base/os/deferred_relocs.h"
#include "base/strconv.h"

#include "cli/agent/agent_new.h"
#include "cli/agent/agent_verb.h"
#include "cli/agent/goals_verb.h"
#include "cli/agent/migrate3.h"
#include "cli/agent/missions_verb.h"
#include "cli/agent/strips_verb.h"
#include "cli/agentparts/agent_icon.h"
#include "cli/agentparts/flowchart_verb.h"
#include "cli/agentparts/run_launch.h"
#include "cli/common/reports.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "cli/daemon/daemon.h"
#include "cli/daemon/hook.h"
#include "cli/dev/bench.h"
#include "cli/dev/contract_sample.h"
#include "cli/install/integrate.h"
#include "cli/install/onboard_verb.h"
#include "cli/install/repos_verb.h"
#include "cli/messages/ask.h"
#include "cli/messages/messages.h"
#include "cli/messages/reply.h"
#include "cli/messages/step.h"
#include "cli/messages/tell.h"
#include "cli/outputs/announce.h"
#include "cli/outputs/outputs_verb.h"
#include "cli/sessions/agents.h"
#include "cli/sessions/catchup.h"
#include "cli/sessions/health.h"
#include "cli/sessions/session.h"
#include "cli/sessions/sessions.h"
#include "cli/sessions/transcript.h"
#include "cli/sessions/usage.h"
#include "cli/sessions/watch.h"
#include "cli/team/login.h"
#include "cli/team/team.h"
#include "cli/work/explore_verb.h"
#include "cli/work/mirror_verb.h"
#include "cli/work/plan_verb.h"
#include "cli/work/rules_verb.h"
#include "cli/work/scratchpad_verb.h"
#include "cli/work/work_verb.h"
#include "kesh/mcp.h"

namespace kesh::cli {

namespace {

// Short names for a row's .json value, so that small rows fit on one line. The value is set per
// row and not per family: "agents" is T while "agents forget" under it is R, and "plan" is R while
// "plan list" is T. A new sub-verb therefore has to state its own value, whatever its parent says.
// R stands, for example, in the rows of "daemon" and "login", whose usage entries offer no --json.
constexpr Json R = Json::kRefused;
// T stands, for example, in the rows of "usage", "health" and "version", whose entries list --json
// as an option. A second spelling of a verb is a row of its own and repeats the value: "-v" and
// "version" are both T, as are "work ls" and "work list", so a change to one has to be made to the
// other. A few rows are written by position, such as {"integrate list", "", T, "integrate"}, which
// fills words, flags, json and help in that order; a field put between these in VerbForm would
// shift their values.
constexpr Json T = Json::kTaken;
// A stands in rows whose output is JSON without being asked for, such as "snapshot" and
// "contract-sample", whose usage entries list no --json, and the two export verbs. The fourth
// value, Json::kVerb, has no short name and is spelled out in its rows: the hook, "missions",
// "missions remove", "goal" and "mission". Those five also carry "*" as their flags, since they
// take whatever words they are given.
constexpr Json A = Json::kAlways;

// "session" runs only as "session bind ...".
int RunSession(const std::vector<std::string>& args) {
  // Bare "session" is answered by the dispatcher with the usage.
  if (args.empty() || args[0] != "bind") {
    // The empty test is repeated inside the message because both cases reach this line, and
    // args[0] may not be read from an empty vector. For "kesh session foo" args is {"foo"}, and
    // the refusal names foo between "unknown command" and "; session bind is the one". With no
    // arguments it quotes an empty string instead. The text goes to stderr, so standard output
    // stays empty when the call is refused. The conditional gives a std::string in both cases,
    // because its literal side is converted to match args[0].
    Put(stderr, UsageRefusal("kesh session", "unknown command " + Quote(args.empty() ? "" : args[0]) +
                                                 "; session bind is the one"));
    // Leaving here is what makes the code below valid: past this point args has at least one
    // element and the first is "bind". Without the return, an empty vector would have its begin
    // iterator moved beyond the end. The value 2 marks a refusal, in contrast to the 0 that
    // RunMission returns for a verb that is retired but still answered.
    return 2;
  }
  // Drops the word "bind" and passes on a new vector with the rest, so RunSessionBind sees only
  // its own arguments. {"bind", "--clear"} becomes {"--clear"}; {"bind"} alone gives an empty
  // vector, because begin() + 1 then equals end(), which is a valid empty range. The "session
  // bind" row has no .run of its own, so the "session" row's function makes this step. A further
  // sub-verb of session needs a branch here as well as a row in the table, since any other first
  // word is refused above.
  return RunSessionBind(std::vector<std::string>(args.begin() + 1, args.end()));
}

// Entry point of the "mission" row. The parameter has no name because the arguments are ignored,
// which matches the row's "*" flags: "kesh mission", "kesh mission list" and "kesh mission --json"
// print the same text. StopAfterParse is asked before anything else, and when it says yes the
// function returns 0 with nothing printed; putting the output ahead of that test would let the
// notice through in a call that is meant to end after its arguments were parsed.
int RunMission(const std::vector<std::string>&) {
  if (StopAfterParse()) return 0;
  // Appended, not concatenated: g++ 12 warns falsely on string + literal
  // once the text is inlined.
  std::string text(MissionRetiredText());
  // The notice is copied into a string of its own so that it can be extended. One newline is added
  // whatever the text holds, so the output ends its line and a shell prompt does not land behind
  // the last word.
  text += '\n';
  // The same notice as "kesh missions", and answered alike.
  Put(stdout, text);
  // Zero is returned although the verb no longer does any work: being retired is an answer here
  // and not an error, so a script that still calls it keeps going. It is also the value returned
  // on the early way out above, so a caller cannot tell from the result whether the notice was
  // printed.
  return 0;
}

// Heading of the full usage text. The first newline ends the title line and the second leaves one
// empty line before the first verb's entry, so the entries themselves need no leading break. The
// dash is not an ASCII character, so the view's size() counts bytes and is larger than the number
// of characters shown. Being a view of a literal it costs no allocation; the copy is made when
// DeclaredUsage starts its string.
constexpr std::string_view kUsageHead = "kesh — the Kesh daemon and its command line\n\n";

// The hook's row, apart: the hook's calls read it alone (HookForms).
constexpr VerbForm kHookForm{
    .words = "hook",
    .flags = "*",
    .json = Json::kVerb,
    .help = "=",
    .run = RunHook,
    .line = "take a runtime's hook call (Claude Code and Codex run it)",
    .usage = R"(  kesh hook <event> --runtime claude_code|codex
        Take one hook call of a runtime (Claude Code and Codex run it): spool
        the event and poke the daemon. Always exits 0.
)",
};

// One declaration per verb: its own row (entry point, line, usage entries)
// and the rows of its sub-verbs after it. Kept in the order of kesh's
// usage. A verb whose flag set is its parser names that set's definitions
// (parser), the one declaration of its flags; only a verb that reads its
// words by hand spells its flags here.
//
// Its pointers are relocated by the verbs that read it rather than at every
// start (its section is on scripts/defer-relocs' list): the hook, which
// reads only its own row, does not write the table's pages.
[[gnu::section(KESH_DEFERRED_SECTION)]] constexpr VerbForm kForms[] = {
    {.words = "daemon",
     .json = R,
     .run = RunDaemon,
     .line = "the daemon: watcher and socket server",
     .writer = "daemon",
     .usage = R"(  kesh daemon
        Run the daemon: watch the Claude Code and Codex sessions on this machine,
        keep the registry of agents and sessions, what they produced and what
        they cost, and serve it all live on the socket to the desktop app. One
        daemon per state folder; a second one waits for the first to stop.
        --quiet keeps only errors. "kesh serve" is the same verb.
)",
     .parser = DefineFlagsOf<DefineDaemonFlags>,
    },
    {.words = "serve",
     .json = R,
     .help = "daemon --help",
     .run = RunDaemon,
     .line = "the daemon: watcher and socket server",
     .writer = "daemon",
     .parser = DefineFlagsOf<DefineDaemonFlags>,
    },
    {.words = "usage",
     .json = T,
     .run = RunUsage,
     .line = "plan limits and spend",
     .usage = R"(  kesh usage [--json] [--utc] [--no-refresh] [--window today|session|week]
        Plan limits and spend per window, priced from the price table.
        Human-readable times print in the local zone; --utc restores UTC.
        --no-refresh reads the last limits without asking the runtimes again.
)",
     .most_words = 0,
     .shows_what = "the runtimes (plan limits) and spend topics",
     .parser = DefineFlagsOf<DefineUsageFlags>,
    },
    {.words = "health",
     .json = T,
     .run = RunHealth,
     .line = "the health cards",
     .usage = R"(  kesh health [--json] [--utc] [--no-refresh]
        The health cards: what is watched, what is blind, what failed and how
        to mend it.
)",
     .most_words = 0,
     .shows = "health",
     .parser = DefineFlagsOf<DefineHealthFlags>,
    },
    {.words = "snapshot",
     .json = A,
     .run = RunSnapshot,
     .line = "the whole contract snapshot",
     .usage = R"(  kesh snapshot [--timing]
        The whole contract snapshot as JSON, built once in this process.
        --timing prints the build's time per stage instead.
)",
     .most_words = 0,
     .shows_what = "the whole snapshot",
     .parser = DefineFlagsOf<DefineSnapshotFlags>,
    },
    {.words = "version",
     .json = T,
     .run = RunVersion,
     .line = "which build this is",
     .usage = R"(  kesh version [--json]
        Which build this is: version, commit, build date and platform.
)",
     .most_words = 0,
     .shows = "version",
     .parser = DefineFlagsOf<DefineVersionFlags>,
    },
    {.words = "--version",
     .json = T,
     .help = "version --help",
     .run = RunVersion,
     .line = "which build this is",
     .most_words = 0,
     .shows = "version",
     .parser = DefineFlagsOf<DefineVersionFlags>,
    },
    {.words = "-v",
     .json = T,
     .help = "version --help",
     .run = RunVersion,
     .line = "which build this is",
     .most_words = 0,
     .shows = "version",
     .parser = DefineFlagsOf<DefineVersionFlags>,
    },
    {.words = "-V",
     .json = T,
     .help = "version --help",
     .run = RunVersion,
     .line = "which build this is",
     .most_words = 0,
     .shows = "version",
     .parser = DefineFlagsOf<DefineVersionFlags>,
    },
    {.words = "agents",
     .json = T,
     .run = RunAgents,
     .line = "the agent table, or forget",
     .usage = R"(  kesh agents [--json] [--utc]
        The agent table: who exists, what each is for, its state and its spend.
  kesh agents forget <name|id>...
        Forget agents the registry no longer needs to show.
)",
     .most_words = 0,
     .shows = "agents",
     .parser = DefineFlagsOf<DefineAgentsFlags>,
    },
    {.words = "agents forget", .flags = "", .json = R, .needs = "the names or ids of the agents to forget"},
    {.words = "mirror",
     .json = T,
     .run = RunMirror,
     .line = "a workspace's issue-mirror setting",
     .usage = R"(  kesh mirror [<workspace> --store github|off --target Owner/name]
        Show a workspace's issue-mirror setting, or mirror its tasks to a
        GitHub repository's issues (off stops the mirror).
)",
     .parser = DefineFlagsOf<DefineMirrorFlags>,
    },
    {.words = "scratchpad",
     .flags = "",
     .json = R,
     .help = "scratchpad --help",
     .run = RunScratchpad,
     .line = "a repository's Scratchpad settings",
     .usage = R"(  kesh scratchpad show <repository> | unset <repository> pr_headings
        A repository's Scratchpad settings: the short things said to AI
        assistants that are easy to lose.
  kesh scratchpad set <repository> pr_headings "<headings>"
        The pull-request headings the Scratchpad reads, separated by |.
)",
     .bare_is_help = true,
    },
    {.words = "scratchpad show", .flags = "", .json = T, .help = "scratchpad --help", .needs = "the repository", .most_words = 1},
    {.words = "scratchpad set", .flags = "", .json = R, .help = "scratchpad --help", .needs = "the repository, the setting and its value"},
    {.words = "scratchpad unset", .flags = "", .json = R, .help = "scratchpad --help", .needs = "the repository and the setting"},
    {.words = "session",
     .flags = "",
     .json = R,
     .help = "session bind",
     .run = RunSession,
     .line = "names the calling session as an agent, or clears it",
     .usage = R"(  kesh session bind <agent> | --clear
        From inside a session: name the calling session as an agent, or clear
        the name.
)",
     .bare_is_help = true,
    },
    {.words = "session bind", .flags = "--clear --session=", .json = R, .needs = "the agent's name (or --clear)", .most_words = 1},
    {.words = "agent",
     .flags = "",
     .json = R,
     .help = "agent",
     .run = RunAgent,
     .line = "declares, lists, ignores, retires and removes agents",
     .usage = R"(  kesh agent new [--name <name>] | init --name <name> | add --name <name> | list
        Declare agents in a repository's .kesh/agent.toml (new interviews you
        and writes the charter), and list them beside the built-in agents.
  kesh agent ignore <name> | retire <name> | remove <name>
        Stop offering a discovered charter, remove a declaration while keeping
        every record, or stop tracking an agent.
)",
     .bare_is_help = true,
    },
    {.words = "agent new", .json = R, .parser = DefineFlagsOf<DefineAgentNewFlags>},
    {.words = "agent init", .json = R, .parser = DefineFlagsOf<DefineAgentWriteFlags>},
    {.words = "agent add", .json = R, .parser = DefineFlagsOf<DefineAgentWriteFlags>},
    {.words = "agent icon", .json = R, .needs = "the agent's name",
     .about = R"(  kesh agent icon <name> [--runtime claude|codex] [--palette …] [--feel …] [--tone …]
        Draw the agent's icon with Claude Code or Codex, in the repository's style.
)",
     .most_words = 1,
     .parser = DefineFlagsOf<DefineAgentIconFlags>,
    },
    {.words = "agent list", .json = T, .parser = DefineFlagsOf<DefineAgentListFlags>},
    {.words = "agent ignore", .json = R, .needs = "the agent's name", .most_words = 1, .parser = DefineFlagsOf<DefineAgentIgnoreFlags>},
    {.words = "agent retire", .json = R, .needs = "the agent's name", .most_words = 1, .parser = DefineFlagsOf<DefineAgentRetireFlags>},
    {.words = "agent remove", .flags = "", .json = R, .needs = "the agent's name", .most_words = 1},
    {.words = "agent untrack", .flags = "", .json = R, .help = "agent remove --help", .needs = "the agent's name",
     .about = R"(  kesh agent untrack <name>
        The same as kesh agent remove: stop tracking an agent; its sessions are
        kept and become ad-hoc.
)",
     .most_words = 1,
    },
    {.words = "run",
     .flags = "--runtime=",
     .json = R,
     .run = RunRun,
     .line = "starts an agent's runtime in its repository",
     .usage = R"(  kesh run <agent> [--runtime claude|codex] [-- extra args]
        Start an agent's runtime in its repository with its charter, plan and
        environment. "setup" and "coordinator" are short for the built-ins.
)",
     .needs = "the agent to run",
    },
    {.words = "flowchart",
     .flags = "",
     .json = R,
     .help = "flowchart",
     .run = RunFlowchart,
     .line = "puts or authors an agent's flow chart",
     .usage = R"(  kesh flowchart show <agent> | put <agent> --file <file>
        Print an agent's committed flow chart, or validate, stamp and write
        one someone wrote (texts that will not fit are listed as warnings).
  kesh flowchart author <agent> [--runtime claude|codex]
        Have Claude Code or Codex write the agent's flow chart from its
        charter and skills, then put it the same way.
)",
     .bare_is_help = true,
    },
    {.words = "flowchart show", .flags = "", .json = A, .help = "flowchart", .needs = "the agent's name", .most_words = 1},
    {.words = "flowchart put", .flags = "--file=", .json = R, .help = "flowchart", .needs = "the agent's name and --file", .most_words = 1},
    {.words = "flowchart author", .flags = "--runtime=", .json = R, .help = "flowchart", .needs = "the agent's name", .most_words = 1},
    {.words = "registry",
     .flags = "",
     .json = R,
     .help = "registry",
     .run = RunRegistry,
     .line = "the registry exported as JSON",
     .usage = R"(  kesh registry export [--json] [--out <file>]
        The registry of agents and sessions exported as JSON.
)",
     .bare_is_help = true,
    },
    {.words = "registry export", .json = A, .most_words = 0, .parser = DefineFlagsOf<DefineStoreExportFlags>},
    {.words = "sessions",
     .json = T,
     .run = RunSessions,
     .line = "the session table",
     .usage = R"(  kesh sessions [--json] [--utc] [--live] [--limit N] [--all]
                [--hidden] [--shown-and-hidden]
        The session table with the evidence for each state. --live keeps the
        running ones; --hidden shows only the hidden ones.
)",
     .most_words = 0,
     .shows = "sessions",
     .parser = DefineFlagsOf<DefineSessionsFlags>,
    },
    {.words = "catch-up",
     .json = T,
     .run = RunCatchUp,
     .line = "what is covered, and the line to paste per session",
     .usage = R"(  kesh catch-up
        What is covered already, and the line to paste into each running
        session that started before Kesh was installed.
)",
     .most_words = 0,
     .parser = DefineFlagsOf<DefineCatchUpFlags>,
    },
    {.words = "catchup",
     .json = T,
     .help = "catch-up --help",
     .run = RunCatchUp,
     .line = "what is covered, and the line to paste per session",
     .most_words = 0,
     .parser = DefineFlagsOf<DefineCatchUpFlags>,
    },
    {.words = "ask",
     .flags = "*",
     .json = T,
     .run = RunAsk,
     .line = "ask a live agent session a question",
     .usage = R"(  kesh ask <agent> [--wait <dur>] [--interrupt] [--json] "<question>"
        Ask a live agent session a question over its own channel; --wait waits
        for the answer, --interrupt stops what it is doing first.
)",
     .needs = "the agent and the question",
    },
    {.words = "tell",
     .flags = "...",
     .json = R,
     .run = RunTell,
     .line = "one message between the coordinator and the project manager",
     .usage = R"(  kesh tell <agent> [--session <id>] "<words>"
        One message between the coordinator and the project manager.
)",
     .needs = "the agent and the words",
     .parser = DefineFlagsOf<DefineTellFlags>,
    },
    {.words = "reply",
     .flags = "--text=",
     .json = R,
     .run = RunReply,
     .line = "a session answers the owner's question",
     .usage = R"(  kesh reply <message-id> "<answer>"
        From inside a session: answer the owner's question.
)",
     .needs = "the message id and the answer",
    },
    {.words = "step",
     .flags = "...",
     .json = R,
     .run = RunStep,
     .line = "a run states its current step",
     .usage = R"(  kesh step "<what the run is doing now>"
        From inside a run: state its current step (kesh step --help for the
        plan and ETA rules).
)",
     .needs = "what the run is doing now",
     .parser = DefineFlagsOf<DefineStepFlags>,
    },
    // The retired verbs answer every argument with their notice and 0;
    // "missions remove" ignores its arguments.
    {.words = "missions",
     .flags = "*",
     .json = Json::kVerb,
     .run = RunMissions,
     .line = "retired missions verb and \"missions remove\"",
     .usage = R"(  kesh missions                                          RETIRED
        Missions are retired: the agent is the only noun now. "kesh missions
        remove" deletes the committed .kesh/missions/ records.
)",
    },
    {.words = "missions remove", .flags = "*", .json = Json::kVerb, .help = "missions --help",
     .about = R"(  kesh missions remove
        Delete the committed .kesh/missions/ records from your repositories; the
        deletion is left for your own git flow.
)"},
    {.words = "goal",
     .flags = "*",
     .json = Json::kVerb,
     .help = "goal",
     .run = RunGoalRetired,
     .line = "retired",
     .usage = R"(  kesh goal [--json]                                     RETIRED
        Goals are retired with missions; the goal verbs say what replaced them
        and exit 0; --json gives the same facts as one JSON document.
)",
    },
    {.words = "mission",
     .flags = "*",
     .json = Json::kVerb,
     .help = "mission",
     .run = RunMission,
     .line = "retired",
     .about = R"(  kesh mission
        Retired, as kesh missions is: the agent is the only noun now, and kesh
        agents shows the same information.
)",
    },
    {.words = "work",
     .flags = "",
     .json = T,
     .run = RunWork,
     .line = "the work board and its verbs",
     .usage = R"(  kesh work
        The work board: each agent's queue per repository, its questions and
        what finished recently. Work is created only by agents, through their
        work tool.
  kesh work show <id> [--all] [--ascii]
        One task, plan or exploration in full.
  kesh work answer <id> "<words>"
        Answer a question an agent asked you.
)",
     .shows = "work",
    },
    {.words = "work list", .flags = "", .json = T, .help = "work --help",
     .about = R"(  kesh work list [--json]
        The work board, as kesh work shows it.
)",
     .most_words = 0,
     .shows = "work",
    },
    {.words = "work ls", .flags = "", .json = T, .help = "work --help",
     .about = R"(  kesh work ls [--json]
        The work board, as kesh work shows it.
)",
     .most_words = 0,
     .shows = "work",
    },
    {.words = "work show", .flags = "--all --ascii", .json = T, .help = "work --help", .needs = "the id of a task, plan or exploration", .most_words = 1},
    {.words = "work answer", .flags = "*", .json = R, .help = "work --help", .needs = "the question's id and your answer"},
    {.words = "work fold", .flags = "*", .json = R, .help = "work --help", .needs = "the tasks to fold and --into",
     .about = R"(  kesh work fold <id>… --into <id> [--instruction "<words>"]
        End tasks as folded into the one whose work goes on; what waited on them
        waits on it, and the instruction is recorded beside the fold.
)",
    },
    {.words = "work backfill", .flags = "*", .json = R,
     .about = R"(  kesh work backfill [--dry-run]
        Place the tasks filed before a task had a repository.
)"},
    {.words = "work sweep", .flags = "*", .json = T,
     .about = R"(  kesh work sweep [--repository R] [--depth 5|10] [--dry-run] [--json] [--db work.db]
        Suggest folds across one repository's open tasks with a model's help;
        nothing is folded here — each suggestion waits for you.
)"},
    {.words = "work slots", .flags = "*", .json = T,
     .about = R"(  kesh work slots [--limit N] [--prefer responsive|sooner] [--json] | --propose
        This machine's worker slots, its load and whether a slot is free; --limit
        sets how many helpers it runs at once (1 to 16).
)"},
    {.words = "plan",
     .flags = "",
     .json = R,
     .run = RunPlan,
     .line = "project plans",
     .usage = R"(  kesh plan
        List project plans, show one, answer its gates, supply a step, stop it
        or check it against its branch.
)",
     .bare_is_help = true,
    },
    {.words = "plan list", .flags = "", .json = T, .help = "plan --help",
     .about = R"(  kesh plan list [--json]
        Every project plan in the repository you stand in.
)",
     .most_words = 0,
    },
    {.words = "plan ls", .flags = "", .json = T, .help = "plan --help",
     .about = R"(  kesh plan ls [--json]
        Every project plan in the repository you stand in.
)",
     .most_words = 0,
    },
    {.words = "plan show", .flags = "", .json = T, .help = "plan --help", .needs = "the plan's id",
     .about = R"(  kesh plan show <P-n> [--json]
        One plan: its steps, what each waits on, what is next.
)",
     .most_words = 1,
    },
    {.words = "plan answer", .flags = "*", .json = R, .help = "plan --help", .needs = "the plan's id and approve, revise or stop",
     .about = R"(  kesh plan answer <P-n/key> <approve|revise|stop> ["words"]
        Answer a gate of a plan; revise and stop need your words.
)",
    },
    {.words = "plan supply", .flags = "*", .json = R, .help = "plan --help", .needs = "the plan's id and the path or link",
     .about = R"(  kesh plan supply <P-n/key> <path-or-link>
        Supply a handoff: a link as given, or a path in this checkout.
)",
    },
    {.words = "plan stop", .flags = "*", .json = R, .help = "plan --help", .needs = "the plan's id and --note",
     .about = R"(  kesh plan stop <P-n> --note "words"
        Stop a plan; its open tasks fail with your words.
)",
    },
    {.words = "plan check", .flags = "*", .json = R, .needs = "the plan's id",
     .about = R"(  kesh plan check <P-n> [--run "<command>"] [--status | --stop]
        Test the plan's branch at its head before its pull request to main.
)",
    },
    {.words = "explore",
     .flags = "",
     .json = R,
     .run = RunExplore,
     .line = "explorations",
     .usage = R"(  kesh explore
        List explorations, show one, answer its round, shelve or reopen it.
        Handing one to the project manager is the explorer agent's.
)",
     .bare_is_help = true,
    },
    {.words = "explore list", .flags = "", .json = T, .help = "explore --help",
     .about = R"(  kesh explore list [--json]
        Every exploration in this checkout's repository, in every state.
)",
     .most_words = 0,
    },
    {.words = "explore ls", .flags = "", .json = T, .help = "explore --help",
     .about = R"(  kesh explore ls [--json]
        Every exploration in this checkout's repository, in every state.
)",
     .most_words = 0,
    },
    {.words = "explore show", .flags = "", .json = T, .help = "explore --help", .needs = "the exploration's id",
     .about = R"(  kesh explore show <E-n> [--json]
        One exploration: its rounds, document, research and history.
)",
     .most_words = 1,
    },
    {.words = "explore answer", .flags = "*", .json = R, .help = "explore --help", .needs = "the exploration's id and go_on, shelve or hand",
     .about = R"(  kesh explore answer <E-n> <go_on|shelve|hand> ["words"]
        Answer a round's question; shelve needs your words.
)",
    },
    {.words = "explore shelve", .flags = "", .json = R, .help = "explore --help", .needs = "the exploration's id and your words",
     .about = R"(  kesh explore shelve <E-n> "words"
        Shelve an exploration, with your words.
)",
    },
    {.words = "explore reopen", .flags = "", .json = R, .help = "explore --help", .needs = "the exploration's id and your words",
     .about = R"(  kesh explore reopen <E-n> "words"
        Reopen a shelved exploration, with your words.
)",
    },
    {.words = "explore hand", .flags = "", .json = R, .help = "explore --help",
     .about = R"(  kesh explore hand
        Refused here: handing an exploration to the project manager is the
        explorer agent's, from its session; your word for it is
        kesh explore answer <E-n> hand.
)"},
    {.words = "rules",
     .flags = "",
     .json = T,
     .run = RunRules,
     .line = "standing rules and offers",
     .usage = R"(  kesh rules
        Standing rules and offers; a rule is offered after {{rule_offer_after}} same answers.
  kesh rules make <offer> | decline <offer>
        Make an offered rule, or decline it.
  kesh rules pause <rule> | resume <rule> | remove <rule>
        Pause, resume or remove a standing rule.
)",
    },
    {.words = "rules list", .flags = "", .json = T, .help = "rules --help",
     .about = R"(  kesh rules list [--json]
        The standing rules and the open offers, as kesh rules shows them.
)",
     .most_words = 0,
    },
    {.words = "rules ls", .flags = "", .json = T, .help = "rules --help",
     .about = R"(  kesh rules ls [--json]
        The standing rules and the open offers, as kesh rules shows them.
)",
     .most_words = 0,
    },
    {.words = "rules make", .flags = "", .json = R, .help = "rules --help", .needs = "the offer"},
    {.words = "rules decline", .flags = "", .json = R, .help = "rules --help", .needs = "the offer"},
    {.words = "rules pause", .flags = "", .json = R, .help = "rules --help", .needs = "the rule"},
    {.words = "rules resume", .flags = "", .json = R, .help = "rules --help", .needs = "the rule"},
    {.words = "rules remove", .flags = "", .json = R, .help = "rules --help", .needs = "the rule"},
    {.words = "login",
     .flags = "",
     .json = R,
     .run = RunLogin,
     .line = "signs this machine in to the team service",
     .usage = R"(  kesh login
        Sign this machine in to the team service.
)",
     .most_words = 0,
    },
    {.words = "team",
     .flags = "",
     .json = T,
     .run = RunTeam,
     .line = "teams of this machine",
     .usage = R"(  kesh team [--json]
        Teams of this machine: list, create, invite, join, leave and select.
  kesh team serve [--db <path|postgres://…>] [--addr :7788] [--migrate]
        Run the team service (SQLite file or PostgreSQL).
)",
    },
    {"team serve", "*", R},
    {.words = "team status", .flags = "--sent --team=", .json = T, .help = "team --help",
     .about = R"(  kesh team status [--sent] [--team …] [--json]
        What this machine last sent to the team service, word for word.
)",
     .most_words = 0,
    },
    {.words = "team create", .flags = "--repo=", .json = R, .help = "team --help", .needs = "the team's name",
     .about = R"(  kesh team create <name> [--repo …]
        Make a team; without --repo it prints the picker of repositories.
)",
     .most_words = 1,
    },
    {.words = "team repos", .flags = "--team=", .json = R, .help = "team --help", .needs = "add or remove and the remote",
     .about = R"(  kesh team repos add|remove <remote> [--team …]
        Add a repository to a team, or drop one; its rows stop at the next
        check-in.
)",
    },
    {.words = "team invite", .flags = "--team= --email=", .json = R, .help = "team --help", .needs = "who to invite (their GitHub login)",
     .about = R"(  kesh team invite <login> [--email …] [--team …]
        Invite one person to a team by their GitHub login.
)",
     .most_words = 1,
    },
    {.words = "team join", .flags = "", .json = R, .help = "team --help", .needs = "the invitation's code",
     .about = R"(  kesh team join <code>
        Redeem an invitation to a team.
)",
     .most_words = 1,
    },
    {.words = "team leave", .flags = "--team=", .json = R, .help = "team --help",
     .about = R"(  kesh team leave <team>
        Stop this machine's check-ins for that team.
)",
     .most_words = 1,
    },
    {.words = "team select", .flags = "", .json = R, .help = "team --help", .needs = "the team",
     .about = R"(  kesh team select <team>
        Which team kesh team marks as selected.
)",
     .most_words = 1,
    },
    {.words = "outputs",
     .json = T,
     .run = RunOutputs,
     .line = "announced and detected outputs",
     .usage = R"(  kesh outputs [--json] [--utc] [--findings] [--scan=false]
        Announced and detected outputs: documents, reports, pull requests,
        commits and files, and which are still to review.
  kesh outputs review <id>... | --all
        Mark outputs reviewed.
  kesh outputs export [--json] [--out <file>]
        The outputs store exported as JSON.
)",
     .most_words = 0,
     .shows = "outputs",
     .parser = DefineFlagsOf<DefineOutputsFlags>,
    },
    {.words = "outputs review", .json = R, .needs = "the ids of the outputs to mark (or --all)", .parser = DefineFlagsOf<DefineOutputsReviewFlags>},
    {.words = "outputs export", .json = A, .most_words = 0, .parser = DefineFlagsOf<DefineStoreExportFlags>},
    {.words = "outputs verdict", .flags = "*", .json = R, .help = "outputs --help", .needs = "the output's id and the verdict",
     .about = R"(  kesh outputs verdict <path|url|id> --approved | --changes [--by <who>] [--note "…"]
        From inside a session: record what your owner said about a deliverable,
        when they said it to you rather than to Kesh.
)",
    },
    {.words = "announce",
     .flags = "--title= --version= --agent= --session= --for= --summary= --what= --supersedes= "
              "--conflicts= --why=",
     .json = T,
     .run = RunAnnounce,
     .line = "an agent declares a deliverable",
     .usage = R"(  kesh announce <document|report|pr|commit|file> <ref> [--title ...] [--version ...] [--agent ...]
        From inside a session: declare a deliverable.
)",
     .needs = "the kind and the reference",
    },
    {.words = "mcp",
     .flags = "",
     .json = R,
     .help = "=",
     .run = RunMCP,
     .line = "the tool server for one agent session",
     .writer = "mcp",
     .usage = R"(  kesh mcp
        The tool server for one agent session, on standard input and output
        (the runtimes start it).
)",
    },
    {.words = "messages",
     .json = T,
     .run = RunMessages,
     .line = "the conversation with an agent",
     .usage = R"(  kesh messages [--peek] [--all] [--json] [--utc] [<agent>]
        The conversation with an agent: questions, receipts and answers.
        --peek leaves them unread.
)",
     .most_words = 1,
     .shows = "messages",
     .parser = DefineFlagsOf<DefineMessagesFlags>,
    },
    {.words = "transcript",
     .json = T,
     .run = RunTranscript,
     .line = "a session's transcript",
     .usage = R"(  kesh transcript <session> [--from N] [--limit N] [--follow] [--json]
                  [--count] [--full] [--fetch <ref>]
        A session's transcript as ordered events; --follow keeps reading,
        --fetch gives a truncated payload whole. "kesh log" is the same.
)",
     .needs = "the session (a ses_… id from kesh sessions)",
     .most_words = 1,
     .parser = DefineFlagsOf<DefineTranscriptFlags>,
    },
    {.words = "log",
     .json = T,
     .help = "transcript --help",
     .run = RunTranscript,
     .line = "a session's transcript",
     .needs = "the session (a ses_… id from kesh sessions)",
     .most_words = 1,
     .parser = DefineFlagsOf<DefineTranscriptFlags>,
    },
    {.words = "watch",
     .json = T,
     .run = RunWatch,
     .line = "sources and blind periods",
     .usage = R"(  kesh watch [--json] [--utc]
        The sources watched and the blind periods when nothing was.
)",
     .most_words = 0,
     .shows = "watch",
     .parser = DefineFlagsOf<DefineWatchFlags>,
    },
    {.words = "integrate",
     .flags = "",
     .json = R,
     .help = "integrate",
     .run = RunIntegrate,
     .line = "installs, lists and removes the runtime settings",
     .usage = R"(  kesh integrate install | list | uninstall
        Install, list or remove what Kesh writes into the runtimes' settings:
        hook entries, the tool server, the rulebook and the guidance blocks.
        It asks once in which repositories it may write.
)",
     .bare_is_help = true,
    },
    {"integrate install", "*", R, "integrate"},
    {"integrate list", "", T, "integrate"},
    {.words = "integrate status", .flags = "", .json = T, .help = "integrate",
     .about = R"(  kesh integrate status
        The same as kesh integrate list: what is installed, and what is not ours.
)",
     .most_words = 0,
    },
    {"integrate uninstall", "*", R, "integrate"},
    {.words = "integrate remove", .flags = "*", .json = R, .help = "integrate",
     .about = R"(  kesh integrate remove
        The same as kesh integrate uninstall: remove what Kesh wrote — never a
        rollback.
)"},
    {.words = "integrate autostart", .flags = "*", .json = T,
     .about = R"(  kesh integrate autostart [--daemon-path <path>] [--no-wait] [--json]
        Make the daemon start at login with a systemd user unit, and nothing else.
)"},
    {.words = "integrate draw", .flags = "*", .json = R,
     .about = R"(  kesh integrate draw [--background]
        Draw the icons and charts install was told yes for.
)"},
    {.words = "onboard",
     .json = T,
     .run = RunOnboard,
     .line = "the install report",
     .usage = R"(  kesh onboard [--json] [--announce] [--statement]
        The install report: the three things Kesh can tell you now, from the
        daemon or read here once, written under the state folder.
        --statement prints only the data statement: the bare record on one
        line, as first run reads it, or with --json the topic in the envelope.
)",
     .most_words = 0,
     .shows = "onboard",
     .parser = DefineFlagsOf<DefineOnboardFlags>,
    },
    {.words = "goals",
     .flags = "",
     .json = T,
     .run = RunGoals,
     .line = "the goal-summary switch",
     .usage = R"(  kesh goals [on|off]
        Show or switch the one-line goal summaries of sessions.
)",
    },
    {.words = "goals on", .flags = "", .json = R, .help = "goals --help",
     .about = R"(  kesh goals on
        Summarise sessions again (the default).
)",
     .most_words = 0,
    },
    {.words = "goals off", .flags = "", .json = R, .help = "goals --help",
     .about = R"(  kesh goals off
        Stop the goal summaries; sessions keep the goals they have.
)",
     .most_words = 0,
    },
    {.words = "goals status", .flags = "", .json = T, .help = "goals --help",
     .about = R"(  kesh goals status [--json]
        What the goal-summary setting is now, and where it came from.
)",
     .most_words = 0,
    },
    {.words = "strips",
     .flags = "--cap= --catch-up --draw=",
     .json = T,
     .help = "=",
     .run = RunStrips,
     .line = "the comic-strip switch, caps and drawing queue",
     .usage = R"(  kesh strips [on|off] [--cap N] · kesh strips [--json] · kesh strips --catch-up | --draw P-n
        The comic strips of plan milestones: switch, cap and drawing queue.
  kesh strips backfill [P-n]
        Queue strips for milestones that passed without one.
)",
    },
    {.words = "strips on", .flags = "--cap=", .json = R, .help = "strips --help",
     .about = R"(  kesh strips on [--cap N]
        Switch the comic strips of plan milestones on; --cap sets how many a day
        (1 to 50).
)",
     .most_words = 0,
    },
    {.words = "strips off", .flags = "", .json = R, .help = "strips --help",
     .about = R"(  kesh strips off
        Switch the comic strips off.
)",
     .most_words = 0,
    },
    {"strips backfill", "", R, "strips --help"},
    {.words = "repos",
     .flags = "",
     .json = T,
     .run = RunRepos,
     .line = "write consent per repository",
     .usage = R"(  kesh repos [add|remove <path>] [--json]
        The repositories Kesh may write in; reading is never gated.
)",
    },
    {.words = "repos add", .flags = "", .json = R, .help = "repos --help", .needs = "the repository's path",
     .about = R"(  kesh repos add <path>
        Invite Kesh into that checkout: it writes the contract block into its
        charters now, and commits nothing.
)",
     .most_words = 1,
    },
    {.words = "repos remove", .flags = "", .json = R, .help = "repos --help", .needs = "the repository's path",
     .about = R"(  kesh repos remove <path>
        Withdraw the invitation; nothing in the repository is touched.
)",
     .most_words = 1,
    },
    {.words = "repos rm", .flags = "", .json = R, .help = "repos --help", .needs = "the repository's path",
     .about = R"(  kesh repos rm <path>
        The same as kesh repos remove: withdraw the invitation.
)",
     .most_words = 1,
    },
    {.words = "migrate3",
     .flags = "--apply",
     .json = R,
     .run = RunMigrate3,
     .line = "one-time migration of retired mission records",
     .about = R"(  kesh migrate3 [--apply]
        Turn the retired mission records into goal records; dry by default.
)",
    },
    // The hook answers every call of a runtime with 0, a bad one included.
    kHookForm,
    {.words = "bench",
     .json = T,
     .run = RunBench,
     .line = "measures a daemon on a fixture",
     .usage = R"(  kesh bench [--fixture DIR | --state DIR] [--json] · kesh bench fixture --out DIR
        Measure a daemon on a synthetic state folder, or write such a folder.
)",
     .parser = DefineFlagsOf<DefineBenchFlags>,
    },
    {.words = "bench fixture", .json = T, .needs = "--out DIR", .parser = DefineFlagsOf<DefineBenchFixtureFlags>},
    {.words = "contract-sample",
     .flags = "",
     .json = A,
     .run = RunContractSample,
     .line = "prints a sample contract document",
     .usage = R"(  kesh contract-sample [2b | messages | runs]
        Print a fixed sample document of the app contract as indented JSON.
)",
     .most_words = 1,
    },
};

// Closing section of the full usage text. The raw string opens with a line break, and since the
// usage entries end in a newline of their own, that break becomes the one empty line between the
// last entry and "Environment:". {{state_dir}} is a mark and not a path, and DeclaredUsage copies
// it unfilled, as it does {{rule_offer_after}} in the "rules" entry. The values in brackets, such
// as 15m or 16384, are plain prose: no constant is tied to them here, so a default changed in the
// code that reads the variable has to be changed in this text too.
constexpr std::string_view kUsageEnvironment = R"(
Environment:
  KESH_SOCKET              the daemon's socket (kesh.sock in the state folder)
  KESH_STATE_DIR           the state folder ({{state_dir}})
  KESH_CLAUDE_PROJECTS     Claude Code's transcript folder (~/.claude/projects)
  KESH_CODEX_SESSIONS      Codex's session folder (~/.codex/sessions)
  KESH_CLAUDE_JSON         Claude Code's settings file (~/.claude.json; read-only, never written)
  KESH_PRICES              the price table (prices.toml beside kesh, else near the working folder)
  KESH_FRESHNESS_BUDGET    how stale a reading may be (15m)
  KESH_AGENT               the agent name (read by the hook; unset)
  KESH_SESSION             the calling session's ses_… id, where Kesh cannot work it out (unset)
  KESH_WORKING_GAP         quiet time before a session stops working (120s)
  KESH_STALL_AFTER         quiet time before a session is stalled (10m; KESH_STALLED_AFTER is still read)
  KESH_HOOK_DISABLE        set to anything to make the hook verb do nothing (unset)
  KESH_TX_MAX              transcript lines kept per session (16384)
  KESH_TAIL_INTERVAL       the transcript follow interval (500ms)
  KESH_OUTPUTS_HORIZON     how far back outputs are looked for (24h)
  KESH_OUTPUTS_INTERVAL    the outputs pass's interval (20s)
  KESH_OUTPUTS_SESSIONS    sessions looked at per outputs pass (25)
  KESH_OUTPUTS_GIT         off stops resolving versions with local git (on)
  KESH_BUILD_TIMING        timing lines of builds and outputs passes (off)
  KESH_PPROF               the loopback profiling endpoint (off)
)";

}  // namespace

// The one way to the whole table from outside, because kForms is local to this source file and its
// pointers may not be followed until the deferred relocations have been applied. The table lies in
// a section whose relocations are put off at start, so a row read too early could hold addresses
// that are not yet adjusted, for its texts as well as for .run and .parser. That is why the call
// comes first and why new code here should go through this function and not name kForms directly.
// The call is made each time, with no check here for an earlier one.
std::span<const VerbForm> VerbForms() {
  // A hook that asks for its usage reads the whole table.
  ApplyDeferredRelocations();
  // The array converts to a span that takes its length from the array type, so adding a row needs
  // no count to be updated. The table has static storage, so the span and pointers to its rows
  // stay valid for the whole run, and the const element type keeps callers from changing it. The
  // hook's row in it is a copy of kHookForm made at compile time: it has the same contents but a
  // different address, so rows are to be compared by .words and not by pointer when the two spans
  // meet.
  return kForms;
}

// A span over the single object kHookForm, with its length of 1 given by hand, so index 0 is the
// only valid one. ApplyDeferredRelocations is left out on purpose: kHookForm is declared outside
// the deferred section, so its pointers are ready at start and the hook leaves the table's memory
// pages unwritten. That holds only while the row stays outside that section and the path to it
// does not read kForms; calling VerbForms here would bring the cost back for each hook call. The
// object is static, so the span does not dangle.
std::span<const VerbForm> HookForms() { return {&kHookForm, 1}; }

// Builds the full usage text from the table, so a verb's entry is written once, beside its row.
// Only .usage is read. Text under .about stays out of the result, which is why "work fold",
// "migrate3" and "mission" have no entry of their own in it although their rows carry help text.
// To make a verb appear in the full text, give its row .usage; to keep it out while still
// describing it, give it .about. The marks in double braces are returned as written, so a caller
// that shows the text has to replace them first.
std::string DeclaredUsage() {
  // The heading has to go in first, as everything after it is appended. The parentheses matter:
  // std::string can be built from a std::string_view only explicitly, so writing this with an
  // equals sign would not compile. From here on the string owns its characters and no longer
  // depends on the constant.
  std::string text(kUsageHead);
  // Rows are taken in table order, so moving a row moves its entry in the text. No separator is
  // added, because the entries end in a newline; one that did not would run into the next verb's
  // first line. Rows without .usage add nothing: "serve" stands between "daemon" and "usage", so
  // the daemon's entry is followed directly by the one for usage, and "-v", "catchup" and "log"
  // stay out in the same way. Going through VerbForms, even inside this file, is what makes the
  // pointers valid before the first f.usage is read.
  for (const VerbForm& f : VerbForms()) text += f.usage;
  // Added after the loop so that the variables close the text, below the last verb's entry. The
  // last row, "contract-sample", ends its entry with a newline, and the section's own opening
  // break then leaves the empty line; a further newline here would make it two.
  text += kUsageEnvironment;
  // The caller gets a string of its own. Nothing is cached, so each call walks the table and
  // builds the text again, and changing one result, for example to fill in {{state_dir}}, does not
  // affect the next.
  return text;
}

}  // namespace kesh::cli
