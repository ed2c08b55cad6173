/*
 * Plans, asks about and carries out the drawing of missing agent icons and the re-authoring of
 * flow charts for the repositories picked in an install. installAssets builds one work list,
 * rememberAssets fills its pending lists from the answers kept in the Selection, and the later
 * stages either empty those lists or act on them. Flags are applied first, then the set-up-first
 * note, then a runtime is picked, and only then may the single combined question be put. The
 * pending totals are held apart from the lists, so code that clears a list must also zero its
 * total.
 */
#include "cli/install/install_assets.h"

#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>

#include "assets/assets.h"
#include "assets/progress.h"
#include "base/path.h"
#include "base/strings.h"
#include "integrate/notes.h"
#include "integrate/rulebook_steps.h"
#include "cli/agentparts/chart_home.h"
#include "cli/install/install_charts.h"
#include "cli/install/install_draw.h"
#include "cli/install/yes_no.h"
#include "cli/install/install_style.h"
#include "cli/install/integrate_draw.h"
#include "cli/install/repos_question.h"
#include "places/flowchart_rows.h"
#include "platform/words.h"
#include "runtimes/choice.h"

namespace kesh::cli {

namespace {

constexpr std::string_view kAssetsHeading = "Agent icons and flow charts (the icon is the agent's picture; the chart is its process)";

std::string Plural(int n) { return n == 1 ? "" : "s"; }

bool In(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The same descriptor feeds the terminal test and both readers, so the input that is tested is the
// input that is read.
int AssetsFd(const InstallOpts& opts) { return opts.in != nullptr ? ::fileno(opts.in) : STDIN_FILENO; }

std::string YearMonthDay(Time t) {
  const Civil c = ToCivil(t);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

// "icons and the charts", "charts" or "icons".
std::string What(bool icons, bool charts) {
  if (icons && charts) return "icons and the charts";
  // With neither flag set this would still say icons; both callers check first that at least one
  // is true.
  return charts ? "charts" : "icons";
}

// Keeps a refusal apart from silence: {false, true} is a no given at a terminal and is remembered,
// while {false, false} means nobody could be asked, so nothing is recorded and a later install may
// still ask.
struct answered {
  bool yes = false;
  bool answered = false;
};

// Puts one question for both halves. The counts cover only the halves being asked, so a half that
// a flag has already settled comes in as 0 and drops out of the wording.
answered assetsAnswered(const InstallOpts& opts, int icons, int charts, const runtimes::Choice& choice,
                        YesNoReader& reader) {
  // An install that came through the app is not prompted, whatever its input is: the terminal test
  // is not even run.
  if (opts.via != "app" && TerminalCanAskFn()(AssetsFd(opts))) {
    const bool yes = reader.Ask(opts.Out(), "  " + assetsQuestion(icons, charts, choice) + " ");
    if (!yes)
      opts.PrintWrapped("not drawn. The agents without an icon keep their placeholder and the charts "
                        "stay as they are; `kesh agent icon <name>` and `kesh flowchart author <name>` do either one "
                        "whenever you want it.");
    return {yes, true};
  }
  // Names the flags that would have answered. With 2 icons and 1 chart both pairs are listed, with
  // 0 icons only the chart pair; the caller sees to it that at least one half is being asked.
  std::string missing;
  if (icons > 0) {
    missing = "neither --icons nor --no-icons was given";
    if (charts > 0) missing += ", nor --charts / --no-charts";
  } else {
    missing = "neither --charts nor --no-charts was given";
  }
  opts.PrintWrapped(fmt::format(
      "skipped: there is no terminal to ask on and {}, and {} run(s) on your plan is not something to assume. The "
      "agents keep their placeholder, and the charts stay as they are.",
      missing, icons + charts));
  return {false, false};
}

// Empties only the pending lists; missingIcons stays as planned. The caller zeroes its own count.
void ClearIcons(std::vector<assetWork>& work) {
  for (assetWork& w : work) w.pendingIcons.clear();
}
void ClearCharts(std::vector<assetWork>& work) {
  for (assetWork& w : work) w.pendingCharts.clear();
}

// Reads the pending lists, so a half that a flag refused or the set-up note dropped is already
// gone from the description.
void DescribeDry(const InstallOpts& opts, const std::vector<assetWork>& work) {
  for (const assetWork& w : work) {
    if (!w.pendingIcons.empty()) {
      opts.Print(fmt::format("  {}: would draw {}\n", w.repo, w.pendingIcons.size()));
      for (const std::string& agent : w.pendingIcons)
        opts.Print(fmt::format("    would write {}\n", assets::IconPath(w.repo, agent)));
    }
    if (!w.pendingCharts.empty()) {
      opts.Print(fmt::format("  {}: would re-author {}\n", w.repo, w.pendingCharts.size()));
      for (const assets::ChartNeed& n : w.pendingCharts)
        opts.Print(fmt::format("    would write {} — {}\n", assets::ChartPath(w.repo, n.Agent), n.Reason));
    }
  }
}

}  // namespace

std::string chartReasons(const std::vector<assets::ChartNeed>& needs) {
  std::vector<std::string> parts;
  for (const assets::ChartNeed& n : needs) parts.push_back(fmt::format("{} ({})", n.Agent, n.Reason));
  return fmt::format("{}", fmt::join(parts, ", "));
}

// A zero count leaves its half out: (1, 0) gives "draw 1 icon", and two zeros give an empty
// string.
std::string assetsAsk(int icons, int charts) {
  std::vector<std::string> parts;
  if (icons > 0) parts.push_back(fmt::format("draw {} icon{}", icons, Plural(icons)));
  if (charts > 0) parts.push_back(fmt::format("re-author {} flow chart{}", charts, Plural(charts)));
  return fmt::format("{}", fmt::join(parts, " and "));
}

std::string assetsQuestion(int icons, int charts, const runtimes::Choice& choice) {
  std::string ask = assetsAsk(icons, charts);
  // Turns "draw 2 icons" into "Draw 2 icons" by ASCII arithmetic; the empty check has to come
  // before ask[0] is looked at.
  if (!ask.empty() && ask[0] >= 'a' && ask[0] <= 'z') ask[0] = static_cast<char>(ask[0] - 'a' + 'A');
  return fmt::format("{} now with {} ({}), {}? [y/N]", ask, choice.Exe, choice.How, assets::Estimate(icons, charts));
}

// Judges each half of each repository by its own record. No record, or one with a failure, makes
// everything missing pending; a clean no leaves only what its covered list lacks; a clean yes
// offers again whatever is still missing. Expects a freshly planned work list, because the no
// branch for icons appends to pendingIcons where the others assign.
assetsMemory rememberAssets(const onboard::Selection& sel, std::vector<assetWork>& work) {
  assetsMemory mem;
  for (assetWork& w : work) {
    if (w.missingIcons.empty() && w.charts.empty()) continue;
    const std::string n = path::Base(w.repo);
    std::vector<assetNote> notes;
    // all_settled falls as soon as one half has something pending, so the closing "you said no"
    // note appears only when every half with work is covered by a refusal. settled_at carries the
    // date it quotes.
    bool looked = false, all_settled = true;
    std::optional<Time> settled_at;
    if (!w.missingIcons.empty()) {
      looked = true;
      const std::optional<onboard::IconsAnswer> a = sel.IconsFor(w.repo);
      if (!a) {
        w.pendingIcons = w.missingIcons;
        all_settled = false;
      } else if (!a->failure.empty()) {
        // The failure is tested before the answer, so a yes that broke off brings back all missing
        // icons and quotes its text.
        w.pendingIcons = w.missingIcons;
        all_settled = false;
        notes.push_back({"icons", fmt::format("{}: the last run did not finish — {}. Asking again, because that is "
                                              "the reason to.",
                                              n, a->failure)});
      } else if (a->answer == "no") {
        // With bo and cy covered and dee newly missing, only dee becomes pending and is named. If
        // all are covered the list stays empty and the refusal's date is kept.
        for (const std::string& agent : w.missingIcons)
          if (!In(a->covered, agent)) w.pendingIcons.push_back(agent);
        if (!w.pendingIcons.empty()) {
          all_settled = false;
          notes.push_back({"icons", fmt::format("{}: new since you said no — {}.", n,
                                                fmt::join(w.pendingIcons, ", "))});
        } else {
          settled_at = a->at;
        }
      } else {
        // A yes does not silence the question: all that is still missing is pending again. The
        // note names only agents outside the covered list, so a plain repeat prints none.
        w.pendingIcons = w.missingIcons;
        all_settled = false;
        std::vector<std::string> fresh;
        for (const std::string& agent : w.missingIcons)
          if (!In(a->covered, agent)) fresh.push_back(agent);
        if (!fresh.empty())
          notes.push_back({"icons", fmt::format("{}: new since the last run — {}.", n, fmt::join(fresh, ", "))});
      }
    }
    if (!w.charts.empty()) {
      looked = true;
      const std::optional<onboard::IconsAnswer> a = sel.ChartsFor(w.repo);
      // Charts are matched by chartKey, which joins the agent to its sources key: a covered
      // cy@aaaaaaaaaaaa does not match cy@bbbbbbbbbbbb, so an edited charter counts as new.
      // Without a record this list stays empty and the first branch below takes all the charts.
      std::vector<assets::ChartNeed> uncovered;
      if (a)
        for (const assets::ChartNeed& need : w.charts)
          if (!In(a->covered, chartKey(need))) uncovered.push_back(need);
      if (!a) {
        w.pendingCharts = w.charts;
        all_settled = false;
      } else if (!a->failure.empty()) {
        w.pendingCharts = w.charts;
        all_settled = false;
        notes.push_back({"charts", fmt::format("{}: the last chart run did not finish — {}. Asking again, because "
                                               "that is the reason to.",
                                               n, a->failure)});
      } else if (a->answer == "no") {
        w.pendingCharts = uncovered;
        if (!uncovered.empty()) {
          all_settled = false;
          notes.push_back({"charts", fmt::format("{}: charts changed since you said no — {}.", n,
                                                 chartReasons(uncovered))});
        } else if (!settled_at) {
          // When both halves are settled, the date of the icons' refusal is the one shown.
          settled_at = a->at;
        }
      } else {
        w.pendingCharts = w.charts;
        all_settled = false;
        if (!uncovered.empty())
          notes.push_back({"charts", fmt::format("{}: charts changed since the last run — {}.", n,
                                                 chartReasons(uncovered))});
      }
    }
    if (looked && all_settled && settled_at)
      notes.push_back({"", fmt::format("{}: you said no on {}, and nothing has been declared since — not asked again.",
                                       n, YearMonthDay(*settled_at))});
    mem.notes.insert(mem.notes.end(), notes.begin(), notes.end());
    mem.icons += static_cast<int>(w.pendingIcons.size());
    mem.charts += static_cast<int>(w.pendingCharts.size());
  }
  return mem;
}

// Runs the gates in order and returns at the first one that leaves nothing to do. Each exit leaves
// rc at 0, and a failed drawing is kept in the remembered answer instead. recorded may already be
// true on an early return, when a flag's no was noted before a later gate stopped the rest.
assetsResult installAssets(const InstallOpts& opts, onboard::Selection& sel, const std::vector<std::string>& writable,
                           const setupFirstNote& first) {
  assetsResult res;
  opts.Print(fmt::format("{}\n", kAssetsHeading));
  if (writable.empty()) {
    opts.PrintWrapped("no repository was selected, so no agent was looked at. Until an icon exists a placeholder "
                      "stands in, which says so.");
    return res;
  }
  std::vector<assetWork> work = planAssets(writable);
  int declared = 0, missing_icons = 0, stale = 0, missing_charts = 0, needs = 0;
  for (const assetWork& w : work) {
    // needs counts charts that can be re-authored, while stale and missing count how the charts
    // stand. An agent without a charter can raise missing and leave needs at 0, which is why the
    // exits below test them separately.
    needs += static_cast<int>(w.charts.size());
    // Stale and missing as kesh health counts them, from the same rows.
    const ChartTally t = TallyCharts(places::DeclaredChartRows({w.repo}, opts.Now()));
    const int s = static_cast<int>(t.stale.size()), m = static_cast<int>(t.missing.size());
    const int d = static_cast<int>(w.declared.size());
    const int mi = static_cast<int>(w.missingIcons.size());
    // Two missing icons among three declared agents print as "1 have an icon".
    opts.Print(fmt::format("  {}   {} agent{} declared · {} have an icon · {}\n", w.repo, d, Plural(d), d - mi,
                           chartsPhrase(s, m)));
    declared += d;
    missing_icons += mi;
    stale += s;
    missing_charts += m;
  }
  if (declared == 0) {
    opts.PrintWrapped("no agent is declared in the repositories you selected — `kesh agent new <name>` creates one.");
    return res;
  }
  if (missing_icons == 0 && stale + missing_charts == 0 && needs == 0) {
    opts.PrintWrapped("every declared agent already has a committed icon and a current flow chart — nothing to draw, "
                      "nothing to re-author, and nothing asked.");
    return res;
  }
  // A chart is re-authored from its charter: one with none is not offered.
  if (missing_icons == 0 && needs == 0) {
    opts.PrintWrapped("every declared agent already has a committed icon, and no stale or missing chart has a charter "
                      "to re-author it from — nothing asked; the flow charts lines above say what each one needs.");
    return res;
  }
  // One timestamp serves all answers noted in this run.
  const Time now = opts.Now();
  assetsMemory mem = rememberAssets(sel, work);
  int pend_icons = mem.icons, pend_charts = mem.charts;

  std::optional<bool> icons_answer = opts.icons;
  bool implied = false;
  // A bare --no-charts also declines the icons, and implied marks that nobody said so outright. It
  // does not work the other way: --no-icons alone leaves the chart question open. Comparing an
  // unset optional with false gives false, so the test needs the flag itself.
  if (!icons_answer && opts.charts == false) {
    icons_answer = false;
    implied = true;
  }
  // A half is asked about only if no flag answered it and something is pending. Both values are
  // settled before the hook runs, since it words its note from them.
  const bool ask_icons = !icons_answer && pend_icons > 0;
  const bool ask_charts = !opts.charts && pend_charts > 0;
  std::pair<std::string, bool> first_note;
  if (first) first_note = first(ask_icons, ask_charts);
  // The pair's second member marks a hedge. A firm note replaces the question, but only for the
  // halves that would have been asked, so a half switched on by a flag still goes ahead. A hedge
  // is printed in a dry run alone; a real run goes on to ask.
  const bool firm = !first_note.first.empty() && !first_note.second;
  const bool drop_icons = firm && ask_icons;
  const bool drop_charts = firm && ask_charts;
  for (const assetNote& n : mem.notes) {
    // A note saying why something is asked again makes no sense once the question is dropped.
    // Notes with an empty kind pass through.
    if ((n.kind == "icons" && drop_icons) || (n.kind == "charts" && drop_charts)) continue;
    opts.PrintWrapped(n.text);
  }
  if (pend_icons == 0 && pend_charts == 0) return res;

  if (icons_answer == false && pend_icons >= 1) {
    opts.PrintWrapped(fmt::format("skipped: {}. The {} agent(s) without one keep their placeholder; "
                                  "`kesh agent icon <name>` draws a real one whenever you want it.",
                                  implied ? "--no-charts" : "--no-icons", pend_icons));
    // An implied no is not remembered: the next install asks again.
    if (!opts.dryRun && !implied) {
      // Noted while the work list still holds its pending entries; ClearIcons comes after.
      noteAssetAnswer(sel, work, "icons", "no", "", now);
      res.recorded = true;
    }
    ClearIcons(work);
    pend_icons = 0;
  }
  if (opts.charts == false && pend_charts > 0) {
    opts.PrintWrapped(fmt::format("skipped: --no-charts. The {} chart(s) that are stale or missing stay as they are, "
                                  "and the app keeps saying so; `kesh flowchart author <name>` re-authors one whenever "
                                  "you want it.",
                                  pend_charts));
    if (!opts.dryRun) {
      noteAssetAnswer(sel, work, "charts", "no", "", now);
      res.recorded = true;
    }
    ClearCharts(work);
    pend_charts = 0;
  }
  if (pend_icons == 0 && pend_charts == 0) return res;
  // A supplied iconRuntime passes this guard. Refusals given by flag were noted above and survive
  // this exit.
  if (!opts.iconRuntime && integrate::RuntimesGuarded()) {
    opts.PrintWrapped("skipped: KESH_SKIP_RUNTIMES is set and this is not the machine's real home, so no runtime was "
                      "resolved and no icon or flow chart was authored.");
    return res;
  }
  bool asking_icons = ask_icons, asking_charts = ask_charts;
  if (drop_icons || drop_charts) {
    opts.PrintWrapped(first_note.first);
    // Cleared without noting an answer: the owner was never asked, so a later install can still
    // ask.
    if (drop_icons) {
      ClearIcons(work);
      pend_icons = 0;
      asking_icons = false;
    }
    if (drop_charts) {
      ClearCharts(work);
      pend_charts = 0;
      asking_charts = false;
    }
    if (pend_icons == 0 && pend_charts == 0) return res;
  }

  LineReader lines(AssetsFd(opts));
  YesNoReader yes_no(AssetsFd(opts));
  guidanceGuide guide;
  // Guidance is used only by the icon branches, so with charts alone pending the default guide is
  // enough.
  if (pend_icons > 0) guide = settleGuidance(opts, work, writable, lines);
  const runtimechoice::Resolved picked = opts.pickRuntime();
  if (!picked.refusal.empty()) {
    opts.PrintWrapped("skipped: " + opts.AbsentOnceText(picked.refusal) +
                      ". The agents without an icon keep their placeholder, and the charts stay as they "
                      "are.");
    return res;
  }
  opts.PrintWrapped("runtime: " + runtimes::Where(picked.choice));
  // The question counts only what it will decide: with --icons given and one chart unanswered,
  // this makes 0 icons and 1 chart.
  const int asked_icons = asking_icons ? pend_icons : 0;
  const int asked_charts = asking_charts ? pend_charts : 0;

  // Ends before the question and before any yes is noted. The estimate uses the full pending
  // totals, including halves that a flag accepted, whereas the would-ask line uses the asked
  // counts.
  if (opts.dryRun) {
    DescribeDry(opts, work);
    if (asking_icons || asking_charts) {
      if (!first_note.first.empty() && first_note.second) {
        opts.PrintWrapped(first_note.first);
      } else if (opts.via != "app" && TerminalCanAskFn()(AssetsFd(opts))) {
        opts.Print(fmt::format("  would ask: {}\n", assetsQuestion(asked_icons, asked_charts, picked.choice)));
      }
    }
    opts.PrintWrapped(fmt::format("a dry run calls no coding runtime and spends nothing on your plan. The real run "
                                  "would take {}.",
                                  assets::Estimate(pend_icons, pend_charts)));
    return res;
  }
  // Without a LaterDraw to fill, drawLater has no effect and the drawing happens here.
  const bool later = opts.drawLater && opts.later;
  if (!later) {
    // Checked before the question, so that nobody says yes to a drawing that will not start. A
    // hand-off skips the check because startLaterDraw reports a running drawing itself.
    if (std::optional<assets::Progress> running = assets::Running(opts.stateDir)) {
      opts.PrintWrapped(fmt::format("a drawing is already running in the background (pid {}, {} of {} done), so this "
                                    "install draws nothing beside it; {} shows how far it is, and the "
                                    "next install asks about anything it did not draw.",
                                    running->pid, running->done, running->total, platform::kWords.health_place));
      return res;
    }
  }
  bool do_icons = icons_answer == true && pend_icons > 0;
  bool do_charts = opts.charts == true && pend_charts > 0;
  const std::string& name = picked.choice.Name;
  if (do_icons) opts.Print(fmt::format("  --icons: drawing the {} missing icon(s) with {}.\n", pend_icons, name));
  if (do_charts) opts.Print(fmt::format("  --charts: re-authoring the {} flow chart(s) with {}.\n", pend_charts, name));
  if (asking_icons || asking_charts) {
    const answered a = assetsAnswered(opts, asked_icons, asked_charts, picked.choice, yes_no);
    // Only asked halves take the typed answer, so a no does not undo a half that a flag turned on.
    if (asking_icons) do_icons = a.yes;
    if (asking_charts) do_charts = a.yes;
    // A yes is not noted here but after the work, together with its failure text, or at the
    // hand-off.
    if (a.answered && !a.yes) {
      if (asking_icons) noteAssetAnswer(sel, work, "icons", "no", "", now);
      if (asking_charts) noteAssetAnswer(sel, work, "charts", "no", "", now);
      res.recorded = true;
    }
  }
  if (!do_icons && !do_charts) return res;

  if (later) {
    LaterDraw& hand = *opts.later;
    // Styles are settled now although the drawing waits, and the returned map is dropped: the call
    // is made for what it leaves in the repository.
    if (do_icons) {
      (void)settleStyles(opts, work, guide, picked.runner);
      noteAssetAnswer(sel, work, "icons", "yes", "", now);
      // The draw list sits in the same record as the answer, so the yes is noted first and the
      // list added to it.
      leaveToDraw(sel, work, "icons");
      hand.icons += pend_icons;
    }
    if (do_charts) {
      noteAssetAnswer(sel, work, "charts", "yes", "", now);
      leaveToDraw(sel, work, "charts");
      hand.charts += pend_charts;
    }
    hand.runtime = name;
    hand.runtimePath = opts.runtimePath;
    opts.PrintWrapped("--draw-later: the " + What(do_icons, do_charts) +
                      " are drawn in the background once install has finished.");
    res.recorded = true;
    return res;
  }

  // A settled record of an earlier drawing would outlive this one's result.
  (void)assets::ClearSettled(opts.stateDir);
  bool drew = false, wrote = false;
  if (do_icons) {
    const std::map<std::string, iconStyle> styles = settleStyles(opts, work, guide, picked.runner);
    const drawResult r = drawIcons(opts, sel, work, guide, styles, name, picked.runner, nullptr);
    // Noted after the run so that the failure text goes in with the yes; a non-empty text makes
    // the next rememberAssets offer the icons again and quote it.
    noteAssetAnswer(sel, work, "icons", "yes", r.failure, now);
    drew = r.done;
    res.recorded = true;
  }
  if (do_charts) {
    const drawResult r = authorCharts(opts, sel, work, name, picked.runner, nullptr);
    noteAssetAnswer(sel, work, "charts", "yes", r.failure, now);
    wrote = r.done;
    res.recorded = true;
  }
  if (drew || wrote)
    opts.PrintWrapped("the " + What(drew, wrote) +
                      " are in your working tree, uncommitted — commit them with your work and the whole team sees "
                      "them. Uninstall names them and never removes them.");
  return res;
}

}  // namespace kesh::cli
