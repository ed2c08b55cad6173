/*
 * Turns short human texts into lower-cased tokens, matches these against the engine's phrase
 * lists, and reduces option labels to what is worth showing. For hints, a text is scanned into
 * views over one buffer, and an index built on first use answers for several lists at once with a
 * bit mask. Call-offs go through a stricter tokenizer that keeps task ids whole, then look for a
 * verb, a few filler words and an id. Labels are cut down to a core or a trimmed form, split into
 * a stock answer and a rest, and the public label functions decide from that split.
 */
#include "topics/scratchpad/words.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/strings.h"
#include "base/utf8.h"

namespace kesh::topics::scratchpad {
namespace {

// The rune and the UTF-8 bytes below must name the same character: the loose scan compares runes,
// while Apostrophes replaces bytes.
constexpr char32_t kRightQuote = 0x2019;
constexpr std::string_view kRightQuoteUTF8 = "\xE2\x80\x99";

// Right of a label's core, and both ends of it: space, . ! , ; : em dash,
// en dash and "-".
constexpr std::string_view kCoreEnds = " .!,;:\xE2\x80\x94\xE2\x80\x93-";
// Around an option marker: ( ) [ ] . : -
constexpr std::string_view kMarkerDecoration = "()[].:-";
// Left of a stock answer's rest: em dash, en dash, ":", middle dot and "-".
constexpr std::string_view kStockSeparators = "\xE2\x80\x94\xE2\x80\x93:\xC2\xB7-";
// Must stay lower-case: scratchLabelCore looks for it as a plain suffix of text that is already
// lower-cased.
constexpr std::string_view kRecommended = "(recommended)";

// Loose tokens keep U+2019 as it stands, so callers that compare with a straight apostrophe have
// to pass their text through here first.
std::string Apostrophes(std::string_view text) { return ReplaceAll(text, kRightQuoteUTF8, "'"); }

bool IsTaskID(std::string_view token) { return RE2::FullMatch(token, engine::TaskIDPattern()); }

bool HasTaskID(std::string_view text) {
  // Every task id holds "T-": most texts are settled without the pattern.
  return Contains(text, "T-") && RE2::PartialMatch(text, engine::TaskIDPattern());
}

// Whether token is phrase followed by one of the loose suffixes.
bool WithSuffix(std::string_view token, std::string_view phrase) {
  // The tail is whatever follows the phrase, and it must equal a whole suffix: for the phrase
  // "cancel", the token "cancelled" leaves "led", which counts only if the list holds "led". An
  // exact token leaves an empty tail, so it matches through the list's empty suffix.
  if (!HasPrefix(token, phrase)) return false;
  const std::string_view tail = token.substr(phrase.size());
  const engine::WordList& suffixes = engine::LooseSuffixes();
  return std::find(suffixes.begin(), suffixes.end(), tail) != suffixes.end();
}

// The token count of phrase standing at tokens[i], or 0.
template <class Tokens>
size_t PhraseAt(const Tokens& tokens, size_t i, const scratchTokens& phrase) {
  // Ruling out i past the end here keeps the unsigned subtraction two lines down from wrapping
  // round.
  if (phrase.empty() || i >= tokens.size()) return 0;
  if (phrase.size() == 1) return WithSuffix(tokens[i], phrase[0]) ? 1 : 0;
  if (tokens.size() - i < phrase.size()) return 0;
  // Words of a longer phrase take no suffixes; each must equal its token byte for byte.
  for (size_t k = 0; k < phrase.size(); ++k) {
    if (std::string_view(tokens[i + k]) != phrase[k]) return 0;
  }
  return phrase.size();
}

template <class Tokens>
bool PhraseIn(const Tokens& tokens, const scratchTokens& phrase) {
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (PhraseAt(tokens, i, phrase) > 0) return true;
  }
  return false;
}

// The views borrow from tokens, so the result must not outlive it or any change to its strings.
std::vector<std::string_view> ViewsOf(const scratchTokens& tokens) {
  return std::vector<std::string_view>(tokens.begin(), tokens.end());
}

// A text's loose tokens as views into one lower-cased buffer: what the
// hints read, without a string for each token.
class LooseViews : public internal::LoweredTokens {
 public:
  explicit LooseViews(std::string_view text) : LoweredTokens(text, '\'', kRightQuote) {}
  LooseViews(std::string_view a, std::string_view b) : LoweredTokens(a, b, '\'', kRightQuote) {}
};

struct HintsFound {
  bool withdrawal, deferred, promise, by_hand, accepted;
};

// The order of these tests is the order of the words in the result, which callers see.
std::vector<std::string> HintWords(const HintsFound& f) {
  std::vector<std::string> out;
  if (f.withdrawal) out.push_back("withdrawal");
  if (f.deferred) out.push_back("deferred");
  if (f.promise) out.push_back("promise");
  if (f.by_hand) out.push_back("by_hand");
  if (f.accepted) out.push_back("accepted");
  return out;
}

// The tokens of the words and the typed text joined by a space (the space
// and any trimmed around cut tokens anyway).
LooseViews AnswerTokens(std::string_view words, std::string_view typed) { return LooseViews(words, typed); }

// The four lists the hints read, indexed together.
constexpr uint32_t kCallingOffBit = 1, kPutOffBit = 2, kPromiseBit = 4, kAcceptBit = 8;
const loosePhrases& HintPhrases() {
  // The order of the lists fixes the bits: list k answers with 1 << k, so a list moved here needs
  // its constant above moved too.
  static const loosePhrases p({&engine::LooseCallingOff(), &engine::LoosePutOff(), &engine::LoosePromise(),
                               &engine::LooseAccept()});
  return p;
}

// The strict tokens: task ids, lone "?" and runs of letters, digits and
// apostrophes; every token but a task id lower-cased.
scratchTokens StrictTokens(std::string_view text) {
  // Done before matching, so that "don’t" and "don't" give the same token and meet the same
  // negations.
  const std::string s = Apostrophes(text);
  const re2::RE2& re = engine::StrictTokenPattern();
  scratchTokens out;
  re2::StringPiece found;
  size_t at = 0;
  while (at < s.size() && re.Match(s, at, s.size(), RE2::UNANCHORED, &found, 1)) {
    const std::string_view tok(found.data(), found.size());
    // A task id keeps its case because strictCallOffs returns the token itself as the id.
    out.push_back(IsTaskID(tok) ? std::string(tok) : ToLower(tok));
    // The match points into s, so the pointer difference is its offset. Stepping on by at least
    // one byte keeps the loop moving even after an empty match.
    at = static_cast<size_t>(found.data() - s.data()) + std::max<size_t>(found.size(), 1);
  }
  return out;
}

const std::vector<scratchTokens>& Negations() {
  static const std::vector<scratchTokens> negs = [] {
    std::vector<scratchTokens> out;
    // Each negation is split at white space only, neither lower-cased nor given straight
    // apostrophes, so an entry matches strict tokens only if it is already written that way.
    for (std::string_view n : engine::StrictNegations()) out.push_back(Fields(n));
    return out;
  }();
  return negs;
}

// The stock answers in the order of their two tables.
constexpr std::array<std::string_view, 29> kStockWords = {
    "approve", "approved", "approve all", "approve it", "yes",    "y",      "ok",
    "okay",    "sure",     "agree",       "accept",     "confirm", "continue", "go",
    "go ahead", "proceed", "looks good",  "lgtm",       "no",     "n",      "stop",
    "cancel",  "abort",    "reject",      "decline",    "revise", "retry",  "other",
    "none"};
constexpr std::array<bool, 29> kStockApproves = {true,  true,  true,  true,  true,  true,  true,  true,
                                                 true,  true,  true,  true,  true,  true,  true,  true,
                                                 true,  true,  false, false, false, false, false, false,
                                                 false, false, false, false, false};

bool IsStock(std::string_view s) { return scratchStockLabels().contains(std::string(s)); }

// The first word of a label when it is an option marker that goes: stripped
// of decoration, a marker, and either the only word or decorated.
bool MarkerGoes(const std::vector<std::string>& words) {
  // "B) Use Redis" loses "B)", since stripping changes it to "B". "A new plan" keeps its "A",
  // which is undecorated and has words after it, so it may be an article. A lone "A" goes.
  if (words.empty()) return false;
  const std::string_view stripped = Trim(words[0], kMarkerDecoration);
  return scratchOptionMarker(stripped) && (words.size() == 1 || stripped != words[0]);
}

// The label trimmed with a final "(recommended)" in any case cut off.
std::string_view WithoutRecommended(std::string_view label) {
  std::string_view l = TrimSpace(label);
  // The size test comes first so that the start of the suffix cannot wrap below zero on a short
  // label.
  if (l.size() >= kRecommended.size() && EqualFold(l.substr(l.size() - kRecommended.size()), kRecommended)) {
    l = TrimSpace(l.substr(0, l.size() - kRecommended.size()));
  }
  return l;
}

// Records that a key of this length begins with this byte: "cancel" sets bit 6 in the entry for
// 'c'. Lengths from 63 up share bit 63, and Matches must clamp in the same way or it would skip
// real keys.
void NoteKey(std::array<uint64_t, 256>& lengths, std::string_view key) {
  if (key.empty()) return;
  lengths[static_cast<unsigned char>(key[0])] |= uint64_t{1} << std::min<size_t>(key.size(), 63);
}

// A key's hash from its length and its first and last bytes, read as words.
uint64_t KeyHash(std::string_view s) {
  // From 8 to 16 bytes the two words overlap or meet and cover the whole key; beyond 16 the middle
  // bytes are not read, so long keys may share a hash and Find has to compare the strings.
  const size_t n = s.size();
  const char* p = s.data();
  uint64_t a = 0, b = 0;
  if (n >= 8) {
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
  } else if (n >= 4) {
    uint32_t x, y;
    std::memcpy(&x, p, 4);
    std::memcpy(&y, p + n - 4, 4);
    a = x;
    b = y;
  } else if (n > 0) {
    // For one to three bytes, the places 0, n / 2 and n - 1 cover every byte, some of them twice;
    // the length mixed in below tells "a" from "aa" further apart.
    a = static_cast<unsigned char>(p[0]) | (uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) |
        (uint64_t{static_cast<unsigned char>(p[n - 1])} << 16);
  }
  uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15ull) ^ n) * 0xFF51AFD7ED558CCDull;
  // The table index is taken from the low bits, so the high bits of the product are folded down
  // into them.
  return h ^ (h >> 29);
}

