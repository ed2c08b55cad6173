#pragma once
// The texts a Scratchpad line makes of a stored answer of the owner: the
// words it is about, what was typed, the picks as the model check sees
// them, who said it, the question; and the sentence helpers the headlines
// and the lost questions share. The headlines of an answer and of a pull
// request are the page build's (scratchBuild, wording.cpp).
//
// Pure functions, safe for concurrent use. Option labels pass through the
// label rules (scratchLabelShown, scratchLabelTrim), which hide bare stock
// answers such as "Yes".

#include <string>
#include <string_view>
#include <vector>

#include "topics/scratchpad/tables/records.h"
#include "relatedwork/scratchpad_input.h"

namespace kesh::topics::scratchpad {

// " · " and " — ", the separators of parts and of a header and its question.
inline constexpr std::string_view kScratchDot = " \u00b7 ";
inline constexpr std::string_view kScratchDash = " \u2014 ";

// The row's trimmed agent name, or "an assistant".
std::string answerAssistant(const registry::OwnerAnswerRow& a);

struct answerWordsResult {
  std::string words;  // the picked options as one text
  std::string typed;  // the trimmed typed text
};
// Walks the descriptions (labels beyond them are not read): "label:
// description", the label or the description alone, joined with " · ".
answerWordsResult answerWords(const registry::OwnerAnswerRow& a);

struct answerPartsResult {
  std::string typed;
  std::vector<relatedwork::ScratchpadPick> picks;
};
// The picks for the model check, one per description with a shown label or
// a description.
answerPartsResult answerParts(const registry::OwnerAnswerRow& a);
// answerParts; with no pick, every shown label as a pick without text.
answerPartsResult byHandParts(const registry::OwnerAnswerRow& a);
// The typed text and the raw labels, joined by single spaces.
std::string answerOwn(const registry::OwnerAnswerRow& a);
// What the owner says was done: the typed text, else the shown labels.
std::string answerByHand(const registry::OwnerAnswerRow& a);
// The header and the question, joined with " — ".
std::string answerQuestion(const registry::OwnerAnswerRow& a);
// "you" without a pick; with one the assistant "as the option you picked",
// and "you, and " in front when the owner also typed.
std::string answerSaidBy(const registry::OwnerAnswerRow& a);

// The headline of an answer's line (scratchBuild::answerLabel).
struct answerLabelResult {
  std::string label;  // with the task it concerns
  std::string bare;   // without
};

// The trimmed text up to its first line feed, or through its first ".",
// "!" or "?" that ends it or is followed by a space or a line feed.
std::string scratchFirstSentence(std::string_view q);
// scratchFirstSentence, not ended by the "." of "e.g.", "i.e.", "vs." or
// "etc." standing as a word; a final "." always ends it.
std::string scratchQuestionSentence(std::string_view q);
// White space collapsed; longer than max characters, cut at a word (inside
// one long word when there is no other space), trailing " ,;:—–-"
// trimmed and "…" added.
std::string scratchCutWords(std::string_view s, size_t max);

}  // namespace kesh::topics::scratchpad
