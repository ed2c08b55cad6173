/*
 * Settles the look of the icons still to be drawn, one style for each repository that has some
 * pending. settleGuidance runs first and maps those repositories to the design guidance they
 * follow, asking through askWhichGuidance when the choice is ambiguous. settleStyles takes that
 * map, keeps a style a repository already has, and otherwise gets one from deriveStyle and writes
 * it to the repository. No failure stops the flow: an unusable answer takes the first candidate, a
 * failed model run gives the defaults, and a failed write still returns the style.
 */
#include "cli/install/install_style.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "integrate/notes.h"
#include "cli/install/asset_work.h"
#include "cli/agentparts/chart_home.h"
#include "cli/common/install_opts.h"
#include "cli/install/repos_question.h"
#include "cli/common/termout.h"

namespace kesh::cli {

namespace {

std::FILE* StyleOut(const InstallOpts& opts) { return opts.out != nullptr ? opts.out : stdout; }
int StyleIn(const InstallOpts& opts) { return opts.in != nullptr ? ::fileno(opts.in) : STDIN_FILENO; }

void StyleNote(const InstallOpts& opts, std::string_view text) {
  Put(StyleOut(opts), "  " + integrate::WrapNote(text) + "\n");
}

// The three labels are the keys parseStyleAnswer looks for, so the two must change together. The
// guidance excerpts are appended straight after the closing blank line.
constexpr std::string_view kDerivePrompt =
    "Read the design guidance below and answer in EXACTLY three lines, nothing else:\n"
    "\n"
    "palette: <the team's colors, in a few words>\n"
    "feel: <the glyph feel — geometric, organic, rounded, …>\n"
    "tone: <the tone — calm, playful, serious, …>\n"
    "\n"
    "Say only what the guidance actually says. If it does not say something, give\n"
    "the quietest reasonable answer rather than inventing a brand.\n"
    "\n";

// Repositories with no icon pending are left out, so later notes and questions do not concern
// them.
std::vector<std::string> PendingIconRepos(const std::vector<assetWork>& work) {
  std::vector<std::string> out;
  for (const assetWork& w : work) {
    if (!w.pendingIcons.empty()) out.push_back(w.repo);
  }
  return out;
}

// Cleaning first drops a trailing slash: "/src/web/" gives "web".
std::string LastElement(const std::string& p) { return path::Base(path::Clean(p)); }

}  // namespace

// The values are matched to iconStyle's fields by position, so a reordering of those fields must
// be followed here.
iconStyle defaultStyle() { return {"one color", "geometric", "calm", "", "defaults"}; }

// A source named "web" with two evidence files reads "web (a.md, b.md)".
std::string guidanceSentence(const styleguide::Source& s) {
  std::vector<std::string> paths;
  for (const styleguide::Evidence& e : s.Evidence) paths.push_back(e.Path);
  return s.Name + " (" + Join(paths, ", ") + ")";
}

styleguide::Source askWhichGuidance(const InstallOpts& opts, const std::vector<styleguide::Source>& candidates,
                                    LineReader& in) {
  // Leaves with a blank source, so the code below may use candidates[0] freely.
  if (candidates.empty()) return {};
  const int fd = StyleIn(opts);
  // Tested before dryRun, so a dry run without a terminal prints this note and not the one about
  // what a real run would ask.
  if (!TerminalCanAskFn()(fd)) {
    StyleNote(opts, fmt::format("two repositories carry design guidance and nobody could be asked which, so the "
                                "first is used: {}.",
                                guidanceSentence(candidates[0])));
    return candidates[0];
  }
  if (opts.dryRun) {
    std::vector<std::string> all;
    for (const styleguide::Source& c : candidates) all.push_back(guidanceSentence(c));
    StyleNote(opts, fmt::format("more than one repository carries design guidance and the others declare no "
                                "preference, so a real run would ask which the icons should follow ({}); this dry "
                                "run asks nothing and uses the first: {}.",
                                Join(all, "; "), guidanceSentence(candidates[0])));
    return candidates[0];
  }
  StyleNote(opts,
            "more than one repository carries design guidance, and the others declare no preference. Which should "
            "the icons follow?");
  for (size_t i = 0; i < candidates.size(); ++i) {
    Put(StyleOut(opts), fmt::format("    {}) {}\n", i + 1, guidanceSentence(candidates[i])));
  }
  const std::string answer = askLine(fd, in, StyleOut(opts), "  [1] ");
  // The list is numbered from 1 and the vector from 0: "2" returns candidates[1]. Enter, "0", a
  // number past the end or text that is no number takes the first candidate, and the question is
  // not repeated.
  if (Result<int64_t> n = Atoi(answer); n && *n >= 1 && static_cast<size_t>(*n) <= candidates.size()) {
    return candidates[static_cast<size_t>(*n) - 1];
  }
  return candidates[0];
}

guidanceGuide settleGuidance(const InstallOpts& opts, const std::vector<assetWork>& work,
                             const std::vector<std::string>& ticked, LineReader& in) {
  const std::vector<std::string> repos = PendingIconRepos(work);
  guidanceGuide guide;
  // --style-from overrides what the repositories hold: they are not scanned, and each pending one
  // gets the same source. One without guidance is stored too, and settleStyles then treats it as
  // none.
  if (!TrimSpace(opts.styleFrom).empty()) {
    const styleguide::Source src = styleguide::sourceOf(opts.styleFrom, styleguide::Scan(opts.styleFrom));
    for (const std::string& r : repos) guide[r] = src;
    if (src.Found()) {
      StyleNote(opts, "style guidance: --style-from " + guidanceSentence(src));
    } else {
      StyleNote(opts, "style guidance: --style-from " + opts.styleFrom +
                          " holds none that Kesh can read, so the stated defaults are used: " +
                          std::string(kStatedDefaults));
    }
    return guide;
  }

  // Ticked repositories are scanned even when they have no icon pending, because another one may
  // follow their guidance. The search keeps a repository from being listed twice.
  std::vector<std::string> look = ticked;
  for (const std::string& r : repos) {
    if (std::find(look.begin(), look.end(), r) == look.end()) look.push_back(r);
  }
  std::map<std::string, std::vector<styleguide::Evidence>> scans;
  for (const std::string& f : look) scans.emplace(f, styleguide::Scan(f));
  styleguide::Choice choice = styleguide::Choose(scans);
  guide = std::move(choice.follows);
  // Asked once; the one answer then holds for each ambiguous repository.
  if (!choice.ambiguous.empty()) {
    const styleguide::Source chosen = askWhichGuidance(opts, choice.choices, in);
    for (const std::string& f : choice.ambiguous) guide[f] = chosen;
  }

  // Points into guide, which therefore must not change until the note is built.
  const styleguide::Source* lead = nullptr;
  std::vector<std::string> followers;
  for (const std::string& r : repos) {
    const auto it = guide.find(r);
    if (it == guide.end() || !it->second.Found()) continue;
    if (lead == nullptr) lead = &it->second;
    // A source that lives in another repository makes this one a follower, named in the note as
    // having no guidance of its own.
    if (it->second.Repo != r) followers.push_back(LastElement(r));
  }
  if (lead != nullptr) {
    std::string note = "style guidance: " + guidanceSentence(*lead);
    if (!followers.empty()) {
      const bool one = followers.size() == 1;
      note += "; nothing in " + Join(followers, ", ") + ", so " + (one ? "it" : "they") + " " +
              (one ? "follows" : "follow") + " it";
    }
    StyleNote(opts, note);
  } else {
    StyleNote(opts, "no design guidance found in the repositories you selected, so the stated defaults are used: " +
                        std::string(kStatedDefaults));
  }
  return guide;
}

iconStyle parseStyleAnswer(std::string_view answer) {
  iconStyle s;
  for (const std::string& line : Split(answer, "\n")) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The outer trim removes the space left between markup and text. "- **Palette:** navy" splits
    // into "- **Palette" and "** navy", which become "palette" and "navy".
    const std::string_view raw_value = std::string_view(line).substr(colon + 1);
    const std::string value(TrimSpace(Trim(TrimSpace(raw_value), "*_`\"")));
    if (value.empty()) continue;
    const std::string key = ToLower(Trim(TrimSpace(std::string_view(line).substr(0, colon)), "-*# "));
    std::string* field = nullptr;
    if (key == "palette") field = &s.Palette;
    else if (key == "feel" || key == "glyph feel") field = &s.Feel;
    else if (key == "tone") field = &s.Tone;
    // The first value for a field wins; a later line with the same key is ignored.
    if (field != nullptr && field->empty()) *field = value;
  }
  return s;
}

