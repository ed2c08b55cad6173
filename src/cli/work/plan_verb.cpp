/*
 * Turns the words after `kesh plan` into a call of the function that does the work, and holds the
 * help text. runPlanTo picks the verb by the first word; for list, show, stop, answer and supply
 * it checks the remaining words before it asks StopAfterParse, so a malformed command is refused
 * with 2 even when the run is to end there. Past that point the exit code is the verb's own.
 * Output goes to the two streams passed in, which RunPlan sets to stdout and stderr.
 */
#include "cli/work/plan_verb.h"

#include <string_view>

#include "cli/work/plan_answer.h"
#include "cli/work/plan_check.h"
#include "cli/work/plan_readings.h"
#include "cli/work/plan_stop_supply.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "plantool/args.h"
#include "work/core/ids.h"
#include "work/core/records.h"

namespace kesh::cli {

namespace {

// A description starts in column 35.
constexpr size_t kDescColumn = 34;

// The form with its description beside it, or below it when the form is
// too long for the column.
std::string usageForm(std::string_view form, std::string_view desc) {
  std::string out(form);
  // "kesh plan" has 9 characters and gets 25 spaces. The test is strict because a form of 34
  // characters would touch its description; at 33 one space is left.
  if (form.size() < kDescColumn) return out + std::string(kDescColumn - form.size(), ' ') + std::string(desc) + "\n";
  return out + "\n" + std::string(kDescColumn, ' ') + std::string(desc) + "\n";
}

}  // namespace

std::string planUsageText() {
  std::string out;
  out += usageForm("kesh plan", "this help");
  out += usageForm("kesh plan list", "every project plan in the repository you stand in");
  out += usageForm("kesh plan show <P-n>", "one plan: its steps, what each waits on, what is next");
  out += "kesh plan answer <P-n/key> <approve|revise|stop> [\"words\"]\n";
  // The continuation's flag ends in column 34, before the description.
  out += std::string(kDescColumn, ' ') + "answer a gate; revise and stop need your words\n";
  out += "kesh plan supply <P-n/key> <path-or-link>\n";
  out += std::string(kDescColumn, ' ') + "supply a handoff: a link as given, or a path in this checkout;\n";
  out += std::string(kDescColumn, ' ') + "or, from no checkout, an absolute path inside one\n";
  // One character too long for the column: one space, then the description.
  out += "kesh plan stop <P-n> --note \"words\" stop a plan; its open tasks fail with your words\n";
  // Longer than the column, so usageForm puts the description on a line of its own.
  out += usageForm("kesh plan check <P-n> [--run \"<command>\"] [--status | --stop]",
                   "test the plan's branch at its head before its pull request to main");
  out +=
      "\n"
      "  Plans are DRAFTED by the project-manager agent through its `plan` tool, never\n"
      "  from here; here you answer a gate, supply a handoff, stop a plan, and look.\n"
      "  `kesh work answer P-n/key approve` reaches the same answer.\n";
  return out;
}

void planUsage(std::FILE* w) { Put(w, planUsageText()); }

int runPlanTo(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  // A bare `kesh plan` prints the same help as --help, but on err and with 2, since no verb was
  // given.
  if (args.empty()) {
    if (StopAfterParse()) return 0;
    planUsage(err);
    return 2;
  }
  const std::string& sub = args[0];
  if (sub == "-h" || sub == "help" || sub == "-help" || sub == "--help") {
    if (StopAfterParse()) return 0;
    planUsage(out);
    return 0;
  }
  if (sub == "ls" || sub == "list") {
    // A copy, because TakeJsonFlag takes the flag out of the list and args is const. The verb
    // itself stays in, so list must leave one word and show, below, two.
    std::vector<std::string> words = args;
    const bool json = TakeJsonFlag(words);
    if (words.size() != 1) {
      Put(err, "kesh plan list [--json]\n");
      return 2;
    }
    if (StopAfterParse()) return 0;
    return runPlanList(out, err, json);
  }
  if (sub == "show") {
    std::vector<std::string> words = args;
    const bool json = TakeJsonFlag(words);
    if (words.size() != 2) {
      Put(err, "kesh plan show <P-n> [--json]\n");
      return 2;
    }
    if (StopAfterParse()) return 0;
    return runPlanShow(words[1], out, err, json);
  }
  // The parsers below expect the words after the verb, without the verb itself.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "stop") {
    const plantool::idWords a = plantool::parsePlanStopArgs(rest);
    // An unknown flag is tested before the general refusal because RefuseFlag words that message
    // and sets the exit code.
    if (!a.unknownFlag.empty()) return RefuseFlag(err, "plan stop", a.unknownFlag);
    if (!a.refusal.empty()) {
      Put(err, VerbRefusal("kesh plan stop", a.refusal));
      return 2;
    }
    if (StopAfterParse()) return 0;
    return runPlanStop(a.id, a.words, out, err);
  }
  if (sub == "check") {
    // The words of check are not read here: runPlanCheck receives them as they came, so a run that
    // stops after parsing returns 0 whatever they are.
    if (StopAfterParse()) return 0;
    return runPlanCheck(rest, out, err);
  }
  if (sub == "answer") {
    const plantool::planAnswerArgs a = plantool::parsePlanAnswerArgs(rest);
    if (!a.unknownFlag.empty()) return RefuseFlag(err, "plan answer", a.unknownFlag);
    if (!a.refusal.empty()) {
      Put(err, VerbRefusal("kesh plan answer", a.refusal));
      return 2;
    }
    if (StopAfterParse()) return 0;
    return runStepAnswer("kesh plan answer", a.step, a.option, a.words, a.door, out, err);
  }
  if (sub == "supply") {
    const plantool::planSupplyArgs a = plantool::parsePlanSupplyArgs(rest);
    if (!a.unknownFlag.empty()) return RefuseFlag(err, "plan supply", a.unknownFlag);
    if (!a.refusal.empty()) {
      // Printed without VerbRefusal, because this parser's refusal is already the whole line, such
      // as "kesh plan supply <P-n/key> <path-or-link>".
      Put(err, a.refusal + "\n");
      return 2;
    }
    if (StopAfterParse()) return 0;
    return runPlanSupply(a.step, a.ref, a.door, out, err);
  }
  // Tried only after every verb has failed to match. P-1/build gets the hint `kesh plan show P-1`,
  // since show takes a plan and not a step.
  if (work::StepID step = work::SplitStepID(sub); step.ok) {
    Put(err, "kesh plan: " + VisibleControls(sub) + " is a step, not a verb — did you mean `kesh plan show " +
                 VisibleControls(step.plan) + "`?\n");
    return 2;
  }
  if (work::IsPlanID(sub)) {
    Put(err, "kesh plan: " + sub + " is a plan id, not a verb — did you mean `kesh plan show " + sub + "`?\n");
    return 2;
  }
  // Any other word gets the whole help on err.
  planUsage(err);
  return 2;
}

int RunPlan(const std::vector<std::string>& args) { return runPlanTo(args, stdout, stderr); }

}  // namespace kesh::cli