// Lower-cased ASCII letters and digits, 0 for every other ASCII byte.
constexpr std::array<char, 128> kAsciiLowered = [] {
  std::array<char, 128> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<char>(c);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<char>(c + ('a' - 'A'));
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<char>(c);
  return t;
}();

}  // namespace

// ---- Lowered tokens ----

namespace internal {

LoweredTokens::LoweredTokens(std::string_view a, std::string_view b, char ascii_extra, char32_t rune_extra) {
  // Lower-casing grows a character by at most half its bytes (two bytes to
  // three); every token takes a byte and is followed by a cut or the end.
  const size_t bytes = a.size() + a.size() / 2 + b.size() + b.size() / 2 + 2 * kUTFMax;
  // Scan writes without bounds checks, so both sizes must be upper bounds. Tokens need a separator
  // between them: the five bytes "a b c" hold three, which is (5 + 1) / 2.
  const size_t most = (a.size() + 1) / 2 + (b.size() + 1) / 2 + 1;
  char* buf = inline_bytes_;
  if (bytes > kInlineBytes) {
    heap_bytes_ = std::make_unique_for_overwrite<char[]>(bytes);
    buf = heap_bytes_.get();
  }
  tokens_ = inline_tokens_;
  if (most > kInlineTokens) {
    heap_tokens_ = std::make_unique<std::string_view[]>(most);
    tokens_ = heap_tokens_.get();
  }
  w_ = buf;
  // Both scans append to the same buffer and token array. Scan closes its last token at the end of
  // its text, so the last word of a never fuses with the first of b, though a phrase may still
  // match across the seam.
  Scan(a, ascii_extra, rune_extra);
  Scan(b, ascii_extra, rune_extra);
}

void LoweredTokens::Scan(std::string_view text, char ascii_extra, char32_t rune_extra) {
  // Kept in locals: a store through a char pointer could otherwise change
  // the members, and they would be read again after every byte.
  char* w = w_;
  char* from = w;
  std::string_view* const tokens = tokens_;
  size_t count = count_;
  // Ends the current token, if it has bytes, and starts the next at the write position. A run of
  // separators therefore gives no empty tokens.
  const auto cut = [&] {
    if (w > from) tokens[count++] = std::string_view(from, static_cast<size_t>(w - from));
    from = w;
  };
  // The ASCII bytes that make tokens, the extra among them: one look-up a byte.
  std::array<char, 128> lowered = kAsciiLowered;
  // An extra outside ASCII has no place in the 128-entry table and is ignored.
  if (static_cast<unsigned char>(ascii_extra) < 0x80) lowered[static_cast<unsigned char>(ascii_extra)] = ascii_extra;
  const char* const data = text.data();
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c < 0x80) {  // the common case, without decoding
      ++i;
      if (const char l = lowered[c]; l != 0) {
        *w++ = l;
      } else {
        cut();
      }
      continue;
    }
    const DecodedRune d = DecodeRune(text.substr(i));
    i += static_cast<size_t>(d.size);
    // Lower-cased before the tests, so the letter check and the comparison with the extra both see
    // the rune that would be written.
    const char32_t r = ToLowerRune(d.rune);
    if (IsLetter(r) || IsDigit(r) || r == rune_extra) {
      w += EncodeRune(r, w);
    } else {
      cut();
    }
  }
  cut();
  // Written back so that the scan of the second text continues behind the first.
  w_ = w;
  count_ = count;
}

}  // namespace internal

