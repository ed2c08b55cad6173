#include "topics/scratchpad/entry.h"

#include <algorithm>
#include <array>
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

constexpr std::array<std::string_view, 82> kOverlapStop = {
    "a",     "an",    "and",   "are",   "as",     "at",    "be",    "but",   "by",    "for",
    "from",  "has",   "have",  "i",     "if",     "in",    "into",  "is",    "it",    "its",
    "me",    "my",    "no",    "not",   "of",     "on",    "or",    "our",   "so",    "that",
    "the",   "their", "them",  "then",  "there",  "these", "this",  "those", "to",    "up",
    "was",   "we",    "were",  "what",  "when",   "which", "who",   "will",  "with",  "would",
    "you",   "your",  "yes",   "do",    "does",   "done",  "did",   "can",   "could", "should",
    "just",  "now",   "let",   "us",    "than",   "too",   "very",  "also",  "once",  "only",
    "some",  "any",   "all",   "each",  "more",   "most",  "other", "same",  "own",   "after",
    "before", "about",
};
// Which (length, first letter) a stop word has: a field that has none of
// them is not looked up. Made from the list above, so it cannot disagree.
constexpr size_t kLongestStop =
    std::max_element(kOverlapStop.begin(), kOverlapStop.end(),
                     [](std::string_view a, std::string_view b) { return a.size() < b.size(); })
        ->size();
constexpr std::array<uint32_t, kLongestStop + 1> kStopStarts = [] {
  std::array<uint32_t, kLongestStop + 1> t{};
  for (std::string_view w : kOverlapStop) t[w.size()] |= uint32_t{1} << (w[0] - 'a');
  return t;
}();

bool MayBeStop(std::string_view field) {
  if (field.empty() || field.size() > kLongestStop || field[0] < 'a' || field[0] > 'z') return false;
  return (kStopStarts[field.size()] >> (field[0] - 'a')) & 1;
}

// The stem as a view into the word.
std::string_view StemOf(std::string_view word) {
  if (word.size() >= 4 && HasSuffix(word, "s") && !HasSuffix(word, "ss")) word.remove_suffix(1);
  for (std::string_view suffix : engine::OverlapSuffixes()) {
    if (HasSuffix(word, suffix) && word.size() > suffix.size() + 3) {
      word.remove_suffix(suffix.size());
      break;
    }
  }
  return word;
}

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

std::vector<std::string> overlapTokens(std::string_view s) {
  const std::unordered_set<std::string>& stop = engine::OverlapStop();
  std::vector<std::string> out;
  std::vector<uint64_t> hashes;  // of out's stems, in step
  out.reserve(s.size() / 4 + 1);  // about one field in five bytes: one allocation
  hashes.reserve(out.capacity());
  std::string field;
  const auto flush = [&] {
    if (!field.empty() && !(MayBeStop(field) && stop.contains(field))) {
      const std::string_view stem = StemOf(field);
      // A text has a few dozen fields: a scan over their hashes beats
      // sorting the stems or a set of them.
      const uint64_t h = Fnv1a64Update(kFnv64Offset, stem);
      bool seen = false;
      for (size_t k = 0; k < hashes.size() && !seen; ++k) seen = hashes[k] == h && out[k] == stem;
      if (!seen) {
        hashes.push_back(h);
        out.emplace_back(stem);
      }
    }
    field.clear();
  };
  internal::ScanLowered(
      s, '#', U'#',
      [&field](char32_t r) {
        if (r < 0x80) {
          field += static_cast<char>(r);
        } else {
          AppendRune(field, r);
        }
      },
      flush);
  flush();
  return out;
}

std::string overlapStem(std::string_view word) { return std::string(StemOf(word)); }

void scratchFillOverlapStop() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::unordered_set<std::string> words;
    for (std::string_view w : kOverlapStop) words.emplace(w);
    engine::SetOverlapStop(std::move(words));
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
