/*
 * Draws the icons and charts whose "yes" answers are still open, and records the outcome.
 * runIntegrateDraw parses the words and either starts a detached drawing or calls integrateDraw,
 * which takes the drawing lock, narrows the planned work with pendingDraw, resolves a runtime and
 * runs the icon loop, then the chart loop. Both loops report through one hook that keeps the
 * progress record and collects what was drawn. Only after them are the results applied to the
 * selection file, read again under its own lock. noteDraw and leaveToDraw edit the remembered draw
 * lists, and startLaterDraw is the entry for an install that put its drawing off.
 */
#include "cli/install/integrate_draw.h"

#include <unistd.h>

#include <fmt/format.h>
#include <map>
#include <set>

#include "assets/background.h"
#include "assets/progress.h"
#include "base/strconv.h"
#include "integrate/notes.h"
#include "integrate/rulebook_steps.h"
#include "cli/agentparts/agent_icon.h"
#include "cli/install/asset_work.h"
#include "cli/install/install_draw.h"
#include "cli/install/install_style.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "onboard/selection_file.h"
#include "platform/words.h"
#include "runtimes/choice.h"
#include "styleguide/styleguide.h"

namespace kesh::cli {

namespace {

constexpr std::string_view kDrawPrefix = "kesh integrate draw: ";

constexpr std::string_view kDrawUsage =
    "kesh integrate draw — draw the icons and charts install was told yes for\n"
    "\n"
    "  kesh integrate draw                draw them here, one line each\n"
    "  kesh integrate draw --background   start the same drawing detached and\n"
    "                                     return at once; `kesh health` shows\n"
    "                                     how far it is\n"
    "  --runtime claude|codex             which coding runtime draws them\n"
    "  --runtime-path <path>              the EXACT executable to draw with\n"
    "\n"
    "One drawing runs at a time: a second start while one runs says so and exits.\n";

void PutText(std::FILE* f, std::string_view text) { Put(f, text); }

// Two blanks, the wrapped note, a line break.
void Note(std::FILE* f, std::string_view text) { PutText(f, "  " + integrate::WrapNote(text) + "\n"); }

using KeySet = std::set<std::pair<std::string, std::string>>;  // (repo, key)

// kind is the plural "icons"; any other word reads the charts' answer. The drawing hook below uses
// the singular "icon" and "chart", so passing its kind here would reach the charts.
std::optional<onboard::IconsAnswer> AnswerOf(const onboard::Selection& sel, std::string_view repo,
                                             std::string_view kind) {
  return kind == "icons" ? sel.IconsFor(repo) : sel.ChartsFor(repo);
}

// Must split kinds exactly as AnswerOf does, or noteDraw would read one answer and write it over
// the other.
void StoreAnswer(onboard::Selection& sel, std::string_view repo, std::string_view kind, onboard::IconsAnswer a) {
  if (kind == "icons") sel.NoteIcons(repo, std::move(a));
  else sel.NoteCharts(repo, std::move(a));
}

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

// An item is pending only when it is both missing and named in the draw list of a "yes". With
// missing icons {ava, bo} and a draw list of {bo, cy}, only bo is pending and the count is 1.
std::pair<int, int> pendingDraw(const onboard::Selection& sel, std::vector<assetWork>& work) {
  int icons = 0, charts = 0;
  for (assetWork& w : work) {
    // Emptied first, so a second call on the same work does not count items twice.
    w.pendingIcons.clear();
    w.pendingCharts.clear();
    if (auto a = sel.IconsFor(w.repo); a && a->answer == "yes") {
      for (const std::string& agent : w.missingIcons)
        if (Contains(a->draw, agent)) w.pendingIcons.push_back(agent);
    }
    if (auto a = sel.ChartsFor(w.repo); a && a->answer == "yes") {
      // Charts are matched by chartKey, not by agent name, so a need whose key is not in the list
      // stays out even when its agent has another entry there.
      for (const assets::ChartNeed& need : w.charts)
        if (Contains(a->draw, chartKey(need))) w.pendingCharts.push_back(need);
    }
    icons += static_cast<int>(w.pendingIcons.size());
    charts += static_cast<int>(w.pendingCharts.size());
  }
  return {icons, charts};
}

// Replaces only the draw field and keeps the rest of the answer. A repo with no answer, or with
// one other than "yes", is passed over, and left is not called for it.
void noteDraw(onboard::Selection& sel, const std::vector<assetWork>& work, std::string_view kind,
              const std::function<std::vector<std::string>(const std::string& repo)>& left) {
  for (const assetWork& w : work) {
    std::optional<onboard::IconsAnswer> a = AnswerOf(sel, w.repo, kind);
    if (!a || a->answer != "yes") continue;
    a->draw = left(w.repo);
    StoreAnswer(sel, w.repo, kind, std::move(*a));
  }
}

void leaveToDraw(onboard::Selection& sel, const std::vector<assetWork>& work, std::string_view kind) {
  std::map<std::string, std::vector<std::string>> keys;
  std::vector<assetWork> with;
  for (const assetWork& w : work) {
    std::vector<std::string> k;
    if (kind == "icons") k = w.pendingIcons;
    else
      for (const assets::ChartNeed& n : w.pendingCharts) k.push_back(chartKey(n));
    // A repo with nothing pending is dropped here, so noteDraw leaves its list as it was instead
    // of emptying it.
    if (k.empty()) continue;
    keys[w.repo] = std::move(k);
    with.push_back(w);
  }
  noteDraw(sel, with, kind, [&](const std::string& repo) { return keys[repo]; });
}

// Every word is parsed before anything starts, so a bad flag after --background still starts
// nothing. Returns 2 for a usage error, 1 when the detached start fails, and integrateDraw's own
// code when drawing here.
int runIntegrateDraw(const std::vector<std::string>& args, const std::string& stateDir) {
  bool background = false;
  drawOpts opts;
  opts.stateDir = stateDir;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--background") {
      background = true;
    } else if (a == "--runtime" || a.starts_with("--runtime=")) {
      // Only the two-word form can lack its value; the check also keeps ++i below inside args. In
      // the joined form the value is what follows the equals sign: "--runtime=codex" gives
      // "codex".
      if (a == "--runtime" && i + 1 >= args.size()) {
        PutText(stderr, std::string(kDrawPrefix) + "--runtime needs claude or codex\n");
        return 2;
      }
      opts.runtime = a == "--runtime" ? args[++i] : a.substr(std::string_view("--runtime=").size());
    } else if (a == "--runtime-path" || a.starts_with("--runtime-path=")) {
      if (a == "--runtime-path" && i + 1 >= args.size()) {
        PutText(stderr, std::string(kDrawPrefix) + "--runtime-path needs the path of a runtime executable\n");
        return 2;
      }
      opts.runtimePath = a == "--runtime-path" ? args[++i] : a.substr(std::string_view("--runtime-path=").size());
    } else if (a == "--help" || a == "-h") {
      PutText(stdout, kDrawUsage);
      return 0;
    } else if (a.size() > 1 && a[0] == '-') {
      // The size test sends a lone "-" to the branch for plain words below.
      return RefuseFlag(stderr, "integrate draw", a, {"--background"});
    } else {
      PutText(stderr, fmt::format("{}unknown flag {}\n\n{}", kDrawPrefix, Quote(a), kDrawUsage));
      return 2;
    }
  }
  if (!background) return integrateDraw(opts);
  Result<int64_t> pid = assets::startDrawInBackground(stateDir, opts.runtime, opts.runtimePath);
  if (!pid) {
    PutText(stderr, fmt::format("{}{}\n", kDrawPrefix, pid.error().text()));
    return 1;
  }
  PutText(stdout, fmt::format("drawing in the background (pid {}); {} shows how far it is, and {} "
                              "holds its lines.\n",
                              *pid, platform::kWords.health_place, assets::LogPath(stateDir)));
  return 0;
}