// ---- Loose matching ----

loosePhrases::loosePhrases(const engine::WordList& list) : loosePhrases(std::vector{&list}) {}

loosePhrases::loosePhrases(const std::vector<const engine::WordList*>& lists) {
  std::unordered_map<std::string, Starts> index;
  // Each list needs its own bit of a 32-bit mask, so lists from the thirty-third on are ignored.
  for (size_t k = 0; k < lists.size() && k < 32; ++k) {
    const uint32_t bit = uint32_t{1} << k;
    for (std::string_view p : *lists[k]) {
      scratchTokens tokens = looseTokens(p);
      if (tokens.empty()) continue;
      // Set only for a list that has a phrase with tokens. Matches stops once every bit of all_ is
      // found, and a bit that could not be found would defeat that.
      all_ |= bit;
      if (tokens.size() == 1) {
        // Every suffixed form is a key of its own: one look-up per token.
        for (std::string_view suffix : engine::LooseSuffixes()) {
          const std::string key = tokens[0] + std::string(suffix);
          index[key].single |= bit;
          NoteKey(lengths_, key);
        }
      } else {
        // Keyed by the bare first token, without suffixes, because PhraseAt compares longer
        // phrases exactly.
        index[tokens[0]].longer.push_back({tokens, bit});
        NoteKey(lengths_, tokens[0]);
      }
      // Moved last, after the index has taken its copies. The order of phrases_ is the list order
      // that At relies on.
      phrases_.push_back(std::move(tokens));
    }
  }
  // At least twice as many slots as keys, so that probing soon meets a free one: 20 keys take the
  // size from 16 through 32 to 64. A power of two lets mask_ stand in for a modulo.
  size_t slots = 16;
  while (slots < 2 * index.size()) slots *= 2;
  slots_.assign(slots, 0);
  mask_ = slots - 1;
  for (auto& [key, starts] : index) {
    size_t at = static_cast<size_t>(KeyHash(key)) & mask_;
    while (slots_[at] != 0) at = (at + 1) & mask_;
    keys_.push_back(key);
    starts_.push_back(std::move(starts));
    // Taken after the push, so the size is the key's index plus one and 0 stays free to mean an
    // empty slot.
    slots_[at] = static_cast<uint32_t>(keys_.size());
  }
}

