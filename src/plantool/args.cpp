#include "plantool/args.h"

#include <algorithm>

#include "base/strconv.h"
#include "base/strings.h"
#include "work/core/ids.h"
#include "work/core/records.h"
#include "work/core/requests.h"
#include "work/plans/plan_arm.h"

namespace kesh::plantool {

namespace {

constexpr std::string_view kAnswerUsage =
    "kesh plan answer <P-n/key> <approve|revise|stop> [\"your words\"]";
constexpr std::string_view kSupplyUsage = "kesh plan supply <P-n/key> <path-or-link>";

// End punctuation trimmed, lower-cased, "-" read as "_".
std::string normalOption(std::string_view word) {
  std::string w = ToLower(TrimRight(word, ":,;.—-"));
  std::replace(w.begin(), w.end(), '-', '_');
  return w;
}

bool isDoor(std::string_view door) {
  return std::find(work::AnswerDoors.begin(), work::AnswerDoors.end(), door) != work::AnswerDoors.end();
}

std::string joinWords(const std::vector<std::string>& words, size_t from) {
  std::vector<std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(std::min(from, words.size())),
                                words.end());
  return Join(rest, " ");
}

}  // namespace

flagSplit splitFlag(const std::vector<std::string>& args, std::string_view flag, std::string_view verb,
                    std::string_view missing, std::string_view form) {
  flagSplit out;
  const std::string joined = std::string(flag) + "=";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == flag) {
      if (i + 1 == args.size()) {
        out.refusal = std::string(missing);
        return out;
      }
      out.value = args[++i];
      out.present = true;
      continue;
    }
    if (a.starts_with(joined)) {
      out.value = a.substr(joined.size());
      out.present = true;
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      out.refusal = "`" + a + "` is not a `" + std::string(verb) + "` flag.";
      if (!form.empty()) out.refusal += " " + std::string(form);
      out.unknownFlag = a;
      return out;
    }
    out.positional.push_back(a);
  }
  return out;
}

optionAnswer splitOptionAnswer(std::string_view text, const std::vector<std::string>& ids) {
  auto known = [&](const std::string& w) { return std::find(ids.begin(), ids.end(), w) != ids.end(); };
  const auto [first, rest, cut] = Cut(TrimSpace(text), " ");
  if (std::string w = normalOption(first); known(w)) return {w, std::string(TrimSpace(rest)), true};
  const auto [second, after, more] = Cut(TrimSpace(rest), " ");
  if (!second.empty()) {
    if (std::string w = normalOption(std::string(first) + "_" + std::string(second)); known(w))
      return {w, std::string(TrimSpace(after)), true};
  }
  return {};
}

idWords idWordsForm::parse(const std::vector<std::string>& args) const {
  idWords out;
  flagSplit f = splitFlag(args, "--note", verb, "--note needs your words. " + form, form);
  if (!f.refusal.empty()) {
    out.refusal = std::move(f.refusal);
    out.unknownFlag = std::move(f.unknownFlag);
    return out;
  }
  if (f.positional.empty() || (f.present && f.positional.size() > 1)) {
    out.refusal = form;
    return out;
  }
  const std::string id(TrimSpace(f.positional[0]));
  if (!isID || !isID(id)) {
    out.refusal = Quote(id) + " is not " + notID + ". " + form;
    return out;
  }
  const std::string words(TrimSpace(f.present ? f.value : joinWords(f.positional, 1)));
  if (words.empty()) {
    out.refusal = needWords + " " + form;
    return out;
  }
  out.id = id;
  out.words = words;
  return out;
}

const std::vector<std::string>& gateOptions() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> v;
    for (const work::QuestionOption& o : work::GateOptions()) v.push_back(o.ID);
    return v;
  }();
  return ids;
}

const std::string& viaMissing() {
  static const std::string s = "--via needs a door: " + Join(work::AnswerDoors, ", ") + ".";
  return s;
}

planAnswerArgs parsePlanAnswerArgs(const std::vector<std::string>& args) {
  planAnswerArgs out;
  flagSplit f = splitFlag(args, "--via", "kesh plan answer", viaMissing(), "");
  if (!f.refusal.empty()) {
    out.refusal = std::move(f.refusal);
    out.unknownFlag = std::move(f.unknownFlag);
    return out;
  }
  if (f.positional.size() < 2) {
    out.refusal = std::string(kAnswerUsage);
    return out;
  }
  const std::string step(TrimSpace(f.positional[0]));
  if (!work::SplitStepID(step).ok) {
    out.refusal = Quote(step) + " is not a plan step — a step is P-n/key, as `kesh plan show` prints it. " +
                  std::string(kAnswerUsage);
    return out;
  }
  const std::vector<std::string>& opts = gateOptions();
  optionAnswer o = splitOptionAnswer(joinWords(f.positional, 1), opts);
  if (!o.found) {
    out.refusal = "a gate is answered " + opts[0] + ", " + opts[1] + " or " + opts[2] + " — " +
                  Quote(f.positional[1]) + " is none of those. If " + step +
                  " is a launch step, its question takes your words alone: kesh work answer " + step +
                  " \"your words\".";
    return out;
  }
  const std::string door = f.present ? f.value : "cli";
  if (!isDoor(door)) {
    out.refusal = Quote(door) + " is not a door an answer comes through — " + Join(work::AnswerDoors, " | ") + ".";
    return out;
  }
  out.step = step;
  out.option = std::move(o.option);
  out.words = std::move(o.words);
  out.door = door;
  return out;
}

planSupplyArgs parsePlanSupplyArgs(const std::vector<std::string>& args) {
  planSupplyArgs out;
  flagSplit f = splitFlag(args, "--via", "kesh plan supply", viaMissing(), kSupplyUsage);
  if (!f.refusal.empty()) {
    out.refusal = "kesh plan supply: " + f.refusal;
    out.unknownFlag = std::move(f.unknownFlag);
    return out;
  }
  if (f.positional.size() != 2) {
    out.refusal = std::string(kSupplyUsage);
    return out;
  }
  const std::string door = f.present ? f.value : "cli";
  if (!isDoor(door)) {
    out.refusal = "kesh plan supply: " + Quote(door) + " is not a door a supply comes through — " +
                  Join(work::AnswerDoors, " | ") + ".";
    return out;
  }
  out.step = f.positional[0];
  out.ref = f.positional[1];
  out.door = door;
  return out;
}

const idWordsForm& planStopForm() {
  static const idWordsForm form{
      .verb = "kesh plan stop",
      .form = "kesh plan stop <P-n> --note \"your words\"",
      .isID = [](std::string_view id) { return work::IsPlanID(id); },
      .notID = "a plan — a plan is P-n",
      .needWords = "a stop needs your words — they are recorded on the plan and on every task it ends.",
  };
  return form;
}

idWords parsePlanStopArgs(const std::vector<std::string>& args) { return planStopForm().parse(args); }

}  // namespace kesh::plantool
