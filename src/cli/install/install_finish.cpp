/*
 * Carries out the part of an install that writes in the selected repositories, then settles the
 * exit code and the last lines printed. FinishInstall drives it: charters first, then a decision
 * on how the run will end, the icons and charts, the agent maps, the saved record, any background
 * drawing, the report and the set-up offer. The steps note what they write in a private copy of
 * the selection, and those notes are replayed onto the selection file when it is saved. The ending
 * is planned before the icons step, because that step words or skips its question by it, but is
 * acted on last with the final exit code. A failing step does not stop the later ones.
 */
#include "cli/install/install_finish.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/path.h"
#include "base/strings.h"
#include "builtins/builtins.h"
#include "gitenv/gitenv.h"
#include "integrate/notes.h"
#include "cli/install/install_assets.h"
#include "cli/install/install_charts.h"
#include "cli/install/install_maps.h"
#include "cli/install/integrate_draw.h"
#include "cli/install/onboard_verb.h"
#include "cli/install/repos_question.h"
#include "cli/install/roles_step.h"
#include "cli/common/termout.h"
#include "onboard/canonical.h"
#include "onboard/selection_file.h"
#include "platform/terminal.h"
#include "work/store.h"
#include "workbridge/repository_index.h"
#include "workbridge/door.h"
#include "base/context.h"

