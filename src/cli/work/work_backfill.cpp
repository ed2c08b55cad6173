/*
 * Parses the arguments of `kesh work backfill`, runs one placement pass on a one-shot engine and
 * prints the outcome. The whole argument list is read before the engine is prepared, so help or a
 * refused word returns without starting one. The pass yields a single report, which the text
 * builder turns into a string without any output of its own. The same dry_run value goes to the
 * pass and to the text, so the wording matches what was asked for. A failed pass exits with 1, a
 * refused argument with 2.
 */
#include "cli/work/work_backfill.h"

#include <algorithm>

#include "base/context.h"
#include "base/scope_exit.h"
#include "base/strconv.h"
#include "base/text/term_text.h"
#include "base/time.h"
#include "daemon/oneshot.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"

namespace kesh::cli {
namespace {

// A rule with no entry in ByRule reads as zero, so the report can print its row even when the pass
// never counted it.
int ruleCount(const topics::work::RepositoryBackfill& r, std::string_view rule) {
  const auto it = r.ByRule.find(std::string(rule));
  return it == r.ByRule.end() ? 0 : it->second;
}

// Only the two rules that place a task have a number in the usage text; any other value, such as
// unresolved or mixed, is shown as recorded.
std::string ruleCell(const std::string& rule) {
  if (rule == topics::work::kRuleDeclaredInOne) return "rule 1";
  if (rule == topics::work::kRuleFilingSession) return "rule 2";
  return rule;
}

}  // namespace

void workBackfillUsage(std::FILE* out) {
  Put(out,
      "kesh work backfill [--dry-run]  place the tasks filed before a task had a repository\n"
      "\n"
      "  --dry-run   print exactly what would be written, and write nothing\n"
      "\n"
      "  A task's address is (repository, agent name). Tasks filed before the\n"
      "  column existed have no repository, so they are offered by name to every\n"
      "  agent of that name in every repository. This places the ones that can be\n"
      "  placed, by three rules, in order:\n"
      "\n"
      "    1  the agent is declared in exactly one repository   -> that one\n"
      "    2  declared in several, and the session that filed\n"
      "       the task was standing in one of them              -> that one\n"
      "    3  neither                                           -> left alone\n"
      "\n"
      "  Nothing is guessed. A task left alone goes on being offered by name.\n"
      "  The daemon runs the same pass itself, at start and then at most once a\n"
      "  minute while anything is still unplaced; this is how to see it first.\n");
}

std::string workBackfillText(const topics::work::RepositoryBackfill& r, bool dry_run) {
  if (r.Considered == 0) return "Every open task already says which repository it is in. Nothing to place.\n";
  std::string out = std::to_string(r.Considered) + " open tasks have no repository recorded.\n\n";
  const std::string placed = dry_run ? "would be placed" : "placed";
  const int unresolved = ruleCount(r, topics::work::kRuleUnresolved);
  TabWriter rules;
  rules.Write("  rule 1  declared in exactly one repository\t" +
              std::to_string(ruleCount(r, topics::work::kRuleDeclaredInOne)) + "\t" + placed + "\n");
  rules.Write("  rule 2  the filing session's repository\t" +
              std::to_string(ruleCount(r, topics::work::kRuleFilingSession)) + "\t" + placed + "\n");
  rules.Write("  unresolved  nothing Kesh can prove\t" + std::to_string(unresolved) + "\tleft alone\n");
  out += rules.Take();
  if (!r.ByAgent.empty()) {
    // Sorted on a copy because the report is const. Larger counts come first and equal counts go
    // by name: beta 2, alpha 2, gone 1 prints as alpha, beta, gone.
    std::vector<topics::work::RepositoryBackfillAgent> rows = r.ByAgent;
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      if (a.Tasks != b.Tasks) return a.Tasks > b.Tasks;
      return a.Agent < b.Agent;
    });
    out += "\n";
    TabWriter agents;
    agents.Write("  AGENT\tTASKS\tREPOSITORY\tBY\n");
    for (const auto& a : rows) {
      // Mixed is asked first: such a row can have an empty Repository and would otherwise be shown
      // as not resolved.
      const std::string repo = a.Mixed ? "more than one" : a.Repository.empty() ? "— not resolved" : a.Repository;
      agents.Write("  " + a.Agent + "\t" + std::to_string(a.Tasks) + "\t" + repo + "\t" + ruleCell(a.Rule) + "\n");
    }
    out += agents.Take();
  }
  out += "\n";
  if (dry_run) {
    // The dry-run figure is worked out from the counts, not read from Written: 5 considered with 1
    // unresolved promises 4.
    out += "Nothing was written. Run `kesh work backfill` to write these " +
           std::to_string(r.Considered - unresolved) + ".\n";
  } else {
    out += std::to_string(r.Written) +
           " tasks now say which repository they are in. The rest are unchanged and still offered by name.\n";
  }
  return out;
}

int runWorkBackfill(const std::vector<std::string>& args) {
  bool dry_run = false;
  // Words are judged left to right and the first help or refusal decides, so a valid --dry-run
  // does not excuse a bad word after it. A lone "-" fails the size test and is refused as a word,
  // not as a flag.
  for (const std::string& a : args) {
    if (a == "--dry-run" || a == "-n") {
      dry_run = true;
    } else if (a == "-h" || a == "help" || a == "-help" || a == "--help") {
      workBackfillUsage(stdout);
      return 0;
    } else if (a.size() > 1 && a[0] == '-') {
      return RefuseFlag(stderr, "work backfill", a, {"--dry-run", "-n"});
    } else {
      Put(stderr, "kesh work backfill: " + Quote(a) + " is not an option.\n");
      workBackfillUsage(stderr);
      return 2;
    }
  }
  if (StopAfterParse()) return 0;
  std::unique_ptr<daemon::OneShot> one = daemon::Prepare(false);
  // Declared after `one`, so it runs before the pointer is destroyed, and on the failing return as
  // well as the good one.
  ScopeExit close([&] { one->Close(); });
  Result<topics::work::RepositoryBackfill> r =
      topics::work::BackfillRepositories(one->engine(), Context::Background(), Now(), dry_run);
  if (!r) {
    Put(stderr, "kesh work backfill: " + r.error().text() + "\n");
    return 1;
  }
  Put(stdout, workBackfillText(*r, dry_run));
  return 0;
}

}  // namespace kesh::cli
