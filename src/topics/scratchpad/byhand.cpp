#include "topics/scratchpad/byhand.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "engine/constants.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/context.h"
#include "topics/scratchpad/entry.h"
#include "topics/scratchpad/wording.h"

namespace kesh::topics::scratchpad {
namespace {

// The runs of word runes of s (split at every non-word rune).
std::vector<std::string> byHandWordRuns(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (scratchNotWordRune(d.rune)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

bool byHandHasDigit(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (IsDigit(d.rune)) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

// s with non-word runes trimmed from both ends.
std::string_view byHandTrimNonWord(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (!scratchNotWordRune(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    const DecodedRune d = DecodeLastRune(s);
    if (!scratchNotWordRune(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

bool byHandRecent(Time at, Time now) { return !(at < now - kScratchByHandRecent); }

}  // namespace

bool scratchNotWordRune(char32_t r) { return !IsLetter(r) && !IsDigit(r); }

std::string scratchQuestionKey(const registry::OwnerAnswerRow& a) {
  std::vector<std::string> kept;
  for (std::string& w : byHandWordRuns(ToLower(a.Header + " " + a.Question))) {
    if (!byHandHasDigit(w)) kept.push_back(std::move(w));
  }
  return Join(kept, " ");
}

std::vector<std::string> scratchHeaderWords(const registry::OwnerAnswerRow& a) {
  const std::unordered_set<std::string>& stop = engine::OverlapStop();
  std::vector<std::string> out;
  for (const std::string& raw : Fields(ToLower(a.Header))) {
    const std::string_view field = byHandTrimNonWord(raw);
    if (field.find_first_of("/\\._@") != std::string_view::npos) continue;
    for (std::string& w : byHandWordRuns(field)) {
      if (RuneCount(w) <= 3 || byHandHasDigit(w) || stop.contains(w)) continue;
      if (std::find(out.begin(), out.end(), w) != out.end()) continue;
      out.push_back(std::move(w));
    }
  }
  return out;
}

std::vector<std::string> scratchDistinct::of(const registry::OwnerAnswerRow& a) const {
  std::vector<std::string> out;
  for (std::string& w : scratchHeaderWords(a)) {
    auto it = df.find(w);
    if (it == df.end() || it->second < 2 || n < 20 * it->second) continue;
    out.push_back(std::move(w));
  }
  return out;
}

const scratchDistinct& scratchBuild::distinctiveWords() {
  if (distinct) return *distinct;
  scratchDistinct d;
  for (const registry::OwnerAnswerRow& a : in.Answers) {
    if (!byHandRecent(a.AnsweredAt, now) || TrimSpace(a.Header).empty()) continue;
    d.n++;
    for (std::string& w : scratchHeaderWords(a)) d.df[std::move(w)]++;
  }
  distinct = std::move(d);
  return *distinct;
}

void scratchBuild::joinByHand(const registry::OwnerAnswerRow& a, std::string_view said) {
  const auto root = [this](size_t g) {
    while (byHand[g].into) g = *byHand[g].into;
    return g;
  };
  // The earlier-created group survives and takes the other's answers.
  const auto fold = [&](std::optional<size_t> g, size_t q) -> size_t {
    const size_t r = root(q);
    if (!g || *g == r) return r;
    const size_t keep = std::min(*g, r), gone = std::max(*g, r);
    byHandGroup& s = byHand[keep];
    byHandGroup& o = byHand[gone];
    s.times += o.times;
    for (std::string& m : o.members) {
      if (std::find(s.members.begin(), s.members.end(), m) == s.members.end()) s.members.push_back(m);
    }
    if (o.since < s.since) s.since = o.since;
    if (o.hasNewest && (!s.hasNewest || !(o.newest.AnsweredAt < s.newest.AnsweredAt))) {
      s.newest = o.newest;
      s.hasNewest = true;
    }
    o.into = keep;
    return keep;
  };

  const std::string words = scratchNorm(said);
  const std::string qkey = scratchQuestionKey(a);
  const std::vector<std::string> header = distinctiveWords().of(a);

  std::optional<size_t> g;
  if (auto it = byHandByWords.find(words); it != byHandByWords.end()) g = root(it->second);
  if (!qkey.empty()) {
    if (auto it = byHandByQuestion.find(qkey); it != byHandByQuestion.end()) g = fold(g, it->second);
  }
  for (const std::string& w : header) {
    if (auto it = byHandByHeader.find(w); it != byHandByHeader.end()) g = fold(g, it->second);
  }
  if (!g) {
    g = byHand.size();
    byHand.push_back({.key = words, .newest = {}, .hasNewest = false, .times = 0, .since = now, .into = {}, .members = {}});
    // Only a new group's words are registered: a joining answer's words
    // would pull unrelated groups together later.
    for (const std::string& w : header) byHandByHeader.try_emplace(w, *g);
  }
  byHandGroup& grp = byHand[*g];
  std::string member = "by_hand:" + scratchHash({words});
  if (std::find(grp.members.begin(), grp.members.end(), member) == grp.members.end()) {
    grp.members.push_back(std::move(member));
  }
  byHandByWords[words] = *g;
  if (!qkey.empty()) byHandByQuestion[qkey] = *g;
  if (byHandRecent(a.AnsweredAt, now)) {
    grp.times++;
    if (a.AnsweredAt < grp.since) grp.since = a.AnsweredAt;
  }
  if (!grp.hasNewest || !(a.AnsweredAt < grp.newest.AnsweredAt)) {
    grp.newest = a;
    grp.hasNewest = true;
  }
}

scratchBuild::byHandIDs scratchBuild::byHandID(const std::vector<std::string>& members) const {
  const auto liveAlias = [this](const std::string& fp) -> const ScratchpadItem* {
    const ScratchpadItem* it = itemOf(fp);
    return it && it->Kind == "by_hand_alias" && IsZero(it->LeftAt) ? it : nullptr;
  };
  std::string taken;
  const ScratchpadItem* takenItem = nullptr;
  const auto consider = [&](const std::string& fp) {
    const ScratchpadItem* it = itemOf(fp);
    if (!it || !IsZero(it->LeftAt) || it->Kind == "by_hand_alias" || it->Kind == "aged_out") return;
    if (!takenItem || it->FirstSeen < takenItem->FirstSeen ||
        (it->FirstSeen == takenItem->FirstSeen && fp < taken)) {
      taken = fp;
      takenItem = it;
    }
  };
  for (const std::string& m : members) {
    consider(m);
    if (const ScratchpadItem* alias = liveAlias(m)) consider(alias->Headline);
  }
  byHandIDs out;
  if (takenItem) {
    out.id = taken;
  } else if (!members.empty()) {
    out.id = members.front();
  }
  const auto add = [&out](const std::string& fp) {
    if (fp == out.id || std::find(out.aliases.begin(), out.aliases.end(), fp) != out.aliases.end()) return;
    out.aliases.push_back(fp);
  };
  for (const std::string& m : members) {
    add(m);
    if (const ScratchpadItem* alias = liveAlias(m)) add(alias->Headline);
  }
  return out;
}

void scratchBuild::byHandEntries() {
  for (const byHandGroup& g : byHand) {
    if (g.into || !g.hasNewest) continue;
    const registry::OwnerAnswerRow& newest = g.newest;
    const std::string text = answerByHand(newest);
    byHandIDs ids = byHandID(g.members);
    if (ids.id.empty()) continue;
    const bool stays = g.times > 2;
    const inView view = inWindowOrListed(ids.id, newest.AnsweredAt, "by_hand", false, stays);
    if (!view.ok) continue;

    scratchpadEntry e;
    e.ID = ids.id;
    e.State = std::string(kScratchStateWaiting);
    e.Hints = {"by_hand"};
    e.Words = scratchClip(text, 280);
    e.SaidBy = !TrimSpace(newest.FreeText).empty() ? answerSaidBy(newest)
                                                   : answerAssistant(newest) + ", as the option you picked";
    e.Source.Kind = "answer";
    e.Source.Label = answerLabel(newest, nullptr).label;
    e.Source.Session = newest.SessionID;
    e.Source.ToolUseID = newest.ToolUseID;
    e.OlderThanWindow = view.older;
    e.section = "by_hand";
    e.at = newest.AnsweredAt;
    e.question = answerQuestion(newest);
    answerPartsResult parts = byHandParts(newest);
    e.typed = std::move(parts.typed);
    e.picks = std::move(parts.picks);
    sayOn(e, newest.SessionID, newest.AnsweredAt, newest.Agent);
    e.offered = scratchOffered(newest);
    if (stays) {
      e.Repeats = scratchpadRepeats{.Times = g.times, .Since = g.since,
                                    .Line = std::to_string(g.times) + " times since " + day(g.since)};
    }
    // A task that did the fix since shortly before the last answer
    // settles the thing: the group leaves the page.
    const kesh::work::ScratchpadTask* fixer = bestTask(text, newest.AnsweredAt - 3 * 24 * kHour);
    if (fixer && fixer->State == "completed") continue;
    if (fixer) e.Check = {.Text = "The fix (" + fixer->ID + ") is still waiting.", .At = {}, .Failed = false};
    e.CheckVersion = scratchHash({"by_hand", FormatRFC3339Nano(newest.AnsweredAt), fixer ? fixer->ID : ""});
    entries.push_back(std::move(e));
    for (std::string& alias : ids.aliases) {
      aliases.push_back({.Fingerprint = std::move(alias),
                         .RepoKey = in.RepoID,
                         .Kind = "by_hand_alias",
                         .FirstSeen = {},
                         .LastSeen = {},
                         .LeftAt = {},
                         .CheckVersion = {},
                         .Headline = ids.id});
    }
  }
}

}  // namespace kesh::topics::scratchpad
