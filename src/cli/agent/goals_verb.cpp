/*
 * Turns the words after the verb into a status report, a change of the switch file, or a notice
 * about retired words. Retired, help and unknown words are answered before the configuration is
 * loaded, so they work without it. Status is gathered once in GoalsStatus, which feeds both the
 * JSON document and the text, so the two agree. A switch is written to the state folder and is
 * read by a daemon at its next start. The capitalised entry points bind the process's own streams
 * to the lower-case functions, which do the work.
 */
#include "cli/agent/goals_verb.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/duration.h"
#include "base/json_record.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "goals/goals.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "platform/env.h"

namespace kesh::cli {

namespace {

constexpr Duration kGoalsDefaultInterval = 5 * kMinute;

// A zero or negative setting counts as unset: 0 gives five minutes, while ten minutes stays ten
// minutes.
Duration goalsIntervalOf(const config::Config& cfg) {
  return cfg.GoalInterval > Duration::zero() ? cfg.GoalInterval : kGoalsDefaultInterval;
}

// Used for what the user is told; the writing goes through config::SetGoalsSetting, so this name
// has to match the file used there.
std::string goalsSwitchPath(const std::string& state_dir) { return path::Join(state_dir, "goals"); }

// Shows the default interval rather than the configured one, because help is printed before the
// configuration is loaded.
std::string goalsHelpText() {
  return fmt::format(
      "kesh goals — the derived summaries that name your sessions\n"
      "\n"
      "  kesh goals            what the setting is now, and where it came from\n"
      "  kesh goals on         summarise again (the default)\n"
      "  kesh goals off        stop. Sessions keep the goals they already have, and\n"
      "                        anything an agent states with \"kesh step\" still names it.\n"
      "\n"
      "A session's name is what it is WORKING ON. An agent that runs \"kesh step\" says\n"
      "that itself and costs nothing; for every other live session Kesh asks the\n"
      "session's own runtime — claude or codex, on your account — for one line about\n"
      "its transcript, at most once every {}, and only when the transcript has grown.\n"
      "Roughly 4,000 input tokens and 20 output tokens per call, on the smallest model\n"
      "that runtime offers.\n"
      "\n"
      "KESH_GOALS=off wins over this file, for one process. KESH_GOAL_MODEL names a\n"
      "different model; KESH_GOAL_INTERVAL changes the gate.\n",
      FormatDuration(kGoalsDefaultInterval));
}

// Compares exactly, so the caller passes the word already trimmed and in lower case.
bool goalsRetired(std::string_view word) {
  return std::ranges::find(kRetiredGoalVerbs, word) != std::end(kRetiredGoalVerbs);
}

// The setting as `kesh goals --json` gives it, and what its text says.
struct GoalsStatus {
  bool on = false;
  std::string source;  // "default", "kesh goals" or "environment"
  std::string file;    // the switch file, when kesh goals set it
  std::string env;     // KESH_GOALS as this environment has it
  std::string interval;
  std::string claude_model, codex_model;
  bool model_set = false;  // KESH_GOAL_MODEL chose the models; not in the document
};
// Empty fields are left out. With KESH_GOALS=off the document holds on, source and env, since the
// interval and models are not filled in when summaries are off.
KESH_JSON_RECORD(GoalsStatus, KESH_F(on, "on"), KESH_F(source, "source"),
                 KESH_F(file, "file", json::kOmitEmpty), KESH_F(env, "env", json::kOmitEmpty),
                 KESH_F(interval, "interval", json::kOmitEmpty),
                 KESH_F(claude_model, "claude_model", json::kOmitEmpty),
                 KESH_F(codex_model, "codex_model", json::kOmitEmpty));

// Sources are applied from weakest to strongest: default, then switch file, then environment. The
// on value comes from cfg; raw_env serves to explain where it came from.
GoalsStatus goalsStatusOf(const config::Config& cfg, std::string_view raw_env) {
  GoalsStatus s{.on = cfg.Goals, .source = "default"};
  if (config::GoalsSetting(cfg.StateDir).set) {
    s.source = "kesh goals";
    s.file = goalsSwitchPath(cfg.StateDir);
  }
  if (!raw_env.empty()) {
    s.source = "environment";
    // The environment overrides the file, so naming the file as well would point the user at a
    // setting that is not in effect.
    s.file.clear();
    s.env = std::string(raw_env);
  }
  if (cfg.Goals) {
    s.interval = FormatDuration(goalsIntervalOf(cfg));
    s.claude_model = goals::ModelFor("claude", cfg.GoalModel);
    s.codex_model = goals::ModelFor("codex", cfg.GoalModel);
    // Trimmed, so an override of blanks is not reported as having chosen the models.
    s.model_set = !TrimSpace(cfg.GoalModel).empty();
  }
  return s;
}

// Tells the cases apart by the source strings that goalsStatusOf sets, so the two must change
// together. When summaries are off it stops after the hint, as interval and models are empty then.
std::string statusText(const GoalsStatus& s) {
  std::string source = "the default";
  if (s.source == "kesh goals") source = "kesh goals, in " + s.file;
  if (s.source == "environment") source = "KESH_GOALS=" + s.env + " in this environment";
  std::string b = fmt::format("goal summaries: {} ({})\n", s.on ? "on" : "off", source);
  if (!s.on) {
    b += "  `kesh goals on` turns them back on.\n";
    return b;
  }
  b += fmt::format("  one call per live session every {}, only when its transcript has grown\n", s.interval);
  b += fmt::format("  model: {} for Claude Code, {} for Codex{}\n", s.claude_model, s.codex_model,
                   s.model_set ? " (KESH_GOAL_MODEL)" : "");
  b += "  the count and any failures are on the Claude Code and Codex health cards.\n";
  return b;
}

}  // namespace

// Takes the environment value as an argument instead of reading it, so the text follows from cfg
// and raw_env.
std::string goalsStatusText(const config::Config& cfg, std::string_view raw_env) {
  return statusText(goalsStatusOf(cfg, raw_env));
}

namespace {

// What the retired goal verb says, as `kesh goal --json` gives it: the same
// facts as its text.
struct GoalRetired {
  std::string verb;  // "kesh goal", or "kesh goal <sub>"
  bool retired = true;
  std::string replaced_by = "work items";
  std::vector<std::string> read_with = {"kesh work list", "kesh work show <id>"};
  std::string created_by = "agents, through their work tool";
};
KESH_JSON_RECORD(GoalRetired, KESH_F(verb, "verb"), KESH_F(retired, "retired"),
                 KESH_F(replaced_by, "replaced_by"), KESH_F(read_with, "read_with"),
                 KESH_F(created_by, "created_by"));

}  // namespace

int runGoalRetired(std::string_view sub, std::FILE* out, bool json) {
  if (json) {
    // Sets just the verb and leaves the other facts at their defaults: "done" gives "kesh goal
    // done", and no word gives "kesh goal".
    const GoalRetired g{.verb = sub.empty() ? std::string("kesh goal") : fmt::format("kesh goal {}", sub)};
    return PutJSON(out, stderr, "kesh goal", g);
  }
  std::string text;
  if (!sub.empty()) text = fmt::format("kesh goal {}: retired.\n\n", sub);
  text +=
      "kesh goal is retired — goals are absorbed by work items, which carry the\n"
      "same objective and acceptance criteria and are ended by the agent that does\n"
      "the work. Read them with `kesh work list` and `kesh work show <id>`.\n"
      "Work is CREATED by agents, through their `work` tool — never from here.\n";
  Put(out, FitLines(text, OutputColumns()));
  return 0;
}

int RunGoalRetired(const std::vector<std::string>& given) {
  if (StopAfterParse()) return 0;
  std::vector<std::string> args = given;
  const bool json = TakeJsonFlag(args);
  // The first word that is not a flag names the retired sub-verb.
  std::string_view sub;
  // sub is a view into args, so args must outlive the call below. For example, "-x done" gives
  // "done", and flags alone leave it empty.
  for (const std::string& a : args) {
    if (!a.starts_with("-")) {
      sub = a;
      break;
    }
  }
  return runGoalRetired(sub, stdout, json);
}

int runGoals(const std::vector<std::string>& given, std::FILE* out, std::FILE* err) {
  std::vector<std::string> args = given;
  const bool json = TakeJsonFlag(args);
  // Read after the JSON flag is taken, on a copy of the arguments. Trimming and lower case make "
  // ON " the same as "on"; no argument gives an empty word, which means status.
  const std::string word = args.empty() ? std::string() : ToLower(TrimSpace(args[0]));
  // Looked at before the configuration: a retired word needs none.
  if (goalsRetired(word)) {
    if (StopAfterParse()) return 0;
    return runGoalRetired(word, out, json);
  }
  if (word == "-h" || word == "help" || word == "--help") {
    Put(out, goalsHelpText());
    return 0;
  }
  // Refused before anything is loaded or written, with the message on err and nothing on out.
  if (!word.empty() && word != "status" && word != "on" && word != "off") {
    Put(err, fmt::format("kesh goals: unknown argument {} — on, off, or status\n", Quote(word)));
    return 2;
  }
  // Placed after the word check, so a bad word still returns 2 in this mode, and before the load,
  // so no setting is changed.
  if (StopAfterParse()) return 0;
  const config::Config cfg = config::Load();
  if (word.empty() || word == "status") {
    const platform::EnvLookup env = platform::ProcessEnv();
    // An unset variable and one holding blanks both become empty, and then the environment is not
    // named as the source.
    const std::string_view raw = TrimSpace(env("KESH_GOALS").value_or(""));
    if (json) return PutJSON(out, err, "kesh goals", goalsStatusOf(cfg, raw));
    Put(out, FitLines(goalsStatusText(cfg, raw), OutputColumns()));
    return 0;
  }
  const bool on = word == "on";
  // From here the word is on or off. A failed write returns 1 before the confirmation is built, so
  // success is not announced for a setting that was not stored.
  if (Status st = config::SetGoalsSetting(cfg.StateDir, on); !st) {
    Put(err, fmt::format("kesh: the setting could not be written: {}\n", st.error().text()));
    return 1;
  }
  std::string b = fmt::format("goal summaries are {} — written to {}\n", word, goalsSwitchPath(cfg.StateDir));
  if (on) {
    // cfg was loaded before the write, which is fine for the interval: the switch does not alter
    // it.
    b += fmt::format("  one small call per live session every {}, only when its transcript has grown.\n",
                     FormatDuration(goalsIntervalOf(cfg)));
  } else {
    b += "  sessions keep the goals they have; a step an agent states still names one, at no cost.\n";
  }
  b += "  the running daemon reads this when it next starts.\n";
  Put(out, FitLines(b, OutputColumns()));
  return 0;
}

int RunGoals(const std::vector<std::string>& args) { return runGoals(args, stdout, stderr); }

}  // namespace kesh::cli