namespace kesh::cli {

namespace {

constexpr std::string_view kChartersHeading =
    "Agent charters (a named agent declares itself on every run)";
// Shared by the real run and the dry run, so both give the same advice for a hand-edited block.
constexpr std::string_view kEditedAdvice =
    "edited by hand — run `kesh integrate install` in a terminal to see the difference";

// The terminal check and the prompts both go through this descriptor, so the input that is tested
// is the one the answers are read from.
int InFd(const InstallOpts& opts) {
  return opts.in != nullptr ? ::fileno(opts.in) : STDIN_FILENO;
}

// An install started from the app gets no prompt here, even when its input is a terminal.
bool CanAsk(const InstallOpts& opts) {
  return opts.via != "app" && TerminalCanAskFn()(InFd(opts));
}

// The charters step; the code it adds.
struct CharterWrite {
  // One charter write, kept so that FinishInstall can apply it again to the selection file. repo
  // is the canonical path RepoOfCharter returned.
  std::string repo, charter, version;
};

// Returns 1 if at least one charter failed, else 0; a failure does not end the loop. Successful
// writes reach the out parameters through the written hook below, not through the loop itself.
int ChartersStep(const InstallOpts& opts, onboard::Selection& sel,
                 std::map<std::string, std::set<std::string>>& changed,
                 std::vector<CharterWrite>& writes, int& restamped) {
  opts.Print(fmt::format("{}\n", kChartersHeading));
  const std::vector<std::string> writable = sel.Writable();
  const std::vector<std::string> charters = integrate::FindCharters(writable);
  const Time now = opts.Now();
  // Both lambdas hold references to this call's locals and parameters, so they must not be called
  // once the step has returned.
  integrate::ScopedCharterHooks hooks(integrate::CharterHooks{
      .must_be_writable =
          [&sel](const std::string& p) { return onboard::MustBeWritable(p, sel); },
      .written =
          [&](const std::string& p, const std::string& version) {
            // A charter outside every writable repository has no entry to be noted under, so it is
            // left out of the record and of the closing sentence.
            const std::optional<std::string> repo = RepoOfCharter(p, writable);
            if (!repo) return;
            sel.NoteWritten(*repo, p, version, now);
            writes.push_back({*repo, p, version});
            // The agent is named by its file: `.claude/agents/reviewer.md` becomes `reviewer`. As
            // changed holds sets, a charter written twice counts once.
            std::string agent = path::Base(p);
            if (agent.ends_with(".md")) agent.resize(agent.size() - 3);
            changed[*repo].insert(agent);
          },
  });
  // Runs even when there are no charters. A count above zero makes FinishInstall save the record
  // although no charter changed.
  restamped = RestampLegacyCharts(opts, sel, writable);
  int code = 0;
  if (writable.empty()) {
    opts.PrintWrapped("no repository was selected, so no charter was looked at. `kesh repos add "
                  "<path>` invites Kesh into one.");
  } else if (charters.empty()) {
    opts.PrintWrapped("no agent charters found — Kesh looks in `.claude/agents/*.md` in the "
                  "repositories you selected. Nothing to do unless you keep named agents.");
  } else {
    const bool can_ask = CanAsk(opts);
    if (opts.dryRun) {
      for (const std::string& c : charters) opts.Print(DescribeCharter(c, can_ask));
    } else {
      // Made once for the whole loop, so the answers for all charters are read through one
      // YesNoReader.
      const CharterAsker asker = MakeCharterAsker(can_ask, InFd(opts), opts.Out(), "Replace");
      for (const std::string& c : charters) {
        // Without a terminal the asker is empty and must not be called; the charter then gets an
        // empty CharterAsk.
        const integrate::CharterResult r =
            integrate::InstallCharter(c, asker ? asker(c) : integrate::CharterAsk{});
        auto [line, failed] = CharterLine(r);
        opts.Print(line);
        if (failed) {
          // The line is trimmed because SayFailedList adds its own indentation when it repeats the
          // step at the end. Without a collector the failure still counts in the code.
          if (opts.failed) opts.failed->add(kChartersHeading, TrimSpace(line), "", "");
          code = 1;
        }
      }
    }
  }
  // A dry run writes no charter, so the sentence is empty and nothing is printed.
  if (std::string s = UncommittedSentence(changed); !s.empty()) opts.PrintWrapped(s);
  opts.Print("\n");
  return code;
}

// Applies to file what the icons step changed from before to after: each
// repository's answers (draw lists included) and the files it wrote.
void ReplayAssets(const onboard::Selection& before, const onboard::Selection& after, onboard::Selection& file) {
  // The time is compared too, so the same answer given again later counts as a change and is
  // replayed. Two absent answers are equal.
  auto same = [](const std::optional<onboard::IconsAnswer>& a, const std::optional<onboard::IconsAnswer>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->answer == b->answer && a->at == b->at && a->covered == b->covered && a->failure == b->failure &&
           a->draw == b->draw;
  };
  // Only additions and changes are carried over: an answer or file that is in before but not in
  // after is not removed from file.
  for (const onboard::WrittenRepo& w : after.written) {
    const onboard::WrittenRepo* old = before.WrittenIn(w.path);
    for (const onboard::WrittenFile& f : w.files) {
      // A file counts as known when both its path and its writer match. The same path noted by
      // another writer is replayed, while a newer time alone is not.
      const bool had = old != nullptr && std::any_of(old->files.begin(), old->files.end(), [&](const auto& o) {
                         return o.path == f.path && o.by == f.by;
                       });
      // Recorded paths may be relative to their repository: `.kesh/agents/reviewer/icon.svg` under
      // `/code/app` is handed on as `/code/app/.kesh/agents/reviewer/icon.svg`.
      if (!had) file.NoteWrittenFile(w.path, path::IsAbs(f.path) ? f.path : path::Join(w.path, f.path), f.by, f.at);
    }
    if (w.icons && !same(w.icons, old ? old->icons : std::nullopt)) file.NoteIcons(w.path, *w.icons);
    if (w.charts && !same(w.charts, old ? old->charts : std::nullopt)) file.NoteCharts(w.path, *w.charts);
  }
}

}  // namespace

// Counts agents over all repositories and names each repository by its last path part. With
// reviewer and pilot changed in `/code/app` it begins "2 charters changed in your working tree
// (app: pilot, reviewer)"; the names come sorted from the set, and further repositories follow
// after "; ".
std::string UncommittedSentence(const std::map<std::string, std::set<std::string>>& changed) {
  if (changed.empty()) return "";
  std::vector<std::string> parts;
  size_t n = 0;
  for (const auto& [repo, agents] : changed) {
    parts.push_back(fmt::format("{}: {}", path::Base(repo),
                                Join(std::vector<std::string>(agents.begin(), agents.end()), ", ")));
    n += agents.size();
  }
  return fmt::format(
      "{} {} changed in your working tree ({}). Nothing was committed — commit them when you are "
      "ready.",
      n, n == 1 ? "charter" : "charters", Join(parts, "; "));
}

// Picks the deepest repository that contains the charter, so with `/code` and `/code/app` both
// selected, a charter below `/code/app` belongs to the latter. The result is the canonical path,
// which may differ from the spelling in repos; it is empty when none contains the charter.
std::optional<std::string> RepoOfCharter(const std::string& charter,
                                         const std::vector<std::string>& repos) {
  const std::string c = onboard::Canonical(charter);
  std::optional<std::string> best;
  size_t best_len = 0;
  for (const std::string& r : repos) {
    const std::string canon = onboard::Canonical(r);
    // The added slash keeps `/code/app` from matching a charter in `/code/app2`.
    if (c.starts_with(canon + "/") && canon.size() >= best_len) {
      best = canon;
      best_len = canon.size();
    }
  }
  return best;
}

// Builds the question in two stages: the asker takes a charter's path and returns a callback,
// which takes the difference, shows it and reads the answer. An empty asker means that nobody can
// be asked.
CharterAsker MakeCharterAsker(bool can_ask, int in, std::FILE* out, std::string_view verb) {
  if (!can_ask) return {};
  // Shared ownership keeps the reader alive as long as the asker or a callback made from it
  // exists.
  auto reader = std::make_shared<YesNoReader>(in);
  const std::string prompt = fmt::format("  {} this block anyway? [y/N] ", verb);
  return [reader, out, prompt](const std::string& p) -> integrate::CharterAsk {
    // The path is copied into the callback, since p is only a reference that may be gone by the
    // time the question is put.
    return [reader, out, prompt, p](const std::string& diff) {
      std::string shown = fmt::format("  {}: the Kesh block was edited by hand. The difference:\n", p);
      for (const std::string& l : Split(diff, "\n"))
        if (!l.empty()) shown += "    " + l + "\n";
      Put(out, shown);
      return reader->Ask(out, prompt);
    };
  };
}

// The flag is true only for an error; a block left as edited is not a failure. The order of the
// tests matters when several fields are set: a declined result is reported as declined even if it
// is also marked edited. With no field set, the charter was newly written and the line just gives
// its path.
std::pair<std::string, bool> CharterLine(const integrate::CharterResult& r) {
  if (r.err) return {fmt::format("  {}: FAILED: {}\n", r.agent, r.err->text()), true};
  if (r.present) return {fmt::format("  {}: already carries the contract\n", r.agent), false};
  if (r.declined)
    return {fmt::format("  {}: left as you edited it — nothing changed\n", r.agent), false};
  if (r.edited)
    return {"  " + integrate::WrapNote(fmt::format("{}: {}", r.path, kEditedAdvice)) + "\n", false};
  if (r.updated) return {fmt::format("  {}: brought up to date ({})\n", r.agent, r.path), false};
  return {fmt::format("  {}: {}\n", r.agent, r.path), false};
}

// The dry-run counterpart of CharterLine: it classifies the charter and words what would happen,
// without calling InstallCharter.
std::string DescribeCharter(const std::string& p, bool can_ask) {
  auto [verdict, err] = integrate::ClassifyCharter(p);
  if (err) return fmt::format("  would fail on {}: {}\n", p, err->text());
  switch (verdict) {
    case integrate::CharterVerdict::kCharterAbsent:
      return fmt::format("  would write the {} contract block into {}\n",
                         integrate::ContractVersion(), p);
    case integrate::CharterVerdict::kCharterCurrent:
      return fmt::format("  would leave {} alone (already current)\n", p);
    case integrate::CharterVerdict::kCharterOlder:
      return fmt::format("  would bring the contract block in {} up to date ({})\n", p,
                         integrate::ContractVersion());
    case integrate::CharterVerdict::kCharterEdited:
      if (can_ask) return fmt::format("  would ask: edited by hand — {}\n", p);
      return "  " + integrate::WrapNote(fmt::format("would leave {} alone: {}", p, kEditedAdvice)) +
             "\n";
    // Leaves the switch for the message below it, which also gives the function a return for a
    // verdict outside the cases.
    case integrate::CharterVerdict::kCharterBroken:
      break;
  }
  return fmt::format(
      "  would fail on {}: the Kesh block has no end marker — it was edited by hand\n", p);
}

// Chooses how the install ends; OfferSetupFrom prints it later. The tests go from reasons to stay
// quiet, through the folder the command was run in, to the plan check and the terminal, and the
// first match decides.
SetupPlan PlanSetupOffer(const InstallOpts& opts, const onboard::Selection& sel, bool unanswered,
                         bool failed) {
  SetupPlan plan;
  if ((opts.open && !opts.open->daemonFix.empty()) || opts.via == "app") return plan;
  // The repository question got no answer and nothing is writable, so there is no repository to
  // offer set-up for.
  if (unanswered && sel.Writable().empty()) return plan;
  char buf[4096];
  // getcwd fails when the folder is gone or its path does not fit the buffer. The empty cwd then
  // leaves root empty, and the plan becomes kNext.
  plan.cwd = ::getcwd(buf, sizeof buf) != nullptr ? buf : "";
  plan.root = plan.cwd.empty() ? "" : gitenv::Toplevel(plan.cwd);
  if (plan.root.empty() || !sel.IsWritable(plan.root)) {
    plan.row = SetupRow::kNext;
    return plan;
  }
  // CanAsk is not needed here, because an install from the app has already returned.
  const bool terminal = TerminalCanAskFn()(InFd(opts));
  const DeclaredNamesHere here = DeclaredHere(plan.cwd);
  // Unreadable declarations count as none declared, so the plan check is skipped and set-up can
  // still be offered.
  const bool declared = here.readable && !here.names.empty();
  // A dry run does not read the store, so it stops at a row that leaves open whether a plan
  // exists.
  if (declared && opts.dryRun) {
    plan.row = terminal ? SetupRow::kDryDeclaredTerminal : SetupRow::kDryDeclared;
    return plan;
  }
  // Tested before the terminal, so a repository with a plan in motion is not told to run set-up
  // even where nobody can be asked.
  if (declared && planInMotionHereFn()(opts.stateDir, plan.cwd)) {
    plan.row = SetupRow::kPlanInMotion;
    return plan;
  }
  if (!terminal) {
    plan.row = SetupRow::kNoTerminal;
    return plan;
  }
  plan.row = SetupRow::kTerminal;
  // The launch is prepared now although it starts last: a refusal changes the row, and firstNote
  // then no longer puts the icons question off in favour of an offer that cannot be made. A dry
  // run or a failed install does not launch, so nothing is prepared.
  if (!opts.dryRun && !failed) {
    LaunchOrRefusal l = setupLaunchFn()();
    if (!l.refusal.empty()) {
      plan.row = SetupRow::kRefused;
      plan.why = std::move(l.refusal);
    } else {
      plan.launch = std::move(l.launch);
    }
  }
  return plan;
}

// At least one flag must be true, or the command would name no option; firstNote returns earlier
// when both are false. With both, the command ends in `--charts --icons`.
std::string setupFirstHow(bool icons, bool charts) {
  std::vector<std::string> flags;
  if (charts) flags.emplace_back("--charts");
  if (icons) flags.emplace_back("--icons");
  return fmt::format(" An install where setup is not offered asks; `kesh integrate install {}` draws them now.",
                     fmt::join(flags, " "));
}

// Gives the icons step its reason for not asking, or an empty note when set-up will not be offered
// and the step should go ahead. The second value is true only where a dry run cannot tell whether
// the offer would be made.
std::pair<std::string, bool> SetupPlan::firstNote(bool dryRun, bool icons, bool charts) const {
  if (!icons && !charts) return {"", false};
  if (row == SetupRow::kTerminal) {
    return {std::string(dryRun ? "would not ask now, because this install would end by offering to set up this "
                                 "repository."
                               : "not asked now, because this install ends by offering to set up this repository.") +
                setupFirstHow(icons, charts),
            false};
  }
  if (row == SetupRow::kDryDeclaredTerminal) {
    return {"would not ask now, because this install would end by offering to set up this repository, unless this "
            "repository already has a plan — a dry run does not read the store." +
                setupFirstHow(icons, charts),
            true};
  }
  return {"", false};
}

std::function<int()>& CharterStdin() {
  static std::function<int()> fn = [] { return STDIN_FILENO; };
  return fn;
}

// Finds a name that reaches the built-in set-up agent from this folder. The short `setup` is the
// default; when the declarations cannot be read, a clash cannot be ruled out, so the full name is
// used.
std::string SetupCommandFrom(const std::string& folder) {
  if (folder.empty()) return "kesh run setup";
  const DeclaredNamesHere here = DeclaredHere(folder);
  if (!here.readable) return "kesh run kesh-setup";
  auto has = [&](std::string_view name) {
    return std::find(here.names.begin(), here.names.end(), name) != here.names.end();
  };
  // "setup" reaches the built-in only while it keeps its own name and no
  // agent here is called "setup".
  for (const builtins::Local& local : builtins::Here(has)) {
    if (local.agent->Name != "kesh-setup") continue;
    // If an agent here is itself called `setup`, the short form would reach that one, so the
    // built-in's local name is given instead.
    if (local.IsRenamed() || has("setup")) return "kesh run " + local.Name;
  }
  return "kesh run setup";
}

// Repeats the failed steps between a heading and a closing line. The heading ends in a colon when
// steps follow and in a full stop when none were collected, which is also the case when opts
// carries no collector. In a dry run each line is prefixed with "would print: ".
void SayFailedList(const InstallOpts& opts, std::string_view heading, std::string_view last) {
  auto say = [&](std::string_view line) {
    opts.Print(fmt::format("{}{}\n", opts.dryRun ? "would print: " : "", line));
  };
  const std::vector<FailedStep> steps =
      opts.failed ? opts.failed->steps : std::vector<FailedStep>{};
  say(fmt::format("{}{}", heading, steps.empty() ? "." : ":"));
  for (const FailedStep& f : steps) {
    say("  " + f.line);
    if (!f.note.empty()) say("        " + f.note);
    if (!f.fix.empty()) say("        " + f.fix);
  }
  say(last);
}

// Acts on the planned row with the final exit code. Steps after the planning may have failed, so
// rows that offer or refuse set-up still look at code first and list the failures instead.
int OfferSetupFrom(const SetupPlan& plan, const InstallOpts& opts, int code) {
  const std::string command = SetupCommandFrom(plan.cwd);
  const std::string next = fmt::format("next: `{}`", command);
  auto say = [&](std::string_view line) {
    opts.Print(fmt::format("{}{}\n", opts.dryRun ? "would print: " : "", line));
  };
  const std::string go_on = fmt::format(
      "next: fix what failed, then run `kesh integrate install` again — or go on with `{}`",
      command);
  auto say_failed = [&] {
    SayFailedList(opts, "setup was not offered, because a step of this install failed", go_on);
  };
  const std::string dry_pattern =
      "would {} unless this repository already has a plan — a dry run does not read the store";
  // Names no runtime, because a dry run prepares no launch to take it from.
  const std::string question =
      "start setup now? It opens a session that sets up this repository. [y/N]";
  switch (plan.row) {
    case SetupRow::kSilent:
      return code;
    case SetupRow::kNext:
      if (code == 0) say(next);
      else SayFailedList(opts, "a step of this install failed", go_on);
      return code;
    case SetupRow::kPlanInMotion:
      // A successful install ends without a further line here, and after a failure the advice
      // leaves out the set-up command, since a plan is already in motion.
      if (code != 0)
        SayFailedList(opts, "a step of this install failed",
                      "next: fix what failed, then run `kesh integrate install` again");
      return code;
    case SetupRow::kDryDeclared:
    case SetupRow::kDryDeclaredTerminal:
      if (code != 0) {
        // The pattern is a run-time string, so fmt needs it wrapped to skip its compile-time
        // check.
        opts.Print(fmt::format(fmt::runtime(dry_pattern),
                               "say setup was not offered, list what failed and how to go on,") +
                   "\n");
      } else if (plan.row == SetupRow::kDryDeclared) {
        opts.Print(fmt::format(fmt::runtime(dry_pattern), "print the next command") + "\n");
      } else {
        opts.Print("would then ask, unless this repository already has a plan (a dry run does "
                   "not read the store): " + question + "\n");
      }
      return code;
    case SetupRow::kNoTerminal:
      if (code == 0) say(next);
      else say_failed();
      return code;
    case SetupRow::kTerminal:
      if (code != 0) {
        say_failed();
      } else if (opts.dryRun) {
        opts.Print("would then ask: " + question + "\n");
      } else {
        opts.Print(fmt::format("kesh-setup sets up this repository: {}\n", plan.root));
        const std::string_view session = plan.launch.Runtime == "codex" ? "a Codex session"
                                         : plan.launch.Runtime.empty() ? "a session"
                                                                       : "a Claude Code session";
        YesNoReader reader(InFd(opts));
        // On yes the session's own code becomes the code of the whole install. Any other answer
        // prints the command and returns code, which is 0 here.
        if (reader.Ask(opts.Out(), fmt::format("start setup now? It opens {} that sets up this "
                                               "repository. [y/N] ",
                                               session)))
          return startRun(plan.launch);
        say(next);
      }
      return code;
    case SetupRow::kRefused:
      // The refusal was found while nothing had failed, but a later step may have failed since;
      // that failure is then reported in place of the refusal.
      if (code != 0) {
        say_failed();
        return code;
      }
      Put(stderr, fmt::format("kesh run: {}\n", plan.why));
      // The command was just refused: name it only as the step after the fix.
      say(fmt::format("next: fix what stopped `kesh run` above, then `{}`", command));
      // A set-up session that cannot start does not make the install itself a failure.
      return 0;
  }
  return code;
}

LaunchOrRefusal SetupLaunch() { return buildRunLaunchFor("kesh-setup", "", "", {}, enrichedPATH()); }

// Failing to open the store and failing to query it both come back as an error, which the caller
// words. The store is closed only after the query, because plans is reached through it.
Result<bool> ReadPlanInMotion(const config::Config& cfg, const std::string& repository) {
  Result<std::unique_ptr<work::SQLite>> store = workbridge::OpenWorkStoreReader(cfg);
  if (!store) return std::unexpected(store.error());
  work::PlanExistence* plans = (*store)->Capabilities().plan_existence;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kPlanCheckLimit);
  Result<bool> has = plans->HasPlanSetInMotion(ctx, repository);
  cancel();
  workbridge::CloseStore(store->get());
  return has;
}