const loosePhrases::Starts* loosePhrases::Find(std::string_view t) const {
  // Probes the same way as the constructor. The loop has no bound of its own: it ends because the
  // table is at most half full.
  for (size_t at = static_cast<size_t>(KeyHash(t)) & mask_;; at = (at + 1) & mask_) {
    const uint32_t k = slots_[at];
    if (k == 0) return nullptr;
    if (keys_[k - 1] == t) return &starts_[k - 1];
  }
}

uint32_t loosePhrases::Matches(const scratchTokens& tokens) const { return Matches(ViewsOf(tokens)); }

uint32_t loosePhrases::Matches(std::span<const std::string_view> tokens) const {
  uint32_t found = 0;
  // With no phrases at all, all_ is 0 and equals found at once, so no token is read.
  for (size_t i = 0; i < tokens.size() && found != all_; ++i) {
    const std::string_view t = tokens[i];
    // One load and a shift reject a token whose first byte and length fit no key. A token that
    // passes may still be unknown, which Find settles.
    if (t.empty() || ((lengths_[static_cast<unsigned char>(t[0])] >> std::min<size_t>(t.size(), 63)) & 1) == 0) {
      continue;
    }
    const Starts* starts = Find(t);
    if (starts == nullptr) continue;
    found |= starts->single;
    for (const Longer& l : starts->longer) {
      // The index vouches only for the first token, so the whole phrase is checked here, and only
      // while its list is still unmatched.
      if ((found & l.bit) == 0 && PhraseAt(tokens, i, l.tokens) > 0) found |= l.bit;
    }
  }
  return found;
}

