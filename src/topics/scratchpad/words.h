#pragma once
// The Scratchpad's word rules: loose matching of short human texts against
// the fixed phrase lists (for the hints a line is placed by), strict
// matching of the task ids a sentence calls off, and the rules that decide
// how an option label the owner picked is shown (a bare stock answer such
// as "Yes" or "Approve — open the PR" shows nothing).
//
// The phrase lists are the engine's; their tokens are made once, on first
// use, and only read afterwards. Every function is pure and safe for
// concurrent use. An invalid UTF-8 byte reads as U+FFFD, which is neither a
// letter nor a digit: it separates tokens and is never part of one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "engine/constants.h"

namespace kesh::topics::scratchpad {

using scratchTokens = std::vector<std::string>;

// ---- Loose matching ----

// Phrase lists with each phrase's loose tokens made once, indexed so that a
// text's tokens are matched against every list in one pass. Immutable
// after construction.
class loosePhrases {
 public:
  explicit loosePhrases(const engine::WordList& list);
  // Up to 32 lists; bit k of Matches stands for lists[k].
  explicit loosePhrases(const std::vector<const engine::WordList*>& lists);

  // Whether any phrase stands in the tokens: a one-token phrase as a token
  // equal to it plus one of the loose suffixes (the empty one included), a
  // longer phrase as consecutive tokens, exactly. A phrase of no tokens
  // never matches.
  bool Match(const scratchTokens& tokens) const { return Matches(tokens) != 0; }
  // Bit k set when a phrase of list k matches.
  uint32_t Matches(const scratchTokens& tokens) const;
  // The same over views of tokens.
  uint32_t Matches(std::span<const std::string_view> tokens) const;
  // Whether the tokens begin with the tokens of a phrase, exactly.
  bool Begins(const scratchTokens& tokens) const;
  // The token count of the first phrase (in list order) standing at
  // tokens[i], a one-token phrase also with a suffix; 0 when none does.
  size_t At(const scratchTokens& tokens, size_t i) const;

 private:
  struct Longer {
    scratchTokens tokens;
    uint32_t bit;
  };
  struct Starts {
    uint32_t single = 0;          // lists with a one-token phrase that, suffixed, is this token
    std::vector<Longer> longer;  // longer phrases beginning with this token
  };
  std::vector<scratchTokens> phrases_;  // every phrase in order, for Begins and At
  uint32_t all_ = 0;
  // Bit n (63: 63 or more) of lengths_[b]: a key of n bytes starts with
  // byte b. Most tokens are settled by it without hashing.
  std::array<uint64_t, 256> lengths_{};
  // Every token is looked up: an open-addressed table (a power of two of
  // slots, each a key's place plus one, 0 free) with a hash of a few loads.
  std::vector<std::string> keys_;
  std::vector<Starts> starts_;
  std::vector<uint32_t> slots_;
  size_t mask_ = 0;
  const Starts* Find(std::string_view t) const;
};

// The engine's lists, tokenised once.
const loosePhrases& looseCallingOffPhrases();
const loosePhrases& loosePutOffPhrases();
const loosePhrases& loosePromisePhrases();
const loosePhrases& looseAcceptPhrases();
const loosePhrases& looseByHandStartPhrases();

// The text lower-cased and cut at every character that is not a letter, a
// decimal digit, an apostrophe or a right single quotation mark (both are
// kept inside tokens); no empty tokens.
scratchTokens looseTokens(std::string_view text);
// Whether any phrase of the list matches the tokens (rules of
// loosePhrases::Match).
bool looseMatch(const scratchTokens& tokens, const loosePhrases& phrases);
// The same over a list tokenised on this call: the reference the lists
// made once must agree with.
bool looseMatch(const scratchTokens& tokens, const engine::WordList& phrases);
// Whether the text, with U+2019 read as an apostrophe, begins like a report
// of something done by hand ("I", "I've", "done", "logged in", …).
bool looseByHand(std::string_view text);
// The hint words of an answer, each at most once, in this order:
// "withdrawal" (own names a task and calls something off), "deferred",
// "promise", "by_hand" (typed begins like a report) and "accepted".
std::vector<std::string> looseHints(std::string_view words, std::string_view typed,
                                    std::string_view own);

namespace internal {
// A text's tokens, lower-cased into one buffer: letters, decimal digits,
// the ASCII extra and the rune extra make tokens, every other character
// cuts. An invalid byte reads as U+FFFD and cuts. A text of a few hundred
// bytes is held inline, without allocating. Neither copied nor moved: the
// tokens view the buffer.
class LoweredTokens {
 public:
  LoweredTokens(std::string_view text, char ascii_extra, char32_t rune_extra)
      : LoweredTokens(text, {}, ascii_extra, rune_extra) {}
  // The tokens of a, then of b, as if a space stood between them.
  LoweredTokens(std::string_view a, std::string_view b, char ascii_extra, char32_t rune_extra);
  LoweredTokens(const LoweredTokens&) = delete;
  LoweredTokens& operator=(const LoweredTokens&) = delete;

