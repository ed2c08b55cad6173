/*
 * Keeps the fixed table of reasons for leaving something unsent and turns counts of them into one
 * line of text. Each public name is a reference bound to a table slot by index, so a reason
 * reached by name and the same one reached through NotSentOrder are one object at one address.
 * NotSentLine takes reasons paired with counts and joins a clause for each positive count, in the
 * order the caller gives rather than table order. SentCadence stands apart from the table and
 * words how often sending happens. Nothing here changes after it is initialised.
 */
#include "team/not_sent.h"

#include <array>
#include <span>
#include <string>
#include <vector>

#include "team/internal/words_internal.h"
#include "team/words.h"

namespace kesh::team {
namespace {

// The reasons in their fixed order; the named references below point into it.
const std::array<NotSentReason, 47> kNotSentReasons = {{
    {"task", "its agent is declared in more than one repository",
     "their agent is declared in more than one repository", "root_tasks", true},
    {"summary", "its summary names a cost figure", "their summaries name a cost figure",
     "root_tasks", false},
    {"summary", "its summary is transcript text rather than a sentence",
     "their summaries are transcript text rather than sentences", "root_tasks", false},
    {"summary", "its summary names a path on this machine",
     "their summaries name a path on this machine", "root_tasks", false},
    {"task", "its title names a cost figure", "their titles name a cost figure", "root_tasks",
     true},
    {"task", "its title is transcript text rather than a title",
     "their titles are transcript text rather than titles", "root_tasks", true},
    {"task", "its title is a description rather than a title",
     "their titles are descriptions rather than titles", "root_tasks", true},
    {"task", "one of its own fields names a path on this machine",
     "one of their own fields names a path on this machine", "root_tasks", true},
    {"agent", "its goal line names a cost figure", "their goal lines name a cost figure", "agents",
     true},
    {"agent", "its goal line is transcript text rather than a line of work",
     "their goal lines are transcript text rather than lines of work", "agents", true},
    {"agent", "its goal line is a description rather than a line of work",
     "their goal lines are descriptions rather than lines of work", "agents", true},
    {"agent", "one of its own fields names a path on this machine",
     "one of their own fields names a path on this machine", "agents", true},
    {"agent", "the last task it held names a cost figure",
     "the last tasks they held name a cost figure", "agents", false},
    {"agent", "the last task it held is transcript text rather than a task",
     "the last tasks they held are transcript text rather than tasks", "agents", false},
    {"agent", "the last task it held names a path on this machine",
     "the last tasks they held name a path on this machine", "agents", false},
    {"question", "its words name a cost figure", "their words name a cost figure", "questions",
     true},
    {"question", "its words are transcript text rather than a question",
     "their words are transcript text rather than questions", "questions", true},
    {"question", "its words name a path on this machine",
     "their words name a path on this machine", "questions", true},
    {"question", "this machine's summary had no room left for its words",
     "this machine's summary had no room left for their words", "questions", true},
    {"completed task", "its agent is declared in more than one repository",
     "their agent is declared in more than one repository", "completed", true},
    {"completed task", "its title names a cost figure", "their titles name a cost figure",
     "completed", true},
    {"completed task", "its title is transcript text rather than a title",
     "their titles are transcript text rather than titles", "completed", true},
    {"completed task", "one of its own fields names a path on this machine rather than a link",
     "one of their own fields names a path on this machine rather than a link", "completed",
     true},
    {"deliverable", "its title names a cost figure", "their titles name a cost figure",
     "deliverables", true},
    {"deliverable", "its title is transcript text rather than a title",
     "their titles are transcript text rather than titles", "deliverables", true},
    {"deliverable", "what it points at is neither a link nor a file in this repository",
     "what they point at is neither a link nor a file in this repository", "deliverables", true},
    {"overview", "it names a token count or a cost", "they name a token count or a cost",
     "overview", false},
    {"overview", "it is transcript text rather than three sentences",
     "they are transcript text rather than three sentences", "overview", false},
    {"overview", "it names a path on this machine", "they name a path on this machine",
     "overview", false},
    {"plan", "its title names a cost figure", "their titles name a cost figure", "plans", true},
    {"plan", "its title is transcript text rather than a title",
     "their titles are transcript text rather than titles", "plans", true},
    {"plan", "its title names a path on this machine", "their titles name a path on this machine",
     "plans", true},
    {"plan", "its id or title did not pass this machine's checks",
     "their ids or titles did not pass this machine's checks", "plans", true},
    {"plan", "this machine sends at most 8 plans", "this machine sends at most 8 plans", "plans",
     true},
    {"plan", "the summary was full", "the summary was full", "plans", true},
    {"plan text", "it did not pass this machine's checks or the copy was too large",
     "they did not pass this machine's checks or the copy was too large", "plans", false},
    {"summary", "its summary holds a word shaped like a key, token or password",
     "their summaries hold a word shaped like a key, token or password", "root_tasks", false},
    {"task", "one of its own fields holds a word shaped like a key, token or password",
     "one of their own fields holds a word shaped like a key, token or password", "root_tasks", true},
    {"agent", "one of its own fields holds a word shaped like a key, token or password",
     "one of their own fields holds a word shaped like a key, token or password", "agents", true},
    {"agent", "the last task it held holds a word shaped like a key, token or password",
     "the last tasks they held hold a word shaped like a key, token or password", "agents", false},
    {"question", "its words hold a word shaped like a key, token or password",
     "their words hold a word shaped like a key, token or password", "questions", true},
    {"completed task", "one of its own fields holds a word shaped like a key, token or password",
     "one of their own fields holds a word shaped like a key, token or password", "completed", true},
    {"deliverable", "one of its own fields holds a word shaped like a key, token or password",
     "one of their own fields holds a word shaped like a key, token or password", "deliverables", true},
    {"overview", "it holds a word shaped like a key, token or password",
     "they hold a word shaped like a key, token or password", "overview", false},
    {"plan", "its title holds a word shaped like a key, token or password",
     "their titles hold a word shaped like a key, token or password", "plans", true},
    {"task", "the summary was full", "the summary was full", "root_tasks", true},
    {"completed task", "its repository has no remote, so no team's repositories hold it",
     "their repositories have no remote, so no team's repositories hold them", "completed", true},
}};

}  // namespace

// References to elements of a static array are constant-initialised: they are
// bound before any code runs, whatever the order of the files' initialisers.
constinit const NotSentReason& NotSentAmbiguousRepo = kNotSentReasons[0];
// The link between a name and its reason is only the number in brackets. An entry inserted
// mid-table would shift the later ones, and each name after it would still compile while pointing
// at a different reason. Adding at the end leaves the existing bindings alone, but the array's
// size of 47 has to grow with it, or the extra initialiser is rejected.
constinit const NotSentReason& NotSentSummaryCost = kNotSentReasons[1];
constinit const NotSentReason& NotSentSummaryTranscript = kNotSentReasons[2];
constinit const NotSentReason& NotSentSummaryPath = kNotSentReasons[3];
// The task reasons share the block "root_tasks" with the summary reasons above but carry row true
// where those carry false, so the block alone does not tell the two kinds apart.
constinit const NotSentReason& NotSentTaskCost = kNotSentReasons[4];
constinit const NotSentReason& NotSentTaskTranscript = kNotSentReasons[5];
constinit const NotSentReason& NotSentTaskDescription = kNotSentReasons[6];
constinit const NotSentReason& NotSentTaskPath = kNotSentReasons[7];
constinit const NotSentReason& NotSentAgentCost = kNotSentReasons[8];
constinit const NotSentReason& NotSentAgentTranscript = kNotSentReasons[9];
constinit const NotSentReason& NotSentAgentDescription = kNotSentReasons[10];
constinit const NotSentReason& NotSentAgentPath = kNotSentReasons[11];
// The unit here is "agent", as in the goal-line reasons above, so a count of 2 reads "2 agents not
// sent: the last tasks they held name a cost figure". Row is false for the last-task reasons and
// true for the other agent ones.
constinit const NotSentReason& NotSentLastTaskCost = kNotSentReasons[12];
constinit const NotSentReason& NotSentLastTaskTranscript = kNotSentReasons[13];
constinit const NotSentReason& NotSentLastTaskPath = kNotSentReasons[14];
constinit const NotSentReason& NotSentQuestionCost = kNotSentReasons[15];
constinit const NotSentReason& NotSentQuestionTranscript = kNotSentReasons[16];
constinit const NotSentReason& NotSentQuestionPath = kNotSentReasons[17];
constinit const NotSentReason& NotSentQuestionBudget = kNotSentReasons[18];
// Has the same two clauses as NotSentAmbiguousRepo at index 0; only unit and block differ. Code
// that compared the clauses alone would merge the two.
constinit const NotSentReason& NotSentCompletedAmbiguousRepo = kNotSentReasons[19];
constinit const NotSentReason& NotSentCompletedCost = kNotSentReasons[20];
constinit const NotSentReason& NotSentCompletedTranscript = kNotSentReasons[21];
constinit const NotSentReason& NotSentCompletedPath = kNotSentReasons[22];
constinit const NotSentReason& NotSentDeliverableCost = kNotSentReasons[23];
constinit const NotSentReason& NotSentDeliverableTranscript = kNotSentReasons[24];
constinit const NotSentReason& NotSentDeliverablePath = kNotSentReasons[25];
constinit const NotSentReason& NotSentOverviewCost = kNotSentReasons[26];
constinit const NotSentReason& NotSentOverviewTranscript = kNotSentReasons[27];
constinit const NotSentReason& NotSentOverviewPath = kNotSentReasons[28];
constinit const NotSentReason& NotSentPlanCost = kNotSentReasons[29];
constinit const NotSentReason& NotSentPlanTranscript = kNotSentReasons[30];
constinit const NotSentReason& NotSentPlanPath = kNotSentReasons[31];
constinit const NotSentReason& NotSentPlanRule = kNotSentReasons[32];
// The limit of 8 is part of the sentence, not filled in from a constant, so the words have to be
// edited by hand if the limit changes. Both forms are the same because the sentence speaks of the
// machine, not of the plan.
constinit const NotSentReason& NotSentPlanCap = kNotSentReasons[33];
constinit const NotSentReason& NotSentPlanFull = kNotSentReasons[34];
// Counts under the two-word unit "plan text" rather than "plan", and with row false, although its
// block is "plans" like the plan reasons before it.
constinit const NotSentReason& NotSentPlanText = kNotSentReasons[35];
// From here to index 44 the reasons run once more through the kinds used above, all for words
// shaped like a key, token or password. The reasons of one kind are therefore not contiguous in
// the table: the plan ones, for instance, sit at 29 to 34 and again at 44.
constinit const NotSentReason& NotSentSummarySecret = kNotSentReasons[36];
constinit const NotSentReason& NotSentTaskSecret = kNotSentReasons[37];
constinit const NotSentReason& NotSentAgentSecret = kNotSentReasons[38];
constinit const NotSentReason& NotSentLastTaskSecret = kNotSentReasons[39];
constinit const NotSentReason& NotSentQuestionSecret = kNotSentReasons[40];
constinit const NotSentReason& NotSentCompletedSecret = kNotSentReasons[41];
constinit const NotSentReason& NotSentDeliverableSecret = kNotSentReasons[42];
constinit const NotSentReason& NotSentOverviewSecret = kNotSentReasons[43];
constinit const NotSentReason& NotSentPlanSecret = kNotSentReasons[44];
// Uses the same clause as NotSentPlanFull at index 34, in both forms; the unit "task" and the
// block "root_tasks" make it a separate reason.
constinit const NotSentReason& NotSentTaskFull = kNotSentReasons[45];
constinit const NotSentReason& NotSentCompletedNoRemote = kNotSentReasons[46];

// Returns a view of the table itself, not a copy, so the element addresses match the named
// references and the span stays usable as long as the static array lives. Callers that show
// reasons in a stable order can walk it from front to back.
std::span<const NotSentReason> NotSentOrder() { return kNotSentReasons; }

// Builds the line in a single pass without sorting or merging: a reason listed twice gives two
// clauses. Counts of 1, 0 and 3 for NotSentTaskCost, NotSentAgentCost and NotSentPlanFull give "1
// task not sent: its title names a cost figure · 3 plans not sent: the summary was full". An empty
// list, or one with no positive count, gives an empty string.
std::string NotSentLine(const std::vector<NotSentCount>& counts) {
  std::string out;
  for (const NotSentCount& c : counts) {
    // The skip has to come before the separator is added; otherwise a zero between two real counts
    // would leave a doubled separator. Negative counts are dropped in the same way as zero.
    if (c.n <= 0) continue;
    // Tests the output so far rather than the loop position, so a skipped first entry does not
    // leave a leading separator.
    if (!out.empty()) out += " · ";
    // The number and the unit's plural come from plural, while the clause is chosen here. After
    // the skip above, n is at least 1, so the many form is used from 2 upwards.
    out += internal::Cat({plural(c.n, c.reason.unit), " not sent: ",
                          c.n == 1 ? c.reason.one : c.reason.many});
  }
  return out;
}

// Returns a view, so the text behind it must outlive the call; that is why it is held in a static
// rather than a local string.
std::string_view SentCadence() {
  // Built on the first call and reused after that; the language guarantees one initialisation even
  // when first calls overlap. The two intervals are literals in this expression, not read from
  // whatever does the sending, so the sentence has to be kept in step with it by hand.
  static const std::string kText = internal::Cat(
      {"every ", Age(5 * kSecond), " when it changes, every ", Age(30 * kSecond), " regardless"});
  return kText;
}

}  // namespace kesh::team