// Unlike At, this allows no suffix even for a phrase of one token. Phrases without tokens, which
// would begin every text, were dropped by the constructor.
bool loosePhrases::Begins(const scratchTokens& tokens) const {
  for (const scratchTokens& p : phrases_) {
    if (tokens.size() >= p.size() && std::equal(p.begin(), p.end(), tokens.begin())) return true;
  }
  return false;
}

size_t loosePhrases::At(const scratchTokens& tokens, size_t i) const {
  // The first phrase in list order wins, not the longest: with "call" listed before "call off",
  // the result at "call off" is 1.
  for (const scratchTokens& p : phrases_) {
    if (size_t n = PhraseAt(tokens, i, p)) return n;
  }
  return 0;
}

// One function-local static per list, built by the first caller; C++ makes concurrent first calls
// wait for it.
#define KESH_PHRASES(fn, list)              \
  const loosePhrases& fn() {                \
    static const loosePhrases p(list());    \
    return p;                               \
  }
KESH_PHRASES(looseCallingOffPhrases, engine::LooseCallingOff)
KESH_PHRASES(loosePutOffPhrases, engine::LoosePutOff)
KESH_PHRASES(loosePromisePhrases, engine::LoosePromise)
KESH_PHRASES(looseAcceptPhrases, engine::LooseAccept)
KESH_PHRASES(looseByHandStartPhrases, engine::LooseByHandStart)
#undef KESH_PHRASES

scratchTokens looseTokens(std::string_view text) {
  const LooseViews v(text);
  // Copied into strings because the views die with v when this returns.
  return scratchTokens(v.tokens().begin(), v.tokens().end());
}

bool looseMatch(const scratchTokens& tokens, const loosePhrases& phrases) { return phrases.Match(tokens); }

template <class Tokens>
bool MatchEachCall(const Tokens& tokens, const engine::WordList& phrases) {
  for (std::string_view p : phrases) {
    if (PhraseIn(tokens, looseTokens(p))) return true;
  }
  return false;
}

bool looseMatch(const scratchTokens& tokens, const engine::WordList& phrases) {
  return MatchEachCall(tokens, phrases);
}

bool looseByHand(std::string_view text) {
  return looseByHandStartPhrases().Begins(looseTokens(Apostrophes(text)));
}

std::vector<std::string> looseHints(std::string_view words, std::string_view typed, std::string_view own) {
  const loosePhrases& phrases = HintPhrases();
  // The temporary token buffer lives until the end of this statement, which is enough because only
  // the bit mask is kept.
  const uint32_t found = phrases.Matches(AnswerTokens(words, typed).tokens());
  return HintWords(
      // Only the calling-off list is read in the own words: its index alone
      // settles more tokens by their first byte and length.
      {.withdrawal = HasTaskID(own) && looseCallingOffPhrases().Matches(LooseViews(own).tokens()) != 0,
       .deferred = (found & kPutOffBit) != 0,
       .promise = (found & kPromiseBit) != 0,
       .by_hand = !typed.empty() && looseByHand(typed),
       .accepted = (found & kAcceptBit) != 0});
}