// Steps run in a fixed order: lock, load, plan, pick a runtime, draw, record, finish. A failed
// item does not stop the run; it is kept in progress.failures and makes the exit code 1.
int integrateDraw(const drawOpts& opts) {
  std::FILE* out = opts.out != nullptr ? opts.out : stdout;
  std::FILE* err = opts.err != nullptr ? opts.err : stderr;
  auto now = [&] { return opts.now ? opts.now() : Now(); };

  // Taken before anything is read or written, so a second drawing leaves the running one's
  // progress record alone. The local keeps it until the function returns, past the last progress
  // record.
  Result<assets::DrawLock> lock = assets::drawLock(opts.stateDir);
  if (!lock) {
    PutText(err, fmt::format("{}{}\n", kDrawPrefix, lock.error().text()));
    return 1;
  }
  PutText(out, "Agent icons and flow charts, drawn after install\n");
  Result<onboard::Selection> loaded = onboard::LoadSelection(opts.stateDir);
  if (!loaded) {
    PutText(err, fmt::format("{}could not read what install recorded: {}\n", kDrawPrefix, loaded.error().text()));
    return 1;
  }
  const std::vector<std::string> writable = loaded->Writable();
  std::vector<assetWork> work = planAssets(writable);
  const auto [pend_icons, pend_charts] = pendingDraw(*loaded, work);

  assets::Progress progress;
  progress.pid = ::getpid();
  progress.started = now();
  // Fixed before drawing starts. done counts up to it, with failed items included.
  progress.total = pend_icons + pend_charts;
  // A record that can't be written is reported and the drawing goes on; it does not touch the exit
  // code.
  auto write = [&] {
    progress.updated = now();
    if (Status st = assets::WriteProgress(opts.stateDir, progress); !st)
      PutText(out, fmt::format("  could not record how far the drawing is: {}\n", st.error().text()));
  };
  auto finish = [&] {
    progress.current.reset();
    progress.finished = now();
    write();
  };
  // A finished record with a total of 0 is still written, so a reader waiting for the end of a
  // background run sees one.
  if (progress.total == 0) {
    Note(out, "nothing to draw: no icon or chart that install was told yes for is missing or stale.");
    finish();
    return 0;
  }
  // Asked only when no picker was supplied. It returns before the first write(), so a skipped run
  // leaves no progress record.
  if (!opts.iconRuntime && integrate::RuntimesGuarded()) {
    Note(out, "skipped: KESH_SKIP_RUNTIMES is set and this is not the machine's real home, so no runtime was "
              "resolved and no icon or flow chart was authored.");
    return 0;
  }
  const runtimechoice::Resolved picked =
      opts.iconRuntime ? opts.iconRuntime(opts.runtime, opts.runtimePath)
                       : runtimechoice::resolveRuntimeIn(opts.stateDir, opts.runtime, opts.runtimePath, false);
  // The first record, with done at 0, lets readers see the total before the first item starts.
  write();
  if (!picked.refusal.empty()) {
    // Without a runtime each pending item becomes a failure with the same reason, and done jumps
    // to total. The selection file is not updated on this path, so the draw lists stay whole for
    // the next run.
    for (const assetWork& w : work) {
      for (const std::string& agent : w.pendingIcons) progress.failures.push_back({agent, "icon", picked.refusal});
      for (const assets::ChartNeed& n : w.pendingCharts) progress.failures.push_back({n.Agent, "chart", picked.refusal});
    }
    progress.done = progress.total;
    Note(out, "could not draw: " + picked.refusal + ".");
    finish();
    return 1;
  }
  Note(out, "runtime: " + runtimes::Where(picked.choice));

  guidanceGuide guide;
  std::map<std::string, iconStyle> styles;
  // Only repos with pending icons need a style. One without a readable style gets the default, and
  // guide gets an entry only when the style names guidance that can still be found.
  for (const assetWork& w : work) {
    if (w.pendingIcons.empty()) continue;
    iconStyle style = readStyle(w.repo).value_or(defaultStyle());
    if (!style.Guidance.empty()) {
      styleguide::Reopened again = styleguide::Reopen(style.Guidance, writable);
      if (again.source.Found()) guide[w.repo] = again.source;
    }
    styles[w.repo] = std::move(style);
  }

  // The loops record written files into a scratch copy; the real record is
  // made afresh under the lock below.
  onboard::Selection scratch = *loaded;
  InstallOpts loop;
  loop.stateDir = opts.stateDir;
  loop.out = out;
  loop.now = now();
  std::vector<onboard::WrittenFile> drawn_files;  // path absolute, by
  std::vector<std::string> drawn_repos;
  KeySet drawn;
  // Called with starting true to show the item as current, and with starting false once its
  // outcome is known. An empty failure means the file was drawn.
  const drawHook hook = [&](const std::string& repo, const std::string& agent, std::string_view kind, bool starting,
                            const std::string& failure) {
    if (starting) {
      progress.current = assets::Item{agent, std::string(kind)};
      write();
      return;
    }
    ++progress.done;
    if (!failure.empty()) {
      progress.failures.push_back({agent, std::string(kind), failure});
    } else if (kind == "icon") {
      // drawn_repos and drawn_files are filled in step and later read by the same index, so push
      // to both or neither.
      drawn_repos.push_back(repo);
      drawn_files.push_back({assets::IconPath(repo, agent), "install-icons", {}});
      drawn.insert({repo, agent});
    } else {
      drawn_repos.push_back(repo);
      drawn_files.push_back({assets::ChartPath(repo, agent), "install-charts", {}});
      // The hook names only the agent, while chart draw lists hold chartKey values, so the keys
      // are looked up in the repo's pending charts. Inserting the agent name alone would leave a
      // drawn chart on the list.
      for (const assetWork& w : work)
        if (w.repo == repo)
          for (const assets::ChartNeed& n : w.pendingCharts)
            if (n.Agent == agent) drawn.insert({repo, chartKey(n)});
    }
    write();
  };
  // Icons go first, then charts, through the same scratch selection and hook, so done runs on
  // across both kinds.
  const drawResult icons = drawIcons(loop, scratch, work, guide, styles, picked.choice.Name, picked.runner, hook);
  const drawResult charts = authorCharts(loop, scratch, work, picked.choice.Name, picked.runner, hook);
  if (opts.beforeRecord) opts.beforeRecord();

  // Another process may have saved repos.json meanwhile: the results are
  // applied to the file as it stands, under its lock.
  const Time at = now();
  Result<onboard::Selection> saved = onboard::UpdateSelection(opts.stateDir, [&](onboard::Selection& file) -> Status {
    for (size_t i = 0; i < drawn_files.size(); ++i)
      file.NoteWrittenFile(drawn_repos[i], drawn_files[i].path, drawn_files[i].by, at);
    // pending is false when the kind had nothing to draw in this run. Its answer is then left as
    // the file has it, including one that another process has just saved.
    auto record = [&](std::string_view kind, bool pending, const std::string& failure) {
      if (!pending) return;
      std::map<std::string, std::vector<std::string>> left;
      for (const assetWork& w : work) {
        std::optional<onboard::IconsAnswer> a = AnswerOf(file, w.repo, kind);
        if (!a || a->answer != "yes") continue;
        std::vector<std::string>& keep = left[w.repo];
        // Starts from the list now in the file, not the one loaded earlier, and removes only what
        // was drawn. {ava, bo, cy} with ava and cy drawn leaves {bo}; a key added meanwhile stays
        // too.
        for (const std::string& key : a->draw)
          if (!drawn.contains({w.repo, key})) keep.push_back(key);
      }
      // left is worked out before this call changes the answers, and noteDraw comes after it, so
      // the reduced list is the one that is saved.
      noteAssetAnswer(file, work, kind, "yes", failure, at);
      noteDraw(file, work, kind, [&](const std::string& repo) { return left[repo]; });
    };
    record("icons", pend_icons > 0, icons.failure);
    record("charts", pend_charts > 0, charts.failure);
    return Ok();
  });
  // The drawn files are already in the checkout, so a failure here is only reported and the exit
  // code still follows the items.
  if (!saved) PutText(out, fmt::format("  could not record what was drawn: {}\n", saved.error().text()));
  finish();
  if (!drawn_files.empty())
    Note(out, "what was drawn is in your working tree, uncommitted — commit it with your work and the whole team "
              "sees it.");
  return progress.failures.empty() ? 0 : 1;
}

