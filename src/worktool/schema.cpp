#include "worktool/schema.h"

#include <string>
#include <vector>

#include "mcp/descriptors.h"
#include "worktool/actions.h"

namespace kesh::worktool {

const std::string_view kSummaryDescription =
    "one or two sentences for the owner, shown first on the task card. Plain English for a reader whose first "
    "language is not English and who does not know the codebase. Start with what will be different when the task "
    "is done and why it matters, never with \"this task\"; short common words; no file paths, ids, code or "
    "section numbers; do not repeat the title. Good: \"Builds stop failing at random on a busy machine, so a red "
    "build means a real fault.\" Bad: \"Fix 4.2/4.3 in src/build/runner.cpp and ci.yml\"";

namespace {

using WorkSchemaProp = mcp::SchemaProp;

const char kWorkProtocol[] =
    // Where work lives.
    "Work lives in Kesh, not in the conversation: a task that exists only in a chat dies with the "
    "session.\n\n"
    // Seeing, taking and ending work.
    "Call `available` at the start of a run and after finishing anything; it lists what you can claim, "
    "continuations FIRST (a task carrying a checkpoint from an earlier session). `claim` takes one; "
    "`complete` ends it, or `fail` with the reason. A claim lives as long as your session is alive: Kesh "
    "affirms that itself, and only the daemon ends a claim, on proof the session is gone. `heartbeat` has "
    "two duties: declaring capacity `draining`, and ticking findings off with `findings_done`. `handoff` "
    "with a committed checkpoint is for stopping, never for a long wait. When the claim reply says Kesh "
    "cannot vouch for your session, heartbeat every few minutes.\n\n"
    // Found work, questions and drafts.
    "Work you find but do not do now becomes `create`, for the agent it belongs to — never a TODO "
    "comment. A question for a person goes through `ask-human`, which releases your claim so nobody sits "
    "waiting; an answer given to you some other way is recorded with `answer` (on a draft: `file`, "
    "`withdraw` or `fold` with the owner's words). On your own draft, `ask-human` needs no claim and "
    "releases nothing: only the question's words are sent, the choices (file it, add it to the close task "
    "found, don't file it) are attached, no standing rule answers it, and Kesh carries out the owner's "
    "answer itself. Mirel only: an item a worker filed from a plan step waits for mirel to sort, by "
    "`file`, `withdraw` or `fold` on mirel's own words in `reason` (no `instruction`), or `ask-human` when "
    "there is no strong lean; while the owner's answer waits, it is the owner's to decide. Mirel only: a "
    "worker's question is prepared with `prepare` (`task`, `prepared`, `recommended`), and the asker is "
    "given the R-<n> id to send as `reading` in `ask-human`; a launch helper's question is prepared on "
    "its launch step (`task` P-n/key) and the coordinator sends the id as `reading` in the plan tool's "
    "`ask`. Near the plan's limit: heartbeat with `draining`, write the checkpoint, `handoff`.\n\n"
    // Filing against the open work.
    "Before a task is filed it is compared with the open work of the same repository; when a task "
    "already covers it, the create is not filed and the close tasks come back, each with one sentence. "
    "Repeat the create with the same title and either `add_to` or `separate_from` plus `separate_reason`. "
    "Every filed task waits as a draft until the owner says yes, except one carrying the owner's own words "
    "in `instruction` (filed at once) and a project plan's steps. At the next natural pause (before a "
    "gate, at a change of phase, before closing) ask the owner about each draft — what it is, enough to "
    "decide, why it is its own task (`why_separate`), the closest open task named — then call `file` on "
    "yes, `withdraw` on no, `fold` on \"add it to T-x\", each with the owner's words in `instruction`; "
    "with nobody answering in the session, `ask-human` on the draft and go on. Carrying on with your own "
    "work needs no task.\n\n"
    // Moving work.
    "`reroute` moves a task to another agent, keeping its number, history, checkpoints and answers; only "
    "on the owner's explicit word naming the task, with those words verbatim in `instruction`. Taking a "
    "task yourself is `reroute` without `for`, then `claim`. A task another session holds cannot be "
    "rerouted; rerouting a task you hold ends your attempt as handed off, with the committed `checkpoint` "
    "named.\n\n"
    // Merging work.
    "`fold` ends tasks as folded into another open task when they are the same work: what waited on them "
    "waits on it, and their words, refs, files, answers and checkpoints go with it. On your own, fold only "
    "your own untaken tasks into another task of your own queue; across agents only on the owner's "
    "explicit word naming the tasks, verbatim in `instruction`. A held task, or one with a question "
    "waiting on the owner, cannot be folded; a draft is folded into an open task only on the owner's "
    "words, in `instruction`. Name the survivor in `into` and the tasks in `task` or `tasks`.\n\n"
    // Worker slots.
    "Worker slots: this machine has a fixed number of helper slots shared by every repository. `reserve` "
    "a slot before starting a helper, name it with `reserve` (`slot`, `helper`) once it starts, and "
    "`release` it when it is done; the daemon also gives a slot back when it sees the helper or the "
    "session end. `slots` lists the held ones. With none free, do not start the helper.\n\n"
    // Identity.
    "The agent is never asked who it is: Kesh knows which session the call came from.";

std::vector<WorkSchemaProp> workSchemaProps() {
  using K = WorkSchemaProp::Kind;
  WorkSchemaProp action{"action", "what you are doing", workActionWords()};
  WorkSchemaProp options{"options",
                         "ask-human: the options, with `kind` one_of or any_of. They are shown in the order you "
                         "write them: nothing sorts them or floats the recommendation to the top."};
  options.kind = K::kObjectList;
  options.properties = {
      {"label", "the choice, in your own words"},
      {"consequence", "what happens if it is picked; left out when there is nothing to say, never invented"},
      {"ref", "an alert or task id the option is about, shown as a machine string"},
      {"id", "your own id for the option; left out, the options are numbered in order"},
  };
  options.required = {"label"};

  WorkSchemaProp prepared{"prepared",
                          "prepare (mirel only): mirel's reading of a worker's question, stored as written and "
                          "copied onto the question unchanged when the worker names it with `reading`. Never "
                          "sent with ask-human, where it is refused."};
  prepared.kind = K::kObject;
  prepared.closed = true;
  prepared.required = {"decision"};
  prepared.properties = {
      {"decision",
       "what is being decided, in one plain sentence without task or step ids; required whenever `prepared` "
       "is sent; the owner reads it first"},
      {"context", "why it came up, in two to four plain sentences"},
      {"reason",
       "why the recommended option or the suggested words are the ones to take; required with "
       "`recommended`, and only with `recommended` or `suggested`"},
      {"suggested", "on a `words` question only: the words mirel suggests the owner answer with"},
  };

  WorkSchemaProp satisfied{"satisfied_by",
                           "ask-human, optional: the pull request whose merge answers the question, for when all "
                           "that is asked is a merge. The merge is recorded as the answer (never as the owner's) "
                           "and your session is told; a pull request closed without merging answers nothing; an "
                           "owner's earlier answer stands. Only for a `words` question."};
  satisfied.kind = K::kObject;
  satisfied.properties = {
      {"url", "the pull request's own link"},
      {"number", "or its number, with `repo`"},
      {"repo", "the repository's origin address without a scheme, or `Owner/name` on GitHub"},
      {"state", "the state that answers it: merged, the default and the only one", {"merged"}},
  };

  WorkSchemaProp tasks{"tasks",
                       "fold: the tasks to fold when there are several; every one of them ends folded into "
                       "`into`, or none does"};
  tasks.kind = K::kStringList;
  WorkSchemaProp blocked{"blocked_by",
                         "create: task ids that must finish first; the new task waits as `blocked` and becomes "
                         "ready when they end, completed or failed"};
  blocked.kind = K::kStringList;
  WorkSchemaProp separate{"separate_from", "create: tasks the tool showed you that are NOT the same work"};
  separate.kind = K::kStringList;
  WorkSchemaProp recommended{"recommended",
                             "ask-human: the ids of the options you recommend — at most one on a `one_of` "
                             "question, any number on an `any_of`; said beside the option, never shown as more "
                             "important; with a `reading`, the reading's recommendation is used. prepare: the "
                             "option ids mirel recommends"};
  recommended.kind = K::kStringList;
  WorkSchemaProp findings{"findings_done",
                          "heartbeat, complete: the numbers shown as `[finding N]` (not the place in the list) of "
                          "the findings you finished"};
  findings.kind = K::kIntegerList;
  WorkSchemaProp chosen{"chosen",
                        "answer: the ids of the options the owner chose; their words and choices travel together"};
  chosen.kind = K::kStringList;
  WorkSchemaProp none{"chose_none",
                      "answer: the owner looked at an `any_of` question and chose none, which is an answer"};
  none.kind = K::kBoolean;
  WorkSchemaProp outputs{"outputs",
                         "complete: the paths or URLs the work produced, the same things the session announces"};
  outputs.kind = K::kStringList;

  return {
      action,
      {"task",
       "the task id (e.g. T-1842), for every action except available, create, release and slots; for "
       "reserve, the task the helper is started for (a group's first task); for prepare, the task, or a "
       "launch step written `P-n/key` when the question is a launch helper's"},
      {"slot",
       "reserve and release: the worker slot (e.g. S-4); reserve with `slot` and `helper` names the helper "
       "of a slot you hold, with `slot` alone it renews the slot"},
      {"helper",
       "reserve: the id the launch returned, exactly as given: the Agent tool's agent_id, or codex-child: "
       "followed by what spawn_agent gave back (on Codex 0.163.0 a path: codex-child:/root/ and the task "
       "name)"},
      tasks,
      {"into",
       "fold: the open task the others fold into, the one whose work goes on; on your own, only your own "
       "untaken tasks into another task of your own queue; across agents only on the owner's words"},
      {"title",
       "create: a short name for the task as the owner would call it: at most 8 words and 60 characters. "
       "No cause, no ids, no code, no path — the cause goes in the description"},
      {"summary", "create: " + std::string(kSummaryDescription)},
      {"description", "create: what you know, so the taker does not start from nothing"},
      {"acceptance", "create: how the doer will know it is done"},
      {"for",
       "create: the agent the work is FOR, as its declaration names it; a name nobody declares is accepted "
       "and waits, saying no agent of that name has been seen, until one is. reroute: the agent the task "
       "moves to, which must be declared; left out, you take the task"},
      {"repository",
       "create: the repository the work is IN when it is not yours (left out, yours); a create that cannot "
       "be placed is the one thing refused. Write it as the origin address without a scheme (the GitHub "
       "host, then owner and name, e.g. github.com/owner/name) or as `Owner/name` when only one known "
       "repository ends that way. reroute: the destination repository, only when the owner named one (left "
       "out, the task stays in its own)"},
      {"addressee",
       "ask-human: the GitHub login of the one person who can answer — a login, not an agent, hence a "
       "different key from `for`; left out, anyone may answer"},
      blocked,
      {"discovered_from", "create: the task you were working when you found this, to keep the trail readable"},
      {"add_to",
       "create: the open task this belongs to; the title, summary and description are added to it and shown "
       "on its card; no new task"},
      separate,
      {"separate_reason",
       "create: with `separate_from`, one sentence on how this work differs; required; kept beside the two "
       "tasks so nobody later folds them into one"},
      {"why_separate",
       "create: one or two sentences on why this is a task of its own rather than part of your current work "
       "(who owns it, why it does not belong in your change); required when the filing becomes a draft, "
       "since the owner reads it when asked whether to file"},
      {"link_to",
       "create: file the task as an existing open GitHub issue of its repository, written like \"#512\"; no "
       "new issue is opened; only where issue mirroring is on"},
      {"idempotency_key",
       "create: your own key; left out, one is derived so that a retried call returns the task it already "
       "made"},
      {"capacity",
       "heartbeat (or claim, available): `draining` when you are near your plan's limit; no new work is "
       "then offered — finish a small safe piece, or checkpoint and hand off",
       {"available", "draining"}},
      {"question",
       "ask-human: the question in your own words, shown to the owner exactly as written, with no length "
       "cap; it may name a task id, a link or a file; it may not carry a backtick or a section sign"},
      {"kind",
       "ask-human: the kind of answer: `words` (the default) a written reply, `one_of` one of the given "
       "options, `any_of` any number of them including none; the kind is never guessed from the phrasing",
       {"words", "one_of", "any_of"}},
      options,
      recommended,
      prepared,
      {"reading",
       "ask-human, optional: the reading mirel stored with `prepare` (e.g. R-7); its words and "
       "recommendation are copied onto the question. Send no `recommended` of your own, or the same one; "
       "`question` stays your own words. Left out when mirel did not prepare the question"},
      satisfied,
      {"rule_key",
       "ask-human, optional: a short, stable label for a question asked the same way every run (e.g. `gate: "
       "open-pr`) with the same option ids every time; when the owner answers such a question the same way 3 "
       "times, a standing rule is offered. One line, at most 64 characters; a key of another shape is dropped "
       "and the question is still filed. Left out for a one-off question"},
      {"answer",
       "answer: the owner's words verbatim, never a summary and never your own decision; recorded as a relay "
       "with your session named"},
      {"instruction",
       "reroute: the owner's words verbatim, naming the task and where it goes; a reroute without them is "
       "refused; recorded on the task as your relay. fold: the same, required when any task is another "
       "agent's, left out to fold your own untaken tasks into your own queue. create: the owner's words "
       "verbatim when they said to file the task now, which files it at once with no draft. file and "
       "withdraw: the owner's yes or no verbatim"},
      findings,
      chosen,
      none,
      {"checkpoint",
       "handoff: the repository-relative path of the committed checkpoint, with six headings: goal · "
       "completed · decisions made · remaining work · where the code is (branch/commit) · why I stopped. "
       "reroute: the same, optional, only on a held task, recorded on the attempt the reroute ends. "
       "ask-human: the same, optional, only on a held task, recorded on the attempt the question ends; the "
       "session that claims the task after the answer is told to read it first"},
      {"worktree",
       "handoff, reroute or ask-human: the absolute path of the checkout you work in, where the checkpoint "
       "was committed; checked against the repository's own worktree list. Pass it whenever you work in a "
       "worktree: when two worktrees hold different unmerged copies of the checkpoint and none was named, "
       "the handoff is refused"},
      {"note", "handoff or complete: one line on why you stopped, or what to know about the result"},
      outputs,
      {"reason",
       "fail: why; required, since a failure with no stated reason is what Kesh exists to prevent. file, "
       "withdraw, fold (mirel only, on an item for mirel): why — onto which step, or why it is parked. Your "
       "own words, never the owner's (theirs go in `instruction`)"},
  };
}

}  // namespace

std::string workToolSchema() {
  static const std::vector<std::string> kRequired = {"action"};
  return mcp::ToolDescriptor("work", kWorkProtocol, workSchemaProps(), &kRequired);
}

}  // namespace kesh::worktool