// Answers true only when the store was read and has such a plan. No repository identity, no store
// and a failed read all give false, so set-up can still be offered.
bool PlanInMotionHere(const std::string& state_dir, const std::string& folder) {
  const std::string repo = workbridge::RepositoryIDOf(folder);
  if (repo.empty()) return false;
  config::Config cfg = config::Load();
  // The install's own state folder takes precedence over the configured one, so the check looks at
  // the store belonging to this install.
  if (!state_dir.empty()) cfg.StateDir = state_dir;
  if (!workbridge::WorkStoreExists(cfg)) return false;
  Result<bool> has = ReadPlanInMotion(cfg, repo);
  if (!has) {
    Put(stderr, fmt::format("kesh: the plan check could not read work.db: {} — treating it as no plan\n",
                            has.error().text()));
    return false;
  }
  return *has;
}

// Returned by reference, so assigning to it replaces the launcher that PlanSetupOffer calls.
std::function<LaunchOrRefusal()>& setupLaunchFn() {
  static std::function<LaunchOrRefusal()> fn = SetupLaunch;
  return fn;
}

std::function<bool(const std::string&, const std::string&)>& planInMotionHereFn() {
  static std::function<bool(const std::string&, const std::string&)> fn = PlanInMotionHere;
  return fn;
}