// Gives an empty string when both counts are zero; startLaterDraw returns before calling it in
// that case.
std::string laterPhrase(int icons, int charts) {
  std::vector<std::string> parts;
  if (icons > 0) parts.push_back(fmt::format("{} icon{}", icons, icons == 1 ? "" : "s"));
  if (charts > 0) parts.push_back(fmt::format("{} chart{}", charts, charts == 1 ? "" : "s"));
  return fmt::format("{}", fmt::join(parts, " and "));
}

// Does nothing and returns 0 when nothing was put off, when the counts add up to zero, or on a dry
// run.
int startLaterDraw(const InstallOpts& opts) {
  if (!opts.later || opts.later->icons + opts.later->charts <= 0 || opts.dryRun) return 0;
  const LaterDraw& later = *opts.later;
  constexpr std::string_view kTitle = "Drawing icons and charts in the background";
  opts.Print(fmt::format("{}\n", kTitle));
  Result<int64_t> pid = opts.startDraw ? opts.startDraw(opts.stateDir, later.runtime, later.runtimePath)
                                       : assets::startDrawInBackground(opts.stateDir, later.runtime, later.runtimePath);
  if (!pid) {
    // A drawing that already runs is not a failed step: the install names it and goes on with 0.
    // Any other error goes through stepFailed with the command that retries it.
    if (const assets::DrawRunning* running = assets::AsDrawRunning(pid.error())) {
      opts.PrintWrapped(assets::errDrawRunning(running->progress).text() + ".");
      return 0;
    }
    return opts.stepFailed(kTitle, fmt::format("could not start the drawing: {}", pid.error().text()),
                           "the answers are recorded; this draws them now:", "kesh integrate draw --background");
  }
  opts.PrintWrapped(fmt::format("drawing {} in the background (pid {}); they appear as each one finishes, and "
                                "{} shows how far it is.",
                                laterPhrase(later.icons, later.charts), *pid, platform::kWords.health_place));
  return 0;
}

}  // namespace kesh::cli
