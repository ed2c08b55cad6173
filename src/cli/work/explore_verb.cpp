/*
 * Turns the words after `explore` into one act and refuses misuse with exit code 2 before any
 * store is opened. Listing and showing go through the read-only door, which also takes a callback
 * that answers when there is no store; answering, shelving and reopening go through the writing
 * door. Each callback hands back the text to print or an error, and the door's int becomes the
 * exit code. StopAfterParse is asked once the words have passed their checks and before a door is
 * opened, so a parse-only run touches no store.
 */
#include "cli/work/explore_verb.h"

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/text/outside_text.h"
#include "base/strings.h"
#include "base/time.h"
#include "cli/work/plan_readings.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "plantool/args.h"
#include "plantool/doors.h"
#include "plantool/explore_texts.h"
#include "work/core/explore_model.h"
#include "work/core/records.h"
#include "work/core/requests.h"
#include "work/explorations/explore.h"
#include "worktool/tell_answers.h"

namespace kesh::cli {

namespace {

// The explorations as `kesh explore list --json` prints them.
struct ExploreListJSON {
  std::vector<work::ExplorationView> explorations;
};
// kAlwaysArray keeps the field an array even with nothing in it, so a reader can take its size
// without testing for it first.
KESH_JSON_RECORD(ExploreListJSON, KESH_F(explorations, "explorations", json::kAlwaysArray));

int runExploreList(std::FILE* out, std::FILE* err, bool json) {
  // Worked out once, before the door, so the answer without a store and the answer from one speak
  // of the same repository.
  const std::string scope = cliHereRepository();
  return plantool::withStoreReadOnly<work::ExploreStore>(
      plantool::exploreDoor(), "kesh explore list", out, err,
      [scope, json] {
        if (json) return JSONLine(ExploreListJSON{});
        return Result<std::string>(FitLines(plantool::exploreListAnswer(scope, {}, Now()), OutputColumns()));
      },
      [scope, json](const Context& ctx, const config::Config&, work::Store&,
                    work::ExploreStore& explore) -> Result<std::string> {
        KESH_ASSIGN_OR_RETURN(std::vector<work::ExplorationView> views, explore.ListExplorations(ctx, scope));
        // JSON leaves before the control marking and the fitting to columns, which belong to the
        // text form only.
        if (json) return JSONLine(ExploreListJSON{std::move(views)});
        // Titles and state words are others' words: no control reaches the
        // terminal as one.
        return FitLines(VisibleControls(plantool::exploreListAnswer(scope, views, Now()), true), OutputColumns());
      });
}

int runExploreShow(std::string_view raw, std::FILE* out, std::FILE* err, bool json) {
  std::string id(TrimSpace(raw));
  // A round's name is taken for its exploration: E-1/round-2 becomes E-1, and whether that round
  // exists is not looked at. Anything that does not split stays as typed, trimmed, so the refusal
  // can name it.
  if (work::RoundSubject r = work::SplitRoundSubject(id); r.ok) id = r.Exploration;
  return plantool::withStoreReadOnly<work::ExploreStore>(
      plantool::exploreDoor(), "kesh explore show", out, err,
      [id] { return Result<std::string>(Fail(work::NoExploration(id))); },
      [id, json](const Context& ctx, const config::Config&, work::Store&,
                 work::ExploreStore& explore) -> Result<std::string> {
        KESH_ASSIGN_OR_RETURN(work::ExplorationView v, explore.GetExploration(ctx, id));
        if (json) return JSONLine(v);
        return FitLines(VisibleControls(plantool::exploreShowText(v), true), OutputColumns());
      });
}

int runExploreMove(const std::string& verb, const plantool::idWords& a, std::FILE* out, std::FILE* err) {
  // verb must be a key of exploreMoves(), because the result of find is used at once. The
  // dispatcher passes only shelve and reopen.
  const plantool::exploreMove move = plantool::exploreMoves().find(verb)->second;
  return plantool::withStore<work::ExploreStore>(
      plantool::exploreDoor(), "kesh explore " + verb, out, err, true,
      [&](const Context& ctx, const config::Config&, work::Store&,
          work::ExploreStore& explore) -> Result<std::string> {
        // The table gives a pointer to a member function of the store, so both moves share this
        // path and differ only in that call. Session stays empty because no agent session carries
        // a move made from the terminal.
        KESH_ASSIGN_OR_RETURN(work::ExplorationView v,
                              (explore.*move)(ctx, work::MoveExplorationReq{.Exploration = a.id, .Words = a.words,
                                                                            .Via = "cli", .Session = "", .Ref = ""}));
        return VisibleControls(v.Exploration.ID + " is " + work::StateSentence(v) + ".\n", true);
      });
}

// What the recorded answer did, by the option and the view after it.
std::string exploreAnsweredLine(std::string_view subject, std::string_view option, const work::Answered& a) {
  const work::HumanRequest& q = a.Question;
  // Names the question that was answered, which may be more exact than what was typed: the subject
  // E-1 can print as E-1/round-1. The subject itself is used only when the record yields a blank
  // name.
  std::string answered = !q.StepPlan.empty() ? q.StepPlan + "/" + q.StepKey : q.TaskID;
  if (TrimSpace(answered).empty()) answered = std::string(subject);
  // Without an exploration in the result there is no state or round to report, so the line only
  // repeats the option.
  if (!a.Exploration) return fmt::format("answered {} — {}.\n", answered, option);
  if (option == "shelve") return fmt::format("answered {} — {}.\n", answered, work::StateSentence(*a.Exploration));
  if (option == "hand")
    return fmt::format("answered {} — hand: the next sitting writes the plan document for mirel and hands it over.\n",
                       answered);
  // Reached by whatever is neither shelve nor hand. The answered round is already in the total, so
  // with one round held the next is 1 + 1 = 2.
  return fmt::format("answered {} — go on: the next sitting is round {}.\n", answered, a.Exploration->RoundsTotal + 1);
}

}  // namespace

int runExploreAnswer(std::string_view verb, std::string_view subject, std::string_view option,
                     std::string_view words, std::string_view door, std::FILE* out, std::FILE* err) {
  return plantool::withStore<work::ExploreStore>(
      plantool::exploreDoor(), verb, out, err, true,
      [&](const Context& ctx, const config::Config& cfg, work::Store& store,
          work::ExploreStore&) -> Result<std::string> {
        work::AnswerReq req;
        req.Step = std::string(subject);
        req.Answer = std::string(words);
        req.Via = std::string(door);
        req.Options = {std::string(option)};
        // Recording the answer and telling the session are one call. It works on the general work
        // store, which is why the callback leaves its ExploreStore unnamed.
        KESH_ASSIGN_OR_RETURN(worktool::answerRecordedResult rec,
                              worktool::answerRecorded(ctx, cfg, store, std::move(req), ""));
        std::string text = exploreAnsweredLine(subject, option, rec.answered);
        // An empty sentence adds no line, so the output is then the answer line alone.
        if (std::string told = worktool::toldSentence(rec.told); !told.empty()) text += told + "\n";
        return VisibleControls(text, true);
      });
}

int runExploreTo(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (args.empty()) {
    if (StopAfterParse()) return 0;
    plantool::exploreUsage(err);
    return 2;
  }
  const std::string& sub = args[0];
  if (sub == "-h" || sub == "help" || sub == "-help" || sub == "--help") {
    if (StopAfterParse()) return 0;
    plantool::exploreUsage(out);
    return 0;
  }
  if (sub == "hand") {
    // Refused before the remaining words are looked at, so `hand` alone and `hand E-7
    // docs/plan.md` get the same line.
    Put(err, "kesh explore hand: handing is the agent's: wrenfold writes the plan document and calls hand from its "
             "session.\n");
    // Not a misuse of the words: the act belongs to somebody else.
    return 1;
  }
  if (sub == "ls" || sub == "list") {
    std::vector<std::string> words = args;
    // Takes the flag out of the copy, so the count below sees only the verb: `list --json` leaves
    // one word.
    const bool json = TakeJsonFlag(words);
    if (words.size() != 1) {
      Put(err, "kesh explore list [--json]\n");
      return 2;
    }
    if (StopAfterParse()) return 0;
    return runExploreList(out, err, json);
  }
  if (sub == "show") {
    std::vector<std::string> words = args;
    const bool json = TakeJsonFlag(words);
    if (words.size() != 2) {
      Put(err, "kesh explore show <E-n> [--json]\n");
      return 2;
    }
    if (StopAfterParse()) return 0;
    return runExploreShow(words[1], out, err, json);
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "answer") {
    const plantool::exploreAnswerArgs a = plantool::parseExploreAnswerArgs(rest);
    // An unknown flag is reported ahead of any other refusal, and through the refusal helper for
    // flags.
    if (!a.unknownFlag.empty()) return RefuseFlag(err, "explore answer", a.unknownFlag);
    if (!a.refusal.empty()) {
      Put(err, VerbRefusal("kesh explore answer", a.refusal));
      return 2;
    }
    if (StopAfterParse()) return 0;
    return runExploreAnswer("kesh explore answer", a.subject, a.option, a.words, a.door, out, err);
  }
  if (sub == "shelve" || sub == "reopen") {
    const plantool::idWords a = plantool::exploreMoveForm(sub).parse(rest);
    if (!a.unknownFlag.empty()) return RefuseFlag(err, "explore " + sub, a.unknownFlag);
    if (!a.refusal.empty()) {
      Put(err, "kesh explore " + sub + ": " + a.refusal + "\n");
      return 2;
    }
    if (StopAfterParse()) return 0;
    return runExploreMove(sub, a, out, err);
  }
  // Tried after the verbs, so that `kesh explore E-7` gets a hint with the command to type instead
  // of the whole usage text.
  if (work::IsExplorationID(sub)) {
    Put(err, "kesh explore: " + sub + " is an exploration id, not a verb — did you mean `kesh explore show " + sub +
                 "`?\n");
    return 2;
  }
  plantool::exploreUsage(err);
  return 2;
}

int RunExplore(const std::vector<std::string>& args) { return runExploreTo(args, stdout, stderr); }

}  // namespace kesh::cli
