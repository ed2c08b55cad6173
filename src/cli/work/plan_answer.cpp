/*
 * Records a person's answer to a step of a plan and words the reply that tells what the answer
 * did. Both run functions open the stores through plantool::withStore and end in stepAnswerText,
 * which records first and builds the reply from the recorded result. Free text is first split into
 * a gate option and words, except on a launch step, where the whole text is the answer.
 */
#include "cli/work/plan_answer.h"

#include "base/strings.h"
#include "cli/work/plan_readings.h"
#include "plantool/args.h"
#include "plantool/doors.h"
#include "plantool/supply.h"
#include "work/core/records.h"
#include "work/plans/plans.h"
#include "work/verbs.h"
#include "worktool/tell_answers.h"

namespace kesh::cli {

// A failure to record returns its error before any reply is built, so a text from here means the
// answer is in the store.
Result<std::string> stepAnswerText(const Context& ctx, const config::Config& cfg, work::Store& store,
                                   work::PlanStore& plans, std::string_view step, std::string_view option,
                                   std::string_view words, std::string_view door) {
  work::AnswerReq req;
  req.Step = std::string(step);
  req.Answer = std::string(words);
  req.Via = std::string(door);
  // An empty option, as sent for a launch step, leaves Options empty rather than holding one empty
  // string.
  if (!option.empty()) req.Options = {std::string(option)};
  KESH_ASSIGN_OR_RETURN(worktool::answerRecordedResult rec, worktool::answerRecorded(ctx, cfg, store, req, ""));
  // withCLIStandings works on a list, so the single view is wrapped in one and taken out again.
  // The lambda captures by reference and is used only during this call.
  const standingFn standing = [&](work::PlanView v) {
    std::vector<work::PlanView> one;
    one.push_back(std::move(v));
    return std::move(withCLIStandings(ctx, cfg, &store, std::move(one)).views.front());
  };
  std::string text = stepAnswerReply(ctx, plans, step, option, rec.answered, standing) + "\n";
  if (std::string told = worktool::toldSentence(rec.told); !told.empty()) text += told + "\n";
  return text;
}

// Also false when the id does not parse, the plan cannot be read or the step is not in it;
// runStepAnswerText then treats the text as a gate's answer.
bool isLaunchStep(const Context& ctx, work::PlanStore& plans, std::string_view step) {
  const work::StepID id = work::SplitStepID(step);
  if (!id.ok) return false;
  Result<work::PlanView> v = plans.GetPlan(ctx, id.plan);
  if (!v) return false;
  const auto [sv, found] = v->Step(id.key);
  return found && sv.Step.Kind == "launch";
}

// The order of the checks decides the sentence: launch comes first, then the option, then the
// step's state. A gate answered "stop" is thus reported as a stopped plan even if its step has
// ended too.
std::string stepAnswerReply(const Context& ctx, work::PlanStore& plans, std::string_view step,
                            std::string_view option, const work::Answered& answered, const standingFn& standing) {
  const std::string s(step);
  const std::optional<work::StepView>& sv = answered.Step;
  if (sv && sv->Step.Kind == "launch") return "answered " + s + " — your words are on its question.";
  if (option == "stop") return "answered " + s + " — the plan is stopped.";
  if (option == "revise") return "answered " + s + " — the plan stays open with your words on the gate.";
  if (sv && !sv->Ended) return "answered " + s + " — " + sv->State + ".";
  const work::StepID id = work::SplitStepID(step);
  if (id.key == work::kStartGate)
    return "answered " + s + " — approved; " + id.plan + " is set in motion when its project manager starts it.";
  // The plan is read again after the answer, so the steps it freed are judged on the new state. If
  // that read fails the reply is only shorter, because the answer is already recorded.
  Result<work::PlanView> fresh = plans.GetPlan(ctx, id.plan);
  if (!fresh) return "answered " + s + " — the step ended.";
  // standing may be an empty function; the view is then used as read.
  const work::PlanView view = standing ? standing(std::move(*fresh)) : std::move(*fresh);
  return "answered " + s + " — the step ended" + plantool::freedText(id.key, view) + ".";
}

int runStepAnswer(std::string_view verb, std::string_view step, std::string_view option, std::string_view words,
                  std::string_view door, std::FILE* out, std::FILE* err) {
  return plantool::withStore<work::PlanStore>(
      plantool::planDoor(), verb, out, err, true,
      [&](const Context& ctx, const config::Config& cfg, work::Store& store, work::PlanStore& plans) {
        return stepAnswerText(ctx, cfg, store, plans, step, option, words, door);
      });
}

int runStepAnswerText(std::string_view verb, std::string_view step, std::string_view text, std::string_view door,
                      std::FILE* out, std::FILE* err) {
  return plantool::withStore<work::PlanStore>(
      plantool::planDoor(), verb, out, err, true,
      [&](const Context& ctx, const config::Config& cfg, work::Store& store,
          work::PlanStore& plans) -> Result<std::string> {
        // On a launch step "stop the noise" is kept whole as words; on a gate the same text would
        // go to the option splitter.
        if (isLaunchStep(ctx, plans, step))
          return stepAnswerText(ctx, cfg, store, plans, step, "", TrimSpace(text), door);
        const std::vector<std::string>& opts = plantool::gateOptions();
        const plantool::optionAnswer o = plantool::splitOptionAnswer(text, opts);
        // Refused before stepAnswerText is called, so nothing is recorded. The message needs
        // gateOptions to hold at least three entries.
        if (!o.found)
          return Fail(plantool::errUsage(std::string(step) + " is a plan's gate — answer it " + opts[0] + ", " +
                                         opts[1] + " or " + opts[2] + ", with your words after revise or stop."));
        return stepAnswerText(ctx, cfg, store, plans, step, o.option, o.words, door);
      });
}

}  // namespace kesh::cli
