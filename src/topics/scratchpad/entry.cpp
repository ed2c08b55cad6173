#include "topics/scratchpad/entry.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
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

// The engine's stop words in an open-addressed table of views into its set,
// made once when the set is filled: a look-up hashes a few bytes instead of
// making a string and hashing it whole. Until then the set itself is read.
struct StopTable {
  static constexpr size_t kSlots = 512;
  std::array<std::string_view, kSlots> slots{};

  static size_t Slot(std::string_view w) {
    const auto b = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(w[i])); };
    return (w.size() * 0x9E37 ^ b(0) * 0x2F1 ^ b(w.size() - 1) * 0x1B ^ b(w.size() / 2)) & (kSlots - 1);
  }
  bool Add(std::string_view w) {
    if (w.empty()) return true;
    size_t at = Slot(w);
    for (size_t n = 0; !slots[at].empty(); ++n, at = (at + 1) & (kSlots - 1)) {
      if (n == kSlots) return false;
    }
    slots[at] = w;
    return true;
  }
  bool Has(std::string_view w) const {
    for (size_t at = Slot(w); !slots[at].empty(); at = (at + 1) & (kSlots - 1)) {
      if (slots[at] == w) return true;
    }
    return false;
  }
};
std::atomic<const StopTable*> g_stop_table{nullptr};

bool IsStop(std::string_view field) {
  if (!MayBeStop(field)) return false;
  if (const StopTable* t = g_stop_table.load(std::memory_order_acquire)) return t->Has(field);
  return engine::OverlapStop().contains(std::string(field));
}

// The stem as a view into the word.
std::string_view StemOf(std::string_view word) {
  if (word.size() >= 4 && word.ends_with('s') && !word.ends_with("ss")) word.remove_suffix(1);
  for (std::string_view suffix : engine::OverlapSuffixes()) {
    if (word.size() > suffix.size() + 3 && word.ends_with(suffix)) {
      word.remove_suffix(suffix.size());
      break;
    }
  }
  return word;
}

}  // namespace

ScratchpadItem record(const scratchpadEntry& e, std::string_view repo_id) {
  ScratchpadItem item;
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
  const internal::LoweredTokens fields(s, '#', U'#');
  std::vector<std::string> out;
  out.reserve(fields.tokens().size());
  // The stems said so far, by hash: an open-addressed table of out's
  // places (plus one; 0 is free), at least twice the fields, mostly on the
  // stack.
  size_t slots = 128;
  while (slots < 2 * fields.tokens().size()) slots *= 2;
  std::array<uint32_t, 128> inline_seen{};
  std::unique_ptr<uint32_t[]> heap_seen;
  uint32_t* seen = inline_seen.data();
  if (slots > inline_seen.size()) {
    heap_seen = std::make_unique<uint32_t[]>(slots);
    seen = heap_seen.get();
  }
  for (const std::string_view field : fields.tokens()) {
    if (IsStop(field)) continue;
    const std::string_view stem = StemOf(field);
    size_t at = static_cast<size_t>(Fnv1a64Update(kFnv64Offset, stem)) & (slots - 1);
    while (seen[at] != 0 && out[seen[at] - 1] != stem) at = (at + 1) & (slots - 1);
    if (seen[at] != 0) continue;
    out.emplace_back(stem);
    seen[at] = static_cast<uint32_t>(out.size());
  }
  return out;
}

std::string overlapStem(std::string_view word) { return std::string(StemOf(word)); }

void scratchFillOverlapStop() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::unordered_set<std::string> words;
    for (std::string_view w : kOverlapStop) words.emplace(w);
    engine::SetOverlapStop(std::move(words));
    // Views into the set just filled, which is never changed again; a set
    // too big for the table keeps being read itself.
    auto* table = new StopTable();
    bool fits = engine::OverlapStop().size() * 2 <= StopTable::kSlots;
    for (const std::string& w : engine::OverlapStop()) fits = fits && table->Add(w);
    if (fits) {
      g_stop_table.store(table, std::memory_order_release);
    } else {
      delete table;
    }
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
