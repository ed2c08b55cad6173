#include "topics/scratchpad/entry.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "base/hash.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "engine/constants.h"
#include "places/helpers.h"
#include "topics/scratchpad/words.h"

namespace kesh::topics::scratchpad {
namespace {

constexpr int64_t kMemoryClip = 120;

}  // namespace

registry::ScratchpadItem record(const scratchpadEntry& e, std::string_view repo_id) {
  registry::ScratchpadItem item;
  item.Fingerprint = e.ID;
  item.RepoKey = std::string(repo_id);
  const bool quiet = e.State == kScratchStateWaiting || e.notNeeded || e.held;
  item.Kind = quiet ? "quiet:" + e.section : e.section;
  item.CheckVersion = e.CheckVersion;
  item.Headline = memoryLine(e);
  return item;
}

std::string memoryLine(const scratchpadEntry& e) {
  if (!e.Hints.empty() && !e.Headline.empty()) return e.Words;
  if (!e.Headline.empty()) return e.Headline;
  return scratchClip(e.Words, kMemoryClip);
}

std::string scratchDay(const TimeZone& zone, Time t) { return FormatLayout(t, "2 Jan", zone.OffsetAt(t)); }

std::string scratchClock(const TimeZone& zone, Time t) { return FormatLayout(t, "15:04", zone.OffsetAt(t)); }

bool scratchNewer(const scratchpadEntry& a, const scratchpadEntry& b) {
  if (a.at != b.at) return a.at > b.at;
  return a.ID < b.ID;
}

void scratchNewestFirst(std::vector<scratchpadEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), scratchNewer);
}

std::string scratchHash(const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += '\0';
    joined += parts[i];
  }
  return Sha256Hex(joined).substr(0, 16);
}

std::string scratchClip(std::string_view s, int64_t max) {
  s = TrimSpace(s);
  if (static_cast<int64_t>(RuneCount(s)) <= max) return std::string(s);
  if (max < 1) return "";
  size_t bytes = 0;
  for (int64_t n = 0; n < max - 1; ++n) bytes += static_cast<size_t>(DecodeRune(s.substr(bytes)).size);
  std::string out(TrimSpace(s.substr(0, bytes)));
  out += "\xE2\x80\xA6";
  return out;
}

std::string scratchNorm(std::string_view s) { return Join(looseTokens(s), " "); }

std::set<std::string> overlapTokens(std::string_view s) {
  const std::unordered_set<std::string>& stop = engine::OverlapStop();
  std::set<std::string> out;
  std::string field;
  const auto flush = [&] {
    if (!field.empty() && !stop.contains(field)) out.insert(overlapStem(field));
    field.clear();
  };
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    s.remove_prefix(static_cast<size_t>(d.size));
    const char32_t r = ToLowerRune(d.rune);
    if (IsLetter(r) || IsDigit(r) || r == U'#') {
      AppendRune(field, r);
    } else {
      flush();
    }
  }
  flush();
  return out;
}

std::string overlapStem(std::string_view word) {
  if (word.size() >= 4 && HasSuffix(word, "s") && !HasSuffix(word, "ss")) word.remove_suffix(1);
  for (std::string_view suffix : engine::OverlapSuffixes()) {
    if (HasSuffix(word, suffix) && word.size() > suffix.size() + 3) {
      word.remove_suffix(suffix.size());
      break;
    }
  }
  return std::string(word);
}

void scratchFillOverlapStop() {
  static std::once_flag once;
  std::call_once(once, [] {
    engine::SetOverlapStop({
        "a",     "an",     "and",   "are",   "as",    "at",     "be",    "but",   "by",    "for",
        "from",  "has",    "have",  "i",     "if",    "in",     "into",  "is",    "it",    "its",
        "me",    "my",     "no",    "not",   "of",    "on",     "or",    "our",   "so",    "that",
        "the",   "their",  "them",  "then",  "there", "these",  "this",  "those", "to",    "up",
        "was",   "we",     "were",  "what",  "when",  "which",  "who",   "will",  "with",  "would",
        "you",   "your",   "yes",   "do",    "does",  "done",   "did",   "can",   "could", "should",
        "just",  "now",    "let",   "us",    "than",  "too",    "very",  "also",  "once",  "only",
        "some",  "any",    "all",   "each",  "more",  "most",   "other", "same",  "own",   "after",
        "before", "about",
    });
  });
}

scratchpadTotal scratchHeldTotal(int64_t n, bool unread) {
  std::string text = places::CountWord(n, "line", "lines");
  if (unread) {
    text += n == 1 ? " waits" : " wait";
    text += " until Kesh has read which conversations are still going";
  } else {
    text += n == 1 ? " waits until the conversation it was said in ends"
                   : " wait until the conversations they were said in end";
  }
  return {.Text = std::move(text), .Check = "checked against the sessions still running"};
}

}  // namespace kesh::topics::scratchpad
