/*
 * Each loop takes an item through the same path: the hook hears of the start, a heartbeat runs
 * while the agent call works, and the returned status picks the branch. A nonzero status leads to
 * a printed reason and the next item; zero leads to a path line, an entry in the selection and
 * done. The drawResult gathers both outcomes, so one call can report a written file and a failure
 * together. Helpers settle the stream, the clock and the fallbacks for missing values.
 */
#include "cli/install/install_draw.h"

#include <fmt/format.h>

#include "assets/assets.h"
#include "base/text/outside_text.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "flowchart/charter.h"
#include "hooks/declarations.h"
#include "cli/install/asset_work.h"
#include "cli/agentparts/flowchart_author.h"
#include "cli/common/install_opts.h"
#include "cli/install/onboard_verb.h"
#include "cli/common/termout.h"
#include "onboard/selection.h"

namespace kesh::cli {

namespace {

std::FILE* DrawOut(const InstallOpts& opts) { return opts.out != nullptr ? opts.out : stdout; }
// With a zero opts.now the clock is read at each call, so files noted by one loop can carry
// different times; a set value stamps them alike.
Time DrawNow(const InstallOpts& opts) { return IsZero(opts.now) ? Now() : opts.now; }

// When no relative path can be formed the path is shown as given, because the file is already
// written and the item must not fail over its display.
std::string DrawRel(const std::string& repo, const std::string& file) {
  Result<std::string> rel = path::Rel(repo, file);
  return rel ? *rel : file;
}

// Calling an empty std::function throws, so this test is what lets a caller pass nullptr for the
// hook.
void CallDrawHook(const drawHook& hook, const std::string& repo, const std::string& agent, std::string_view kind,
          bool starting, const std::string& failure) {
  if (hook) hook(repo, agent, kind, starting, failure);
}

// A missing map, a missing key and an empty value all give "", which lets drawIcons fall through
// from purpose to charter with one test.
std::string Lookup(const std::optional<std::map<std::string, std::string>>& m, const std::string& key) {
  if (!m) return "";
  const auto it = m->find(key);
  return it == m->end() ? "" : it->second;
}

}  // namespace

drawResult drawIcons(const InstallOpts& opts, onboard::Selection& sel, const std::vector<assetWork>& work,
                     const guidanceGuide& guide, const std::map<std::string, iconStyle>& styles,
                     const std::string& runtimeName, const runtimechoice::Runner& run, const drawHook& hook) {
  std::FILE* out = DrawOut(opts);
  drawResult res;
  for (const assetWork& w : work) {
    // Tested before the declarations are looked up, so a repository with only charts pending costs
    // nothing here.
    if (w.pendingIcons.empty()) continue;
    iconStyle style;
    // A repository without an entry is still drawn, with a default style and no excerpts.
    if (const auto it = styles.find(w.repo); it != styles.end()) style = it->second;
    std::string excerpts;
    if (const auto it = guide.find(w.repo); it != guide.end()) excerpts = styleguide::Excerpts(it->second);
    const auto purposes = hooks::DeclaredPurposes(w.repo);
    const auto charters = hooks::DeclaredCharters(w.repo);
    for (const std::string& agent : w.pendingIcons) {
      std::string purpose = Lookup(purposes, agent);
      // A declared purpose wins over the charter's description; with neither, the purpose stays
      // empty and the icon is still requested.
      if (purpose.empty()) {
        if (const std::string charter = Lookup(charters, agent); !charter.empty()) {
          purpose = flowchart::CharterDescription(path::Join(w.repo, charter));
        }
      }
      CallDrawHook(hook, w.repo, agent, "icon", true, "");
      std::function<void()> stop =
          Heartbeat(out, fmt::format("  {} · {} is drawing…", agent, runtimeName), kDrawBeatAfter, kDrawBeatEvery);
      const IconOutcome r = AgentIconIn(w.repo, agent, purpose, runtimeName, run, style, excerpts);
      // The label and the result line share one stream, so the heartbeat has to end before either
      // branch prints.
      stop();
      if (r.status != 0) {
        Put(out, fmt::format("  {} · {}\n", agent, VisibleControls(r.message, true)));
        // Later failures are printed but not kept: if ostra and then pilot fail, the result names
        // ostra.
        if (res.failure.empty()) res.failure = agent + ": " + r.message;
        CallDrawHook(hook, w.repo, agent, "icon", false, r.message);
        continue;
      }
      CallDrawHook(hook, w.repo, agent, "icon", false, "");
      const std::string file = assets::IconPath(w.repo, agent);
      Put(out, fmt::format("  {} · drawn — {}\n", agent, DrawRel(w.repo, file)));
      sel.NoteWrittenFile(w.repo, file, "install-icons", DrawNow(opts));
      res.done = true;
    }
  }
  return res;
}

drawResult authorCharts(const InstallOpts& opts, onboard::Selection& sel, const std::vector<assetWork>& work,
                        const std::string& runtimeName, const runtimechoice::Runner& run, const drawHook& hook) {
  std::FILE* out = DrawOut(opts);
  drawResult res;
  for (const assetWork& w : work) {
    for (const assets::ChartNeed& need : w.pendingCharts) {
      const std::string& agent = need.Agent;
      CallDrawHook(hook, w.repo, agent, "chart", true, "");
      std::function<void()> stop = Heartbeat(out, fmt::format("  {} · {} is re-authoring the chart…", agent, runtimeName),
                                             kDrawBeatAfter, kDrawBeatEvery);
      const AuthorOutcome r = FlowchartAuthorIn(w.repo, agent, runtimeName, run);
      stop();
      if (r.status != 0) {
        // The printed line supplies its own "chart refused: ", so a leading "refused: " is cut to
        // avoid saying it twice. The failure and the hook get the shortened text too.
        const std::string sentence(TrimPrefix(r.message, "refused: "));
        Put(out, fmt::format("  {} · chart refused: {}\n", agent, VisibleControls(sentence, true)));
        if (res.failure.empty()) res.failure = agent + ": " + sentence;
        CallDrawHook(hook, w.repo, agent, "chart", false, sentence);
        continue;
      }
      CallDrawHook(hook, w.repo, agent, "chart", false, "");
      const std::string file = assets::ChartPath(w.repo, agent);
      Put(out, fmt::format("  {} · chart re-authored — {}\n", agent, DrawRel(w.repo, file)));
      const std::vector<std::string> lines = Split(r.message, "\n");
      // Starts at 1 because the path line above stands in for the message's first line; a one-line
      // message adds nothing.
      for (size_t i = 1; i < lines.size(); ++i) {
        const std::string_view l = TrimSpace(lines[i]);
        if (!l.empty()) Put(out, fmt::format("      {}\n", VisibleControls(l)));
      }
      sel.NoteWrittenFile(w.repo, file, "install-charts", DrawNow(opts));
      res.done = true;
    }
  }
  return res;
}

}  // namespace kesh::cli
