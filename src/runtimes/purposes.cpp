/*
 * Holds the table of reasons for which a runtime may be called, and the check that a call names
 * one of them. The rows are built once, on the first use of Purposes, and both the statement of
 * what leaves the machine and CheckPurpose draw on that same list, so a purpose cannot be accepted
 * without a row that describes it. A refusal is an error that callers can recognise both as a
 * missing purpose and as a child that was not started.
 */
#include "runtimes/purposes.h"

#include <fmt/format.h>

#include "base/strconv.h"
#include "platform/words.h"
#include "supervise/errors.h"

namespace kesh::runtimes {

namespace {

// Builds the rows in the order in which Purposes hands them out. The IDs are also spelled out
// elsewhere: RunCodex compares with "comic_strip" and SuperviseModel with "usage", so renaming one
// here alone would make the call lose its special treatment there.
std::vector<PurposeRow> BuildPurposes() {
  std::vector<PurposeRow> rows = {
      {"goals",
       "to write what each agent is doing (from up to 16 KB of that conversation)",
       "what each agent is doing, from up to 16 KB of its conversation"},
      {"agent_map",
       "to read the agent map's excerpts",
       "the lines of your files that name an agent, and each charter's opening"},
      {"team_overview",
       "to write the team overview",
       "the team summary about to leave, to write its overview"},
      {"related_work",
       "to compare a new task with the open tasks, and in a mirrored repository the open GitHub issues, closest to it",
       "tasks sent to the model to find work already on the board: when a task is filed, the new task and the five open tasks closest to it; when you run kesh work sweep, every open task of the repository in pairs, up to 20 tasks per call — each title and summary, and up to 1,500 characters of each description and acceptance; and, in a repository mirrored to GitHub issues, the open issues of that repository closest to it — each title and up to 1,500 characters of body"},
      {"scratchpad",
       "to check what something you said left open — a promise, a task called off, a step done by hand, something accepted for now, a step put off — and whether a promise was kept, and to write a short reminder of it, from the question the assistant asked, your answer to it (the option you chose — its short label too, unless it is only a yes, no or approve — the other options it offered, and anything you typed with it), a message you typed, or an item a pull request listed as not done, the task or pull request it was said on and its state, what that conversation did next and the next things you said in it, and the tasks and pull requests closest to them",
       "one thing you said at a time: the whole question the assistant asked (its short header and its text, up to 2,000 characters) and your answer to it — the option you chose, its short label unless it is only a yes, no, approve or an option letter, the text under it, every option that was offered, and anything you typed with it — or a message you typed that calls off a task, or one item a pull request listed as not done, with that pull request's state and the other items listed under the same heading; the name and declared purpose of the assistant you were talking to; the task or pull request it was said on — its number, title, summary, who it is for and its state (for a pull request, also the heading it was listed under); the title and state of up to four tasks the words name by number; how often you reported the same step; what that conversation did in the following day — each pull request it opened, with its state and how soon after, and how its work on that task ended; the next things you said in that conversation — the short header of up to five later questions you answered in the following day and the option you picked, and up to three messages you typed in the following hour, each up to 300 characters; of up to five open and five completed tasks closest to it (the tasks that conversation filed next come first, each marked as filed by that conversation and how soon after your answer), each id, state, title and summary, how many other open tasks it blocks and whether it is being worked on now; and of up to three pull requests, each number, state and title (those that conversation opened come first, marked with how soon after); each other part up to 400 characters, and at most 40 calls in 24 hours (up to 150 once per repository, for its first look). Claude Code is started with no settings, hooks, CLAUDE.md, memory, tools, MCP servers or saved session, in an empty folder, so nothing else goes with it — never a file's contents or the folder you work in; none of it is sent to the Kesh work service; Codex is never asked"},
      {"icons_charts",
       "to draw icons and charts if you say yes on step 5",
       "Kesh asks your AI runtime to draw these; it sends each agent's charter and skills, nothing else."},
      {"usage",
       "to check your usage with no excerpt at all",
       "a usage check, with no excerpt at all"},
      {"comic_strip",
       "to draw a comic strip of a plan when it reaches a milestone, if you leave that on",
       "when a plan reaches a milestone: the plan's record as kesh plan show prints it, the three fixed paragraphs of the comic strip prompt and the Kesh character sheet — to Codex only, under your login. The drawing call runs Codex with a workspace-write sandbox in an empty work folder, which loosens the read-only promise the other calls make, and keeps its Codex session as the strip's receipt. At most your cap of strips per plan, and at most {} draws in 24 hours on {}, failed draws counted"},
  };
  // Only the comic strip's sentence is a format string. Its two "{}" take, in this order, the
  // daily cap (10) and the platform's words for the machine; a third would make fmt throw, and a
  // literal brace there must be doubled. The other rows are not formatted, so braces in them would
  // stay as written. fmt::runtime is needed because the text is not a compile-time constant.
  for (auto& r : rows)
    if (r.ID == "comic_strip")
      r.Sentence = fmt::format(fmt::runtime(r.Sentence), kComicStripDailyCap,
                               platform::kWords.this_machine);
  return rows;
}

}  // namespace

const std::vector<PurposeRow>& Purposes() {
  // A function-local static is initialised once even when several threads arrive together, and the
  // reference returned stays valid until the program's statics are destroyed.
  static const std::vector<PurposeRow> kRows = BuildPurposes();
  return kRows;
}

bool IsTimeout(const Error& err) { return Is(err, kErrTimedOut); }

Status CheckPurpose(std::string_view purpose) {
  // An empty purpose gets its own message, which states the number of rows from the table's size,
  // so it follows when a row is added. The general message below would quote an empty name
  // instead.
  if (purpose.empty()) {
    return Fail(WrapAll(Code::kInvalidArgument,
                        fmt::format("{} — first run states what leaves {} from {} rows in "
                                    "runtimes.Purposes, and an unnamed call is not one of them",
                                    kErrNoPurpose.text, platform::kWords.this_machine,
                                    Purposes().size()),
                        {Error(kErrNoPurpose), Error(supervise::kErrNotStarted)}));
  }
  // The match is exact: "Goals" or "goals " is refused although "goals" is a row.
  for (const auto& r : Purposes())
    if (r.ID == purpose) return Ok();
  // Both sentinels are wrapped for different readers: kErrNoPurpose tells why the call was
  // refused, kErrNotStarted that no child ran. kErrTimedOut is not among them, so IsTimeout is
  // false for a refusal.
  return Fail(WrapAll(Code::kInvalidArgument,
                      fmt::format("{}: {} is in no row of runtimes.Purposes", kErrNoPurpose.text,
                                  Quote(purpose)),
                      {Error(kErrNoPurpose), Error(supervise::kErrNotStarted)}));
}

}  // namespace kesh::runtimes
