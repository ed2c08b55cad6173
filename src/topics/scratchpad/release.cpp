/*
 * Turns the records held in a scratchBuild's inputs into three kinds of board text. The release
 * step appends one entry to the shared entries, or leaves only a note on the page, while totals
 * and left return their lines to the caller. Totals sends each recent answer through
 * worktreeRemoval first and gateAnswerOnly second, so an approved removal is counted before the
 * stock-answer filter can drop it. Left asks leftWhy for each reason, which relies on the faded
 * set and the task lookup being filled beforehand.
 */
#include "topics/scratchpad/release.h"

#include <algorithm>
#include <map>

#include <re2/re2.h>

#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "engine/constants.h"
#include "places/helpers.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/entry.h"
#include "topics/scratchpad/words.h"

namespace kesh::topics::scratchpad {

namespace {

constexpr std::string_view kTreesCheck = "checked from git worktree list";

// Both objects are function statics: the phrases are built on the first call and shared
// afterwards, and C++ guards that first initialisation when threads race.
const loosePhrases& RemovalWords() {
  static const engine::WordList words = {"remove", "delete", "clean up", "prune", "tear down"};
  static const loosePhrases phrases(words);
  return phrases;
}

// The picked labels, then the typed text, joined by single blanks.
std::string Said(const registry::OwnerAnswerRow& a) {
  std::vector<std::string> parts = a.Labels;
  parts.push_back(a.FreeText);
  return std::string(TrimSpace(Join(parts, " ")));
}

// One subject that fits neither form makes this false, and the release line then speaks of
// changes. An empty list would give true, but release returns before asking.
bool AllPullRequests(const std::vector<kesh::outputs::Merge>& merges) {
  return std::all_of(merges.begin(), merges.end(), [](const kesh::outputs::Merge& m) {
    return HasPrefix(m.Subject, "Merge pull request #") ||
           RE2::PartialMatch(m.Subject, engine::SquashSubject());
  });
}

struct rep {
  std::string text;
  int64_t times = 0;
  bool trees = false;
};

// Decodes a whole code point, so a multi-byte first letter is replaced as a unit and not cut after
// its first byte.
std::string UpperFirst(std::string s) {
  if (s.empty()) return s;
  const DecodedRune d = DecodeRune(s);
  std::string out;
  AppendRune(out, ToUpperRune(d.rune));
  return out + s.substr(static_cast<size_t>(d.size));
}

std::string WithFullStop(std::string_view headline) {
  return std::string(TrimSuffix(headline, ".")) + ".";
}

}  // namespace

void scratchBuild::release(scratchpadPage& page) {
  if (in.ReleaseErr) return;
  const kesh::outputs::Release& r = in.Release;
  if (r.Tag.empty()) {
    page.NoRelease = "No release tag in this repository";
    return;
  }
  if (r.Merges.empty()) return;
  const auto n = static_cast<long long>(r.Merges.size());
  const std::string verb = n == 1 ? " is" : " are";
  const std::string phrase =
      AllPullRequests(r.Merges)
          ? places::CountWord(n, "pull request", "pull requests") + " merged since " + r.Tag + verb
          : places::CountWord(n, "change", "changes") + " on " + r.Branch + " since " + r.Tag + verb;
  std::string check;
  // The branch name is tested before the fetch time, so a local branch gets the no-origin wording
  // even if FetchedAt is set.
  if (!HasPrefix(r.Branch, "origin/")) {
    check = "From local refs; this repository has no origin to fetch from.";
  } else if (!IsZero(r.FetchedAt)) {
    check = "As of your last fetch, " + day(r.FetchedAt) + " " + clock(r.FetchedAt) + ".";
  } else {
    check = "From local refs; never fetched.";
  }
  scratchpadEntry e;
  e.ID = "release:" + r.Tag;
  e.Kind = "not_proven";
  e.section = "not_proven";
  e.State = std::string(kScratchStateItem);
  e.Headline = phrase + " not in a release yet";
  e.Source.Kind = "git";
  e.Source.Label = "git" + std::string(kScratchDot) + r.Branch;
  e.Check.Text = std::move(check);
  e.Check.At = r.FetchedAt;
  // Hashes the tag and the count only: a fourth merge after three changes the version, while a new
  // fetch time alone does not.
  e.CheckVersion = scratchHash({"release", r.Tag, std::to_string(n)});
  e.at = r.Merges.front().At;
  entries.push_back(std::move(e));
}

bool approvalOnly(const registry::OwnerAnswerRow& a) {
  // The check for labels is needed because all_of is true on an empty list, which would turn an
  // answer with no pick into an approval.
  return TrimSpace(a.FreeText).empty() && !a.Labels.empty() &&
         std::all_of(a.Labels.begin(), a.Labels.end(),
                     [](const std::string& l) { return scratchApprovalOnly(l); });
}

bool gateAnswerOnly(const registry::OwnerAnswerRow& a) {
  return TrimSpace(a.FreeText).empty() && !a.Labels.empty() &&
         std::all_of(a.Labels.begin(), a.Labels.end(), [](const std::string& l) {
           return scratchStockLabel(l) || scratchGateAction(l);
         });
}

bool worktreeRemoval(const registry::OwnerAnswerRow& a) {
  // The typed text is left out here, so the subject must come from the question, header, labels or
  // descriptions. The joined temporaries live until the full expression ends, which keeps the
  // views valid.
  const std::string about = ToLower(Join({std::string_view(a.Question), std::string_view(a.Header),
                                          std::string_view(Join(a.Labels, " ")),
                                          std::string_view(Join(a.Descriptions, " "))},
                                         " "));
  if (!Contains(about, "worktree") && !Contains(about, "working tree")) return false;
  // A bare "Yes" holds no removal word, so the question and header are searched in its place.
  // Other answers are judged by their own labels and typed text.
  if (approvalOnly(a)) return looseMatch(looseTokens(a.Question + " " + a.Header), RemovalWords());
  return looseMatch(looseTokens(Join(a.Labels, " ") + " " + a.FreeText), RemovalWords());
}

std::vector<scratchpadTotal> scratchBuild::totals() {
  std::vector<rep> reps;
  std::map<std::string, size_t> by_key;
  // Removal answers share this one record whatever their wording; removal_texts counts each exact
  // wording to pick the one shown.
  rep removal{.text = {}, .times = 0, .trees = true};
  std::map<std::string, int64_t> removal_texts;
  for (const registry::OwnerAnswerRow& a : in.Answers) {
    if (a.AnsweredAt < since) continue;
    std::string said = Said(a);
    if (said.empty()) continue;
    if (worktreeRemoval(a)) {
      ++removal.times;
      ++removal_texts[said];
      continue;
    }
    if (gateAnswerOnly(a)) continue;
    const std::string key = scratchNorm(said);
    if (key.empty()) continue;
    // The map holds an index, not a pointer, because reps may reallocate as it grows. The first
    // wording met for a key becomes the displayed text.
    auto [it, fresh] = by_key.try_emplace(key, reps.size());
    if (fresh) reps.push_back({.text = std::move(said), .times = 0, .trees = false});
    ++reps[it->second].times;
  }
  if (removal.times > 0) {
    int64_t most = 0;
    for (const auto& [text, count] : removal_texts) {  // ascending: ties keep the smallest
      if (count > most) {
        most = count;
        removal.text = text;
      }
    }
    reps.push_back(removal);
  }
  // Three answers are the least that count. Filtering and sorting come before the cut to three, so
  // the removal record competes with the others and can drop out.
  std::erase_if(reps, [](const rep& r) { return r.times <= 2; });
  std::stable_sort(reps.begin(), reps.end(), [](const rep& a, const rep& b) {
    return a.times != b.times ? a.times > b.times : a.text < b.text;
  });
  if (reps.size() > 3) reps.resize(3);

  int64_t linked = 0;
  int64_t old = 0;
  for (const kesh::outputs::WorktreeAge& w : in.Worktrees) {
    if (w.Primary) continue;
    ++linked;
    if (!IsZero(w.NewestCommit) && w.NewestCommit < now - kScratchOldWorktree) ++old;
  }
  std::string trees;
  if (linked > 0)
    trees = places::CountWord(linked, "worktree", "worktrees") + (linked == 1 ? " is" : " are") +
            " on disk besides the main checkout; " + std::to_string(old) + (old == 1 ? " is" : " are") +
            " older than 4 days";

  std::vector<scratchpadTotal> lines;
  for (const rep& r : reps) {
    scratchpadTotal t{.Text = std::to_string(r.times) + " " + Quote(scratchClip(r.text, 80)) +
                              " answers in 3 days",
                      .Check = {}};
    if (r.trees && !trees.empty()) {
      t.Text += ", yet " + trees;
      t.Check = std::string(kTreesCheck);
      // Clearing the text marks it as used. If no removal record survived the cut, it is still set
      // below and becomes a line of its own, so up to four lines can result.
      trees.clear();
    }
    lines.push_back(std::move(t));
  }
  if (!trees.empty()) lines.push_back({.Text = UpperFirst(trees), .Check = std::string(kTreesCheck)});
  return lines;
}

std::string scratchBuild::leftWhy(const ScratchpadItem& item) const {
  if (HasPrefix(item.Fingerprint, "lost:")) return lostLeftWhy(item);
  if (faded.contains(item.Fingerprint))
    return std::string(TrimSuffix(item.Headline, ".")) + " (older than 7 days).";
  const std::string_view kind = TrimPrefix(item.Kind, "quiet:");
  const std::string& text = item.Headline;
  re2::StringPiece found;
  // Each search resumes just past the last match, and stepping at least one byte keeps an empty
  // match from looping forever. An id with no task, or whose task explains nothing, lets the
  // search go on to the next.
  for (size_t at = 0; at <= text.size() &&
                      engine::TaskIDPattern().Match(text, at, text.size(), RE2::UNANCHORED, &found, 1);
       at = static_cast<size_t>(found.data() - text.data()) + std::max<size_t>(found.size(), 1)) {
    const std::string id(found.data(), found.size());
    const kesh::work::ScratchpadTask* task = taskOf(id);
    if (task == nullptr) continue;
    if (kind == "paused" && !task->Attempts.empty() &&
        task->Attempts.back().StartedAt > item.LastSeen - 24 * kHour)
      return id + " was resumed at " + clock(task->Attempts.back().StartedAt) + ".";
    if (task->Closed()) return id + " is " + task->State + ".";
  }
  return WithFullStop(item.Headline);
}

std::vector<scratchLeaving> scratchBuild::left(const std::set<std::string>& present, bool hold) {
  std::vector<scratchLeaving> lines;
  for (const ScratchpadItem& item : in.Items) {
    if (present.contains(item.Fingerprint)) continue;
    Time at = item.LeftAt;
    if (IsZero(at)) {
      // A held build skips an item with no leaving time; otherwise the item counts as leaving now.
      if (hold) continue;
      at = now;
    }
    if (at < now - kScratchLeftWindow || item.Headline.empty()) continue;
    lines.push_back({.section = std::string(TrimPrefix(item.Kind, "quiet:")),
                     .left = {.Line = "Left the list today: " + leftWhy(item), .At = at}});
  }
  std::stable_sort(lines.begin(), lines.end(),
                   [](const scratchLeaving& a, const scratchLeaving& b) { return a.left.At > b.left.At; });
  return lines;
}

}  // namespace kesh::topics::scratchpad