  std::span<const std::string_view> tokens() const { return {tokens_, count_}; }

 private:
  void Scan(std::string_view text, char ascii_extra, char32_t rune_extra);

  static constexpr size_t kInlineBytes = 640;
  static constexpr size_t kInlineTokens = 160;
  char inline_bytes_[kInlineBytes];
  // In a union: left unset until written, not zeroed on every construction.
  union {
    std::string_view inline_tokens_[kInlineTokens];
  };
  std::unique_ptr<char[]> heap_bytes_;
  std::unique_ptr<std::string_view[]> heap_tokens_;
  char* w_ = nullptr;
  std::string_view* tokens_ = nullptr;
  size_t count_ = 0;
};

// looseHints with every phrase tokenised on each call; for comparison only.
std::vector<std::string> looseHintsEachCall(std::string_view words, std::string_view typed,
                                            std::string_view own);
}  // namespace internal

// ---- Strict matching of call-offs ----

// The task ids the texts call off ("withdraw T-12", "never mind the task
// T-4"), each once, in the order first found; not when a negation stands in
// the three tokens before the verb, nor when "?" follows the id.
std::vector<std::string> strictCallOffs(const std::vector<std::string>& texts);
// The token count of a calling-off phrase starting at tokens[i], or 0.
size_t strictVerbAt(const scratchTokens& tokens, size_t i);
// Whether a negation ("do not" as consecutive tokens) stands in the up to
// three tokens before tokens[i].
bool strictNegatedBefore(const scratchTokens& tokens, size_t i);

// ---- Option labels ----

// Lower-case stock answer → whether it approves; 29 entries.
const std::unordered_map<std::string, bool>& scratchStockLabels();

// One letter, or only decimal digits: "a", "Z", "7", "12"; not "ab", "1a", "".
bool scratchOptionMarker(std::string_view t);
// The label lower-cased with "(recommended)", an option marker, a leading
// "option" and trailing decoration stripped: "B) Use Redis (Recommended)"
// → "use redis"; "A" → "".
std::string scratchLabelCore(std::string_view label);
// The label with its marker, a leading "option" and "(recommended)" (any
// case) stripped; case and inner punctuation kept.
std::string scratchLabelTrim(std::string_view label);
// Whether the rest of a label after a stock answer begins with a separator
// (a dash, ":" or a middle dot, as the rules place them).
bool scratchStockSeparated(std::string_view rest);
struct scratchStock {
  std::string stock;  // "-" for a label that is only a marker
  std::string rest;
  friend bool operator==(const scratchStock&, const scratchStock&) = default;
};
// The stock answer a label begins with and the words after it; both empty
// when it begins with none.
scratchStock scratchStockSplit(std::string_view label);
// Whether the rest is empty or only a gate action ("open the PR", …).
bool scratchGateAction(std::string_view rest);
// The label as a line shows it; empty when it says nothing beyond a stock
// answer.
std::string scratchLabelShown(std::string_view label);
// A stock answer, alone or with a gate action; a marker-only label counts.
bool scratchStockLabel(std::string_view label);
// An approving stock answer, alone or with a gate action.
bool scratchApprovalOnly(std::string_view label);

}  // namespace kesh::topics::scratchpad