iconStyle deriveStyle(const styleguide::Source& source, const runtimechoice::Runner& run) {
  iconStyle s = defaultStyle();
  // Without guidance or a runner the plain defaults come back and no model is run.
  if (!source.Found() || !run) return s;
  // Recorded before the run, so the style still names the guidance when the reply fails and the
  // defaults stay.
  s.Guidance = styleguide::Record(source);
  Result<std::string> reply = run(std::string(kDerivePrompt) + styleguide::Excerpts(source));
  if (!reply) return s;
  const iconStyle got = parseStyleAnswer(*reply);
  // All three or none: a partial answer is dropped whole and not mixed with defaults. Source
  // changes only when the model's three values are taken.
  if (got.Palette.empty() || got.Feel.empty() || got.Tone.empty()) return s;
  s.Palette = got.Palette;
  s.Feel = got.Feel;
  s.Tone = got.Tone;
  s.Source = source.Name;
  return s;
}

std::map<std::string, iconStyle> settleStyles(const InstallOpts& opts, const std::vector<assetWork>& work,
                                              const guidanceGuide& guide, const runtimechoice::Runner& run) {
  std::map<std::string, iconStyle> styles;
  std::map<std::string, iconStyle> derived;  // by source folder; "" is no guidance
  for (const assetWork& w : work) {
    if (w.pendingIcons.empty()) continue;
    // A style the repository already has wins over the guidance: no model run, and the file is not
    // written again.
    if (std::optional<iconStyle> committed = readStyle(w.repo)) {
      styles[w.repo] = *committed;
      continue;
    }
    styleguide::Source src;
    if (const auto it = guide.find(w.repo); it != guide.end() && it->second.Found()) src = it->second;
    // Repositories that follow the same source share one model run and one style. A fallback to
    // the defaults is kept as well, so a failed run is not tried again for the next of them.
    auto cached = derived.find(src.Repo);
    if (cached == derived.end()) cached = derived.emplace(src.Repo, deriveStyle(src, run)).first;
    const iconStyle& style = cached->second;
    // The file serves later installs; this one goes on with the style in memory, so a failed write
    // costs only a note.
    if (Status st = writeStyle(w.repo, style); !st) {
      StyleNote(opts, fmt::format("could not write {} in {}: {} — the icons are still drawn, from the same answers.",
                                  kStyleFileRel, w.repo, st.error().text()));
    } else {
      StyleNote(opts, fmt::format("wrote {} in {} — {} · {} · {} (source: {}). Commit it; every later icon reads it "
                                  "instead of asking.",
                                  kStyleFileRel, LastElement(w.repo), style.Feel, style.Tone, style.Palette,
                                  style.Source));
    }
    styles[w.repo] = style;
  }
  return styles;
}

}  // namespace kesh::cli