// sel is a copy: the steps note their writes in it without touching the caller's selection. code
// brings in the result of the earlier steps, and a non-zero value both rules out the set-up offer
// and is kept by most later steps, which set it only while it is 0.
int FinishInstall(const InstallOpts& opts, onboard::Selection sel, bool unanswered, int code) {
  std::map<std::string, std::set<std::string>> changed;
  std::vector<CharterWrite> writes;
  // Files the re-stamping and the icons step note are replayed from here.
  const onboard::Selection before_files = sel;
  int restamped = 0;
  if (ChartersStep(opts, sel, changed, writes, restamped) != 0) code = 1;
  const SetupPlan plan = PlanSetupOffer(opts, sel, unanswered, code != 0);
  // Set-up will not be offered after a failure, so the icons question is
  // then asked rather than left to it.
  setupFirstNote first;
  if (code == 0) first = [&](bool icons, bool charts) { return plan.firstNote(opts.dryRun, icons, charts); };
  const assetsResult assets_step = installAssets(opts, sel, sel.Writable(), first);
  if (code == 0) code = assets_step.rc;
  opts.Print("\n");
  const MapsResult maps = InstallAgentMaps(sel.Writable(), opts);
  if (code == 0) code = maps.code;
  bool saved_ok = true;
  // The file is rewritten only when something was recorded, and not at all in a dry run.
  if (!opts.dryRun && (!changed.empty() || assets_step.recorded || maps.recorded || restamped > 0)) {
    // The writes are applied again to the file as it stands under the lock,
    // so an answer another process saved meanwhile stays: the charters'
    // writes, then every repository entry the icons step changed.
    const Time now = opts.Now();
    Result<onboard::Selection> saved =
        onboard::UpdateSelection(opts.stateDir, [&](onboard::Selection& file) -> Status {
          for (const CharterWrite& w : writes) file.NoteWritten(w.repo, w.charter, w.version, now);
          if (assets_step.recorded || restamped > 0) ReplayAssets(before_files, sel, file);
          return Ok();
        });
    if (!saved) {
      // A record that could not be saved sets the code even if an earlier step had already failed.
      saved_ok = false;
      code = opts.stepFailed("Install record",
                             fmt::format("could not record what was written: {}",
                                         saved.error().text()),
                             "", "");
    }
  }
  // The background drawing works from the draw list in the saved record, so it must not start
  // before the save or after a failed one. With nothing to save, saved_ok is still true.
  if (saved_ok) {
    // The call runs whatever the code is; only its result is dropped when something failed before.
    if (const int later = startLaterDraw(opts); code == 0) code = later;
  }
  opts.Print("\nopen a new session in either runtime and run `kesh sessions` to see it register.\n"
             "new sessions read the announce guidance from their memory file automatically;\n"
             "sessions already running read their instructions before this existed — run\n"
             "`kesh catch-up` for what they are missing and the line to paste into each.\n");
  // Filled in before InstallReport runs, so that the report can find the command when the
  // repository question is still open.
  if (unanswered && sel.Writable().empty() && opts.open)
    opts.open->reposFix = "kesh integrate install --repos <path,…>";
  opts.Print("\n");
  // The report's failure counts only when nothing failed before.
  if (const int report = InstallReport(opts, sel); code == 0) code = report;
  return OfferSetupFrom(plan, opts, code);
}

}  // namespace kesh::cli
