/*
 * Reads the arguments of an answer and sends it down the path its id calls for.
 * parseWorkAnswerArgs fills either a refusal or an id, words and door; the caller must look at
 * refusal first, since runWorkAnswer does not check the door again. A task's answer is stored
 * here, then the daemon is poked and the outcome printed, while steps and rounds leave through
 * functions of their own. Words this code refuses itself exit 2, and a failing store exits 1.
 */
#include "cli/work/work_answer.h"

#include <algorithm>

#include "base/context.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "config/config.h"
#include "cli/work/explore_verb.h"
#include "cli/work/plan_answer.h"
#include "cli/common/termout.h"
#include "plantool/args.h"
#include "plantool/explore_texts.h"
#include "poke/poke.h"
#include "work/core/records.h"
#include "work/core/requests.h"
#include "work/store.h"
#include "workbridge/door.h"
#include "worktool/tell_answers.h"
#include "worktool/texts.h"

namespace kesh::cli {
namespace {

constexpr std::string_view kVerb = "kesh work answer";
constexpr Duration kAnswerBound = 10 * kSecond;

int answerTask(const std::string& id, const std::string& words, const std::string& door, std::FILE* out,
               std::FILE* err) {
  const config::Config cfg = config::Load();
  Result<work::SQLite*> store = workbridge::OpenWorkStore(cfg);
  if (!store) {
    Put(err, std::string(kVerb) + ": " + worktool::workErrorText(store.error()) + "\n");
    return 1;
  }
  work::AnswerReq req;
  req.Task = id;
  req.Answer = words;
  req.Via = door;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kAnswerBound);
  Result<worktool::answerRecordedResult> rec = worktool::answerRecorded(ctx, cfg, **store, req, "");
  cancel();
  if (!rec) {
    Put(err, std::string(kVerb) + ": " + worktool::workErrorText(rec.error()) + "\n");
    return 1;
  }
  // Comes after the answer is recorded, so a daemon that looks at once finds it; a refused answer
  // returns above without a poke.
  poke::Poke(cfg.Socket);
  const work::Task& t = rec->answered.Task;
  // The returned task tells the two outcomes apart: a session in ReservedFor means it is held for
  // the asker, and an empty one means the next session may take it.
  if (!t.ReservedFor.empty()) {
    Put(out, "answered " + t.ID + " — it is held for " + t.ReservedFor +
                 ", the session that asked, and no other session of " + t.Assignment +
                 " is offered it until that session ends.\n");
  } else {
    Put(out, "answered " + t.ID + " — it is ready again, and the next session of " + t.Assignment +
                 " reads your words with it.\n");
  }
  if (std::string told = worktool::toldSentence(rec->told); !told.empty()) Put(out, told + "\n");
  return 0;
}

}  // namespace

workAnswerArgs parseWorkAnswerArgs(const std::vector<std::string>& args) {
  workAnswerArgs a;
  const plantool::flagSplit f = plantool::splitFlag(args, "--via", kVerb, plantool::viaMissing(), "");
  if (!f.refusal.empty()) {
    a.refusal = f.refusal;
    a.unknownFlag = f.unknownFlag;
    return a;
  }
  if (f.positional.size() != 2) {
    a.refusal = "kesh work answer <id> \"<your words>\"";
    return a;
  }
  a.id = f.positional[0];
  a.words = f.positional[1];
  // present separates a missing flag, which becomes "cli", from "--via=", whose empty value stays
  // empty and is refused below.
  a.door = f.present ? f.value : "cli";
  const std::vector<std::string>& doors = work::AnswerDoors;
  if (std::find(doors.begin(), doors.end(), a.door) == doors.end()) {
    a.refusal = Quote(a.door) + " is not a door an answer comes through — " + Join(doors, " | ") + ".";
  }
  return a;
}

int runWorkAnswer(const std::string& id, const std::string& words, const std::string& door, std::FILE* out,
                  std::FILE* err) {
  // Checked before the kind of the id, so blank words open no store whatever they answer.
  if (TrimSpace(words).empty()) {
    Put(err, "kesh work answer: an answer needs your words.\n");
    return 2;
  }
  const std::string kind = work::SubjectKind(id);
  if (kind == "step") return runStepAnswerText(kVerb, id, words, door, out, err);
  if (kind == "round") {
    const std::vector<std::string>& opts = plantool::roundOptions();
    // The option is read before any exploration is looked up: "maybe" is refused even for an id
    // that does not exist. The message below needs roundOptions to hold at least three entries.
    const plantool::optionAnswer o = plantool::splitOptionAnswer(words, opts);
    if (!o.found) {
      Put(err, "kesh work answer: " + id + " is an exploration's round — answer it " + opts[0] + ", " + opts[1] +
                   " or " + opts[2] + ", with your words after shelve.\n");
      return 2;
    }
    return runExploreAnswer(kVerb, id, o.option, o.words, door, out, err);
  }
  return answerTask(id, words, door, out, err);
}

}  // namespace kesh::cli