namespace internal {
std::vector<std::string> looseHintsEachCall(std::string_view words, std::string_view typed,
                                            std::string_view own) {
  // Held by name because the tokens read below are views into its buffer.
  const LooseViews answer = AnswerTokens(words, typed);
  const auto& tokens = answer.tokens();
  return HintWords(
      {.withdrawal = HasTaskID(own) && MatchEachCall(LooseViews(own).tokens(), engine::LooseCallingOff()),
       .deferred = MatchEachCall(tokens, engine::LoosePutOff()),
       .promise = MatchEachCall(tokens, engine::LoosePromise()),
       .by_hand = !typed.empty() && looseByHand(typed),
       .accepted = MatchEachCall(tokens, engine::LooseAccept())});
}
}  // namespace internal

// ---- Strict matching of call-offs ----

size_t strictVerbAt(const scratchTokens& tokens, size_t i) { return looseCallingOffPhrases().At(tokens, i); }

bool strictNegatedBefore(const scratchTokens& tokens, size_t i) {
  // An index past the end is read as the end. The window is then at most three tokens: for i = 5
  // it holds 2, 3 and 4, for i = 1 only token 0.
  i = std::min(i, tokens.size());
  const size_t from = i > 3 ? i - 3 : 0;
  const scratchTokens window(tokens.begin() + static_cast<ptrdiff_t>(from),
                             tokens.begin() + static_cast<ptrdiff_t>(i));
  for (const scratchTokens& neg : Negations()) {
    // An empty negation would compare equal everywhere and negate every call-off.
    if (neg.empty() || neg.size() > window.size()) continue;
    for (size_t k = 0; k + neg.size() <= window.size(); ++k) {
      if (std::equal(neg.begin(), neg.end(), window.begin() + static_cast<ptrdiff_t>(k))) return true;
    }
  }
  return false;
}

std::vector<std::string> strictCallOffs(const std::vector<std::string>& texts) {
  const engine::WordList& between = engine::StrictBetween();
  std::vector<std::string> out;
  for (const std::string& text : texts) {
    const scratchTokens tokens = StrictTokens(text);
    for (size_t i = 0; i < tokens.size(); ++i) {
      const size_t n = strictVerbAt(tokens, i);
      if (n == 0 || strictNegatedBefore(tokens, i)) continue;
      // Steps over up to three filler words. In "withdraw the task T-12" the verb is at 0, so j
      // starts at 1, passes "the" and "task" if both are in the list, and lands on the id at 3.
      size_t j = i + n;
      while (j < tokens.size() && j - (i + n) < 3 &&
             std::find(between.begin(), between.end(), tokens[j]) != between.end()) {
        ++j;
      }
      // Strict means that the id must stand right here; a verb with some other word in the way
      // calls nothing off.
      if (j >= tokens.size() || !IsTaskID(tokens[j])) continue;
      if (j + 1 < tokens.size() && tokens[j + 1] == "?") continue;
      // Compared with the ids from all texts so far, so one repeated in a later text is not added
      // again.
      if (std::find(out.begin(), out.end(), tokens[j]) == out.end()) out.push_back(tokens[j]);
    }
  }
  return out;
}

// ---- Option labels ----

const std::unordered_map<std::string, bool>& scratchStockLabels() {
  static const std::unordered_map<std::string, bool> labels = [] {
    std::unordered_map<std::string, bool> m;
    for (size_t i = 0; i < kStockWords.size(); ++i) m.emplace(kStockWords[i], kStockApproves[i]);
    return m;
  }();
  return labels;
}

bool scratchOptionMarker(std::string_view t) {
  if (t.empty()) return false;
  const DecodedRune first = DecodeRune(t);
  // The first character must fill the whole text, so a letter of several bytes counts as one
  // marker while "ab" does not.
  if (static_cast<size_t>(first.size) == t.size() && IsLetter(first.rune)) return true;
  for (std::string_view rest = t; !rest.empty();) {
    const DecodedRune d = DecodeRune(rest);
    if (!IsDigit(d.rune)) return false;
    rest.remove_prefix(static_cast<size_t>(d.size));
  }
  return true;
}

