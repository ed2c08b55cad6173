#pragma once
// Things the owner did by hand, gathered into one Scratchpad line each:
// the group record the answers walk fills, the keys an answer joins a
// group under (its words, its question, a shared distinctive header word)
// and the distinctive-word counts of one build. The walk itself and the
// groups' lines are the page build's (scratchBuild::joinByHand,
// byHandEntries, byHandID, distinctiveWords in byhand.cpp).
//
// Pure values and functions, safe for concurrent use.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/time.h"
#include "topics/scratchpad/tables/records.h"

namespace kesh::topics::scratchpad {

// Answers within this long before the build count towards a group's times
// and since, and towards the header-word counts.
inline constexpr Duration kScratchByHandRecent = 30 * 24 * kHour;

// One thing done by hand, owned by the build. Groups are kept in creation
// order; into is the place of the group this one was folded into.
struct byHandGroup {
  std::string key;
  registry::OwnerAnswerRow newest;
  bool hasNewest = false;
  int64_t times = 0;
  Time since;
  std::optional<size_t> into;
  std::vector<std::string> members;
};

// How many recent headed answers use each header word, and how many there
// are.
struct scratchDistinct {
  std::unordered_map<std::string, int64_t> df;
  int64_t n = 0;
  // The answer's header words shared by two or more recent headers but by
  // no more than one in twenty of them, in order.
  std::vector<std::string> of(const registry::OwnerAnswerRow& a) const;
};

// Neither a letter nor a decimal digit (Unicode classes).
bool scratchNotWordRune(char32_t r);
// The lower-cased header and question split at every non-word rune, words
// with a digit dropped, joined by single blanks; may be empty.
std::string scratchQuestionKey(const registry::OwnerAnswerRow& a);
// The header's candidate words, in order, each once: fields holding a
// path, file name or address are skipped; words of more than 3 characters,
// without a digit, not overlap stop words.
std::vector<std::string> scratchHeaderWords(const registry::OwnerAnswerRow& a);

}  // namespace kesh::topics::scratchpad