std::string scratchLabelCore(std::string_view label) {
  std::string low = ToLower(TrimSpace(label));
  if (HasSuffix(low, kRecommended)) low.resize(low.size() - kRecommended.size());
  std::vector<std::string> words = Fields(TrimRight(TrimSpace(low), kCoreEnds));
  // "option" goes before the marker test, which looks only at the first word: "Option 2: Retry
  // now." becomes "2: retry now", then "retry now".
  if (!words.empty() && words[0] == "option") words.erase(words.begin());
  if (MarkerGoes(words)) words.erase(words.begin());
  // Trimmed at both ends this time, since removing a marker can bare a separator: "A) - Yes"
  // leaves "- yes", which becomes "yes".
  return std::string(Trim(Join(words, " "), kCoreEnds));
}

std::string scratchLabelTrim(std::string_view label) {
  std::vector<std::string> words = Fields(WithoutRecommended(label));
  if (!words.empty() && EqualFold(words[0], "option")) words.erase(words.begin());
  if (MarkerGoes(words)) words.erase(words.begin());
  return Join(words, " ");
}

bool scratchStockSeparated(std::string_view rest) {
  const std::string_view t = TrimLeft(rest, " ");
  for (std::string_view sep : {"\xE2\x80\x94", "\xE2\x80\x93", ":", "\xC2\xB7"}) {
    if (HasPrefix(t, sep)) return true;
  }
  // A hyphen also joins words, so it needs a space before it and a space or the end after it: "go
  // - later" is separated, "go-live" is not. The last line also accepts "go- later".
  if (HasPrefix(t, "-") && t.size() < rest.size() && (t == "-" || HasPrefix(t, "- "))) return true;
  return HasPrefix(rest, "- ");
}

scratchStock scratchStockSplit(std::string_view label) {
  const std::string core = scratchLabelCore(label);
  // The core is empty for a bare marker such as "A", and equally for an empty label.
  if (core.empty()) return {.stock = "-", .rest = ""};
  if (IsStock(core)) return {.stock = core, .rest = ""};
  const std::string l = scratchLabelTrim(label);
  std::string low = ToLower(l);
  // A label whose lower case is longer or shorter in bytes cannot be cut at
  // the stock answer's length: no stock answer is split off it.
  if (low.size() != l.size()) low.clear();
  for (std::string_view st : kStockWords) {
    // The separator test keeps a short answer from claiming a longer one: for "Approve all: Open
    // the PR", "approve" leaves " all: open the pr" and fails, then "approve all" matches. A
    // cleared low has none of these prefixes, so the loop finds nothing.
    if (!HasPrefix(low, st) || !scratchStockSeparated(std::string_view(low).substr(st.size()))) continue;
    // Cut from l rather than low to keep the writer's case, which works because both have the same
    // length in bytes.
    std::string_view rest = TrimSpace(std::string_view(l).substr(st.size()));
    rest = TrimSpace(TrimLeft(rest, kStockSeparators));
    return {.stock = std::string(st), .rest = std::string(TrimRight(rest, kCoreEnds))};
  }
  return {};
}

bool scratchGateAction(std::string_view rest) {
  if (rest.empty()) return true;
  const engine::WordList& gates = engine::ScratchGateActions();
  // Reduced to its core first, so that case and closing punctuation do not matter: "Open the PR."
  // is looked up as "open the pr".
  return std::find(gates.begin(), gates.end(), scratchLabelCore(rest)) != gates.end();
}

std::string scratchLabelShown(std::string_view label) {
  scratchStock s = scratchStockSplit(label);
  // A rest that says more than a gate action is shown without the stock answer before it. Labels
  // with no stock answer keep their marker below and lose only "(recommended)".
  if (!s.stock.empty()) return scratchGateAction(s.rest) ? std::string() : std::move(s.rest);
  return std::string(WithoutRecommended(label));
}

bool scratchStockLabel(std::string_view label) {
  const scratchStock s = scratchStockSplit(label);
  return !s.stock.empty() && scratchGateAction(s.rest);
}

bool scratchApprovalOnly(std::string_view label) {
  const scratchStock s = scratchStockSplit(label);
  const auto& labels = scratchStockLabels();
  // Neither "-" nor an empty stock is a key of the table, so a marker alone is never an approval,
  // although scratchStockLabel accepts it.
  const auto it = labels.find(s.stock);
  return it != labels.end() && it->second && scratchGateAction(s.rest);
}

}  // namespace kesh::topics::scratchpad
